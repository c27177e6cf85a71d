// rate_limit: a decorator that limits how often a method may be called in
// the whole process, built on the package's rate limiter. Each decorated
// method gets one limiter when the decorator is applied; every call goes
// through it, whichever object makes the call.
#include "support/method_closure.hpp"
#include "trading/desk.hpp"

namespace vesmira::desk {

namespace {

// _func(self, *args, **kwargs), over the cells (module, f, limit): the two
// call keywords choose whether a call over the limit fails or waits, and are
// taken out before f sees the arguments. limit(f) is made afresh on every
// call; the limiter, which keeps the record of calls, is always the same.
py::object limited_call(const py::tuple &cells, const py::tuple &args, py::dict kwargs) {
    py::object module = cells[0], f = cells[1], limit = cells[2];
    py::tuple call_args = args;
    if (args.empty()) {
        if (!contains(kwargs, py::str("self")))
            throw py::type_error("_func() missing 1 required positional argument: 'self'");
        call_args = py::make_tuple(kwargs.attr("pop")("self"));
    } else if (contains(kwargs, py::str("self"))) {
        throw py::type_error("_func() got multiple values for argument 'self'");
    }

    limit.attr("raise_on_limit") = kwargs.attr("pop")("raise_on_limit", true);
    bool sleep_on_limit = truthy(kwargs.attr("pop")("sleep_on_limit", false));
    py::object call = limit(f);
    if (sleep_on_limit) call = module.attr("sleep_and_retry")(call);
    PyObject *result = PyObject_Call(call.ptr(), call_args.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

void bind_rate_limit(py::module_ &m) {
    m.def(
        "rate_limit",
        [](py::object calls, py::object period, py::object raise_message) {
            return py::cpp_function(
                [calls, period, raise_message](py::object f) {
                    py::module_ module = desk_module();
                    py::object limit = module.attr("limits")(py::arg("calls") = calls, py::arg("period") = period,
                                                             py::arg("raise_message") = raise_message);
                    py::object func = method_closure(limited_call, py::make_tuple(module, f, limit), module,
                                                     "rate_limit.<locals>._rate_limit.<locals>._func");
                    return module.attr("wraps")(f)(func);
                },
                py::name("_rate_limit"), py::arg("f"));
        },
        py::arg("calls") = 1, py::arg("period") = 3, py::arg("raise_message") = py::none());
}

}  // namespace vesmira::desk
