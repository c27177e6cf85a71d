// The date-time of a trading record: the pandas Timestamp of the date, one
// blank and the time, or of the time alone when the record has no date.
// Shared by the stock and futures account clients.
#pragma once

#include "support/hot_path.hpp"
#include "support/python_glue.hpp"

namespace vesmira::trading {

// `timestamp` is the caller's module's pd.Timestamp. Every false date (the
// empty text, None, 0) counts as missing: written into the text it would
// give "NoneNone09:30:00", which no reader takes.
inline py::object record_time(py::handle timestamp, py::handle date, py::handle time) {
    py::object text = truthy(date) ? call_method(name<"{} {}">(), name<"format">(), date, time)
                                   : call_method(name<"{}">(), name<"format">(), time);
    return call(timestamp, text);
}

}  // namespace vesmira::trading
