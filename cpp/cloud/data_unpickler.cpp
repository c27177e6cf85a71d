#include "cloud/data_unpickler.hpp"
#include <algorithm>

namespace vesmira::cloud {

namespace {

// Every name a reply's pickle may use, as the pickles of the admitted types
// write them with the current libraries (protocols 0 to 5), and under the
// module paths that older releases of numpy and pandas wrote.
constexpr Admitted kAdmitted[] = {
    // Standard library values.
    {"datetime", "date", Role::Date},
    {"datetime", "time", Role::Time},
    {"datetime", "datetime", Role::DateTime},
    {"datetime", "timedelta", Role::TimeDelta},
    {"datetime", "timezone", Role::TimeZone},
    {"zoneinfo", "ZoneInfo", Role::ZoneInfo},
    {"decimal", "Decimal", Role::Decimal},
    {"builtins", "bytes", Role::Bytes},  // empty bytes in protocols 0 to 2
    {"builtins", "set", Role::Set},
    {"builtins", "frozenset", Role::FrozenSet},
    {"builtins", "bytearray", Role::Bytearray},
    {"_codecs", "encode", Role::CodecsEncode},  // bytes in protocols 0 to 2
    // Objects in protocols 0 and 1 (copyreg._reconstructor(cls, object, None)).
    {"copyreg", "_reconstructor", Role::Reconstructor},
    {"builtins", "object", Role::ObjectClass},
    // numpy arrays, scalars and dtypes.
    {"numpy", "ndarray", Role::Ndarray},
    {"numpy", "dtype", Role::Dtype},
    {"numpy._core.multiarray", "_reconstruct", Role::Reconstruct},
    {"numpy._core.multiarray", "scalar", Role::Scalar},
    {"numpy._core.numeric", "_frombuffer", Role::FromBuffer},
    {"numpy.core.multiarray", "_reconstruct", Role::Reconstruct},
    {"numpy.core.multiarray", "scalar", Role::Scalar},
    {"numpy.core.numeric", "_frombuffer", Role::FromBuffer},
    // pandas frames, series, indexes and timestamps, with what they hold.
    {"pandas", "DataFrame", Role::DataFrame},
    {"pandas", "Series", Role::Series},
    {"pandas", "Index", Role::Index},
    {"pandas", "RangeIndex", Role::RangeIndex},
    {"pandas", "DatetimeIndex", Role::DatetimeIndex},
    {"pandas", "MultiIndex", Role::MultiIndex},
    {"pandas", "Timestamp", Role::Timestamp},
    {"pandas", "DatetimeTZDtype", Role::DatetimeTZDtype},
    {"pandas", "StringDtype", Role::StringDtype},
    {"pandas.core.frame", "DataFrame", Role::DataFrame},
    {"pandas.core.series", "Series", Role::Series},
    {"pandas.core.indexes.base", "Index", Role::Index},
    {"pandas.core.indexes.base", "_new_Index", Role::NewIndex},
    {"pandas.core.indexes.range", "RangeIndex", Role::RangeIndex},
    {"pandas.core.indexes.datetimes", "DatetimeIndex", Role::DatetimeIndex},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", Role::NewDatetimeIndex},
    {"pandas.core.indexes.multi", "MultiIndex", Role::MultiIndex},
    {"pandas.core.internals.managers", "BlockManager", Role::BlockManager},
    {"pandas.core.internals.managers", "SingleBlockManager", Role::SingleBlockManager},
    {"pandas._libs.internals", "_unpickle_block", Role::UnpickleBlock},
    {"builtins", "slice", Role::Slice},  // a block's placement
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", Role::UnpickleNDArrayBacked},
    {"pandas.arrays", "DatetimeArray", Role::DatetimeArray},
    {"pandas.arrays", "StringArray", Role::StringArray},
    {"pandas.core.arrays.datetimes", "DatetimeArray", Role::DatetimeArray},
    {"pandas.core.arrays.string_", "StringArray", Role::StringArray},
    {"pandas.core.arrays.string_", "StringDtype", Role::StringDtype},
    {"pandas.core.dtypes.dtypes", "DatetimeTZDtype", Role::DatetimeTZDtype},
    {"pandas._libs.tslibs.timestamps", "Timestamp", Role::Timestamp},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", Role::UnpickleTimestamp},
    {"pandas._libs.tslibs.nattype", "_nat_unpickle", Role::NaT},
    // The offsets a date index's frequency can be, with the arguments
    // pandas writes after (n, normalize) (pandas_states.cpp reads the forms),
    // and for ticks the nanoseconds of one.
    {"pandas._libs.tslibs.offsets", "Day", Role::Offset},
    {"pandas._libs.tslibs.offsets", "Hour", Role::Offset, "", 3'600'000'000'000},
    {"pandas._libs.tslibs.offsets", "Minute", Role::Offset, "", 60'000'000'000},
    {"pandas._libs.tslibs.offsets", "Second", Role::Offset, "", 1'000'000'000},
    {"pandas._libs.tslibs.offsets", "Milli", Role::Offset, "", 1'000'000},
    {"pandas._libs.tslibs.offsets", "Micro", Role::Offset, "", 1'000},
    {"pandas._libs.tslibs.offsets", "Nano", Role::Offset, "", 1},
    {"pandas._libs.tslibs.offsets", "BusinessDay", Role::Offset, "o"},
    {"pandas._libs.tslibs.offsets", "CustomBusinessDay", Role::Offset, "Mhco"},
    {"pandas._libs.tslibs.offsets", "BusinessHour", Role::Offset, "sso"},
    {"pandas._libs.tslibs.offsets", "CustomBusinessHour", Role::Offset, "Mhcsso"},
    {"pandas._libs.tslibs.offsets", "Week", Role::Offset, "W"},
    {"pandas._libs.tslibs.offsets", "WeekOfMonth", Role::Offset, "kw"},
    {"pandas._libs.tslibs.offsets", "LastWeekOfMonth", Role::Offset, "w"},
    {"pandas._libs.tslibs.offsets", "MonthEnd", Role::Offset},
    {"pandas._libs.tslibs.offsets", "MonthBegin", Role::Offset},
    {"pandas._libs.tslibs.offsets", "BusinessMonthEnd", Role::Offset},
    {"pandas._libs.tslibs.offsets", "BusinessMonthBegin", Role::Offset},
    {"pandas._libs.tslibs.offsets", "CustomBusinessMonthEnd", Role::Offset, "Mhco"},
    {"pandas._libs.tslibs.offsets", "CustomBusinessMonthBegin", Role::Offset, "Mhco"},
    {"pandas._libs.tslibs.offsets", "SemiMonthEnd", Role::Offset, "d"},
    {"pandas._libs.tslibs.offsets", "SemiMonthBegin", Role::Offset, "d"},
    {"pandas._libs.tslibs.offsets", "QuarterEnd", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "QuarterBegin", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "BQuarterEnd", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "BQuarterBegin", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "HalfYearEnd", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "HalfYearBegin", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "BHalfYearEnd", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "BHalfYearBegin", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "YearEnd", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "YearBegin", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "BYearEnd", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "BYearBegin", Role::Offset, "m"},
    {"pandas._libs.tslibs.offsets", "FY5253", Role::Offset, "wmv"},
    {"pandas._libs.tslibs.offsets", "FY5253Quarter", Role::Offset, "wmqv"},
};

// The reader's own getattr (see DataUnpickler), under the names pickles give it.
constexpr Admitted kGetattr{"builtins", "getattr", Role::Getattr};

const Admitted *admitted(py::handle module, py::handle name) {
    for (const Admitted &global : kAdmitted)
        if (is_exact_text(module, global.module) && is_exact_text(name, global.name)) return &global;
    return nullptr;
}

[[noreturn]] void refuse(const py::module_ &m, py::handle module, py::handle name) {
    raise_exception(m.attr("APIException")(percent_format("不支持的数据类型(%s.%s).", py::make_tuple(module, name))));
}

// The names a pickle gives, read as the standard find_class reads them:
// protocols 0 to 2 name Python 2's modules (__builtin__, copy_reg).
std::pair<py::object, py::object> python3_name(py::object module, py::object name) {
    py::module_ compat = py::module_::import("_compat_pickle");
    py::object name_mapping = compat.attr("NAME_MAPPING"), import_mapping = compat.attr("IMPORT_MAPPING");
    py::tuple key = py::make_tuple(module, name);
    if (contains(name_mapping, key)) return unpack_pair(name_mapping[key]);
    if (contains(import_mapping, module)) return {import_mapping[module], name};
    return {module, name};
}

// The entry of an admitted name; any other name is refused. No admitted name
// is one that Python 2's names map from, so a name admitted as it stands
// needs no mapping.
const Admitted &role_of(const py::module_ &m, py::object module, py::object name) {
    if (const Admitted *global = admitted(module, name)) return *global;
    auto [checked_module, checked_name] = python3_name(module, name);
    if (is_exact_text(checked_module, "builtins") && is_exact_text(checked_name, "getattr")) return kGetattr;
    const Admitted *global = admitted(checked_module, checked_name);
    if (!global) refuse(m, module, name);
    return *global;
}

}  // namespace

DataUnpickler::DataUnpickler(py::module_ &m)
    : module_(m),
      walker_(m, [m](py::handle module, py::handle name) -> const Admitted & {
          return role_of(m, py::reinterpret_borrow<py::object>(module), py::reinterpret_borrow<py::object>(name));
      }) {
    py::object unpickler = m.attr("pickle").attr("Unpickler");
    py::object standard_find_class = unpickler.attr("find_class");

    // A timezone with a zone name pickles as getattr(ZoneInfo, "_unpickle");
    // getattr itself would reach any attribute of an admitted class, so the
    // pickle gets one that reads only that attribute.
    py::object zone_getattr = py::cpp_function(
        [m](py::object owner, py::object attribute) -> py::object {
            if (!owner.is(py::module_::import("zoneinfo").attr("ZoneInfo")) || !is_exact_text(attribute, "_unpickle"))
                refuse(m, py::str("builtins"), py::str("getattr"));
            return owner.attr(attribute);
        },
        py::name("getattr"));

    // A file over bytes whose first read gives all of them, whatever size is
    // asked for. The unpickler keeps what a read gives as its buffer and
    // reads on from there, so it reads the pickle as pickle.loads reads
    // bytes in memory: frames are no more than lengths to check, as they are
    // to the walk. (A file that gives what is asked for has the unpickler
    // skip the rest of a frame that an opcode runs past.) Its first read is
    // of the first opcode; a line or more is asked for only once the buffer
    // is all read, and then there is no more.
    py::dict file_ns;
    file_ns["__doc__"] = "The bytes of one pickle, read whole.";
    whole_input_class_ = make_class(m, "_WholeInput", py::make_tuple(), file_ns);
    def_method(whole_input_class_, "read", [](py::object self, py::object) {
        py::object data = self.attr("data");
        self.attr("data") = py::bytes();
        return data;
    }, py::arg("size"));
    def_method(whole_input_class_, "readline", [](py::object) { return py::bytes(); });
    // The unpickler reads into a buffer from the file only once what it holds
    // is all read, and pickle.loads fails at that point: "pickle data was
    // truncated", even for the empty payload of bytes at the very end.
    def_method(whole_input_class_, "readinto", [](py::object, py::object) -> py::object {
        raise_exception(py::module_::import("pickle").attr("UnpicklingError")("pickle data was truncated"));
    }, py::arg("buffer"));

    py::dict ns;
    ns["__doc__"] = "Reads pickles that build data values only.";
    reader_class_ = make_class(m, "_DataUnpickler", py::make_tuple(unpickler), ns);
    def_method(reader_class_, "find_class",
               [m, standard_find_class, zone_getattr](py::object self, py::object module,
                                                      py::object name) -> py::object {
                   if (role_of(m, module, name).role == Role::Getattr) return zone_getattr;
                   return standard_find_class(self, module, name);
               },
               py::arg("module_name"), py::arg("global_name"));
}

py::object DataUnpickler::load(py::handle data, std::size_t sent) const {
    // numpy and pandas apply the states they unpickle as they find them:
    // every one is checked before the unpickler reads the first byte, and
    // the unpickler reads no byte the walk has not.
    PickleWalker::Checked checked = walker_.check(data, sent);
    py::object input = py::reinterpret_borrow<py::object>(data);
    if (checked.short_count_width) {
        std::string cut(PyBytes_AS_STRING(data.ptr()), checked.end);
        cut.replace(checked.short_count_at, static_cast<std::size_t>(checked.short_count_width),
                    static_cast<std::size_t>(checked.short_count_width), '\0');
        cut[checked.short_count_at] = 1;
        input = py::bytes(cut);
    } else if (PyBytes_Check(data.ptr()) && checked.end < static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))) {
        input = py::bytes(PyBytes_AS_STRING(data.ptr()), checked.end);
    }
    py::object file = whole_input_class_();
    file.attr("data") = input;
    py::object reader = reader_class_(file);
    if (!checked.whole) return reader.attr("load")();  // broken: the unpickler's own error
    try {
        return reader.attr("load")();
    } catch (py::error_already_set &err) {
        // A whole pickle of admitted forms whose values a library rejects
        // (a date's month 13, a dtype numpy cannot fill) is no data value.
        if (!err.matches(PyExc_Exception) || err.matches(module_.attr("APIException"))) throw;
        return while_handling(err, [&]() -> py::object { walker_.refuse("pickle"); });
    }
}

py::object DataUnpickler::inflate(py::handle compressed, std::size_t sent) const {
    py::module_ zlib = py::module_::import("zlib");
    // zlib holds what it unpacks twice as it joins its pieces
    const std::uint64_t most = std::min<std::uint64_t>(most_made_for(sent) / 2, PY_SSIZE_T_MAX - 1);
    py::object inflater = zlib.attr("decompressobj")();
    py::object payload = inflater.attr("decompress")(compressed, most + 1);
    if (static_cast<std::uint64_t>(py::len(payload)) > most) walker_.refuse("pickle");
    // A stream cut short: zlib.decompress's own error, within the bound
    if (!truthy(inflater.attr("eof"))) return zlib.attr("decompress")(compressed);
    return payload;
}

void DataUnpickler::expect_unpacked_within(py::handle payload, std::size_t sent) const {
    if (!PyBytes_Check(payload.ptr())) walker_.refuse("msgpack");  // zlib makes bytes
    const std::string_view data(PyBytes_AS_STRING(payload.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())));
    if (!unpacks_within(data, most_made_for(sent), tree_bound(data.size(), sent))) walker_.refuse("msgpack");
}

}  // namespace vesmira::cloud
