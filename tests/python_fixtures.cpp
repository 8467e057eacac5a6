// Writes the recordings the Python tests read and, for each call the tests
// make of them, what the module returns for the same call through our own
// host: the five outputs as .npy files, with what it printed.
//
//   qelbor_python_fixtures DIR
//     DIR/*.mem, DIR/cluster/*.mem, DIR/<case>.<slot>.npy (slots map,
//     probes, t, analog, logic), DIR/cases.json (written last):
//       {"cases": [{"name", "file", "args": [axis, first, count],
//                   "printed", "error", "outputs": true|false,
//                   "expect": {"points": n, "truncated": bool} | {"raises": "Class"}}]}
//   qelbor_python_fixtures --flat FILE POINTS [BLOCK_POINTS [MARKED_EVERY]]
//     a recording of POINTS points of an eight-channel group and a logic
//     unit (18 bytes a point), written block by block, of 2^20 points each
//     unless BLOCK_POINTS says: for the memory tests, and many blocks for
//     the block index's; with MARKED_EVERY, a small "b"-marked block (never
//     decoded) after every that many blocks, as another axis's blocks lie
//     between one axis's large ones.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_call.h"
#include "writer/recordings.h"
#include "writer/writer.h"

using namespace writer;

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void writeBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// NumPy's .npy format, version 1.0: a Fortran-order 2-D array.
void writeNpy(const std::string& path, const char* descr, size_t rows, size_t columns, const void* data,
              size_t itemSize) {
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': True, 'shape': (" +
                         std::to_string(rows) + ", " + std::to_string(columns) + "), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::string out = "\x93NUMPY";
    out += '\x01';
    out += '\x00';
    out += static_cast<char>(header.size() & 0xFF);
    out += static_cast<char>(header.size() >> 8);
    out += header;
    out.append(static_cast<const char*>(data), rows * columns * itemSize);
    writeBytes(path, out.data(), out.size());
}

struct Fixtures {
    std::string dir;
    std::vector<std::string> cases;

    void file(const std::string& name, const Bytes& bytes) { writeBytes(dir + "/" + name, bytes.data(), bytes.size()); }

    // Qelbor(file, args...) through our host, and what read(file, args...) must give.
    void call(const std::string& name, const std::string& recording, const std::vector<double>& args,
              const std::string& expect) {
        std::vector<host::Array> inputs;
        inputs.push_back(host::makeString(dir + "/" + recording));
        for (double a : args) inputs.push_back(host::makeDouble(a));
        std::vector<const mxArray*> in;
        for (const host::Array& a : inputs) in.push_back(a.get());
        const host::CallResult r = host::call(5, in);
        const bool assigned = !r.errored && r.outputs.size() == 5 && r.outputs[0];
        if (assigned) {
            static const char* slots[] = {"map", "probes", "t", "analog", "logic"};
            for (int s = 0; s < 5; ++s) {
                const mxArray* a = r.outputs[s].get();
                const std::vector<size_t> dims = host::dimensions(a);
                const size_t rows = dims.at(0), columns = dims.at(1);
                const std::string path = dir + "/" + name + "." + slots[s] + ".npy";
                if (mxIsChar(a)) {
                    const std::string text = host::text(a);   // column-major, one byte a character
                    writeNpy(path, "|u1", rows, columns, text.data(), 1);
                } else if (mxGetClassID(a) == mxUINT8_CLASS) {
                    writeNpy(path, "|u1", rows, columns, host::bytes(a), 1);
                } else {
                    writeNpy(path, "<f8", rows, columns, (rows != 0 && columns != 0) ? host::doubles(a) : nullptr, 8);
                }
            }
        }
        std::string args_ = "[";
        for (size_t i = 0; i < args.size(); ++i) args_ += (i ? ", " : "") + std::to_string(static_cast<long long>(args[i]));
        args_ += "]";
        cases.push_back("{\"name\": " + jsonString(name) + ", \"file\": " + jsonString(recording) +
                        ", \"args\": " + args_ + ", \"printed\": " + jsonString(r.printed) +
                        ", \"error\": " + jsonString(r.error) + ", \"outputs\": " + (assigned ? "true" : "false") +
                        ", \"expect\": " + expect + "}");
    }

    void finish() {
        std::string json = "{\"cases\": [\n";
        for (size_t i = 0; i < cases.size(); ++i) json += "  " + cases[i] + (i + 1 < cases.size() ? ",\n" : "\n");
        json += "]}\n";
        writeBytes(dir + "/cases.json.tmp", json.data(), json.size());
        if (std::rename((dir + "/cases.json.tmp").c_str(), (dir + "/cases.json").c_str()) != 0)
            throw std::runtime_error("cannot rename cases.json");
    }
};

std::string points(unsigned n, bool truncated = false) {
    return "{\"points\": " + std::to_string(n) + ", \"truncated\": " + (truncated ? "true" : "false") + "}";
}
std::string raises(const std::string& cls) { return "{\"raises\": " + jsonString(cls) + "}"; }

void writeAll(Fixtures& f) {
    // Two time axes, a group, two logic units, a "b"-marked block, the blocks
    // of the two axes interleaved (writer/recordings.h).
    f.file("rich.mem", recordings::rich());
    f.call("rich_all", "rich.mem", {}, points(24));
    f.call("rich_axis2", "rich.mem", {2}, points(8));
    f.call("rich_window", "rich.mem", {1, 5, 7}, points(7));
    f.call("rich_across_blocks", "rich.mem", {1, 7, 10}, points(10));
    f.call("rich_one_point", "rich.mem", {2, 7, 1}, points(1));
    f.call("rich_axis2_window", "rich.mem", {2, 3, 4}, points(4));
    f.call("rich_to_end", "rich.mem", {1, 20}, points(4));
    f.call("rich_past_end", "rich.mem", {1, 20, 10}, points(4));
    f.call("rich_axis2_past_end", "rich.mem", {2, 0, 20}, points(8));
    f.call("rich_no_rows", "rich.mem", {1, 24}, points(0));
    f.call("rich_first_past_total", "rich.mem", {1, 25}, raises("ArgumentError"));

    // Cut inside point 13 of axis 1, after one word and a byte.
    f.file("cut.mem", recordings::cut());
    f.call("cut_all", "cut.mem", {}, points(13, true));
    f.call("cut_window_across", "cut.mem", {1, 10, 8}, points(3, true));
    f.call("cut_window_before", "cut.mem", {1, 2, 11}, points(11));
    f.call("cut_window_after", "cut.mem", {1, 14, 3}, points(0, true));
    f.call("cut_axis2", "cut.mem", {2}, points(4, true));
    // The tag of the last block of axis 1 damaged: its chain ends there.
    f.file("damaged.mem", recordings::damaged());
    f.call("damaged_all", "damaged.mem", {}, points(16, true));
    f.call("damaged_axis2", "damaged.mem", {2}, points(8));

    // 40,000 points in blocks of uneven sizes, points straddling the readers' buffer.
    f.file("long.mem", recordings::longRecording(40000));
    f.call("long_all", "long.mem", {}, points(40000));
    f.call("long_window", "long.mem", {1, 12345, 20000}, points(20000));
    f.call("long_axis2", "long.mem", {2}, raises("TimeAxisError"));

    // Logic only: two logic units and an entry of another kind, no analog column.
    f.file("logic_only.mem", recordings::logicUnitsAndOther());
    f.call("logic_only", "logic_only.mem", {}, points(9));
    // Analog only: a group on channels 8-15 and a channel of unit 3, a zero
    // point beyond 32 bits.
    f.file("analog_only.mem", recordings::groupAndChannel());
    f.call("analog_only", "analog_only.mem", {}, points(7));
    // One channel listed twice: the module's columns are one more than its
    // channels, and one of them no channel fills.
    f.file("twice.mem", recordings::channelTwice());
    f.call("twice", "twice.mem", {}, points(5));

    // Files that are no recording, or not one that can be read.
    const Bytes rich = recordings::rich();
    f.file("short.mem", Bytes(rich.begin(), rich.begin() + 1023));
    f.call("short", "short.mem", {}, raises("NotWaveError"));
    {
        using recordings::dataOf;
        using recordings::oneChannel;
        FileHeader h;
        h.wave = "XW";
        const TimeAxis axis = recordings::oneChannelAxis(1);
        f.file("not_wave.mem", oneChannel(axis, dataOf(1, {1}, 1), h));
        f.call("not_wave", "not_wave.mem", {}, raises("NotWaveError"));
        h = {};
        h.model = "R5T0";
        f.file("not_r4t0.mem", oneChannel(axis, dataOf(1, {1}, 1), h));
        f.call("not_r4t0", "not_r4t0.mem", {}, raises("NotR4T0Error"));
        f.file("no_info.mem", recordingFile({}, infoSection({timeAxisBlock(axis)}, "LWBBWXXX"), dataOf(1, {1}, 1)));
        f.call("no_info", "no_info.mem", {}, raises("FormatError"));
        Bytes data = dataOf(1, {1}, 1);
        putText(data, 0, "LWBBWXXX");
        f.file("no_data.mem", oneChannel(axis, data));
        f.call("no_data", "no_data.mem", {}, raises("DataError"));
        f.file("no_points.mem", oneChannel(recordings::oneChannelAxis(0), dataSection({})));
        f.call("no_points", "no_points.mem", {}, raises("DataError"));
        // A point total that no memory holds: the module refuses a read to
        // the end, Python reads the points the file has (test_errors.py).
        f.file("huge_total.mem", oneChannel(recordings::oneChannelAxis(0xFFFFFFFFu), dataOf(1, {6}, 2)));
        f.call("huge_total_window", "huge_total.mem", {1, 0, 6}, points(6));
    }

    // For the texts of `qelbor info` and str(qelbor.info()): spans of
    // minutes and of hours, a period of 0.0005 s, a time that starts at 0.
    f.file("info_half_ms.mem", recordings::timed(5, -4, 6, 0));          // 0.0005 s, from 0 s
    f.file("info_minutes.mem", recordings::timed(1, -3, 200000, 1000));  // -1 s to 199 s: 3.3 min
    f.file("info_hours.mem", recordings::timed(36, 2, 12, -3));           // 1 h apart, from 3 h to 14 h
}

void writeLayouts(Fixtures& f) {
    // Three of one layout; three that differ from them in one part each:
    // the analog columns' unit (their channel numbers are the same), the
    // logic unit, one point more.
    for (uint32_t k = 0; k < 3; ++k)
        f.file("same_" + std::to_string(k) + ".mem", recordings::layoutRecording(0, 0, 3000, 11 + k));
    f.file("other_unit.mem", recordings::layoutRecording(1, 0, 3000, 21));
    f.file("other_logic.mem", recordings::layoutRecording(0, 1, 3000, 22));
    f.file("other_points.mem", recordings::layoutRecording(0, 0, 3001, 23));
    // Twelve small recordings of one folder, of their own lengths and words.
    std::filesystem::create_directories(f.dir + "/cluster");
    for (uint32_t k = 0; k < 12; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "cluster/rec%02u.mem", static_cast<unsigned>(k));
        f.file(name, recordings::layoutRecording(0, 0, 20000 + 1237 * k, 100 + k));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && argc <= 6 && std::strcmp(argv[1], "--flat") == 0) {
        const uint64_t blockPoints = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : uint64_t(1) << 20;
        if (blockPoints == 0) {
            std::fprintf(stderr, "BLOCK_POINTS must be 1 or more\n");
            return 2;
        }
        const uint64_t markedEvery = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0;
        const std::string failed =
            recordings::writeFlat(argv[2], std::strtoull(argv[3], nullptr, 10), blockPoints, markedEvery);
        if (!failed.empty()) std::fprintf(stderr, "%s\n", failed.c_str());
        return failed.empty() ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR | --flat FILE POINTS [BLOCK_POINTS [MARKED_EVERY]]\n", argv[0]);
        return 2;
    }
    try {
        Fixtures f;
        f.dir = argv[1];
        writeAll(f);
        writeLayouts(f);
        f.finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelbor_python_fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
