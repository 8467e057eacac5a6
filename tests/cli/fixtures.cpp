// Writes the recordings the tests of `qelbor` and QelborInfo read, and, for
// each export the Python and Octave tests make, the module's own outputs for
// the same call through our host, cut to the rows and columns the export
// writes.
//
// Usage: qelbor_cli_fixtures DIR
// Writes DIR/*.mem, DIR/cases.json ({"cases": [{name, recording, axis, first,
// count, channels: [[unit, channel]...], rows, status}]}) and, per case,
// DIR/<name>.time, .analog and .logic: the module's outputs, little-endian
// and column-major, time and analog as doubles, logic as bytes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "writer/recordings.h"
#include "support.h"

namespace {

struct Case {
    std::string name, recording;
    int axis;
    uint32_t first, count;                      // count 0: to the end
    std::vector<std::pair<int, int>> channels;  // the module's columns of these, in column order
    std::vector<size_t> columns;                // ... which are these
    size_t rows;                                // the rows the export writes
    int status;                                 // its exit status
};

void writeFile(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The first `rows` rows of the given columns of a column-major output.
template <typename T>
std::vector<T> cut(const T* data, size_t moduleRows, size_t rows, const std::vector<size_t>& columns) {
    std::vector<T> out;
    for (size_t c : columns)
        for (size_t r = 0; r < rows; ++r) out.push_back(data[c * moduleRows + r]);
    return out;
}

std::vector<size_t> allColumns(const mxArray* a) {
    std::vector<size_t> columns;
    for (size_t c = 0; a && c < mxGetN(a); ++c) columns.push_back(c);
    return columns;
}

nlohmann::ordered_json writeCase(const std::string& dir, const Case& c) {
    std::vector<double> args = {double(c.axis), double(c.first)};
    if (c.count) args.push_back(c.count);
    const support::Load module = support::load(dir + "/" + c.recording, args);
    if (module.result.errored || !module.result.outputs[2]) throw std::runtime_error(c.name + ": no outputs");
    const mxArray* time = module.result.outputs[2].get();
    const mxArray* analog = module.result.outputs[3].get();
    const mxArray* logic = module.result.outputs[4].get();
    const size_t moduleRows = mxGetM(time);
    if (c.rows > moduleRows) throw std::runtime_error(c.name + ": more rows than the module gives");

    const std::vector<double> t = cut(host::doubles(time), moduleRows, c.rows, {0});
    writeFile(dir + "/" + c.name + ".time", t.data(), 8 * t.size());
    const std::vector<size_t> columns = c.channels.empty() ? allColumns(analog) : c.columns;
    const std::vector<double> a =
        columns.empty() ? std::vector<double>() : cut(host::doubles(analog), moduleRows, c.rows, columns);
    writeFile(dir + "/" + c.name + ".analog", a.data(), 8 * a.size());
    const bool hasLogic = mxGetClassID(logic) == mxUINT8_CLASS;
    const std::vector<uint8_t> l =
        hasLogic ? cut(host::bytes(logic), moduleRows, c.rows, allColumns(logic)) : std::vector<uint8_t>();
    writeFile(dir + "/" + c.name + ".logic", l.data(), l.size());

    nlohmann::ordered_json j;
    j["name"] = c.name;
    j["recording"] = c.recording;
    j["axis"] = c.axis;
    j["first"] = c.first;
    j["count"] = c.count;
    j["channels"] = nlohmann::json::array();
    for (auto [u, ch] : c.channels) j["channels"].push_back({u, ch});
    j["rows"] = c.rows;
    j["analogColumns"] = columns.size();
    j["logicColumns"] = hasLogic ? mxGetN(logic) : 0;
    j["status"] = c.status;
    return j;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    try {
        auto put = [&](const std::string& name, const writer::Bytes& bytes) {
            writeFile(dir + "/" + name, bytes.data(), bytes.size());
        };
        put("rich.mem", recordings::rich());
        put("cut.mem", recordings::cut());
        put("damaged.mem", recordings::damaged());
        put("long.mem", recordings::longRecording(100000));
        put("analog_only.mem", recordings::analogOnly());
        put("logic_only.mem", recordings::logicOnly());
        // Files that are not readable recordings, each with its message.
        const writer::Bytes rich = recordings::rich();
        put("short.mem", writer::Bytes(rich.begin(), rich.begin() + 1000));
        writer::FileHeader header;
        header.wave = "XW";
        put("not_wave.mem", writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
        header = {};
        header.model = "R5T0";
        put("other_model.mem", writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
        put("no_axis.mem", writer::recordingFile({}, writer::infoSection({}), writer::dataSection({})));

        const std::vector<Case> cases = {
            {"rich_all", "rich.mem", 1, 0, 0, {}, {}, 24, 0},
            {"rich_axis2_window", "rich.mem", 2, 3, 4, {}, {}, 4, 0},
            {"rich_channels", "rich.mem", 1, 5, 10, {{1, 4}, {0, 0}}, {0, 6}, 10, 0},
            {"rich_past_end", "rich.mem", 1, 20, 10, {}, {}, 4, 0},
            {"rich_no_rows", "rich.mem", 1, 24, 0, {}, {}, 0, 0},
            {"cut_all", "cut.mem", 1, 0, 0, {}, {}, 13, 1},
            {"cut_axis2", "cut.mem", 2, 0, 0, {}, {}, 4, 1},
            {"damaged_all", "damaged.mem", 1, 0, 0, {}, {}, 16, 1},
            {"damaged_before", "damaged.mem", 1, 2, 14, {}, {}, 14, 0},
            {"long_all", "long.mem", 1, 0, 0, {}, {}, 100000, 0},
            {"long_window", "long.mem", 1, 12345, 50000, {}, {}, 50000, 0},
            {"analog_only", "analog_only.mem", 1, 0, 0, {}, {}, 10, 0},
            {"logic_only", "logic_only.mem", 1, 0, 0, {}, {}, 6, 0},
        };
        nlohmann::ordered_json manifest;
        manifest["cases"] = nlohmann::json::array();
        for (const Case& c : cases) manifest["cases"].push_back(writeCase(dir, c));
        const std::string text = manifest.dump(1) + "\n";
        writeFile(dir + "/cases.json.tmp", text.data(), text.size());
        if (std::rename((dir + "/cases.json.tmp").c_str(), (dir + "/cases.json").c_str()) != 0)
            throw std::runtime_error("cannot rename cases.json");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelbor_cli_fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
