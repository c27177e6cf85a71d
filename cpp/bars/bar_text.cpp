// BarObject's text form: "Bar(name: value, ...)" with the bar's identity,
// time, limits, reference prices and flags, then the row fields worth
// showing. Nothing is caught: an error of a property ends the call.
#include "bars/bar.hpp"

#include <cstdlib>
#include <string>

namespace vesmira::bars {

namespace {

// The row fields that the text shows, read through the bar's properties.
py::tuple show_fields() {
    return py::make_tuple("symbol", "open", "close", "volume", "turnover", "datetime", "high_limit", "low_limit",
                          "prev_close", "avg_price", "is_st", "is_paused");
}

bool numpy_before_2(py::handle np) {
    std::string version = py::str(np.attr("__version__"));
    return std::atoi(version.c_str()) < 2;
}

// repr(value), with numpy scalars printed as numpy 1 printed them (10.3,
// True): numpy 2 adds the type (np.float64(10.3)). Only the scalar's own
// repr runs under numpy's legacy print option.
py::str value_repr(py::handle value) {
    py::object np = global("np");
    if (!py::isinstance(value, np.attr("generic")) || numpy_before_2(np)) return py::repr(value);
    py::object legacy = np.attr("printoptions")(py::arg("legacy") = "1.25");
    legacy.attr("__enter__")();
    py::str text;
    try {
        text = py::repr(value);
    } catch (...) {
        legacy.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    legacy.attr("__exit__")(py::none(), py::none(), py::none());
    return text;
}

class Pairs {
  public:
    explicit Pairs(py::handle bar) : bar_(bar) {}

    // (name, repr of the bar's property)
    void add_repr(const char *name) { add(py::str(name), value_repr(bar_.attr(name))); }
    // (name, the bar's property itself), printed by format
    void add_value(py::handle name) { add(name, py::getattr(bar_, name)); }
    void add(py::handle name, py::handle value) { pairs_.append(py::make_tuple(name, value)); }

    // "Bar(name: value, ...<tail>)"
    py::str text(const char *tail = "") const {
        py::str pair_format("{0}: {1}");
        py::list parts;
        for (py::handle pair : pairs_) parts.append(pair_format.attr("format")(*pair));
        py::str joined = py::str(", ").attr("join")(parts);
        return py::str("Bar({0})").format(joined + py::str(tail));
    }

  private:
    py::handle bar_;
    py::list pairs_;
};

}  // namespace

py::str bar_repr(py::handle self) {
    Pairs pairs(self);
    for (const char *name : {"symbol", "datetime", "high_limit", "low_limit", "prev_close", "avg_price"})
        pairs.add_repr(name);
    py::tuple shown = show_fields();

    py::object env = environment();
    if (run_frequency_is(env, "1d") &&
        enum_type_in(env.attr("data_proxy").attr("instruments")(self.attr("symbol")), "INST_TYPE_IN_FUTURE_ACCOUNT")) {
        pairs.add_repr("settle");
        pairs.add_repr("prev_settle");
    }
    if (enum_type_in(env.attr("data_proxy").attr("instruments")(self.attr("symbol")), "INST_TYPE_IN_STOCK_ACCOUNT")) {
        pairs.add_repr("is_st");
        pairs.add_repr("is_paused");
    }
    if (truthy(self.attr("is_st"))) {
        pairs.add(py::str("error"), py::repr(py::str("DATA UNAVAILABLE")));
        return pairs.text(" NaN BAR");
    }

    py::object row = self.attr("_data");
    if (PyDict_Check(row.ptr())) {
        for (py::handle item : global("six").attr("iteritems")(row)) {
            py::object name = unpack_pair(item).first;
            if (contains(shown, name)) pairs.add_value(name);
        }
    } else {
        for (py::handle name : row.attr("dtype").attr("names"))
            if (contains(shown, name)) pairs.add_value(name);
    }
    return pairs.text();
}

}  // namespace vesmira::bars
