// The windows of points that one export decodes, one after the other.
#ifndef QELBOR_CLI_WINDOWS_H
#define QELBOR_CLI_WINDOWS_H

#include <cstdint>
#include <vector>

#include "plan.h"

namespace cli {

// How a write ended: done, failed (already reported), or by a signal.
enum class Outcome { done, failed, interrupted };

// Decoded windows, one after the other, into buffers reused for each.
class Windows {
public:
    explicit Windows(const Job& job);
    // The next window, or false at the end; `failed` on a read that found
    // less than the description promised, `interrupted` on a signal.
    bool next(Outcome* outcome);
    uint64_t start() const { return start_; }   // of the current window, from the export's first row
    uint64_t rows() const { return rows_; }
    const double* time() const { return time_.data(); }
    const double* analogColumn(int column) const { return analog_.data() + column * rows_; }
    const uint8_t* logicColumn(int column) const { return logic_.data() + column * rows_; }
    const uint8_t* logic() const { return logic_.data(); }

private:
    const Job& job_;
    std::vector<double> time_, analog_;
    std::vector<uint8_t> logic_;
    uint64_t done_ = 0, start_ = 0, rows_ = 0;
};

}  // namespace cli

#endif
