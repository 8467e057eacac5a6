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

#include "writer/writer.h"

using namespace writer;

namespace {

// ---------------------------------------------------------------------------
// A recording described by what it means, from which both the bytes and the
// expected outputs are derived.

struct Scaling {
    D5 gain = {1, 0};
    D5 offset = {0, 0};
    uint16_t ratio = 1000;
    D5 scale = {1, 0};
    D5 scaleOffset = {0, 0};
};

// One list entry; an analog entry has one scaling, a group eight, a logic
// unit or an entry of another kind none.
struct Channel {
    ListEntry entry;
    std::vector<Scaling> scaling;
};

// One table row after the expansion of groups.
struct Row {
    int8_t kind;
    uint8_t unit;
    uint8_t channel;   // probe mask for a logic row
    Scaling scaling;
};

struct Axis {
    uint16_t periodMantissa = 1;
    int8_t periodExponent = -3;
    int64_t zeroPoint = 0;
    std::vector<Channel> channels;
    std::vector<std::vector<uint16_t>> points;   // one word per table row
    std::optional<uint32_t> totalPoints;         // default points.size()
};

std::vector<Row> rowsOf(const Axis& axis) {
    std::vector<Row> rows;
    for (const Channel& c : axis.channels) {
        if (c.entry.kind == 17) {
            for (int k = 0; k < 8; ++k)
                rows.push_back({17, c.entry.unit, static_cast<uint8_t>(c.entry.channel + k), c.scaling.at(k)});
        } else {
            rows.push_back({static_cast<int8_t>(c.entry.kind), c.entry.unit, c.entry.channel,
                            c.scaling.empty() ? Scaling{} : c.scaling.at(0)});
        }
    }
    return rows;
}

TimeAxis timeAxisOf(const Axis& axis) {
    TimeAxis t;
    t.periodMantissa = axis.periodMantissa;
    t.periodExponent = axis.periodExponent;
    t.totalPoints = axis.totalPoints ? *axis.totalPoints : static_cast<uint32_t>(axis.points.size());
    t.zeroPoint = axis.zeroPoint;
    for (const Channel& c : axis.channels) t.entries.push_back(c.entry);
    return t;
}

// The settings blocks of an axis's channels, in list order.
std::vector<Bytes> settingsOf(const Axis& axis) {
    std::vector<Bytes> blocks;
    for (const Channel& c : axis.channels) {
        if (c.entry.kind == 2) {
            blocks.push_back(logicSettingsBlock({}));
        } else if (c.entry.kind == 1 || c.entry.kind == 17) {
            for (size_t k = 0; k < c.scaling.size(); ++k) {
                AnalogSettings s;
                s.unit = c.entry.unit;
                s.channel = static_cast<uint8_t>(c.entry.channel + k);
                s.gain = c.scaling[k].gain;
                s.offset = c.scaling[k].offset;
                s.ratio = c.scaling[k].ratio;
                s.scale = c.scaling[k].scale;
                s.scaleOffset = c.scaling[k].scaleOffset;
                blocks.push_back(analogSettingsBlock(s));
            }
        }
    }
    return blocks;
}

// One data block of the data section: `count` points of an axis taken in
// order, or (marked "b") filler points that are never decoded.
struct Piece {
    int axis;       // 1 or 2
    size_t count;
    bool markedB;
    std::optional<int32_t> length;   // a damaged length field
    Piece(int axis_, size_t count_, bool markedB_ = false, std::optional<int32_t> length_ = {})
        : axis(axis_), count(count_), markedB(markedB_), length(length_) {}
};

struct Layout {
    Bytes data;                                // the data section
    std::vector<std::vector<size_t>> wordAt;   // per axis: data-section offset of each point's first word
};

// The data section of the pieces in order. `bothWays`: every decoded block is
// also skipped when the other axis is read, so it must fill 16-byte units.
Layout dataOf(const std::vector<const Axis*>& axes, const std::vector<Piece>& pieces, bool bothWays) {
    Layout out;
    out.data = dataSection({});
    out.wordAt.resize(axes.size());
    std::vector<size_t> next(axes.size(), 0);
    uint16_t filler = 0x5A5A;
    for (const Piece& piece : pieces) {
        const Axis& axis = *axes.at(piece.axis - 1);
        const size_t rows = rowsOf(axis).size();
        DataBlock d;
        d.axisIndex = static_cast<int8_t>(piece.axis - 1);
        d.entries = rows;
        d.length = piece.length;
        if (piece.markedB) {
            d.marker = 0x62;
            d.pad16 = true;   // skipped by its length, so it ends on a 16-byte boundary
            for (size_t i = 0; i < piece.count * rows; ++i) d.samples.push_back(filler++);
        } else {
            for (size_t i = 0; i < piece.count; ++i) {
                out.wordAt[piece.axis - 1].push_back(out.data.size() + 80 + 2 * rows * i);
                const std::vector<uint16_t>& p = axis.points.at(next[piece.axis - 1]++);
                d.samples.insert(d.samples.end(), p.begin(), p.end());
            }
            // A decoded block is followed directly by the next block; one that
            // is skipped (when the other axis is read) by roundUp16(length).
            // Both hold only for blocks of a multiple of 16 bytes.
            if (bothWays && (80 + 2 * d.samples.size()) % 16 != 0)
                throw std::logic_error("a block of a two-axis recording must fill 16-byte units");
        }
        append(out.data, dataBlock(d));
    }
    return out;
}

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

// Words of a small deterministic generator, with the extreme words first.
struct Words {
    uint32_t state;
    size_t served = 0;
    explicit Words(uint32_t seed) : state(seed) {}
    uint16_t next() {
        static const uint16_t edges[] = {0x0000, 0xFFFF, 0x8000, 0x7FFF, 0x0001};
        if (served < sizeof edges / sizeof edges[0]) return edges[served++];
        state = state * 1664525u + 1013904223u;
        return static_cast<uint16_t>(state >> 16);
    }
};

void fillPoints(Axis& axis, size_t count, uint32_t seed) {
    Words words(seed);
    const size_t rows = rowsOf(axis).size();
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint16_t> p;
        for (size_t k = 0; k < rows; ++k) p.push_back(words.next());
        axis.points.push_back(p);
    }
}

Scaling scaling(int32_t gain, int8_t gainExp, int32_t offset, int8_t offsetExp, uint16_t ratio, int32_t scale,
                int8_t scaleExp, int32_t scaleOffset, int8_t scaleOffsetExp) {
    return {{gain, gainExp}, {offset, offsetExp}, ratio, {scale, scaleExp}, {scaleOffset, scaleOffsetExp}};
}

Bytes recordingOf(const std::vector<const Axis*>& axes, const std::vector<Piece>& pieces,
                  Layout* layoutOut = nullptr, FileHeader header = {}) {
    std::vector<Bytes> info;
    for (const Axis* a : axes) info.push_back(timeAxisBlock(timeAxisOf(*a)));
    for (const Bytes& s : settingsOf(*axes[0])) info.push_back(s);
    Layout layout = dataOf(axes, pieces, axes.size() > 1);
    if (layoutOut) *layoutOut = layout;
    return recordingFile(header, infoSection(info), layout.data);
}

void writeAll(Fixtures& f) {
    // -- "mixed": two time axes, analog rows out of order, a group, a logic
    // unit, a block marked "b", blocks of the two axes interleaved.
    Axis one;
    one.periodMantissa = 25;
    one.periodExponent = -6;
    one.zeroPoint = 3;
    {
        Channel a03{analog(0, 3), {scaling(30518, -8, -10, 0, 1000, 1, 0, 0, 0)}};
        Channel a00{analog(0, 0), {scaling(-7, -4, 123, -2, 1234, 25, -1, -3, -2)}};
        Channel lg{logic(0, 3), {}};
        Channel gr{group(1, 0), {}};
        for (int k = 0; k < 8; ++k)
            gr.scaling.push_back(scaling(1 + 3 * k, static_cast<int8_t>(-3 - k % 3), -100 * k, -1, static_cast<uint16_t>(900 + 37 * k),
                                         7, -1, k, -3));
        Channel a25{analog(2, 5), {scaling(1, 0, -32768, 0, 1000, 1, -4, 0, 0)}};
        one.channels = {a03, a00, lg, gr, a25};
    }
    fillPoints(one, 16, 1);
    Axis two;
    two.periodMantissa = 5;
    two.periodExponent = -3;
    two.zeroPoint = -2;
    two.channels = {{analog(0, 0), {one.channels[1].scaling[0]}}, {logic(0, 5), {}}};
    fillPoints(two, 8, 2);
    f.writeFile("mixed.mem", recordingOf({&one, &two},
                                         {{1, 6}, {2, 4}, {1, 3, true}, {1, 4}, {2, 4}, {1, 6}}));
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
    Axis tl;
    tl.periodMantissa = 1;
    tl.periodExponent = -3;
    tl.zeroPoint = 0;
    tl.channels = {{logic(0, 3), {}}, {logic(1, 0xC), {}}, {{9, kFill, 0, 0}, {}}};
    fillPoints(tl, 5, 3);
    f.writeFile("twologic.mem", recordingOf({&tl}, {{1, 2}, {1, 3}}));
    f.call("twologic_all", "twologic.mem", {}, outputsOf(tl, {}));
    f.call("twologic_axis2", "twologic.mem", {2}, failure("Time Axis Error. \n"));

    // -- "analogonly": a group on channels 8-15 and one analog channel, no
    // logic unit, a zero point beyond 32 bits.
    Axis ao;
    ao.periodMantissa = 2;
    ao.periodExponent = -4;
    ao.zeroPoint = 0x100000005LL;
    ao.channels = {{group(0, 8), {}}, {analog(3, 1), {scaling(5, -1, 0, 0, 1000, 1, 0, 0, 0)}}};
    for (int k = 0; k < 8; ++k) ao.channels[0].scaling.push_back(scaling(k + 1, -2, k, 0, 1000, 1, 0, 0, 0));
    fillPoints(ao, 7, 4);
    f.writeFile("analogonly.mem", recordingOf({&ao}, {{1, 3}, {1, 4}}));
    f.call("analogonly_all", "analogonly.mem", {}, outputsOf(ao, {}));

    // -- "large": 40000 points of 3 analog rows (6 bytes a point, so points
    // straddle the reader's buffer), blocks of uneven sizes.
    Axis lg;
    lg.periodMantissa = 1;
    lg.periodExponent = -5;
    lg.zeroPoint = 1000;
    lg.channels = {{analog(0, 0), {scaling(30518, -8, -10, 0, 1000, 1, 0, 0, 0)}},
                   {analog(0, 1), {scaling(1, -3, 0, 0, 999, 1, 0, -5, -1)}},
                   {analog(0, 2), {scaling(-3, -7, 1, -1, 1001, 3, 0, 0, 0)}}};
    fillPoints(lg, 40000, 5);
    std::vector<Piece> pieces;
    for (size_t done = 0, size = 1000; done < 40000; done += size, size = size % 7000 + 1111)
        pieces.push_back({1, std::min<size_t>(size, 40000 - done)});
    f.writeFile("large.mem", recordingOf({&lg}, pieces));
    f.call("large_all", "large.mem", {}, outputsOf(lg, {}));
    f.call("large_window", "large.mem", {1, 12345, 20000}, outputsOf(lg, {12345, 20000}));

    // -- Files of another kind and damaged recordings. The base is "twologic".
    const std::vector<Piece> tlPieces = {{1, 2}, {1, 3}};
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
        Bytes whole = recordingOf({&one, &two}, {{1, 6}, {2, 4}, {1, 3, true}, {1, 4}, {2, 4}, {1, 6}}, &layout);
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
