/*
 * Builds complete test recordings, most of them in memory, from fixed lists of channels and
 * repeatable sample words. Each one pairs an info section, made of time axes and settings blocks,
 * with a data section whose words a point must match the entries of the axis. rich, cut and
 * damaged start from the same blocks and the same file builder, so the latter two differ from the
 * first just where they were altered. writeFlat streams its recording to disk block by block.
 */
#include "writer/recordings.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

using namespace writer;

namespace recordings {

uint16_t Words::next() {
    static const uint16_t extremes[] = {0x0000, 0xFFFF, 0x8000, 0x7FFF, 0x0001};
    // The extreme words are served first, so even a short recording contains the ends of the
    // signed and unsigned ranges.
    if (served < 5) return extremes[served++];
    // A linear congruential step that wraps modulo 2^32. The upper half is returned because the
    // low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    return static_cast<uint16_t>(state >> 16);
}

AnalogSettings settings(uint8_t unit, uint8_t channel, D5 gain, D5 offset, uint16_t ratio, D5 scale, D5 scaleOffset) {
    AnalogSettings s = unitSettings(unit, channel);
    // Both tuples must list the five values in the same order. The remaining fields keep what
    // unitSettings gave them.
    std::tie(s.gain, s.offset, s.ratio, s.scale, s.scaleOffset) =
        std::make_tuple(gain, offset, ratio, scale, scaleOffset);
    return s;
}

Bytes dataOf(size_t entries, const std::vector<size_t>& blockPoints, uint32_t seed) {
    // One sequence runs through all blocks, so the words depend on the seed and their position,
    // not on how the points are divided into blocks.
    Words words(seed, false);
    std::vector<Bytes> blocks;
    for (size_t n : blockPoints) {
        DataBlock d;
        d.entries = entries;
        for (size_t i = 0; i < n * entries; ++i) d.samples.push_back(words.next());
        blocks.push_back(dataBlock(d));
    }
    return dataSection(blocks);
}

namespace {

// `axis` counts from 1. The word source is taken by reference, so successive blocks of an axis
// continue its sequence instead of repeating it.
Bytes block(int axis, size_t entries, size_t points, Words& words, uint8_t marker = kFill) {
    DataBlock d;
    d.axisIndex = static_cast<int8_t>(axis - 1);
    d.entries = entries;
    d.marker = marker;
    d.pad16 = true;
    for (size_t i = 0; i < points * entries; ++i) d.samples.push_back(words.next());
    return dataBlock(d);
}

// A time axis of `totalPoints` at mantissa x 10^exponent seconds a point.
TimeAxis axisAt(uint16_t mantissa, int8_t exponent, int64_t zeroPoint, uint32_t totalPoints,
                const std::vector<ListEntry>& entries) {
    TimeAxis axis;
    // The order of the fields here must match the values on the next line, as the tuples are
    // joined by position.
    std::tie(axis.periodMantissa, axis.periodExponent, axis.zeroPoint, axis.totalPoints, axis.entries) =
        std::make_tuple(mantissa, exponent, zeroPoint, totalPoints, entries);
    return axis;
}

// A data section of one block of `points` points, `entries` words a point,
// from Words(seed).
Bytes oneBlock(size_t entries, size_t points, uint32_t seed) {
    Words words(seed);
    DataBlock d;
    d.entries = entries;
    for (size_t i = 0; i < points * entries; ++i) d.samples.push_back(words.next());
    return dataSection({dataBlock(d)});
}

// Words a point on axis 1 of the rich recording: two analog channels, a logic unit, eight for the
// group, another analog channel and another logic unit, 13 in all. A change to that list needs a
// change here.
enum { kRichWords = 13 };

// The rich recording's data blocks in file order.
std::vector<Bytes> richBlocks() {
    // The marked block draws from a source of its own, so it uses up no words of axis 1.
    Words one(1), two(2), filler(3);
    // A braced list is evaluated from left to right, which fixes the words each block receives.
    // Axis 1 gets three blocks of 8 points and axis 2 two blocks of 4, the totals richFile
    // declares.
    return {block(1, kRichWords, 8, one), block(2, 2, 4, two),      block(1, kRichWords, 8, filler, 0x62),
            block(1, kRichWords, 8, one), block(2, 2, 4, two),      block(1, kRichWords, 8, one)};
}

Bytes richFile(const std::vector<Bytes>& blocks) {
    const TimeAxis one =
        axisAt(25, -6, 3, 24, {analog(0, 3), analog(0, 0), logic(0, 0x3), group(1, 0), analog(2, 5), logic(3, 0xC)});
    const TimeAxis two = axisAt(5, -3, -2, 8, {analog(0, 0), logic(0, 0x5)});

    // A block of another kind is placed between the two time axes, so a reader has to step over it
    // to find the second.
    std::vector<Bytes> info = {timeAxisBlock(one), otherBlock("SXOTHER_", 40), timeAxisBlock(two)};
    // The settings follow the order of axis 1's list, with the group spread into eight. Axis 2
    // lists analog (0, 0) as well and gets no block of its own.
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
    // The 32 bytes that open the data section, to which the sizes of its blocks are added.
    // Subtracting the sum from the file's size finds where the section starts.
    size_t dataBytes = 32;
    for (const Bytes& b : blocks) dataBytes += b.size();
    // Point 13 is point 5 of the second decoded block of axis 1, the fourth block.
    size_t at = file.size() - dataBytes + 32;
    // Steps over the first block of axis 1, the first of axis 2 and the marked one.
    for (int b = 0; b < 3; ++b) at += blocks[b].size();
    // Keeps the 80 bytes before the samples, five whole points of 26 bytes, one word and half of
    // the next: 213 of the block's 288 bytes. The file thus ends inside a word as well as inside a
    // point.
    file.resize(at + 80 + 2 * kRichWords * 5 + 2 + 1);
    return file;
}

Bytes damaged() {
    std::vector<Bytes> blocks = richBlocks();
    // Overwrites the start of the last block, the third of axis 1, without changing its size. The
    // first 16 points of that axis and all of axis 2 lie before it.
    putText(blocks[5], 0, "LXIIWBLX");
    return richFile(blocks);
}

Bytes longRecording(uint32_t points) {
    const TimeAxis axis = axisAt(1, -6, 1000, points, {analog(3, 2), analog(0, 0), logic(2, 0xF), analog(0, 1)});
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    info.push_back(analogSettingsBlock(settings(3, 2, {-3, -7}, {1, -1}, 1001, {3, 0}, {0, 0})));
    info.push_back(analogSettingsBlock(settings(0, 0, {30518, -8}, {-10, 0}, 1000, {1, 0}, {0, 0})));
    info.push_back(logicSettingsBlock({}));
    info.push_back(analogSettingsBlock(settings(0, 1, {1, -3}, {0, 0}, 999, {1, 0}, {-5, -1})));
    Words words(5);
    std::vector<Bytes> blocks;
    // Block sizes vary from 1111 to 8110 after the first of 1000, so block ends fall at uneven
    // places. 5000 points give blocks of 1000, 2111 and a shortened 1889.
    for (uint32_t done = 0, size = 1000; done < points; done += size, size = size % 7000 + 1111) {
        const uint32_t n = points - done < size ? points - done : size;
        DataBlock d;
        // One word for each of the four entries in the list above, none of which is a group.
        d.entries = 4;
        for (uint32_t i = 0; i < 4 * n; ++i) d.samples.push_back(words.next());
        blocks.push_back(dataBlock(d));
    }
    return recordingFile({}, infoSection(info), dataSection(blocks));
}

Bytes analogOnly() {
    const TimeAxis axis = axisAt(2, -4, 0x100000005LL, 10, {analog(3, 1), group(0, 8)});
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    info.push_back(analogSettingsBlock(settings(3, 1, {5, -1}, {0, 0}, 1000)));
    // The group starts at channel 8, so its settings are for channels 8 to 15, each with its own
    // gain and offset to show up a mix-up.
    for (uint8_t c = 0; c < 8; ++c)
        info.push_back(analogSettingsBlock(settings(0, static_cast<uint8_t>(8 + c), {c + 1, -2}, {c, 0}, 1000)));
    return recordingFile({}, infoSection(info), oneBlock(9, 10, 7));
}

Bytes logicOnly() {
    TimeAxis axis;
    axis.totalPoints = 6;
    axis.entries = {logic(0, 0x3), logic(1, 0xC)};
    std::vector<Bytes> info = {timeAxisBlock(axis), logicSettingsBlock({}), logicSettingsBlock({})};
    return recordingFile({}, infoSection(info), oneBlock(2, 6, 8));
}

Bytes logicUnitsAndOther() {
    TimeAxis axis;
    axis.totalPoints = 9;
    // The entry of kind 9 adds a third word to every point but has no settings block, so there are
    // two blocks for three entries.
    axis.entries = {logic(0, 0x3), logic(1, 0xC), {9, kFill, 0, 0}};
    const Bytes info = infoSection({timeAxisBlock(axis), logicSettingsBlock({}), logicSettingsBlock({})});
    return recordingFile({}, info, dataOf(3, {4, 5}, 7));
}

Bytes groupAndChannel() {
    // The group comes before the single channel here, the reverse of analogOnly, and the settings
    // below follow the same order.
    const TimeAxis axis = axisAt(2, -4, 0x100000005LL, 7, {group(0, 8), analog(3, 1)});
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    for (uint8_t c = 0; c < 8; ++c)
        info.push_back(analogSettingsBlock(settings(0, static_cast<uint8_t>(8 + c), {c + 1, -2}, {c, 0}, 1000)));
    info.push_back(analogSettingsBlock(settings(3, 1, {5, -1}, {0, 0}, 1000)));
    return recordingFile({}, infoSection(info), dataOf(9, {3, 4}, 8));
}

Bytes channelTwice() {
    TimeAxis axis;
    axis.totalPoints = 5;
    // The same channel is listed twice, with gains of 0.3 and 0.7 in two settings blocks. Results
    // therefore tell whether each row was given its own block or both were given the same one.
    axis.entries = {analog(0, 1), analog(0, 1), analog(0, 0)};
    const Bytes info = infoSection({timeAxisBlock(axis), analogSettingsBlock(settings(0, 1, {3, -1}, {1, 0}, 1000)),
                                    analogSettingsBlock(settings(0, 1, {7, -1}, {2, 0}, 1000)),
                                    analogSettingsBlock(settings(0, 0, {1, 0}, {0, 0}, 500))});
    return recordingFile({}, info, dataOf(3, {5}, 9));
}

TimeAxis oneChannelAxis(uint32_t totalPoints) {
    TimeAxis axis;
    axis.totalPoints = totalPoints;
    axis.entries = {analog(0, 0)};
    return axis;
}

// The axis and the data come from the caller and are not compared, so the declared number of
// points may differ from what the data holds.
Bytes oneChannel(const TimeAxis& axis, const Bytes& data, const FileHeader& header) {
    return recordingFile(header, infoSection({timeAxisBlock(axis), analogSettingsBlock(unitSettings(0, 0))}), data);
}

Bytes timed(uint16_t mantissa, int8_t exponent, uint32_t points, int64_t zeroPoint) {
    TimeAxis axis = oneChannelAxis(points);
    axis.periodMantissa = mantissa;
    axis.periodExponent = exponent;
    axis.zeroPoint = zeroPoint;
    // The data holds six points whatever `points` declares.
    return oneChannel(axis, dataOf(1, {6}, 5));
}

Bytes layoutRecording(uint8_t unit, uint8_t logicUnit, uint32_t points, uint32_t seed) {
    const TimeAxis axis = axisAt(1, -4, 100, points, {analog(unit, 0), logic(logicUnit, 0x5), analog(unit, 1)});
    const Bytes info = infoSection({timeAxisBlock(axis),
                                    analogSettingsBlock(settings(unit, 0, {7, -2}, {3, -1}, 999)),
                                    logicSettingsBlock({}),
                                    analogSettingsBlock(settings(unit, 1, {-3, -3}, {0, 0}, 1001))});
    std::vector<size_t> blocks;
    // Sizes start at 700, 1033 and 1366 and fall back to 365 after 2032. The last block is
    // shortened so that the sizes add up to `points`.
    for (size_t done = 0, size = 700; done < points; done += size, size = size % 2000 + 333)
        blocks.push_back(std::min<size_t>(size, points - done));
    return recordingFile({}, info, dataOf(3, blocks, seed));
}

std::string writeFlat(const std::string& path, uint64_t points, uint64_t blockPoints, uint64_t markedEvery) {
    TimeAxis axis;
    // The file's count has 32 bits, so `points` must fit in them.
    axis.totalPoints = static_cast<uint32_t>(points);
    axis.entries = {group(0, 0), logic(0, 0xF)};
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    for (uint8_t c = 0; c < 8; ++c) info.push_back(analogSettingsBlock(unitSettings(0, c)));
    info.push_back(logicSettingsBlock({}));
    // The file is built without data and an empty data section is added behind it, leaving the
    // blocks to be written one by one.
    Bytes head = recordingFile({}, infoSection(info), {});
    append(head, dataSection({}));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return "cannot write " + path;
    bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
    uint64_t written = 0;
    // `blockPoints` must be above zero, or the loop would not advance. The last block takes what
    // remains.
    for (uint64_t first = 0; ok && first < points; first += blockPoints) {
        const uint64_t n = points - first < blockPoints ? points - first : blockPoints;
        DataBlock block;
        block.entries = 9;
        block.samples.reserve(n * 9);
        // Each word follows from its point and row alone, so a reader's result can be checked at
        // any position: point 1, row 2 holds 7 + 2062 = 2069.
        for (uint64_t p = first; p < first + n; ++p)
            for (unsigned r = 0; r < 9; ++r) block.samples.push_back(static_cast<uint16_t>((p * 7 + r * 1031) % 65536));
        const Bytes bytes = dataBlock(block);
        ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        // Zero for `markedEvery` means no marked blocks, and testing it first also keeps it from
        // being used as a divisor.
        if (ok && markedEvery && ++written % markedEvery == 0) {
            DataBlock marked;
            marked.marker = 'b';
            marked.entries = 9;
            marked.samples.assign(8 * 9, 0xBBBB);   // 8 points: the next block stays on the 16-byte grid
            const Bytes small = dataBlock(marked);
            ok = std::fwrite(small.data(), 1, small.size(), out) == small.size();
        }
    }
    // The file is closed even after a failed write, and an error while flushing counts as a
    // failure too.
    ok = std::fclose(out) == 0 && ok;
    return ok ? "" : "cannot write " + path;
}

}  // namespace recordings
