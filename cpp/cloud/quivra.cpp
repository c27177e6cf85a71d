// Module body of vesmira.mod.stock.utils.quivra: the client of the
// natural-language stock screening service. One GET per attempt; a failed
// attempt warns and gives None, and retry_on_result asks once more, then
// hands the caller an empty dict.
#include "support/c_function.hpp"
#include "support/module.hpp"

namespace py = pybind11;
using namespace vesmira;

namespace {

// This module, whose globals (json, requests, setting, ContactServerError,
// log) an attempt reads when it runs, so a caller or a test that rebinds one
// is seen at once; held for the life of the process, as pybind11 holds it.
PyObject *quivra_module = nullptr;

py::object global(const char *name) { return py::reinterpret_borrow<py::object>(quivra_module).attr(name); }

void warn(py::handle text) { global("log").attr("warn")(text); }

bool compares(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// Each value of the reply's result: a true one is a text of items separated
// by ","; a false one (empty text, null, false, 0, [], {}) has no items.
py::dict stock_pools(py::handle result) {
    py::dict pools;
    for (py::handle entry : result.attr("items")()) {
        auto [key, value] = unpack_pair(entry);
        pools[key] = truthy(value) ? value.attr("strip")(",").attr("split")(",") : py::list();
    }
    return pools;
}

// One attempt: the result dict, or None after a status warning; every other
// failure raises.
py::object attempt(py::handle self, py::handle question_str, py::handle start_dt, py::handle end_dt) {
    py::object url = global("setting").attr("QUIVRA_URL");
    py::dict params;
    params["query"] = question_str;
    params["startDate"] = start_dt.attr("strftime")("%Y%m%d");
    params["endDate"] = end_dt.attr("strftime")("%Y%m%d");
    params["parserVersion"] = self.attr("version");

    py::object response = global("requests").attr("get")(url, py::arg("params") = params, py::arg("timeout") = 8);
    py::object status = response.attr("status_code");
    if (compares(status, py::int_(200), Py_NE)) raise_exception(global("ContactServerError")(py::arg("code") = status));

    py::object text = response.attr("content").attr("decode")("utf-8").attr("strip")();
    py::object reply = global("json").attr("loads")(text);
    if (compares(reply.attr("get")("status_code", -1), py::int_(0), Py_EQ))
        return stock_pools(reply.attr("get")("result", py::dict()));
    warn(percent_format("初始化quivra股票池失败: %s.", reply.attr("get")("status_msg")));
    return py::none();
}

PyObject *question(PyObject *, PyObject *args, PyObject *kwargs) {
    return c_function_body([&]() -> py::object {
        static const char *keywords[] = {"self", "question_str", "start_dt", "end_dt", nullptr};
        PyObject *self, *question_str, *start_dt, *end_dt;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:question", const_cast<char **>(keywords), &self,
                                         &question_str, &start_dt, &end_dt))
            throw py::error_already_set();
        // Interrupts and exit requests are not failures of the service.
        return try_except([&]() -> py::object { return attempt(self, question_str, start_dt, end_dt); },
                          [](const py::error_already_set &) -> py::object {
                              warn(py::str("初始化quivra股票池失败."));
                              return py::none();
                          });
    });
}

PyMethodDef question_def = {"question", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(question)),
                            METH_VARARGS | METH_KEYWORDS,
                            "question(self, question_str, start_dt, end_dt)\n--\n\n"
                            "\n        查询问句，筛选股票\n        "};

}  // namespace

VESMIRA_MODULE(quivra, m) {
    py::options options;
    options.disable_function_signatures();
    quivra_module = m.inc_ref().ptr();

    import_module_as(m, "json", "json");
    import_module_as(m, "requests", "requests");
    import_module_as(m, "setting", "vesmira.mod.korvane.setting");
    import_name(m, "retry_on_result", "vesmira.mod.korvane.utils.wrap_utils");
    import_name(m, "ContactServerError", "vesmira.mod.korvane.errors");
    import_name(m, "log", "vesmira.mod.korvane.utils.recorder");

    py::dict ns;
    ns["__doc__"] = py::none();
    py::object cls = make_class(m, "Quivra", py::make_tuple(py::module_::import("builtins").attr("object")), ns);

    def_init(
        cls,
        [](py::object self, py::object version) {
            if (!truthy(version)) version = py::str("");
            self.attr("version") = version;
        },
        py::arg("version") = py::none(),
        py::doc("\n        params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版\n        "));

    // An empty retry result is one dict made here, as a class body makes it.
    py::object retry = m.attr("retry_on_result")(py::arg("except_result") = py::none(),
                                                  py::arg("except_return") = py::dict(), py::arg("tries") = 2,
                                                  py::arg("logger") = m.attr("log"));
    py::setattr(cls, "question", decorate(class_function(cls, &question_def), {retry}));
    m.attr("Quivra") = cls;
}
