#include "meter/meter.hpp"

namespace vesmira::meter {

void bind_core(py::module_ &, py::object) {}

}  // namespace vesmira::meter
