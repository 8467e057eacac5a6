#include "writer/recordings.h"

#include <vector>

using namespace writer;

namespace recordings {

namespace {

// Words of a fixed generator, the extreme words first.
struct Words {
    uint32_t state;
    int served = 0;
    explicit Words(uint32_t seed) : state(seed) {}
    uint16_t next() {
        static const uint16_t edges[] = {0x0000, 0xFFFF, 0x8000, 0x7FFF, 0x0001};
        if (served < 5) return edges[served++];
        state = state * 1664525u + 1013904223u;
        return static_cast<uint16_t>(state >> 16);
    }
};

AnalogSettings settings(uint8_t unit, uint8_t channel, D5 gain, D5 offset, uint16_t ratio, D5 scale, D5 scaleOffset) {
    AnalogSettings s;
    s.unit = unit;
    s.channel = channel;
    s.gain = gain;
    s.offset = offset;
    s.ratio = ratio;
    s.scale = scale;
    s.scaleOffset = scaleOffset;
    return s;
}

Bytes block(int axis, size_t entries, size_t points, Words& words, uint8_t marker = kFill) {
    DataBlock d;
    d.axisIndex = static_cast<int8_t>(axis - 1);
    d.entries = entries;
    d.marker = marker;
    d.pad16 = true;
    for (size_t i = 0; i < points * entries; ++i) d.samples.push_back(words.next());
    return dataBlock(d);
}

enum { kRichWords = 13 };

// The rich recording's data blocks in file order.
std::vector<Bytes> richBlocks() {
    Words one(1), two(2), filler(3);
    return {block(1, kRichWords, 8, one), block(2, 2, 4, two),      block(1, kRichWords, 8, filler, 0x62),
            block(1, kRichWords, 8, one), block(2, 2, 4, two),      block(1, kRichWords, 8, one)};
}

Bytes richFile(const std::vector<Bytes>& blocks) {
    TimeAxis one;
    one.periodMantissa = 25;
    one.periodExponent = -6;
    one.zeroPoint = 3;
    one.totalPoints = 24;
    one.entries = {analog(0, 3), analog(0, 0), logic(0, 0x3), group(1, 0), analog(2, 5), logic(3, 0xC)};
    TimeAxis two;
    two.periodMantissa = 5;
    two.periodExponent = -3;
    two.zeroPoint = -2;
    two.totalPoints = 8;
    two.entries = {analog(0, 0), logic(0, 0x5)};

    std::vector<Bytes> info = {timeAxisBlock(one), otherBlock("SXOTHER_", 40), timeAxisBlock(two)};
    info.push_back(analogSettingsBlock(settings(0, 3, {30518, -8}, {-10, 0}, 1000, {1, 0}, {0, 0})));
    info.push_back(analogSettingsBlock(settings(0, 0, {-7, -4}, {123, -2}, 1234, {25, -1}, {-3, -2})));
    info.push_back(logicSettingsBlock({}));
    for (uint8_t c = 0; c < 8; ++c)
        info.push_back(analogSettingsBlock(settings(1, c, {1 + 3 * c, static_cast<int8_t>(-3 - c % 3)}, {-100 * c, -1},
                                                    static_cast<uint16_t>(900 + 37 * c), {7, -1}, {c, -3})));
    info.push_back(analogSettingsBlock(settings(2, 5, {1, 0}, {-32768, 0}, 1000, {1, -4}, {0, 0})));
    info.push_back(logicSettingsBlock({}));
    return recordingFile({}, infoSection(info), dataSection(blocks));
}

}  // namespace

Bytes rich() { return richFile(richBlocks()); }

Bytes cut() {
    const std::vector<Bytes> blocks = richBlocks();
    Bytes file = richFile(blocks);
    size_t dataBytes = 32;
    for (const Bytes& b : blocks) dataBytes += b.size();
    // Point 13 is point 5 of the second decoded block of axis 1, the fourth block.
    size_t at = file.size() - dataBytes + 32;
    for (int b = 0; b < 3; ++b) at += blocks[b].size();
    file.resize(at + 80 + 2 * kRichWords * 5 + 2 + 1);
    return file;
}

Bytes damaged() {
    std::vector<Bytes> blocks = richBlocks();
    putText(blocks[5], 0, "LXIIWBLX");
    return richFile(blocks);
}

Bytes longRecording(uint32_t points) {
    TimeAxis axis;
    axis.periodMantissa = 1;
    axis.periodExponent = -6;
    axis.zeroPoint = 1000;
    axis.totalPoints = points;
    axis.entries = {analog(3, 2), analog(0, 0), logic(2, 0xF), analog(0, 1)};
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    info.push_back(analogSettingsBlock(settings(3, 2, {-3, -7}, {1, -1}, 1001, {3, 0}, {0, 0})));
    info.push_back(analogSettingsBlock(settings(0, 0, {30518, -8}, {-10, 0}, 1000, {1, 0}, {0, 0})));
    info.push_back(logicSettingsBlock({}));
    info.push_back(analogSettingsBlock(settings(0, 1, {1, -3}, {0, 0}, 999, {1, 0}, {-5, -1})));
    Words words(5);
    std::vector<Bytes> blocks;
    for (uint32_t done = 0, size = 1000; done < points; done += size, size = size % 7000 + 1111) {
        const uint32_t n = points - done < size ? points - done : size;
        DataBlock d;
        d.entries = 4;
        for (uint32_t i = 0; i < 4 * n; ++i) d.samples.push_back(words.next());
        blocks.push_back(dataBlock(d));
    }
    return recordingFile({}, infoSection(info), dataSection(blocks));
}

Bytes analogOnly() {
    TimeAxis axis;
    axis.periodMantissa = 2;
    axis.periodExponent = -4;
    axis.zeroPoint = 0x100000005LL;
    axis.totalPoints = 10;
    axis.entries = {analog(3, 1), group(0, 8)};
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    info.push_back(analogSettingsBlock(settings(3, 1, {5, -1}, {0, 0}, 1000, {1, 0}, {0, 0})));
    for (uint8_t c = 0; c < 8; ++c)
        info.push_back(analogSettingsBlock(settings(0, static_cast<uint8_t>(8 + c), {c + 1, -2}, {c, 0}, 1000, {1, 0}, {0, 0})));
    Words words(7);
    DataBlock d;
    d.entries = 9;
    for (int i = 0; i < 10 * 9; ++i) d.samples.push_back(words.next());
    return recordingFile({}, infoSection(info), dataSection({dataBlock(d)}));
}

Bytes logicOnly() {
    TimeAxis axis;
    axis.totalPoints = 6;
    axis.entries = {logic(0, 0x3), logic(1, 0xC)};
    std::vector<Bytes> info = {timeAxisBlock(axis), logicSettingsBlock({}), logicSettingsBlock({})};
    Words words(8);
    DataBlock d;
    d.entries = 2;
    for (int i = 0; i < 6 * 2; ++i) d.samples.push_back(words.next());
    return recordingFile({}, infoSection(info), dataSection({dataBlock(d)}));
}

}  // namespace recordings
