#include "cloud/data_unpickler.hpp"

namespace vesmira::cloud {

namespace {

struct Global {
    const char *module;
    const char *name;
};

// Every name a reply's pickle may use, as the pickles of the admitted types
// write them with the current libraries (protocols 0 to 5), and under the
// module paths that older releases of numpy and pandas wrote.
constexpr Global kAdmitted[] = {
    // Standard library values.
    {"datetime", "date"},
    {"datetime", "time"},
    {"datetime", "datetime"},
    {"datetime", "timedelta"},
    {"datetime", "timezone"},
    {"zoneinfo", "ZoneInfo"},
    {"decimal", "Decimal"},
    {"builtins", "bytes"},  // empty bytes in protocols 0 to 2
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "bytearray"},
    {"_codecs", "encode"},  // bytes in protocols 0 to 2
    // Objects in protocols 0 and 1 (copyreg._reconstructor(cls, object, None)).
    {"copyreg", "_reconstructor"},
    {"builtins", "object"},
    // numpy arrays, scalars and dtypes.
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    // pandas frames, series, indexes and timestamps, with what they hold.
    {"pandas", "DataFrame"},
    {"pandas", "Series"},
    {"pandas", "Index"},
    {"pandas", "RangeIndex"},
    {"pandas", "DatetimeIndex"},
    {"pandas", "MultiIndex"},
    {"pandas", "Timestamp"},
    {"pandas", "DatetimeTZDtype"},
    {"pandas", "StringDtype"},
    {"pandas.core.frame", "DataFrame"},
    {"pandas.core.series", "Series"},
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.range", "RangeIndex"},
    {"pandas.core.indexes.datetimes", "DatetimeIndex"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.indexes.multi", "MultiIndex"},
    {"pandas.core.internals.managers", "BlockManager"},
    {"pandas.core.internals.managers", "SingleBlockManager"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"builtins", "slice"},  // a block's placement
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas.arrays", "DatetimeArray"},
    {"pandas.arrays", "StringArray"},
    {"pandas.core.arrays.datetimes", "DatetimeArray"},
    {"pandas.core.arrays.string_", "StringArray"},
    {"pandas.core.arrays.string_", "StringDtype"},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype"},
    {"pandas._libs.tslibs.timestamps", "Timestamp"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    // The frequency of a date index.
    {"pandas._libs.tslibs.offsets", "Day"},
    {"pandas._libs.tslibs.offsets", "BusinessDay"},
    {"pandas._libs.tslibs.offsets", "Hour"},
    {"pandas._libs.tslibs.offsets", "Minute"},
    {"pandas._libs.tslibs.offsets", "Second"},
    {"pandas._libs.tslibs.offsets", "Milli"},
    {"pandas._libs.tslibs.offsets", "Micro"},
    {"pandas._libs.tslibs.offsets", "Nano"},
    {"pandas._libs.tslibs.offsets", "Week"},
    {"pandas._libs.tslibs.offsets", "MonthEnd"},
    {"pandas._libs.tslibs.offsets", "MonthBegin"},
    {"pandas._libs.tslibs.offsets", "QuarterEnd"},
    {"pandas._libs.tslibs.offsets", "YearEnd"},
};

bool is_text(py::handle value, const char *text) {
    return PyUnicode_CheckExact(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

bool admitted(py::handle module, py::handle name) {
    for (const Global &global : kAdmitted)
        if (is_text(module, global.module) && is_text(name, global.name)) return true;
    return false;
}

[[noreturn]] void refuse(const py::module_ &m, py::handle module, py::handle name) {
    raise_exception(m.attr("APIException")(percent_format("不支持的数据类型(%s.%s).", py::make_tuple(module, name))));
}

}  // namespace

DataUnpickler::DataUnpickler(py::module_ &m) : bytes_io_(py::module_::import("io").attr("BytesIO")) {
    py::object unpickler = m.attr("pickle").attr("Unpickler");
    py::object standard_find_class = unpickler.attr("find_class");
    py::module_ compat = py::module_::import("_compat_pickle");
    py::object name_mapping = compat.attr("NAME_MAPPING"), import_mapping = compat.attr("IMPORT_MAPPING");

    // A timezone with a zone name pickles as getattr(ZoneInfo, "_unpickle");
    // getattr itself would reach any attribute of an admitted class, so the
    // pickle gets one that reads only that attribute.
    py::object zone_getattr = py::cpp_function(
        [m](py::object owner, py::object attribute) -> py::object {
            if (!owner.is(py::module_::import("zoneinfo").attr("ZoneInfo")) || !is_text(attribute, "_unpickle"))
                refuse(m, py::str("builtins"), py::str("getattr"));
            return owner.attr(attribute);
        },
        py::name("getattr"));

    py::dict ns;
    ns["__doc__"] = "Reads pickles that build data values only.";
    reader_class_ = make_class(m, "_DataUnpickler", py::make_tuple(unpickler), ns);
    def_method(reader_class_, "find_class",
               [m, standard_find_class, name_mapping, import_mapping, zone_getattr](
                   py::object self, py::object module, py::object name) -> py::object {
                   // Protocols 0 to 2 name Python 2's modules (__builtin__,
                   // copy_reg); they are checked under the names the standard
                   // find_class reads them as.
                   py::object checked_module = module, checked_name = name;
                   py::tuple key = py::make_tuple(module, name);
                   if (contains(name_mapping, key)) {
                       std::tie(checked_module, checked_name) = unpack_pair(name_mapping[key]);
                   } else if (contains(import_mapping, module)) {
                       checked_module = import_mapping[module];
                   }
                   if (is_text(checked_module, "builtins") && is_text(checked_name, "getattr")) return zone_getattr;
                   if (!admitted(checked_module, checked_name)) refuse(m, module, name);
                   return standard_find_class(self, module, name);
               },
               py::arg("module_name"), py::arg("global_name"));
}

py::object DataUnpickler::load(py::handle data) const { return reader_class_(bytes_io_(data)).attr("load")(); }

}  // namespace vesmira::cloud
