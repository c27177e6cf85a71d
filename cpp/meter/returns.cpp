/*
 * Passes one Python class through five group binders, which define its return and trade measures.
 */
#include "meter/returns.hpp"

namespace vesmira::meter {

void bind_return_measures(py::object cls) {
    returns::bind_yields(cls);
    returns::bind_trade_counts(cls);
    returns::bind_daily_stats(cls);
    returns::bind_top_shares(cls);
    returns::bind_scores(cls);
}

}  // namespace vesmira::meter
