// Module body of vesmira.mod.analyser.plot: plot_result draws the chart of one
// backtest result (a panel of its measures, the net value curves with the
// drawdown markers, the caller's own series), shows it and writes it to an
// image file. matplotlib and numpy are imported by each call, never by the
// module, so a caller can still choose a backend after importing it.
#include "charts/drawdown.hpp"
#include "support/c_function.hpp"
#include "support/module.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace vesmira;
using namespace pybind11::literals;

namespace {

constexpr const char *kRed = "#aa4643";
constexpr const char *kBlue = "#4572a7";
constexpr const char *kBlack = "#000000";

// The libraries of one call, imported in this order.
struct Libraries {
    py::module_ os, gridspec, ticker, plt, np;
};

Libraries import_libraries() {
    return {py::module_::import("os"), py::module_::import("matplotlib.gridspec"),
            py::module_::import("matplotlib.ticker"), py::module_::import("matplotlib.pyplot"),
            py::module_::import("numpy")};
}

// ------------------------------------------------------ record and drawdown

// What a chart reads of its record before anything is drawn.
struct Record {
    py::object summary, title, portfolio, benchmark_portfolio, index, xs, rt;
};

Record read_record(py::handle result_dict) {
    Record r;
    r.summary = subscript(result_dict, py::str("summary"));
    r.title = subscript(r.summary, py::str("strategy_file"));
    r.portfolio = subscript(result_dict, py::str("portfolio"));
    r.benchmark_portfolio = result_dict.attr("get")("benchmark_portfolio");
    r.index = r.portfolio.attr("index");
    py::object portfolio_value = r.portfolio.attr("unit_net_value") * r.portfolio.attr("units");
    r.xs = portfolio_value.attr("values");
    r.rt = r.portfolio.attr("unit_net_value").attr("values");
    return r;
}

// The total values as one contiguous run of doubles, owned by `holder`.
// Numbers convert as numpy casts them; an array of Python objects converts
// each item to its value, and anything else (text, complex numbers) is
// refused with numpy's TypeError.
std::span<const double> as_doubles(const py::module_ &np, py::handle xs, py::object &holder) {
    py::object values = np.attr("asarray")(xs);
    if (values.attr("ndim").cast<int>() != 1) throw py::value_error("the total values must be one-dimensional");
    bool objects = values.attr("dtype").attr("kind").cast<std::string>() == "O";
    holder = np.attr("ascontiguousarray")(
        values.attr("astype")(np.attr("float64"), "casting"_a = objects ? "unsafe" : "same_kind", "copy"_a = false));
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(holder).request();
    return {static_cast<const double *>(info.ptr), static_cast<std::size_t>(info.shape[0])};
}

// Positions into the total values: the peak and trough of the maximum
// drawdown, and the first and last row of the longest stretch without a new
// high.
struct Positions {
    std::size_t max_dd_start, max_dd_end, max_ddd_start_day, max_ddd_end_day;
};

Positions find_positions(const py::module_ &np, py::handle xs) {
    py::object holder;
    std::span<const double> values = as_doubles(np, xs, holder);
    if (values.empty()) throw py::value_error("attempt to get argmax of an empty sequence");
    drawdown::Stretch dd = drawdown::max_drawdown(values);
    std::optional<drawdown::Stretch> ddd = drawdown::longest_stretch_without_new_high(values);
    // The longest stretch stands at a NaN high, which no position equals.
    if (!ddd) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
    return {dd.first, dd.last, ddd->first, ddd->last};
}

py::object at(py::handle sequence, std::size_t position) { return sequence[py::int_(position)]; }

// One line of the drawdown text: the dates at two positions and the calendar
// days between them.
py::str period_line(const char *format, py::handle index, std::size_t first, std::size_t last) {
    py::object start = at(index, first);
    py::object end = at(index, last);
    return py::str(format).format(start, end, (end - start).attr("days"));
}

py::object drawdown_text(py::handle index, const Positions &p) {
    return period_line("MaxDD  {}~{}, {} days", index, p.max_dd_start, p.max_dd_end) +
           period_line("\nMaxDDD {}~{}, {} days", index, p.max_ddd_start_day, p.max_ddd_end_day);
}

// ------------------------------------------------------------ summary panel

// The translation `_` of the chart's English captions: the module's global
// gettext, looked up at each use.
struct Translator {
    py::handle module;
    py::object operator()(const char *text) const {
        return py::reinterpret_borrow<py::object>(module).attr("gettext")(text);
    }
};

struct CellSpec {
    double x;
    bool upper;            // upper row of the panel, else lower
    const char *caption;
    bool translated;       // an English caption, drawn through `_`
    const char *key;
    bool optional;         // read with get(key, 0)
    const char *format;    // how the value is written, as str.format takes it
    const char *label_color;
};

constexpr CellSpec kCells[] = {
    {0.00, true, "策略收益", false, "total_returns", false, ".3%", kRed},
    {0.15, true, "策略年化收益", false, "annualized_returns", false, ".3%", kRed},
    {0.00, false, "基准收益", false, "benchmark_total_returns", true, ".3%", kBlue},
    {0.15, false, "基准年化收益", false, "benchmark_annualized_returns", true, ".3%", kBlue},
    {0.30, true, "Alpha", true, "alpha", false, ".4", kBlack},
    {0.40, true, "Beta", true, "beta", false, ".4", kBlack},
    {0.55, true, "Sharpe", true, "sharpe", false, ".4", kBlack},
    {0.70, true, "Sortino", true, "sortino", false, ".4", kBlack},
    {0.85, true, "Information Ratio", true, "information_ratio", false, ".4", kBlack},
    {0.30, false, "Volatility", true, "volatility", false, ".4", kBlack},
    {0.40, false, "最大回撤", false, "max_drawdown", false, ".3%", kBlack},
    {0.55, false, "Tracking Error", true, "tracking_error", false, ".4", kBlack},
    {0.70, false, "Downside Risk", true, "downside_risk", false, ".4", kBlack},
};

constexpr double kLabelHeight = 0.8, kValueHeight = 0.6;    // upper row
constexpr double kLabelHeight2 = 0.35, kValueHeight2 = 0.15; // lower row
constexpr int kFontSize = 12, kValueFontSize = 11, kDrawdownFontSize = 8;

// A measure as the panel shows it. An integer is shown as the float of the
// same value (".4" gives a precision and no type, which int refuses), and
// None, which a batch gives for a measure that is not a finite number, as "-".
py::object panel_value(py::handle value, const char *format, py::handle integral) {
    if (value.is_none()) return py::str("-");
    py::object shown = py::reinterpret_borrow<py::object>(value);
    int is_integral = PyObject_IsInstance(value.ptr(), integral.ptr());
    if (is_integral < 0) throw py::error_already_set();
    if (is_integral) shown = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
    if (!shown) throw py::error_already_set();
    PyObject *text = PyObject_Format(shown.ptr(), py::str(format).ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

struct Cell {
    const CellSpec *spec;
    py::object label, value;
};

void draw_text(const py::object &ax, double x, double y, py::handle text, const char *color, int font_size) {
    ax.attr("text")(x, y, text, "color"_a = color, "fontsize"_a = font_size);
}

// Reads, formats and translates every cell before the panel exists, so a
// missing measure stops the chart before any panel text is drawn.
void draw_panel(const Libraries &lib, py::handle summary, const py::object &gs, const Translator &_,
                py::handle max_dd_info) {
    py::object integral = py::module_::import("numbers").attr("Integral");
    std::vector<Cell> cells;
    for (const CellSpec &spec : kCells) {
        py::object label = spec.translated ? _(spec.caption) : py::str(spec.caption);
        py::object raw = spec.optional ? summary.attr("get")(spec.key, 0) : subscript(summary, py::str(spec.key));
        cells.push_back({&spec, std::move(label), panel_value(raw, spec.format, integral)});
    }
    py::object ax = lib.plt.attr("subplot")(gs[py::make_tuple(py::slice(std::nullopt, 3, std::nullopt),
                                                              py::slice(std::nullopt, -1, std::nullopt))]);
    ax.attr("axis")("off");
    for (const Cell &cell : cells) {
        bool upper = cell.spec->upper;
        draw_text(ax, cell.spec->x, upper ? kLabelHeight : kLabelHeight2, cell.label, cell.spec->label_color,
                  kFontSize);
        draw_text(ax, cell.spec->x, upper ? kValueHeight : kValueHeight2, cell.value, kBlack, kValueFontSize);
    }
    draw_text(ax, 0.85, kLabelHeight2, py::str("最大回撤区间/最大回撤持续期"), kBlack, kFontSize);
    draw_text(ax, 0.85, kValueHeight2, max_dd_info, kBlack, kDrawdownFontSize);
}

// ------------------------------------------------------- net value and plots

py::object rows(const py::object &gs, std::optional<py::ssize_t> first, std::optional<py::ssize_t> end) {
    return gs[py::make_tuple(py::slice(first, end, std::nullopt), py::slice(std::nullopt, std::nullopt, std::nullopt))];
}

void draw_legend(const Libraries &lib) {
    py::object leg = lib.plt.attr("legend")("loc"_a = "best");
    leg.attr("get_frame")().attr("set_alpha")(0.5);
}

// A pair of markers on the strategy curve, at two positions of the record.
void draw_markers(const py::object &ax, const Record &r, std::size_t first, std::size_t second, const char *marker,
                  const char *color, const char *label) {
    py::float_ one(1.0);
    py::list dates, heights;
    dates.append(at(r.index, first));
    dates.append(at(r.index, second));
    heights.append(at(r.rt, first) - one);
    heights.append(at(r.rt, second) - one);
    ax.attr("plot")(dates, heights, marker, "color"_a = color, "markersize"_a = 8, "alpha"_a = 0.7,
                    "label"_a = label);
}

void draw_net_value_chart(const Libraries &lib, const Record &r, const Positions &p, const py::object &gs,
                          const Translator &_) {
    py::object ax = lib.plt.attr("subplot")(rows(gs, 4, 10));
    ax.attr("get_xaxis")().attr("set_minor_locator")(lib.ticker.attr("AutoMinorLocator")());
    ax.attr("get_yaxis")().attr("set_minor_locator")(lib.ticker.attr("AutoMinorLocator")());
    ax.attr("grid")("visible"_a = true, "which"_a = "minor", "linewidth"_a = 0.2);
    ax.attr("grid")("visible"_a = true, "which"_a = "major", "linewidth"_a = 1);

    py::float_ one(1.0);
    py::str net_value("unit_net_value");
    ax.attr("plot")(subscript(r.portfolio, net_value) - one, "label"_a = _("strategy"), "alpha"_a = 1,
                    "linewidth"_a = 2, "color"_a = kRed);
    if (!r.benchmark_portfolio.is_none())
        ax.attr("plot")(subscript(r.benchmark_portfolio, net_value) - one, "label"_a = _("benchmark"),
                        "alpha"_a = 1, "linewidth"_a = 2, "color"_a = kBlue);
    draw_markers(ax, r, p.max_dd_end, p.max_dd_start, "v", "Green", "最大回撤区间");
    draw_markers(ax, r, p.max_ddd_start_day, p.max_ddd_end_day, "D", "Blue", "最大回撤持续期");
    draw_legend(lib);

    // Labels given to an automatic locator fit only the ticks of the moment
    // (matplotlib warns they may be mislabeled once the view changes): the
    // ticks just read are pinned first. The view limits stay as they are.
    py::object vals = ax.attr("get_yticks")();
    ax.attr("yaxis").attr("set_major_locator")(lib.ticker.attr("FixedLocator")(vals));
    py::list labels;
    py::int_ hundred(100);
    for (py::handle v : vals) labels.append(py::str("{:3.2f}%").format(v * hundred));
    ax.attr("set_yticklabels")(labels);
}

void draw_plots_panel(const Libraries &lib, py::handle plots_df, const py::object &gs) {
    py::object ax2 = lib.plt.attr("subplot")(rows(gs, 11, std::nullopt));
    for (py::handle column : plots_df.attr("columns")) ax2.attr("plot")(subscript(plots_df, column), "label"_a = column);
    draw_legend(lib);
}

// ------------------------------------------------------------------ output

// The image file: `savefile` itself, or, when it names a directory, the
// strategy name with ".png" inside it. A name holding a path separator would
// leave the directory ("../x") or replace it (an absolute name), so it is
// refused before anything is written.
py::object image_path(const Libraries &lib, py::handle summary, py::handle savefile) {
    py::object path = lib.os.attr("path");
    if (!truthy(path.attr("isdir")(savefile))) return py::reinterpret_borrow<py::object>(savefile);
    py::object name = subscript(summary, py::str("strategy_name"));
    py::str file_name = py::str("{}.png").format(name);
    for (const char *separator : {"sep", "altsep"}) {
        py::object sep = lib.os.attr(separator);
        if (!sep.is_none() && contains(file_name, sep))
            throw py::value_error(py::str("strategy name {!r} holds a path separator; the image must stay in {!r}")
                                      .format(py::str("{}").format(name), savefile)
                                      .cast<std::string>());
    }
    return path.attr("join")(savefile, file_name);
}

void draw_chart(py::handle module, py::handle result_dict, py::handle show_windows, py::handle savefile) {
    Libraries lib = import_libraries();
    Record r = read_record(result_dict);
    Positions p = find_positions(lib.np, r.xs);
    py::object max_dd_info = drawdown_text(r.index, p);
    Translator _{module};

    lib.plt.attr("style").attr("use")("ggplot");
    bool with_plots = contains(result_dict, py::str("plots"));
    int plots_area_size = with_plots ? 5 : 0;
    py::tuple figsize = py::make_tuple(18, 6 + static_cast<int>(plots_area_size * 0.9));
    // A figure of the same identifier is closed first: the library would hand
    // it back, and this chart would be drawn over the last one at its size.
    if (truthy(lib.plt.attr("fignum_exists")(r.title))) lib.plt.attr("close")(r.title);
    py::object fig = lib.plt.attr("figure")(r.title, "figsize"_a = figsize);
    py::object gs = lib.gridspec.attr("GridSpec")(10 + plots_area_size, 8);

    draw_panel(lib, r.summary, gs, _, max_dd_info);
    draw_net_value_chart(lib, r, p, gs, _);
    if (contains(result_dict, py::str("plots"))) draw_plots_panel(lib, subscript(result_dict, py::str("plots")), gs);

    // The image is written before the show: a backend may discard the figure
    // of a window its user closed, and a save after it would write a blank
    // image as a success.
    bool saving = truthy(savefile);
    if (saving) fig.attr("savefig")(image_path(lib, r.summary, savefile), "bbox_inches"_a = "tight");
    bool showing = truthy(show_windows);
    if (showing) lib.plt.attr("show")();
    // A written chart is done with; a loop of charts would otherwise keep
    // every figure. An interactive window keeps its figure until it is closed.
    if (saving && !(showing && truthy(lib.plt.attr("isinteractive")()))) lib.plt.attr("close")(fig);
}

PyObject *plot_result(PyObject *module, PyObject *args, PyObject *kwargs) {
    return c_function_body([&]() -> py::object {
        static const char *keywords[] = {"result_dict", "show_windows", "savefile", nullptr};
        PyObject *result_dict = nullptr;
        PyObject *show_windows = Py_True;
        PyObject *savefile = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:plot_result", const_cast<char **>(keywords),
                                         &result_dict, &show_windows, &savefile))
            throw py::error_already_set();
        draw_chart(module, result_dict, show_windows, savefile);
        return py::none();
    });
}

PyMethodDef plot_result_def = {
    "plot_result", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(plot_result)),
    METH_VARARGS | METH_KEYWORDS, "plot_result($module, /, result_dict, show_windows=True, savefile=None)\n--\n\n"};

}  // namespace

VESMIRA_MODULE(plot, m) {
    import_name(m, "gettext", "zvquant.utils.i18n");
    def_module_function(m, &plot_result_def);
}
