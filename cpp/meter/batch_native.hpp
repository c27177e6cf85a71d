// The native pass of batchMeasure: every selected measure of one index
// computed over doubles in one pass, for a meter that runs the class's own
// methods on plain inputs. It reproduces the general loop exactly (the
// report's keys, their order and values, the calendar counts it asks for, in
// the same order); wherever it cannot, it leaves the index to that loop.
#pragma once

#include <optional>

#include "meter/meter.hpp"

namespace vesmira::meter {

// Notes the methods of the class once they are all bound, so that a run can
// tell them from methods that a subclass or the instance puts in their place.
void remember_own_methods(py::handle cls);

// The report of one index (its map from measure key to reported value), as
// the general loop would build it over `cache` (the index's own copy of the
// caller's cache, which the pass reads and leaves as it is) for `aligned`
// (what modValueList gave); nullopt when the general loop must run instead:
// the meter calls a method that is not the class's own, an input is not of
// the plain kind the pass reads, or a measure would fail, warn or raise.
std::optional<py::dict> native_index_report(py::handle self, py::handle aligned, py::handle cache,
                                            py::handle selected, py::handle black_list);

}  // namespace vesmira::meter
