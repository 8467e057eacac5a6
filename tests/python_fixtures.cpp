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

// Words of a fixed generator.
struct Words {
    uint32_t state;
    explicit Words(uint32_t seed) : state(seed) {}
    uint16_t next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint16_t>(state >> 16);
    }
};

Bytes dataOf(size_t entries, const std::vector<size_t>& blockPoints, uint32_t seed) {
    Words words(seed);
    std::vector<Bytes> blocks;
    for (size_t n : blockPoints) {
        DataBlock d;
        d.entries = entries;
        for (size_t i = 0; i < n * entries; ++i) d.samples.push_back(words.next());
        blocks.push_back(dataBlock(d));
    }
    return dataSection(blocks);
}

AnalogSettings scaled(uint8_t unit, uint8_t channel, D5 gain, D5 offset, uint16_t ratio) {
    AnalogSettings s = unitSettings(unit, channel);
    s.gain = gain;
    s.offset = offset;
    s.ratio = ratio;
    return s;
}

void writeAll(Fixtures& f) {
    // Two time axes, a group, two logic units, a "b"-marked block, the blocks
    // of the two axes interleaved (tests/recordings.h).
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
    {
        TimeAxis axis;
        axis.totalPoints = 9;
        axis.entries = {logic(0, 0x3), logic(1, 0xC), {9, kFill, 0, 0}};
        const Bytes info = infoSection({timeAxisBlock(axis), logicSettingsBlock({}), logicSettingsBlock({})});
        f.file("logic_only.mem", recordingFile({}, info, dataOf(3, {4, 5}, 7)));
        f.call("logic_only", "logic_only.mem", {}, points(9));
    }
    // Analog only: a group on channels 8-15 and a channel of unit 3, a zero
    // point beyond 32 bits.
    {
        TimeAxis axis;
        axis.periodMantissa = 2;
        axis.periodExponent = -4;
        axis.zeroPoint = 0x100000005LL;
        axis.totalPoints = 7;
        axis.entries = {group(0, 8), analog(3, 1)};
        std::vector<Bytes> info = {timeAxisBlock(axis)};
        for (uint8_t c = 0; c < 8; ++c)
            info.push_back(analogSettingsBlock(scaled(0, static_cast<uint8_t>(8 + c), {c + 1, -2}, {c, 0}, 1000)));
        info.push_back(analogSettingsBlock(scaled(3, 1, {5, -1}, {0, 0}, 1000)));
        f.file("analog_only.mem", recordingFile({}, infoSection(info), dataOf(9, {3, 4}, 8)));
        f.call("analog_only", "analog_only.mem", {}, points(7));
    }
    // One channel listed twice: the module's columns are one more than its
    // channels, and one of them no channel fills.
    {
        TimeAxis axis;
        axis.totalPoints = 5;
        axis.entries = {analog(0, 1), analog(0, 1), analog(0, 0)};
        const Bytes info = infoSection({timeAxisBlock(axis), analogSettingsBlock(scaled(0, 1, {3, -1}, {1, 0}, 1000)),
                                        analogSettingsBlock(scaled(0, 1, {7, -1}, {2, 0}, 1000)),
                                        analogSettingsBlock(scaled(0, 0, {1, 0}, {0, 0}, 500))});
        f.file("twice.mem", recordingFile({}, info, dataOf(3, {5}, 9)));
        f.call("twice", "twice.mem", {}, points(5));
    }

    // Files that are no recording, or not one that can be read.
    const Bytes rich = recordings::rich();
    f.file("short.mem", Bytes(rich.begin(), rich.begin() + 1023));
    f.call("short", "short.mem", {}, raises("NotWaveError"));
    {
        FileHeader h;
        h.wave = "XW";
        TimeAxis axis;
        axis.totalPoints = 1;
        axis.entries = {analog(0, 0)};
        const Bytes info = infoSection({timeAxisBlock(axis), analogSettingsBlock(unitSettings(0, 0))});
        f.file("not_wave.mem", recordingFile(h, info, dataOf(1, {1}, 1)));
        f.call("not_wave", "not_wave.mem", {}, raises("NotWaveError"));
        h = {};
        h.model = "R5T0";
        f.file("not_r4t0.mem", recordingFile(h, info, dataOf(1, {1}, 1)));
        f.call("not_r4t0", "not_r4t0.mem", {}, raises("NotR4T0Error"));
        f.file("no_info.mem", recordingFile({}, infoSection({timeAxisBlock(axis)}, "LWBBWXXX"), dataOf(1, {1}, 1)));
        f.call("no_info", "no_info.mem", {}, raises("FormatError"));
        Bytes data = dataOf(1, {1}, 1);
        putText(data, 0, "LWBBWXXX");
        f.file("no_data.mem", recordingFile({}, info, data));
        f.call("no_data", "no_data.mem", {}, raises("DataError"));
        TimeAxis empty = axis;
        empty.totalPoints = 0;
        f.file("no_points.mem", recordingFile({}, infoSection({timeAxisBlock(empty), analogSettingsBlock(unitSettings(0, 0))}),
                                              dataSection({})));
        f.call("no_points", "no_points.mem", {}, raises("DataError"));
        // A point total that no memory holds: the module refuses a read to
        // the end, Python reads the points the file has (test_errors.py).
        TimeAxis huge = axis;
        huge.totalPoints = 0xFFFFFFFFu;
        f.file("huge_total.mem", recordingFile({}, infoSection({timeAxisBlock(huge), analogSettingsBlock(unitSettings(0, 0))}),
                                               dataOf(1, {6}, 2)));
        f.call("huge_total_window", "huge_total.mem", {1, 0, 6}, points(6));
    }

    // For the texts of `qelbor info` and str(qelbor.info()): spans of
    // minutes and of hours, a period of 0.0005 s, a time that starts at 0.
    {
        struct Timed {
            const char* file;
            uint16_t mantissa;
            int8_t exponent;
            uint32_t points;
            int64_t zeroPoint;
        };
        const Timed timed[] = {
            {"info_half_ms.mem", 5, -4, 6, 0},          // 0.0005 s, from 0 s
            {"info_minutes.mem", 1, -3, 200000, 1000},  // -1 s to 199 s: 3.3 min
            {"info_hours.mem", 36, 2, 12, -3},           // 1 h apart, from 3 h to 14 h
        };
        for (const Timed& t : timed) {
            TimeAxis axis;
            axis.periodMantissa = t.mantissa;
            axis.periodExponent = t.exponent;
            axis.totalPoints = t.points;
            axis.zeroPoint = t.zeroPoint;
            axis.entries = {analog(0, 0)};
            const Bytes info = infoSection({timeAxisBlock(axis), analogSettingsBlock(unitSettings(0, 0))});
            // Six points in the file, however many the axis declares.
            f.file(t.file, recordingFile({}, info, dataOf(1, {6}, 5)));
        }
    }
}

// One layout for the xarray backend's tests: analog channels 0 and 1 of
// `unit`, each scaled its own way, and logic unit `logicUnit` with probes 0
// and 2, at 100 µs from zero point 100; the words from `seed`, in blocks of
// uneven sizes.
Bytes layoutRecording(uint8_t unit, uint8_t logicUnit, uint32_t points, uint32_t seed) {
    TimeAxis axis;
    axis.periodMantissa = 1;
    axis.periodExponent = -4;
    axis.zeroPoint = 100;
    axis.totalPoints = points;
    axis.entries = {analog(unit, 0), logic(logicUnit, 0x5), analog(unit, 1)};
    const Bytes info = infoSection({timeAxisBlock(axis),
                                    analogSettingsBlock(scaled(unit, 0, {7, -2}, {3, -1}, 999)),
                                    logicSettingsBlock({}),
                                    analogSettingsBlock(scaled(unit, 1, {-3, -3}, {0, 0}, 1001))});
    std::vector<size_t> blocks;
    for (size_t done = 0, size = 700; done < points; done += size, size = size % 2000 + 333)
        blocks.push_back(std::min<size_t>(size, points - done));
    return recordingFile({}, info, dataOf(3, blocks, seed));
}

void writeLayouts(Fixtures& f) {
    // Three of one layout; three that differ from them in one part each:
    // the analog columns' unit (their channel numbers are the same), the
    // logic unit, one point more.
    for (uint32_t k = 0; k < 3; ++k) f.file("same_" + std::to_string(k) + ".mem", layoutRecording(0, 0, 3000, 11 + k));
    f.file("other_unit.mem", layoutRecording(1, 0, 3000, 21));
    f.file("other_logic.mem", layoutRecording(0, 1, 3000, 22));
    f.file("other_points.mem", layoutRecording(0, 0, 3001, 23));
    // Twelve small recordings of one folder, of their own lengths and words.
    std::filesystem::create_directories(f.dir + "/cluster");
    for (uint32_t k = 0; k < 12; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "cluster/rec%02u.mem", static_cast<unsigned>(k));
        f.file(name, layoutRecording(0, 0, 20000 + 1237 * k, 100 + k));
    }
}

// 18 bytes a point: an eight-channel group of unit 0 and logic unit 0 with
// every probe, in blocks of `blockPoints`.
int writeFlat(const std::string& path, uint64_t points, uint64_t blockPoints, uint64_t markedEvery) {
    TimeAxis axis;
    axis.totalPoints = static_cast<uint32_t>(points);
    axis.entries = {group(0, 0), logic(0, 0xF)};
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    for (uint8_t c = 0; c < 8; ++c) info.push_back(analogSettingsBlock(unitSettings(0, c)));
    info.push_back(logicSettingsBlock({}));
    Bytes head = recordingFile({}, infoSection(info), {});
    append(head, dataSection({}));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 1;
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
    uint64_t written = 0;
    for (uint64_t first = 0; ok && first < points; first += blockPoints) {
        const uint64_t n = points - first < blockPoints ? points - first : blockPoints;
        DataBlock block;
        block.entries = 9;
        block.samples.reserve(n * 9);
        for (uint64_t p = first; p < first + n; ++p)
            for (unsigned r = 0; r < 9; ++r) block.samples.push_back(static_cast<uint16_t>((p * 7 + r * 1031) % 65536));
        const Bytes bytes = dataBlock(block);
        ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (ok && markedEvery && ++written % markedEvery == 0) {
            DataBlock marked;
            marked.marker = 'b';
            marked.entries = 9;
            marked.samples.assign(8 * 9, 0xBBBB);   // 8 points: the next block stays on the 16-byte grid
            const Bytes small = dataBlock(marked);
            ok = std::fwrite(small.data(), 1, small.size(), out) == small.size();
        }
    }
    ok = std::fclose(out) == 0 && ok;
    if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok ? 0 : 1;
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
        return writeFlat(argv[2], std::strtoull(argv[3], nullptr, 10), blockPoints, markedEvery);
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
