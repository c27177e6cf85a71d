/*
 * Passes one Python class through the beta, alpha, volatility and ratio binders.
 */
#include "meter/risk_common.hpp"

namespace vesmira::meter {

void bind_risk_measures(py::object cls) {
    bind_beta_measures(cls);
    bind_alpha_measures(cls);
    bind_volatility_measures(cls);
    bind_ratio_measures(cls);
}

}  // namespace vesmira::meter
