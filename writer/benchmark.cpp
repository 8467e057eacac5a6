/*
 * Writes large recordings whose layout and words follow entirely from a RecordingPlan. One walk
 * over the planned blocks serves the size, the block count, the second axis's point total and the
 * writing itself, so these agree as long as they all go through it. ensureRecording first works
 * out the planned size and keeps a file that has it; otherwise it writes the head and then one
 * block at a time to a temporary file, which takes the final name once its size is confirmed.
 * Sample words are computed from their position, so no state is carried between blocks.
 */
#include "writer/benchmark.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

namespace {

// The numeric values matter: dataBlock adds 16 times the kind to its constant words, giving 0xB010
// for axis 2 and 0xB020 to 0xB028 for marked blocks.
enum BlockKind { kAxisOne, kAxisTwo, kMarked };

constexpr uint32_t kAxisTwoPoints = 256;   // per axis-2 block
constexpr uint32_t kMarkedPoints = 64;     // per "b" block, of axis 1's shape, never decoded
// These 80 bytes are five 16-byte units, so a block stays on the grid exactly when its samples
// fill whole units. Eight points of axis 1 do, with 144 bytes.
constexpr int64_t kDataBlockOverhead = 32 + 48;

// Calls `visit(kind, first point of its axis, points)` for every data block in file order.
void forEachBlock(const RecordingPlan& plan, const std::function<void(BlockKind, uint64_t, uint32_t)>& visit) {
    const uint32_t units = plan.points / 8;
    uint64_t first = 0, otherFirst = 0;
    for (uint32_t b = 0; b < plan.blocks; ++b) {
        // Points are dealt out in units of eight, and the first blocks take one unit more when the
        // division leaves a remainder. 200000 points in 64 blocks are 25000 units, 390 a block
        // with 40 left over: 40 blocks of 3128 points, then 24 of 3120.
        const uint32_t points = 8 * (units / plan.blocks + (b < units % plan.blocks ? 1 : 0));
        visit(kAxisOne, first, points);
        first += points;
        // Counting from b + 1 puts the first extra block after a full run of axis-1 blocks. Both
        // intervals are divisors and must not be zero.
        if ((b + 1) % plan.otherEvery == 0) {
            visit(kAxisTwo, otherFirst, kAxisTwoPoints);
            otherFirst += kAxisTwoPoints;
        }
        // A marked block belongs to no axis's count of points, so neither running position moves.
        // Where both kinds are due, the axis-2 block comes first.
        if ((b + 1) % plan.markedEvery == 0) visit(kMarked, 0, kMarkedPoints);
    }
}

// Must agree with what dataBlock produces, which ensureRecording checks for every block it writes.
// A block of 3128 points on axis 1 takes 80 + 2 * 3128 * 9 = 56384 bytes.
int64_t blockBytes(BlockKind kind, uint32_t points) {
    return kDataBlockOverhead + 2 * static_cast<int64_t>(points) * (kind == kAxisTwo ? 1 : kWordsPerPoint);
}

uint32_t axisTwoPoints(const RecordingPlan& plan) {
    uint32_t total = 0;
    forEachBlock(plan, [&](BlockKind kind, uint64_t, uint32_t points) {
        if (kind == kAxisTwo) total += points;
    });
    return total;
}

// Everything before the first data block. It ends in an empty data section, so the blocks can be
// appended directly to these bytes.
writer::Bytes head(const RecordingPlan& plan) {
    using namespace writer;
    TimeAxis one;
    one.periodMantissa = 25;   // 25 us
    one.periodExponent = -6;
    one.totalPoints = plan.points;
    one.zeroPoint = 1000003;   // points before it have negative times
    one.entries = {group(0, 0), logic(0, 0xF)};
    TimeAxis two;
    two.periodMantissa = 1;
    two.periodExponent = -3;
    // Taken from the same walk that places the blocks: 64 blocks of axis 1 with an axis-2 block
    // after each give 64 * 256 = 16384 points.
    two.totalPoints = axisTwoPoints(plan);
    two.zeroPoint = 12;
    two.entries = {analog(0, 0)};
    std::vector<Bytes> info = {timeAxisBlock(one), timeAxisBlock(two)};
    // Settings follow the order of axis 1's list, eight for the group and then the logic unit.
    // Axis 2 adds none, as its channel (0, 0) is already among them.
    for (uint8_t c = 0; c < kAnalogColumns; ++c) info.push_back(analogSettingsBlock(channelSettings(c)));
    info.push_back(logicSettingsBlock({}));
    return recordingFile({}, infoSection(info), dataSection({}));
}

writer::Bytes dataBlock(BlockKind kind, uint64_t first, uint32_t points) {
    writer::DataBlock d;
    // Marked blocks carry the index of axis 1, so the marker alone sets them apart from its real
    // blocks.
    d.axisIndex = kind == kAxisTwo ? 1 : 0;
    if (kind == kMarked) d.marker = 0x62;
    d.entries = kind == kAxisTwo ? 1 : kWordsPerPoint;
    d.samples.reserve(static_cast<size_t>(points) * d.entries);
    for (uint64_t p = first; p < first + points; ++p)
        for (unsigned row = 0; row < d.entries; ++row)
            d.samples.push_back(kind == kAxisOne ? sampleWord(p, row) : static_cast<uint16_t>(0xB000 + row + 16 * kind));
    return writer::dataBlock(d);
}

}  // namespace

RecordingPlan recordingOne(bool smoke) {
    if (smoke) return {"R1", "smoke-r1.mem", 200000, 64, 1, 8};
    return {"R1", "r1.mem", 29824448, 64, 1, 8};
}

RecordingPlan recordingTwo(bool smoke) {
    if (smoke) return {"R2", "smoke-r2.mem", 200000, 4096, 16, 128};
    return {"R2", "r2.mem", 29824448, 4096, 16, 128};
}

RecordingPlan recordingThree(bool smoke) {
    // 200000 points are 25000 units of eight, so every one of the 20000 blocks gets at least one:
    // 5000 blocks hold 16 points and 15000 hold 8.
    if (smoke) return {"R3", "smoke-r3.mem", 200000, 20000, 16, 128};
    return {"R3", "r3.mem", 29824448, 27000, 16, 128};
}

writer::AnalogSettings channelSettings(uint8_t channel) {
    writer::AnalogSettings s = writer::unitSettings(0, channel);
    s.gain = {30517578 + 1111 * channel, -11};        // about 0.3 mV a step
    s.offset = {-10000 + 37 * channel, -3};            // about -10 V
    s.ratio = static_cast<uint16_t>(1000 + 250 * channel);
    s.scale = {15 + channel, -1};
    s.scaleOffset = {-25 * channel - 3, -2};
    return s;
}

uint16_t sampleWord(uint64_t point, unsigned row) {
    // Multiplying by an odd constant modulo 2^64 and keeping the top 16 bits scatters neighbouring
    // positions. The added 1 keeps the first product from being zero: point 0, row 0 gives 0x9E37.
    uint64_t x = (point * kWordsPerPoint + row + 1) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint16_t>(x >> 48);
}

int64_t plannedSize(const RecordingPlan& plan) {
    // The head is really built to learn its length, while the blocks are merely added up, which
    // keeps this cheap for large plans.
    int64_t size = static_cast<int64_t>(head(plan).size());
    forEachBlock(plan, [&](BlockKind kind, uint64_t, uint32_t points) { size += blockBytes(kind, points); });
    return size;
}

uint32_t plannedBlocks(const RecordingPlan& plan) {
    uint32_t count = 0;
    forEachBlock(plan, [&](BlockKind, uint64_t, uint32_t) { ++count; });
    return count;
}

std::string ensureRecording(const RecordingPlan& plan, const std::string& path, bool* reused) {
    *reused = false;
    // Must come before plannedSize, whose walk divides by the number of blocks.
    if (plan.points % 8 != 0 || plan.blocks == 0) return plan.label + ": points must be a multiple of 8";
    const int64_t size = plannedSize(plan);
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_size == size) {
        *reused = true;
        return "";
    }
    // The data goes to a neighbouring name first, so an interrupted run leaves no half-written
    // recording under `path`.
    const std::string part = path + ".part";
    std::FILE* out = std::fopen(part.c_str(), "wb");
    if (!out) return "cannot create " + part;
    bool ok = true;
    auto put = [&](const writer::Bytes& bytes) {
        // Once a write has failed, `ok` stays false and later calls write nothing.
        ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    };
    put(head(plan));
    forEachBlock(plan, [&](BlockKind kind, uint64_t first, uint32_t points) {
        // The walk cannot be stopped from here, so after a failure the remaining blocks are passed
        // over without being built.
        if (!ok) return;
        writer::Bytes block = dataBlock(kind, first, points);
        // Blocks are skipped by their length rounded to 16 bytes and decoded
        // up to their last word: both must end in the same place.
        if (block.size() % 16 != 0 || static_cast<int64_t>(block.size()) != blockBytes(kind, points)) ok = false;
        put(block);
    });
    // fclose stands first so that it runs even after a failure. It also flushes, so a full disk
    // may show up here for the first time.
    ok = std::fclose(out) == 0 && ok;
    if (ok && (stat(part.c_str(), &info) != 0 || info.st_size != size)) ok = false;
    // The rename is tried only when all went well; in either failure the temporary file is
    // removed.
    if (!ok || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return "cannot write " + path;
    }
    return "";
}

}  // namespace bench
