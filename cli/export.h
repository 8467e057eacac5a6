// What the formats of `qelbor export` share: one export's plan and the
// windows of points it decodes, one after the other.
#ifndef QELBOR_CLI_EXPORT_H
#define QELBOR_CLI_EXPORT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "output.h"
#include "reader/reader.h"

namespace cli {

// How a write ended: done, failed (already reported), or by a signal.
enum class Outcome { done, failed, interrupted };

// One export: the recording, the rows and columns it writes, and the work.
struct Job {
    const ExportOptions* options;
    std::string input, output;   // output: as messages name it
    std::shared_ptr<const qelbor::Recording> recording;
    const qelbor::AxisInfo* axis;
    uint64_t first;
    uint64_t rows;       // what the range asks for, within the axis
    uint64_t dataRows;   // of those, the rows the file holds
    std::vector<int> columns;   // analog columns written, in output order
    int allAnalog, logicColumns;
    uint64_t windowPoints;
    std::unique_ptr<Progress> progress;
};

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

// "u0c3", or "unfilled5" for a column no channel fills.
std::string columnName(const qelbor::AnalogChannel& c, int column);

Outcome writeCsv(const Job& job, int fd);
Outcome writeMat(const Job& job, const Output& output);

}  // namespace cli

#endif
