// The native pass of batchMeasure: every selected measure of one index
// computed over doubles in one pass, for a meter that runs the class's own
// methods on plain inputs. It reproduces the general loop exactly (the
// report's keys, their order and values, the calendar counts it asks for, in
// the same order); wherever it cannot, it leaves the index to that loop.
#pragma once

#include <memory>
#include <optional>

#include "meter/meter.hpp"

namespace vesmira::meter {

// Notes the methods of the class once they are all bound, so that a run can
// tell them from methods that a subclass or the instance puts in their place;
// and what the module imported that a run calls (its calendar, copy).
void remember_own_methods(py::module_ &m, py::handle cls);

// Notes a calendar method that a meter class comes with (get_all_trade_days
// of the class or of its stock variant) and the module whose getAllTradeDays
// it calls: a meter reading its trading days so runs no code of a caller's.
void remember_own_calendar(py::handle method, py::handle module);

class IndexPass;

// One index of a run, measured natively. The batch loop asks, in its own
// order: whether modValueList would hand the value list back as it is (then
// the pass has read it, and modValueList need not run), else for the pass
// to read what modValueList gave; and, once the index's cache is made, for
// the report. Any answer may be that the general loop must measure the index.
class NativeIndex {
  public:
    // For a meter that reads its attributes the usual way and runs the
    // class's own methods wherever the run calls one by name, and a run that
    // selects and black-lists table keys only; else nullptr.
    static std::unique_ptr<NativeIndex> open(py::handle self, py::handle selected, py::handle black_list);
    ~NativeIndex();

    enum class Read { Done, NotAligned, Refused };
    // The value list read as modValueList would hand it back unchanged (the
    // meter measures without an index, or the list's dates are the index's
    // own); NotAligned when modValueList must align it.
    Read read_unaligned(py::handle value_list);
    // The value list as modValueList gave it.
    Read read_aligned(py::handle aligned);
    // Whether the meter still runs its own methods (after Python code ran).
    bool still_own() const;
    // Whether the deep copy of the caller's values, which the run makes
    // after the pass has read its inputs, runs no code of the caller's: plain
    // data, copied by the copy module's own deepcopy.
    static bool copies_plainly(py::handle measure_dict);
    // The index's report over its cache (the caller's values, copied), as
    // the general loop would build it; nullopt when that loop must run.
    std::optional<py::dict> report(py::handle cache);

  private:
    NativeIndex(py::handle self, py::object fields, std::vector<std::size_t> keys, std::vector<bool> black);
    Read read(py::handle points, PyObject *index_dates);

    py::handle self_;
    py::object fields_;  // the instance's dict
    std::vector<std::size_t> keys_;
    std::vector<bool> black_;
    std::unique_ptr<IndexPass> pass_;
};

}  // namespace vesmira::meter
