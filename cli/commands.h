// The two commands of `qelbor`.
#ifndef QELBOR_CLI_COMMANDS_H
#define QELBOR_CLI_COMMANDS_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cli {

int runInfo(const std::vector<std::string>& files, bool json);

struct ExportOptions {
    std::vector<std::string> files;
    std::string output;      // -o: one input only; "-" for standard output (CSV)
    std::string directory;   // -d
    std::string format;      // "csv" or "mat"; empty: from -o's extension, else csv
    std::string matVersion = "7.3";
    int axis = 1;
    uint64_t first = 0;
    uint64_t count = 0;      // 0: to the end
    std::vector<std::pair<int, int>> channels;   // --channel U:C, in the order given
    uint64_t windowPoints = 0;   // 0: chosen by the width of a point
    bool force = false;
    bool quiet = false;
};

int runExport(const ExportOptions& options);

}  // namespace cli

#endif
