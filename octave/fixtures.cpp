// Writes the recordings the Octave-hosted suite loads and, for every call the
// suite makes of them, what the call must print and return. The expected
// outputs are computed here from what the writer was told to write (the
// scaling formula, the time of a point, the column and bit layout), never by
// the module, so the suite compares two independent results bit for bit.
//
// Usage: qelbor_octave_fixtures DIR
// Writes DIR/*.mem, DIR/cases.txt (one call per line:
// "case recording nargin axis first count") and DIR/<case>.expect.
//
// <case>.expect, little-endian:
//   "QXP1"
//   u32 n, then n bytes: the text the call prints
//   five slots, each: u8 kind (0 not assigned, 1 char, 2 double, 3 uint8),
//                     u32 rows, u32 columns, then rows x columns elements
//                     column by column (char and uint8: 1 byte; double: the
//                     8 bytes of the IEEE value).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "writer/described.h"
#include "writer/recordings.h"
#include "writer/writer.h"

using namespace described;
using namespace writer;

namespace {

// ---------------------------------------------------------------------------
// Expected outputs.

struct Slot {
    uint8_t kind = 0;   // 0 none, 1 char, 2 double, 3 uint8
    uint32_t rows = 0;
    uint32_t columns = 0;
    std::vector<uint8_t> bytes;     // char and uint8
    std::vector<double> doubles;    // double
};

struct Expected {
    std::string printed;
    Slot slots[5];
};

double d5(D5 v) {   // mantissa x 10^exponent, the power first
    double power = std::pow(10.0, static_cast<double>(v.exponent));
    return static_cast<double>(v.mantissa) * power;
}

double scaled(const Scaling& s, uint16_t raw) {
    double gain = d5(s.gain), offset = d5(s.offset), ratio = s.ratio / 1000.0;
    double scale = d5(s.scale), scaleOffset = d5(s.scaleOffset);
    double x = ((raw * gain) + offset) * ratio;
    return x * scale + scaleOffset;
}

// The time of point n: its exact distance from the zero point, times the period.
double timeOf(const Axis& axis, uint64_t n) {
    double period = static_cast<double>(axis.periodMantissa) * std::pow(10.0, static_cast<double>(axis.periodExponent));
    int64_t distance = static_cast<int64_t>(n) - axis.zeroPoint;
    return static_cast<double>(distance) * period;
}

struct Read {
    uint64_t first = 0;
    uint64_t count = 0;                  // 0: to the end
    uint64_t wordsPresent = UINT64_MAX;  // words of the axis (point-major from point 0) in the file
    bool decoded = true;                 // false: the data section fails before any point
};

// The five outputs of a successful read (or of a read that failed in the
// data section after the outputs were made, with `wordsPresent` or `decoded`).
Expected outputsOf(const Axis& axis, const Read& read) {
    Expected e;
    const std::vector<Row> rows = rowsOf(axis);
    const uint64_t total = axis.totalPoints ? *axis.totalPoints : axis.points.size();
    const uint64_t count = read.count ? read.count : total - read.first;

    std::string map(128, '0'), probes(4, '0');
    std::vector<std::pair<int, size_t>> analog;   // (key, row)
    std::vector<size_t> logic;
    for (size_t k = 0; k < rows.size(); ++k) {
        const Row& r = rows[k];
        if (r.kind == 1 || r.kind == 17) {
            map[r.unit + 8 * r.channel] = '1';
            analog.push_back({static_cast<int8_t>(r.unit) * 16 + static_cast<int8_t>(r.channel), k});
        } else if (r.kind == 2) {
            for (int b = 0; b < 4; ++b)
                if (r.channel & (1 << b)) probes[b] = '1';
            logic.push_back(k);
        }
    }
    std::stable_sort(analog.begin(), analog.end());

    e.slots[0] = {1, 8, 16, Bytes(map.begin(), map.end()), {}};
    e.slots[1] = {1, 1, 4, Bytes(probes.begin(), probes.end()), {}};
    Slot& t = e.slots[2];
    t.kind = 2;
    t.rows = static_cast<uint32_t>(count);
    t.columns = 1;
    for (uint64_t r = 0; r < count; ++r) t.doubles.push_back(timeOf(axis, read.first + r));

    Slot& a = e.slots[3];
    a.kind = 2;
    if (!analog.empty()) {
        a.rows = static_cast<uint32_t>(count);
        a.columns = static_cast<uint32_t>(analog.size());
    }
    a.doubles.assign(static_cast<size_t>(a.rows) * a.columns, 0.0);
    Slot& l = e.slots[4];
    if (logic.empty()) {
        l.kind = 2;
    } else {
        l.kind = 3;
        l.rows = static_cast<uint32_t>(count);
        l.columns = static_cast<uint32_t>(16 * logic.size());
        l.bytes.assign(static_cast<size_t>(l.rows) * l.columns, 0);
    }
    if (!read.decoded) return e;

    for (uint64_t r = 0; r < count; ++r) {
        const uint64_t n = read.first + r;
        if (n >= total || n >= axis.points.size()) break;
        for (size_t c = 0; c < analog.size(); ++c) {
            const size_t k = analog[c].second;
            if (n * rows.size() + k >= read.wordsPresent) continue;
            a.doubles[c * count + r] = scaled(rows[k].scaling, axis.points[n][k]);
        }
        for (size_t j = 0; j < logic.size(); ++j) {
            const size_t k = logic[j];
            if (n * rows.size() + k >= read.wordsPresent) continue;
            const uint16_t word = axis.points[n][k];
            for (int probe = 0; probe < 4; ++probe) {
                if (!(rows[k].channel & (1 << probe))) continue;
                for (int bit = 0; bit < 4; ++bit) {
                    const int position = 4 * probe + bit;
                    l.bytes[(16 * j + position) * count + r] = (word >> position) & 1;
                }
            }
        }
    }
    return e;
}

Expected failure(const std::string& printed) {
    Expected e;
    e.printed = printed;
    return e;
}

// ---------------------------------------------------------------------------
// Output files.

struct Fixtures {
    std::string dir;
    std::ofstream cases;

    void writeFile(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + name);
    }

    // One call: Qelbor(recording, args...) must print and return `e`.
    void call(const std::string& name, const std::string& recording, const std::vector<double>& args,
              const Expected& e) {
        char line[512];
        double a[3] = {0, 0, 0};
        for (size_t i = 0; i < args.size(); ++i) a[i] = args[i];
        std::snprintf(line, sizeof line, "%s %s %zu %.17g %.17g %.17g\n", name.c_str(), recording.c_str(),
                      args.size() + 1, a[0], a[1], a[2]);
        cases << line;

        Bytes out;
        putText(out, 0, "QXP1");
        putU32(out, out.size(), static_cast<uint32_t>(e.printed.size()));
        putText(out, out.size(), e.printed);
        for (const Slot& s : e.slots) {
            out.push_back(s.kind);
            putU32(out, out.size(), s.rows);
            putU32(out, out.size(), s.columns);
            if (s.kind == 2) {
                for (double v : s.doubles) {
                    uint64_t bits;
                    std::memcpy(&bits, &v, sizeof bits);
                    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
                }
            } else {
                append(out, s.bytes);
            }
            const size_t elements = static_cast<size_t>(s.rows) * s.columns;
            if (s.kind != 0 && (s.kind == 2 ? s.doubles.size() : s.bytes.size()) != elements)
                throw std::logic_error("slot size mismatch in " + name);
        }
        writeFile(name + ".expect", out);
    }
};

void writeAll(Fixtures& f) {
    // -- "mixed": two time axes, analog rows out of order, a group, a logic
    // unit, a block marked "b", blocks of the two axes interleaved.
    const Mixed mixed = described::mixed();
    const Axis& one = mixed.one;
    const Axis& two = mixed.two;
    f.writeFile("mixed.mem", recordingOf({&one, &two}, mixed.pieces));
    f.call("mixed_all", "mixed.mem", {}, outputsOf(one, {}));
    f.call("mixed_axis1", "mixed.mem", {1}, outputsOf(one, {}));
    f.call("mixed_axis2", "mixed.mem", {2}, outputsOf(two, {}));
    f.call("mixed_axis2_window", "mixed.mem", {2, 3, 4}, outputsOf(two, {3, 4}));
    f.call("mixed_window", "mixed.mem", {1, 5, 7}, outputsOf(one, {5, 7}));
    f.call("mixed_past_end", "mixed.mem", {1, 12, 10}, outputsOf(one, {12, 10}));
    f.call("mixed_to_end", "mixed.mem", {1, 9}, outputsOf(one, {9, 0}));
    f.call("mixed_no_rows", "mixed.mem", {1, 16}, outputsOf(one, {16, 0}));
    f.call("mixed_first_past_total", "mixed.mem", {1, 17}, failure(""));
    f.call("mixed_fractions", "mixed.mem", {1.7, 2.9, 0.5}, outputsOf(one, {2, 0}));
    f.call("mixed_one_point", "mixed.mem", {2, 7, 1}, outputsOf(two, {7, 1}));
    f.call("mixed_axis2_past_end", "mixed.mem", {2, 0, 20}, outputsOf(two, {0, 20}));

    // -- "twologic": two logic units and a row of another kind, no analog row.
    const Axis tl = twoLogic();
    const std::vector<Piece> tlPieces = twoLogicPieces();
    f.writeFile("twologic.mem", recordingOf({&tl}, tlPieces));
    f.call("twologic_all", "twologic.mem", {}, outputsOf(tl, {}));
    f.call("twologic_axis2", "twologic.mem", {2}, failure("Time Axis Error. \n"));

    // -- "analogonly": a group on channels 8-15 and one analog channel, no
    // logic unit, a zero point beyond 32 bits.
    const Axis ao = described::analogOnly();
    f.writeFile("analogonly.mem", recordingOf({&ao}, analogOnlyPieces()));
    f.call("analogonly_all", "analogonly.mem", {}, outputsOf(ao, {}));

    // -- "large": 40000 points of 3 analog rows (6 bytes a point, so points
    // straddle the reader's buffer), blocks of uneven sizes.
    const Axis lg = large();
    f.writeFile("large.mem", recordingOf({&lg}, largePieces()));
    f.call("large_all", "large.mem", {}, outputsOf(lg, {}));
    f.call("large_window", "large.mem", {1, 12345, 20000}, outputsOf(lg, {12345, 20000}));

    // -- QelborEnvelope's: one axis of uneven blocks, more outputs than an
    // envelope decodes whole (so that its summary is built), and two axes
    // cut inside a point of axis 1.
    f.writeFile("envelope_long.mem", recordings::longRecording(1200000));
    f.writeFile("envelope_cut.mem", recordings::cut());

    // -- Files of another kind and damaged recordings. The base is "twologic".
    Bytes base = recordingOf({&tl}, tlPieces);
    f.writeFile("short.mem", Bytes(base.begin(), base.begin() + 1023));
    f.call("short", "short.mem", {}, failure(""));
    FileHeader h;
    h.wave = "XW";
    f.writeFile("not_wave.mem", recordingOf({&tl}, tlPieces, nullptr, h));
    f.call("not_wave", "not_wave.mem", {}, failure("Not Wave file.\n"));
    h = {};
    h.hm = "HX";
    h.model = "XXXX";   // "HM" is checked first
    f.writeFile("no_hm.mem", recordingOf({&tl}, tlPieces, nullptr, h));
    f.call("no_hm", "no_hm.mem", {}, failure("Not Wave file.\n"));
    h = {};
    h.model = "R5T0";
    f.writeFile("not_r4t.mem", recordingOf({&tl}, tlPieces, nullptr, h));
    f.call("not_r4t", "not_r4t.mem", {}, failure("Not R4T0 MEM file.\n"));
    h = {};
    h.mem = "MEX";
    f.writeFile("not_mem.mem", recordingOf({&tl}, tlPieces, nullptr, h));
    f.call("not_mem", "not_mem.mem", {}, failure("Not R4T0 MEM file.\n"));
    h = {};
    h.model = "R4T9";   // only "R4T" is compared
    f.writeFile("model_r4t9.mem", recordingOf({&tl}, tlPieces, nullptr, h));
    f.call("model_r4t9", "model_r4t9.mem", {}, outputsOf(tl, {}));
    h = {};
    h.infoText = "ZZZZZZZZ";   // offset 0: the header is no info section
    f.writeFile("bad_offset.mem", recordingOf({&tl}, tlPieces, nullptr, h));
    f.call("bad_offset", "bad_offset.mem", {}, failure(""));

    {   // info section without its tag: nothing printed
        std::vector<Bytes> info = {timeAxisBlock(timeAxisOf(tl))};
        for (const Bytes& s : settingsOf(tl)) info.push_back(s);
        f.writeFile("no_info_tag.mem",
                    recordingFile({}, infoSection(info, "LWBBWXXX"), dataOf({&tl}, tlPieces, false).data));
        f.call("no_info_tag", "no_info_tag.mem", {}, failure(""));
    }
    {   // data section without its tag: five outputs, the time filled, no value
        std::vector<Bytes> info = {timeAxisBlock(timeAxisOf(tl))};
        for (const Bytes& s : settingsOf(tl)) info.push_back(s);
        Bytes data = dataOf({&tl}, tlPieces, false).data;
        putText(data, 0, "LWBBWXXX");
        f.writeFile("no_data_tag.mem", recordingFile({}, infoSection(info), data));
        Read r;
        r.decoded = false;
        Expected e = outputsOf(tl, r);
        e.printed = "Data Error.\n";
        f.call("no_data_tag", "no_data_tag.mem", {}, e);
    }
    {   // no points on the axis
        Axis z = tl;
        z.points.clear();
        f.writeFile("no_points.mem", recordingOf({&z}, {}));
        f.call("no_points", "no_points.mem", {}, failure("Data Error.\n"));
    }
    {   // one changed field, the point total, asks for outputs larger than any
        // machine's memory: refused before anything is made
        Axis z = tl;
        z.totalPoints = 0xFFFFFFFFu;
        f.writeFile("huge_total.mem", recordingOf({&z}, tlPieces));
        f.call("huge_total", "huge_total.mem", {}, failure("Memory Error.\nData Error.\n"));
    }
    {   // an empty channel list
        Axis z;
        z.totalPoints = 3;
        f.writeFile("no_channels.mem", recordingOf({&z}, {}));
        f.call("no_channels", "no_channels.mem", {}, failure("Data Error.\n"));
    }
    {   // a skipped block (time axis 2) whose length would move backward
        Axis z = tl;
        Axis other;
        other.channels = {{logic(0, 1), {}}};
        other.points = {{1}};
        Layout layout = dataOf({&z, &other}, {{2, 1, false, 16}, {1, 2}, {1, 3}}, false);
        std::vector<Bytes> info = {timeAxisBlock(timeAxisOf(z))};
        for (const Bytes& s : settingsOf(z)) info.push_back(s);
        f.writeFile("backward.mem", recordingFile({}, infoSection(info), layout.data));
        Read r;
        r.decoded = false;
        Expected e = outputsOf(z, r);
        e.printed = "Data Error.\n";
        f.call("backward", "backward.mem", {}, e);
    }
    {   // "mixed" cut inside point 13 of axis 1, after its first word and one byte
        Layout layout;
        Bytes whole = recordingOf({&one, &two}, mixed.pieces, &layout);
        const size_t dataStart = whole.size() - layout.data.size();
        const size_t cut = dataStart + layout.wordAt[0].at(13) + 2 + 1;
        f.writeFile("truncated.mem", Bytes(whole.begin(), whole.begin() + cut));
        Read r;
        r.wordsPresent = 13 * rowsOf(one).size() + 1;
        Expected e = outputsOf(one, r);
        e.printed = "Data Error.\n";
        f.call("truncated", "truncated.mem", {}, e);
        Read w = r;
        w.first = 10;
        w.count = 3;   // ends before the cut: decoded whole, no message
        f.call("truncated_before_cut", "truncated.mem", {1, 10, 3}, outputsOf(one, w));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        Fixtures f;
        f.dir = argv[1];
        f.cases.open(f.dir + "/cases.txt.tmp");
        if (!f.cases) throw std::runtime_error("cannot write " + f.dir + "/cases.txt");
        writeAll(f);
        f.cases.close();
        if (std::rename((f.dir + "/cases.txt.tmp").c_str(), (f.dir + "/cases.txt").c_str()) != 0)
            throw std::runtime_error("cannot rename cases.txt");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qelbor_octave_fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
