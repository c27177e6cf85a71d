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
    return py::make_tuple(name<"symbol">(), name<"open">(), name<"close">(), name<"volume">(), name<"turnover">(),
                          name<"datetime">(), name<"high_limit">(), name<"low_limit">(), name<"prev_close">(),
                          name<"avg_price">(), name<"is_st">(), name<"is_paused">());
}

bool numpy_before_2(py::handle np) {
    std::string version = py::str(field(np, name<"__version__">()));
    return std::atoi(version.c_str()) < 2;
}

// repr(value), with numpy scalars printed as numpy 1 printed them (10.3,
// True): numpy 2 adds the type (np.float64(10.3)). Only the scalar's own
// repr runs under numpy's legacy print option.
py::str value_repr(py::handle value) {
    py::object np = global<"np">();
    if (!py::isinstance(value, field(np, name<"generic">())) || numpy_before_2(np)) return py::repr(value);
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

    // (label, repr of the bar's property)
    void add_repr(const char *label) { add(py::str(label), value_repr(py::getattr(bar_, label))); }
    // (label, the bar's property itself), printed by format
    void add_value(py::handle label) { add(label, py::getattr(bar_, label)); }
    void add(py::handle label, py::handle value) { pairs_.append(py::make_tuple(label, value)); }

    // "Bar(label: value, ...<tail>)", each pair as "{0}: {1}".format(label,
    // value) makes it.
    py::object text(const char *tail = "") const {
        py::str empty("");
        py::list parts;
        parts.append(py::str("Bar("));
        bool first = true;
        for (py::handle pair : pairs_) {
            if (!first) parts.append(py::str(", "));
            first = false;
            parts.append(formatted(PyTuple_GET_ITEM(pair.ptr(), 0), empty));
            parts.append(py::str(": "));
            parts.append(formatted(PyTuple_GET_ITEM(pair.ptr(), 1), empty));
        }
        parts.append(py::str(tail));
        parts.append(py::str(")"));
        PyObject *joined = PyUnicode_Join(empty.ptr(), parts.ptr());
        if (!joined) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(joined);
    }

  private:
    static py::object formatted(PyObject *value, const py::str &spec) {
        PyObject *text = PyObject_Format(value, spec.ptr());
        if (!text) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(text);
    }

    py::handle bar_;
    py::list pairs_;
};

}  // namespace

py::object bar_repr(py::handle self) {
    Pairs pairs(self);
    for (const char *name : {"symbol", "datetime", "high_limit", "low_limit", "prev_close", "avg_price"})
        pairs.add_repr(name);
    py::tuple shown = show_fields();

    py::object env = environment();
    auto instrument = [&] {
        return call_method(field(env, name<"data_proxy">()), name<"instruments">(), field(self, name<"symbol">()));
    };
    if (run_frequency_is(env, name<"1d">()) && enum_type_in(instrument(), name<"INST_TYPE_IN_FUTURE_ACCOUNT">())) {
        pairs.add_repr("settle");
        pairs.add_repr("prev_settle");
    }
    if (enum_type_in(instrument(), name<"INST_TYPE_IN_STOCK_ACCOUNT">())) {
        pairs.add_repr("is_st");
        pairs.add_repr("is_paused");
    }
    if (truthy(field(self, name<"is_st">()))) {
        pairs.add(py::str("error"), py::repr(py::str("DATA UNAVAILABLE")));
        return pairs.text(" NaN BAR");
    }

    py::object row = field(self, name<"_data">());
    if (PyDict_Check(row.ptr())) {
        for (py::handle item : call_method(global<"six">(), name<"iteritems">(), row)) {
            py::object label = unpack_pair(item).first;
            if (contains(shown, label)) pairs.add_value(label);
        }
    } else {
        for (py::handle field_name : field(field(row, name<"dtype">()), name<"names">()))
            if (contains(shown, field_name)) pairs.add_value(field_name);
    }
    return pairs.text();
}

}  // namespace vesmira::bars
