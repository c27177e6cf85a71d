// Beta: the kernel over two parallel return lists, the whole-list beta, the
// Treynor ratio built on it, and beta over the benchmark's up and down days.
// These four report every exception as (False, None), without its text.
#include "meter/risk_common.hpp"
#include "meter/risk_kernels.hpp"
#include "meter/series_io.hpp"
#include "support/c_function.hpp"

namespace vesmira::meter {

namespace {

constexpr const char *kBetaKernel = "_PerformanceMeter__calculateBetaMeta";

// The kernel's result for two return lists read into doubles.
py::object beta_result(const std::vector<double> &benchmark, const std::vector<double> &strategy) {
    if (benchmark.size() != strategy.size()) throw py::value_error("the two return lists differ in length");
    return ok(float64(kernels::beta(benchmark, strategy)));
}

py::object beta_kernel(py::handle market_ratio_list, py::handle portfoilo_ratio_list) {
    return guarded(
        {meter_module(), "__calculateBetaMeta"},
        [&]() { return beta_result(as_doubles(market_ratio_list), as_doubles(portfoilo_ratio_list)); }, OnError::None);
}

PyObject *beta_kernel_entry(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"market_ratio_list", "portfoilo_ratio_list", nullptr};
    PyObject *market = nullptr;
    PyObject *portfolio = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__calculateBetaMeta", const_cast<char **>(names), &market,
                                     &portfolio))
        return nullptr;
    return c_function_body([&] { return beta_kernel(market, portfolio); });
}

// Declared in the class as __calculateBetaMeta; kept under its mangled name.
// METH_KEYWORDS entries are stored as PyCFunction; the cast goes through
// void (*)() as the C API's own macro does.
PyMethodDef beta_kernel_def = {"__calculateBetaMeta",
                               reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(beta_kernel_entry)),
                               METH_VARARGS | METH_KEYWORDS, nullptr};

bool is_own_beta_kernel(py::handle kernel) {
    return PyCFunction_Check(kernel.ptr()) && PyCFunction_GetFunction(kernel.ptr()) == beta_kernel_def.ml_meth;
}

// flag, beta = self.__calculateBetaMeta(benchmark returns, strategy returns).
// When the name finds this module's own kernel, the two float lists it would
// be handed and read back are seen by no one else, so it runs on the doubles.
SubResult call_beta_kernel(py::handle self, const std::vector<double> &benchmark, const std::vector<double> &strategy) {
    py::object kernel = self.attr(kBetaKernel);
    if (is_own_beta_kernel(kernel))
        return unpack_result(guarded({meter_module(), "__calculateBetaMeta"},
                                     [&]() { return beta_result(benchmark, strategy); }, OnError::None));
    return unpack_result(kernel(to_float_list(benchmark), to_float_list(strategy)));
}

py::object beta(py::object self, py::object value_list, MeasureCache &) {
    BenchmarkSteps steps = steps_against_benchmark(self, value_list);
    SubResult beta = call_beta_kernel(self, steps.benchmark, steps.strategy);
    if (beta.failed()) {
        return warned_failure(self, "__calculateBetaMeta error");
    }
    return ok(beta.value);
}

py::object treynor_ratio(py::object self, py::object value_list, MeasureCache &cache) {
    SubResult realized_return = call_measure(self, "calculateAnnualizedReturns", value_list, cache.mapping());
    if (realized_return.failed()) {
        return warned_failure(self, "calculateAnnualizedReturns error");
    }
    SubResult beta = call_measure(self, "calculateBeta", value_list, cache.mapping());
    if (beta.failed()) return py::make_tuple(beta.flag, beta.value);
    py::object rf = self.attr("risk_free_rate");
    // Python arithmetic on purpose: a numpy beta of zero gives an infinity, a
    // host float zero raises.
    return ok((realized_return.value - rf) * py::float_(1.0) / beta.value);
}

py::object dual_beta(py::object self, py::object value_list, py::object measure_dict) {
    return guarded(
        {meter_module(), "calculateDualBeta"},
        [&]() -> py::object {
            MeasureCache cache(std::move(measure_dict));
            if (cache.has("beta+") && cache.has("beta-"))
                return ok(py::make_tuple(cache.get("beta+"), cache.get("beta-")));
            BenchmarkSteps steps = steps_against_benchmark(self, value_list, KeepDates::Yes);
            // A day's strategy return is found by its date: a repeated date takes
            // the return of its last step. Dates in strictly ascending order
            // repeat none, and each step keeps its own return.
            bool distinct = strictly_ascending_texts(steps.dates);
            py::dict last_step_of;
            if (!distinct)
                for (std::size_t i = 0; i < steps.dates.size(); ++i) last_step_of[steps.dates[i]] = py::int_(i);
            kernels::MeanSplit split = kernels::split_at_mean(steps.benchmark);
            py::object side_beta[2];
            const std::vector<std::size_t> *sides[2] = {&split.above, &split.at_or_below};
            for (int s = 0; s < 2; ++s) {
                std::vector<double> benchmark = kernels::gather(steps.benchmark, *sides[s]);
                std::vector<double> strategy;
                strategy.reserve(sides[s]->size());
                for (std::size_t i : *sides[s])
                    strategy.push_back(
                        steps.strategy[distinct ? i : last_step_of[steps.dates[i]].cast<std::size_t>()]);
                SubResult beta = call_beta_kernel(self, benchmark, strategy);
                if (beta.failed()) {
                    warn(self, "calculateBetaMeta error");
                    return fail(py::none());
                }
                side_beta[s] = beta.value;
            }
            cache.put("beta+", side_beta[0]);
            cache.put("beta-", side_beta[1]);
            return ok(py::make_tuple(side_beta[0], side_beta[1]));
        },
        OnError::None);
}

}  // namespace

void bind_beta_measures(py::object cls) {
    def_method_function(cls, kBetaKernel, &beta_kernel_def);
    def_measure(meter_module(), cls, "calculateBeta", "beta", "\n        计算beta\n        ", beta, OnError::None);
    def_measure(meter_module(), cls, "calculateTreynorRatio", "treynor_ratio",
                "\n        计算Treynor Measure，The resulting value represents the portfolio's return per unit risk.\n        ",
                treynor_ratio, OnError::None);
    def_method(cls, "calculateDualBeta", dual_beta, py::arg("value_list"),
               py::arg("measure_dict") = py::none(),
               py::doc("\n        计算beta的几种形式，\n        正确返回True, (beta+, beta-)\n        错误返回False, None\n        "));
}

}  // namespace vesmira::meter
