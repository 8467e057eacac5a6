// One export planned: the recording opened, the rows and analog columns it
// writes, and the size of the windows it is decoded in.
#ifndef QELBOR_CLI_PLAN_H
#define QELBOR_CLI_PLAN_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "formats.h"
#include "reader/reader.h"

namespace cli {

// `qelbor export`'s options, checked.
struct ExportOptions {
    std::vector<std::string> files;
    std::string output;      // -o: one input only; "-" for standard output (CSV)
    std::string directory;   // -d
    Format format = Format::csv;   // as --format and --mat-version say, else by -o's extension
    int axis = 1;
    uint64_t first = 0;
    uint64_t count = 0;      // 0: to the end
    std::vector<std::pair<int, int>> channels;   // --channel U:C, in the order given
    uint64_t windowPoints = 0;   // 0: chosen by the width of a point
    bool force = false;
    bool quiet = false;
};

// One export: the recording, the rows and columns it writes, and the work.
struct Job {
    const ExportOptions* options = nullptr;
    std::string input, output;   // output: as messages name it
    std::shared_ptr<const qelbor::Recording> recording;
    const qelbor::AxisInfo* axis = nullptr;
    uint64_t first = 0;
    uint64_t rows = 0;       // what the range asks for, within the axis
    uint64_t dataRows = 0;   // of those, the rows the file holds
    std::vector<int> columns;   // analog columns written, in output order
    int allAnalog = 0, logicColumns = 0;
    uint64_t windowPoints = 0;
    std::unique_ptr<Progress> progress;   // set by the export, once the format is known
};

// The job of writing `input` to `output` ("-": standard output). False once
// stderr says why there is none.
bool planExport(const ExportOptions& options, const std::string& input, const std::string& output, Job* job);

}  // namespace cli

#endif
