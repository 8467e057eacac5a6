// Hostile files: every cut and every changed byte of a recording, a recording
// over 4 GiB, and every allocation of a call failing in turn. Whatever the
// file, the call ends in one of the module's own outcomes, frees what it
// allocated and closes the file.
#include <gtest/gtest.h>

#include <set>

#include "large_recording.h"
#include "outcome.h"
#include "support.h"

using namespace writer;
using support::doubleValues;
using support::Load;
using support::loadBytes;

namespace {

// No array the sweep makes needs more; a changed point total must not make
// the host zero-fill gigabytes.
host::CallOptions sweepOptions() {
    host::CallOptions options;
    options.maxArrayElements = size_t(1) << 22;
    return options;
}

AnalogSettings scaled(uint8_t unit, uint8_t channel, int32_t gain) {
    AnalogSettings s;
    s.unit = unit;
    s.channel = channel;
    s.gain = {gain, 0};
    s.offset = {3, 0};
    return s;
}

DataBlock points(int8_t axisIndex, size_t entries, std::vector<uint16_t> samples, bool pad16 = false) {
    DataBlock d;
    d.axisIndex = axisIndex;
    d.entries = entries;
    d.samples = std::move(samples);
    d.pad16 = pad16;   // a block the reader skips must end on a 16-byte multiple
    return d;
}

// Two time axes and every kind of block both sections can hold.
struct SweepRecording {
    Bytes bytes;
    size_t dataStart = 0;
};

SweepRecording sweepRecording() {
    TimeAxis one;
    one.totalPoints = 4;
    // Four words a point: a block of two points is a 16-byte multiple, as a
    // block that is decoded on one axis and skipped on the other must be.
    one.entries = {analog(0, 1), analog(1, 0), logic(0, 0x5), ListEntry{5, 0, 0, 0}};
    TimeAxis two;
    two.totalPoints = 2;
    two.bForm = true;   // its list lies in a second sub-block
    two.entries = {analog(0, 0)};
    LogicSettings logicSettings;
    logicSettings.length = 40;
    const Bytes info = infoSection({otherBlock("SXUNUSED", 16), timeAxisBlock(one), timeAxisBlock(two),
                                    analogSettingsBlock(scaled(0, 1, 2)), analogSettingsBlock(scaled(1, 0, 5)),
                                    logicSettingsBlock(logicSettings), analogSettingsBlock(scaled(0, 0, 7))});
    DataBlock marked = points(0, 4, {9, 9, 9, 9}, true);
    marked.marker = 0x62;   // never decoded
    const Bytes data = dataSection({dataBlock(points(0, 4, {10, 20, 0x0001, 1, 11, 21, 0x0010, 2})),
                                    dataBlock(points(1, 1, {100, 200}, true)), dataBlock(marked),
                                    dataBlock(points(0, 4, {12, 22, 0x0100, 3, 13, 0xFFFF, 0xFFFF, 4}))});
    return {recordingFile({}, info, data), 1024 + info.size()};
}

// Two reads of each file: the whole first axis, and a window of the second.
const std::vector<std::vector<double>> kSweepArguments = {{}, {2, 1, 1}};

std::string describe(const Load& load) {
    std::string out = "printed \"" + load.result.printed + "\", error \"" + load.result.error + "\", outputs";
    for (const host::Array& a : load.result.outputs) out += a ? " yes" : " no";
    return out;
}

// The result of a cut file can only hold less than the whole file's: the same
// shapes, map cells and probe flags no more set, and each value the same or 0.
std::string lessOrEqual(const host::CallResult& cut, const host::CallResult& whole) {
    for (size_t i = 0; i < 5; ++i) {
        const mxArray* a = cut.outputs[i].get();
        const mxArray* b = whole.outputs[i].get();
        if (!a) continue;
        if (host::dimensions(a) != host::dimensions(b) || mxGetClassID(a) != mxGetClassID(b))
            return "output " + std::to_string(i + 1) + " has another shape";
        if (i < 2) {
            std::string x = host::text(a), y = host::text(b);
            for (size_t k = 0; k < x.size(); ++k)
                if (x[k] == '1' && y[k] != '1') return "output " + std::to_string(i + 1) + " marks more";
        } else if (i == 2) {
            if (doubleValues(a) != doubleValues(b)) return "time vector differs";
        } else if (mxGetClassID(a) == mxDOUBLE_CLASS) {
            std::vector<double> x = doubleValues(a), y = doubleValues(b);
            for (size_t k = 0; k < x.size(); ++k)
                if (x[k] != 0 && x[k] != y[k]) return "analog value " + std::to_string(k) + " invented";
        } else {
            std::vector<uint8_t> x = support::byteValues(a), y = support::byteValues(b);
            for (size_t k = 0; k < x.size(); ++k)
                if (x[k] != 0 && x[k] != y[k]) return "logic bit " + std::to_string(k) + " invented";
        }
    }
    return "";
}

TEST(Hostile, EveryCutAndEveryChangedByteEndsInADefinedOutcome) {
    const SweepRecording recording = sweepRecording();
    const Bytes& good = recording.bytes;
    std::set<std::string> seen;

    for (const std::vector<double>& arguments : kSweepArguments) {
        const Load whole = loadBytes(good, arguments, sweepOptions());
        ASSERT_EQ(whole.result.printed, "") << "the fixture itself must read cleanly";
        ASSERT_TRUE(whole.result.outputs[4]);
        const std::string context = arguments.empty() ? "axis 1" : "axis 2 window";

        auto checkCommon = [&](const Load& load, const std::string& where) {
            EXPECT_FALSE(load.result.errored) << where << ": " << load.result.error;
            EXPECT_EQ(outcome::check(load.result), "") << where << ": " << describe(load);
            EXPECT_EQ(load.filesLeftOpen, 0) << where;
            seen.insert(load.result.printed);
        };

        for (size_t cut = 0; cut < good.size(); ++cut) {
            const std::string where = context + ", cut at " + std::to_string(cut);
            const Load load = loadBytes(Bytes(good.begin(), good.begin() + static_cast<long>(cut)), arguments,
                                        sweepOptions());
            checkCommon(load, where);
            EXPECT_EQ(lessOrEqual(load.result, whole.result), "") << where;
            size_t assigned = 0;
            for (const host::Array& a : load.result.outputs) assigned += a != nullptr;
            if (cut < 1024) {
                EXPECT_TRUE(load.result.printed.empty() && assigned == 0) << where;
            }
            if (cut >= recording.dataStart) {
                EXPECT_EQ(assigned, 5u) << where << ": " << describe(load);
            }
            // A clean read of a cut file had every byte it needed: the same result.
            if (load.result.printed.empty() && assigned == 5) {
                for (size_t i = 2; i < 5; ++i)
                    EXPECT_EQ(support::byteValues(load.result.outputs[i].get()),
                              support::byteValues(whole.result.outputs[i].get()))
                        << where << ", output " << i + 1;
            }
        }
        for (uint8_t change : {0xFF, 0x01, 0x80}) {
            for (size_t at = 0; at < good.size(); ++at) {
                Bytes damaged = good;
                damaged[at] ^= change;
                checkCommon(loadBytes(damaged, arguments, sweepOptions()),
                            context + ", byte " + std::to_string(at) + " xor " + std::to_string(change));
            }
        }
    }
    // The fixture reaches every message a file can cause, so no path went untried.
    for (const char* message : {"", "Not Wave file.\n", "Not R4T0 MEM file.\n", "Time Axis Error. \n",
                                "Data Error.\n", "Memory Error.\nData Error.\n"})
        EXPECT_EQ(seen.count(message), 1u) << "never printed: \"" << message << "\"";
}

// ---------------------------------------------------------------------------
// Over 4 GiB: points past the mark, reached through long skipped blocks of
// the other axis, are read exactly.

TEST(Hostile, PointsPastFourGiBReadExactly) {
    large::SparseFile file;
    ASSERT_TRUE(file.ok()) << "no directory here keeps sparse files (tried TMPDIR or /tmp, ., /dev/shm)";
    const large::Recording recording = large::recording();
    ASSERT_EQ(large::write(file, recording), "");

    struct Read {
        std::vector<double> arguments;
        std::vector<size_t> points;
    };
    for (const Read& read : {Read{{}, {0, 1, 2, 3, 4, 5, 6}}, Read{{1, 3, 3}, {3, 4, 5}}, Read{{1, 4, 1}, {4}},
                             Read{{1, 6, 1}, {6}}}) {
        const std::string where = "points from " + std::to_string(read.points[0]);
        const Load load = support::load(file.path(), read.arguments);
        ASSERT_FALSE(load.result.errored) << load.result.error;
        ASSERT_EQ(load.result.printed, "") << where;
        EXPECT_EQ(load.result.liveBlocks, 0u);
        EXPECT_EQ(load.filesLeftOpen, 0);
        const size_t rows = read.points.size();
        std::vector<double> time, analogExpected;
        std::vector<uint8_t> logicExpected(rows * 16, 0);
        for (size_t r = 0; r < rows; ++r) {
            time.push_back(recording.time(read.points[r]));
            analogExpected.push_back(recording.analog(read.points[r]));
            for (unsigned b = 0; b < 16; ++b) logicExpected[b * rows + r] = recording.bit(read.points[r], b);
        }
        EXPECT_EQ(doubleValues(load.result.outputs[2].get()), time) << where;
        EXPECT_EQ(doubleValues(load.result.outputs[3].get()), analogExpected) << where;
        EXPECT_EQ(support::byteValues(load.result.outputs[4].get()), logicExpected) << where;
    }
}

// ---------------------------------------------------------------------------
// Allocation failures: the n-th allocation of a call fails, for every n a
// good call reaches.

TEST(Hostile, EveryAllocationFailingInTurn) {
    TimeAxis axis;
    axis.totalPoints = 3;
    axis.entries = {analog(0, 1), analog(1, 0), logic(0, 0x5)};
    const Bytes file = support::simpleRecording(
        axis, {analogSettingsBlock(scaled(0, 1, 2)), analogSettingsBlock(scaled(1, 0, 5)), logicSettingsBlock({})},
        {dataBlock(points(0, 3, {10, 20, 0x0001, 11, 21, 0x0010, 12, 22, 0x0100}))});
    support::TempFile temp(file);
    const Load good = support::load(temp.path());
    ASSERT_EQ(good.result.printed, "");
    const size_t total = good.result.allocations;
    // The name, the header, the time-axis body, the table, two settings
    // bodies and the five outputs at least.
    ASSERT_GE(total, 11u);

    const std::vector<double> allScaled = doubleValues(good.result.outputs[3].get());
    const std::vector<double> analogRows = {allScaled[0], allScaled[1], allScaled[2]};   // column of (0, 1)

    for (size_t n = 1; n <= total + 1; ++n) {
        host::CallOptions options;
        options.failAllocationAt = n;
        const Load load = support::load(temp.path(), {}, options);
        const host::CallResult& r = load.result;
        const std::string where = "allocation " + std::to_string(n) + ": " + describe(load);
        EXPECT_EQ(r.liveBlocks, 0u) << where;
        EXPECT_EQ(load.filesLeftOpen, 0) << where;
        EXPECT_EQ(outcome::check(r), "") << where;
        size_t assigned = 0;
        for (const host::Array& a : r.outputs) assigned += a != nullptr;

        if (n == 1) {   // the name buffer
            EXPECT_TRUE(r.errored) << where;
            EXPECT_EQ(r.error, "Can't open file.\n") << where;
        } else if (n <= 4) {   // header, time-axis body, channel table: silent, nothing assigned
            EXPECT_FALSE(r.errored) << where;
            EXPECT_EQ(r.printed, "") << where;
            EXPECT_EQ(assigned, 0u) << where;
        } else if (n <= 6) {   // a settings body: the pairing ends there, the data is still read
            EXPECT_EQ(r.printed, "") << where;
            ASSERT_EQ(assigned, 5u) << where;
            const std::string map = host::text(r.outputs[0].get());
            EXPECT_EQ(map[0 + 8 * 1], n == 6 ? '1' : '0') << where;
            EXPECT_EQ(map[1 + 8 * 0], '0') << where;
            EXPECT_EQ(host::text(r.outputs[1].get()), "0000") << where;
            const std::vector<double> values = doubleValues(r.outputs[3].get());
            // Unpaired rows keep the table's zeroed scaling.
            EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 3),
                      n == 6 ? analogRows : std::vector<double>(3, 0.0)) << where;
            EXPECT_EQ(std::vector<double>(values.begin() + 3, values.end()), std::vector<double>(3, 0.0)) << where;
            EXPECT_EQ(support::byteValues(r.outputs[4].get()), support::byteValues(good.result.outputs[4].get()))
                << where;
        } else if (n <= 11) {   // output creation in slot order: every other slot still made
            EXPECT_EQ(r.printed, "Memory Error.\nData Error.\n") << where;
            for (size_t slot = 0; slot < 5; ++slot)
                EXPECT_EQ(r.outputs[slot] == nullptr, slot == n - 7) << where << ", slot " << slot + 1;
        } else if (n <= total) {   // the module's own working memory after the outputs
            EXPECT_EQ(r.printed, "Memory Error.\nData Error.\n") << where;
            EXPECT_EQ(assigned, 5u) << where;
        } else {   // past the last allocation: the good call again
            EXPECT_EQ(r.printed, "") << where;
            EXPECT_EQ(doubleValues(r.outputs[3].get()), allScaled) << where;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// A tiny damaged file that asks for gigabytes.

namespace {

// Resident memory of this process, in bytes.
size_t residentBytes() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    size_t kib = 0;
    char line[256];
    while (status && std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    if (status) std::fclose(status);
    return kib * 1024;
}

// An eight-channel group and a logic unit, four points, and the given total.
Bytes fourPointRecording(uint32_t totalPoints) {
    TimeAxis axis;
    axis.totalPoints = totalPoints;
    axis.entries = {group(0, 0), logic(0, 0xF)};
    std::vector<Bytes> settings;
    for (uint8_t c = 0; c < 8; ++c) settings.push_back(analogSettingsBlock(unitSettings(0, c)));
    settings.push_back(logicSettingsBlock({}));
    std::vector<uint16_t> samples;
    for (uint16_t p = 0; p < 4; ++p)
        for (uint16_t r = 0; r < 9; ++r) samples.push_back(static_cast<uint16_t>(100 * p + r));
    return support::simpleRecording(axis, settings, {dataBlock(points(0, 9, samples))});
}

}  // namespace

TEST(Hostile, OutputsLargerThanTheMachinesMemoryAreRefusedBeforeAnyIsMade) {
    // 2^32 - 1 rows of 8 + 64 + 16 bytes: 378 GB.
    const Load load = loadBytes(fourPointRecording(0xFFFFFFFFu));
    EXPECT_EQ(load.result.printed, "Memory Error.\nData Error.\n");
    EXPECT_EQ(load.result.arraysAsked, 0u);
    for (const host::Array& a : load.result.outputs) EXPECT_FALSE(a);
    EXPECT_EQ(load.result.liveBlocks, 0u);
    EXPECT_EQ(load.filesLeftOpen, 0);
}

TEST(Hostile, RowsPastTheDataAreLeftUntouchedInZeroedMemory) {
    // 2^24 rows asked of four points: 1 GiB of analog and 256 MiB of logic
    // rows hold no data; only the time vector (128 MiB) must be written.
    support::TempFile file(fourPointRecording(1u << 24));
    host::CallOptions options;
    options.poisonFreshArrays = false;
    const size_t before = residentBytes();
    const Load load = support::load(file.path(), {}, options);
    const size_t grown = residentBytes() - before;
    ASSERT_EQ(load.result.printed, "Data Error.\n");   // the data ends after four points
    const mxArray* analog = load.result.outputs[3].get();
    ASSERT_EQ(mxGetM(analog), size_t(1) << 24);
    EXPECT_LT(grown, size_t(512) << 20) << "rows without data were written";
    const double* values = host::doubles(analog);
    EXPECT_EQ(values[3], 300.0);
    EXPECT_EQ(values[4], 0.0);
    EXPECT_EQ(values[(size_t(1) << 24) * 8 - 1], 0.0);
}
