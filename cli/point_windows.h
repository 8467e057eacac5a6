// The windows of points that one export decodes, one after the other.
#ifndef QELBOR_CLI_POINT_WINDOWS_H
#define QELBOR_CLI_POINT_WINDOWS_H

#include <cstdint>
#include <future>
#include <vector>

#include "plan.h"
#include "reader/reader.h"

namespace cli {

// How a write ended: done, failed (already reported), or by a signal.
enum class Outcome { done, failed, interrupted };

// Decoded windows, one after the other, into buffers reused for each. Large
// windows are decoded one ahead, on a thread of their own, while the sink
// handles the current one: a window stays valid until the next call to next().
class Windows {
public:
    explicit Windows(const Job& job);
    ~Windows();   // waits for a decode still running
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;
    // The next window, or false at the end; `failed` (said on stderr) on a
    // read the system failed or that found less than the description
    // promised, `interrupted` on a signal.
    bool next(Outcome* outcome);
    uint64_t start() const { return start_; }   // of the current window, from the export's first row
    uint64_t rows() const { return rows_; }
    const double* time() const { return slot().time.data(); }
    // The i-th of the job's columns: only those are decoded.
    const double* analogColumn(int i) const { return slot().analog.data() + i * rows_; }
    const uint8_t* logicColumn(int column) const { return slot().logic.data() + column * rows_; }
    const uint8_t* logic() const { return slot().logic.data(); }

private:
    struct Slot {
        std::vector<double> time, analog;
        std::vector<uint8_t> logic;
    };
    const Slot& slot() const { return slots_[current_]; }
    qelbor::WindowResult decode(int slot, uint64_t from, uint64_t rows);

    const Job& job_;
    qelbor::Columns columns_;
    Slot slots_[2];
    int current_ = 0;
    bool decodeAhead_ = false;
    std::future<qelbor::WindowResult> pending_;   // the next window, into the other slot
    uint64_t done_ = 0, start_ = 0, rows_ = 0;
};

}  // namespace cli

#endif
