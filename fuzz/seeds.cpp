// Writes the seed corpus: valid recordings of every shape, and damaged ones,
// each as a fuzz input (argument prefix, then the recording). Run at build
// time; the corpus lives in the build tree. Inputs over kSmallSize go to a
// directory of their own: the fuzzer mutates a large input hundreds of times
// slower, so it takes them only when asked to (scripts/fuzz.sh).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "arguments.h"
#include "writer/writer.h"

using namespace writer;

namespace {

constexpr size_t kSmallSize = 16384;
std::string gSmallDirectory;
std::string gLargeDirectory;
int gWritten = 0;

void emit(const std::string& name, const Bytes& recording, std::array<uint8_t, fuzzargs::kPrefixSize> prefix) {
    Bytes input(prefix.begin(), prefix.end());
    append(input, recording);
    const std::string path = (input.size() <= kSmallSize ? gSmallDirectory : gLargeDirectory) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(input.data(), 1, input.size(), f) != input.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ++gWritten;
}

// The whole recording, and one window of it on each axis asked for.
void emitReads(const std::string& name, const Bytes& recording, int axis = 1) {
    emit(name + "-all", recording, fuzzargs::encode(axis == 1 ? 1 : 2, axis, 0, 0));
    emit(name + "-window", recording, fuzzargs::encode(4, axis, 1, 2));
}

Bytes recording(const std::vector<Bytes>& info, const std::vector<Bytes>& data, const FileHeader& header = {}) {
    return recordingFile(header, infoSection(info), dataSection(data));
}

AnalogSettings settingsFor(uint8_t unit, uint8_t channel, int32_t gain = 2) {
    AnalogSettings s;
    s.unit = unit;
    s.channel = channel;
    s.gain = {gain, -1};
    s.offset = {-5, -3};
    s.ratio = 1500;
    s.scale = {3, 0};
    s.scaleOffset = {1, -2};
    return s;
}

std::vector<uint16_t> ramp(size_t words, uint16_t start = 1) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < words; ++i) out.push_back(static_cast<uint16_t>(start + 37 * i));
    return out;
}

DataBlock samples(size_t entries, size_t points, int8_t axisIndex = 0, uint16_t start = 1) {
    DataBlock d;
    d.axisIndex = axisIndex;
    d.entries = entries;
    d.samples = ramp(entries * points, start);
    return d;
}

// One analog and one logic channel: the base of most damaged files.
struct Basic {
    TimeAxis axis;
    std::vector<Bytes> settings;
    std::vector<DataBlock> data;
    FileHeader header;

    Basic() {
        axis.totalPoints = 4;
        axis.entries = {analog(0, 1), logic(0, 0x5)};
        settings = {analogSettingsBlock(settingsFor(0, 1)), logicSettingsBlock({})};
        DataBlock d = samples(2, 4);
        d.samples[1] = 0xFFFF;
        data = {d};
    }
    Bytes build() const {
        std::vector<Bytes> info = {timeAxisBlock(axis)};
        info.insert(info.end(), settings.begin(), settings.end());
        std::vector<Bytes> blocks;
        for (const DataBlock& d : data) blocks.push_back(dataBlock(d));
        return recording(info, blocks, header);
    }
};

void validShapes() {
    emitReads("basic", Basic().build());

    {   // analog only: the logic output is a 0 x 0 double
        TimeAxis axis;
        axis.totalPoints = 3;
        axis.entries = {analog(1, 0), analog(0, 3), analog(0, 1)};
        emitReads("analog-only",
                  recording({timeAxisBlock(axis), analogSettingsBlock(settingsFor(1, 0)),
                             analogSettingsBlock(settingsFor(0, 3, -7)), analogSettingsBlock(settingsFor(0, 1))},
                            {dataBlock(samples(3, 3))}));
    }
    {   // logic only: the analog output is a 0 x 0 double; two logic rows overlap
        TimeAxis axis;
        axis.totalPoints = 3;
        axis.entries = {logic(0, 0x3), logic(1, 0xC)};
        emitReads("logic-only", recording({timeAxisBlock(axis), logicSettingsBlock({}), logicSettingsBlock({})},
                                          {dataBlock(samples(2, 3, 0, 0xF0F0))}));
    }
    {   // an eight-channel group, a kind the module carries but ignores, other blocks between
        TimeAxis axis;
        axis.totalPoints = 5;
        axis.entries = {group(2, 8), ListEntry{5, 0, 0, 0}, analog(0, 0), logic(3, 0xF)};
        std::vector<Bytes> info = {otherBlock("SXOTHERS", 40), timeAxisBlock(axis), otherBlock("SXUNUSED", 16)};
        for (uint8_t c = 8; c < 16; ++c) info.push_back(analogSettingsBlock(settingsFor(2, c, c)));
        info.push_back(logicSettingsBlock({}));
        DataBlock a = samples(11, 2);
        DataBlock b = samples(11, 3, 0, 500);
        b.pad16 = true;
        emitReads("group-mixed", recording(info, {dataBlock(a), dataBlock(b)}));
    }
    for (int read = 1; read <= 2; ++read) {
        // two time axes, blocks of both interleaved, and a block marked never to
        // be decoded; blocks the reader skips end on a 16-byte multiple
        TimeAxis one;
        one.totalPoints = 4;
        one.entries = {analog(0, 0)};
        TimeAxis two;
        two.totalPoints = 3;
        two.periodMantissa = 25;
        two.periodExponent = -6;
        two.zeroPoint = -3;
        two.entries = {analog(0, 1), logic(0, 0x1)};
        std::vector<Bytes> info = {timeAxisBlock(one), timeAxisBlock(two), analogSettingsBlock(settingsFor(0, 0)),
                                   analogSettingsBlock(settingsFor(0, 1)), logicSettingsBlock({})};
        DataBlock marked = samples(1, 2);
        marked.marker = 0x62;
        std::vector<DataBlock> blocks = {samples(1, 2), samples(2, 2, 1), marked, samples(1, 2, 0, 900),
                                         samples(2, 1, 1, 700)};
        std::vector<Bytes> data;
        for (DataBlock& b : blocks) {
            b.pad16 = b.axisIndex != read - 1 || b.marker == 0x62;
            data.push_back(dataBlock(b));
        }
        emitReads("two-axes-" + std::to_string(read), recording(info, data), read);
    }
    {   // the channel list in a second sub-block
        Basic b;
        b.axis.bForm = true;
        b.axis.firstSubBlockLength = 40;
        emitReads("b-form", b.build());
    }
    {   // start at the last point; count past the end; a zero point far away
        Basic b;
        b.axis.zeroPoint = INT64_C(-4294967306);
        Bytes file = b.build();
        emit("start-at-total", file, fuzzargs::encode(3, 1, 4, 0));
        emit("count-past-end", file, fuzzargs::encode(4, 1, 2, 10));
        emit("start-past-total", file, fuzzargs::encode(3, 1, 5, 0));
    }
    {   // settings met out of table order: a row holds back the rest
        Basic b;
        b.axis.entries = {analog(0, 2), analog(0, 3)};
        b.settings = {analogSettingsBlock(settingsFor(0, 3)), analogSettingsBlock(settingsFor(0, 2)),
                      analogSettingsBlock(settingsFor(0, 3))};
        emitReads("pairing-order", b.build());
    }
    {   // samples past the reader's 64 KiB buffer: six-byte points straddle its edge
        TimeAxis axis;
        axis.totalPoints = 12000;
        axis.entries = {analog(0, 0), analog(0, 1), logic(0, 0xF)};
        Bytes file = recording({timeAxisBlock(axis), analogSettingsBlock(settingsFor(0, 0)),
                                analogSettingsBlock(settingsFor(0, 1)), logicSettingsBlock({})},
                               {dataBlock(samples(3, 7000)), dataBlock(samples(3, 5000, 0, 9))});
        emit("past-buffer-all", file, fuzzargs::encode(1, 1, 0, 0));
        emit("past-buffer-window", file, fuzzargs::encode(4, 1, 200, 9000));
    }
    {   // one point wider than the reader's buffer: 8200 groups of eight channels
        TimeAxis axis;
        axis.totalPoints = 1;
        for (int i = 0; i < 8200; ++i) axis.entries.push_back(group(static_cast<uint8_t>(i % 8), 8 * (i / 8 % 2)));
        axis.entries.push_back(logic(0, 0x9));
        const size_t words = 8 * 8200 + 1;
        Bytes file = recording({timeAxisBlock(axis), analogSettingsBlock(settingsFor(0, 0))},
                               {dataBlock(samples(words, 1))});
        emit("wide-point-all", file, fuzzargs::encode(1, 1, 0, 0));
        Bytes cut(file.begin(), file.end() - 1001);
        emit("wide-point-cut", cut, fuzzargs::encode(1, 1, 0, 0));
    }
    {   // the range ends exactly at the end of a block while the axis has points left
        Basic b;
        b.axis.totalPoints = 6;
        b.data = {samples(2, 3), samples(2, 3, 0, 80)};
        Bytes file = b.build();
        emit("range-ends-at-block", file, fuzzargs::encode(4, 1, 0, 3));
        Bytes cut(file.begin(), file.end() - static_cast<long>(dataBlock(b.data[1]).size()));
        emit("range-ends-at-file-end", cut, fuzzargs::encode(4, 1, 0, 3));
    }
}

void damagedFiles() {
    const Bytes good = Basic().build();
    emitReads("short-header", Bytes(good.begin(), good.begin() + 1000));
    emitReads("header-only", Bytes(good.begin(), good.begin() + 1024));
    for (auto [name, mark, at] : {std::tuple<const char*, const char*, size_t>{"no-hw", "HX", 0},
                                  {"no-hm", "HX", 512},
                                  {"no-model", "R5T", 24},
                                  {"no-mem", "MEX", 48}}) {
        Bytes file = good;
        putText(file, at, mark);
        emitReads(name, file);
    }
    for (auto [name, text] : {std::pair<const char*, const char*>{"offset-letters", "ZZZZZZZZ"},
                              {"offset-negative", "-0000010"},
                              {"offset-huge", "FFFFFFFF"},
                              {"offset-spaced", "  0x400 "},
                              {"offset-zero", "00000000"}}) {
        Basic b;
        b.header.infoText = text;
        emitReads(std::string("info-") + name, b.build());
        Basic c;
        c.header.dataText = text;
        emitReads(std::string("data-") + name, c.build());
    }
    {
        Basic b;
        emitReads("missing-axis-2", b.build(), 2);
    }
    {   // time-axis blocks whose fields or list lie outside the body
        Basic b;
        b.axis.length = 48;
        emitReads("axis-body-short", b.build());
        Basic c;
        c.axis.parameterOffset = 0xFFF0;
        emitReads("axis-parameters-outside", c.build());
        Basic d;
        d.axis.listCount = 4000;
        emitReads("list-outside-body", d.build());
        Basic e;
        e.axis.capacityTimes2 = 0;
        emitReads("capacity-zero", e.build());
        Basic f;
        f.axis.subBlockTag = "SXIIWEDX";
        emitReads("sub-block-tag", f.build());
        Basic g;
        g.axis.bForm = true;
        g.axis.secondSubBlockTag = "SXIIWEDX";
        emitReads("second-sub-block-tag", g.build());
        Basic h;
        h.axis.bForm = true;
        h.axis.firstSubBlockLength = 0xFFFF;
        emitReads("second-sub-block-outside", h.build());
        Basic i;
        i.axis.length = 0;
        emitReads("axis-length-zero", i.build());
    }
    {   // settings blocks that cannot be used
        Basic b;
        LogicSettings zero;
        zero.length = 0;
        b.settings = {logicSettingsBlock(zero), analogSettingsBlock(settingsFor(0, 1))};
        emitReads("logic-length-zero", b.build());
        Basic c;
        AnalogSettings s = settingsFor(0, 1);
        s.length = 40;
        c.settings = {analogSettingsBlock(s)};
        emitReads("analog-body-short", c.build());
        Basic d;
        d.axis.entries = {analog(9, 20), analog(0xF8, 0x80), group(0, 0xFC)};
        d.settings = {analogSettingsBlock(settingsFor(9, 20)), analogSettingsBlock(settingsFor(0xF8, 0x80))};
        emitReads("units-out-of-range", d.build());
    }
    {   // data sections that end or break early
        Basic b;
        b.data[0].tag = "LXIIWBLX";
        emitReads("block-tag", b.build());
        Basic c;
        c.data[0].recordTag = "SX__BLKX";
        emitReads("record-tag", c.build());
        Basic d;
        d.data[0].points = 1000;
        emitReads("points-past-end", d.build());
        Bytes cut = good;
        cut.resize(cut.size() - 3);
        emitReads("cut-mid-point", cut);
        for (int32_t length : {0, 16, -64, 0x7FFFFFF0}) {
            Basic e;
            DataBlock skipped = samples(2, 1, 1);
            skipped.length = length;
            e.data.insert(e.data.begin(), skipped);
            emitReads("skip-length-" + std::to_string(length), e.build());
        }
        Basic f;
        f.axis.totalPoints = 0;
        emitReads("total-zero", f.build());
        Basic g;
        g.axis.entries = {};
        emitReads("list-empty", g.build());
        Basic h;
        h.axis.totalPoints = 0xFFFFFFFF;
        emitReads("total-huge", h.build());
    }
    {
        Bytes file = good;
        putText(file, 1024, "LWBBWINX");
        emitReads("info-tag", file);
        Bytes data = good;
        const size_t dataStart = good.size() - dataSection({dataBlock(Basic().data[0])}).size();
        putText(data, dataStart, "LWBBWDAX");
        emitReads("data-tag", data);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SMALL_DIRECTORY LARGE_DIRECTORY\n", argv[0]);
        return 2;
    }
    gSmallDirectory = argv[1];
    gLargeDirectory = argv[2];
    validShapes();
    damagedFiles();
    std::printf("wrote %d seeds to %s and %s\n", gWritten, gSmallDirectory.c_str(), gLargeDirectory.c_str());
    return 0;
}
