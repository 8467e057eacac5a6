// Hostile files: every cut and every changed byte of a recording, a recording
// over 4 GiB, and every allocation of a call failing in turn. Whatever the
// file, the call ends in one of the module's own outcomes, frees what it
// allocated and closes the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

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
// Over 4 GiB: the data section reaches past the mark through long skipped
// blocks of the other time axis, and the points there are read exactly.

const int64_t kFourGiB = INT64_C(1) << 32;
const int32_t kLongestSkip = 0x7FFFFFF0;   // 2^31 - 16: the longest block length roundUp16 keeps positive

// A file in a directory that keeps holes, removed at the end.
class SparseFile {
public:
    SparseFile() {
        const char* tmp = std::getenv("TMPDIR");
        const std::vector<std::string> candidates = {tmp && *tmp ? tmp : "/tmp", ".", "/dev/shm"};
        for (const std::string& dir : candidates) {
            std::string pattern = dir + "/qelbor-large-XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            fd_ = mkstemp(name.data());
            if (fd_ < 0) continue;
            path_ = name.data();
            if (keepsHoles()) return;
            close();
        }
    }
    ~SparseFile() { close(); }
    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    void write(int64_t at, const Bytes& bytes) {
        ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    }
    int64_t allocatedBytes() const {
        struct stat info;
        return fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_blocks) * 512 : -1;
    }

private:
    // One byte 64 MiB in must not allocate the 64 MiB before it.
    bool keepsHoles() {
        const unsigned char byte = 1;
        return pwrite(fd_, &byte, 1, 64 << 20) == 1 && allocatedBytes() < (1 << 20) && ftruncate(fd_, 0) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
        fd_ = -1;
        path_.clear();
    }
    int fd_ = -1;
    std::string path_;
};

// The 32-byte header of a data block of the other axis; the reader skips
// roundUp16(length) - 32 bytes after it, over what is a hole here.
Bytes skippedBlockHeader(int32_t length) {
    Bytes header = filled(32);
    putText(header, 0, "LXIIWBLK");
    header[8] = 1;   // time axis 2, not the one read
    putU32(header, 12, static_cast<uint32_t>(length));
    return header;
}

TEST(Hostile, PointsPastFourGiBReadExactly) {
    SparseFile file;
    ASSERT_TRUE(file.ok()) << "no directory here keeps sparse files (tried TMPDIR or /tmp, ., /dev/shm)";

    TimeAxis axis;
    axis.totalPoints = 7;
    axis.entries = {analog(0, 0), logic(0, 0xF)};
    const Bytes info = infoSection({timeAxisBlock(axis), analogSettingsBlock(scaled(0, 0, 1)), logicSettingsBlock({})});
    const Bytes head = recordingFile({}, info, dataSection({}));   // header, info, "LWBBWDAT"
    file.write(0, head);

    // Points 0-2 near the start; points 3-4 in a block whose samples straddle
    // the 4 GiB mark (point 3 before it, point 4 after); points 5-6 past 6 GiB.
    const std::vector<uint16_t> words = {101,    0x0001, 102, 0x8000, 103,  0x0003, 0xFFFE,
                                         0x00F0, 0xFFFF, 0x0F00, 65000, 0xFFFF, 7,  0x1234};
    const Bytes first = dataBlock(points(0, 2, {words.begin(), words.begin() + 6}));
    const Bytes straddling = dataBlock(points(0, 2, {words.begin() + 6, words.begin() + 10}));
    const Bytes last = dataBlock(points(0, 2, {words.begin() + 10, words.end()}));
    int64_t at = static_cast<int64_t>(head.size());
    file.write(at, first);
    at += static_cast<int64_t>(first.size());

    // Skips move in steps of 16. The head is a multiple of 16 and the first
    // block 80 + 12 bytes, which puts the straddling block's header exactly
    // 84 bytes before the mark: 80 bytes of header and record, then point 3.
    const int64_t target = kFourGiB - 84;
    ASSERT_EQ((target - at) % 16, 0);
    const int64_t third = (target - at) / 3 / 16 * 16;
    for (int64_t length : {third, third, target - at - 2 * third}) {
        ASSERT_LE(length, kLongestSkip);
        file.write(at, skippedBlockHeader(static_cast<int32_t>(length)));
        at += length;
    }
    file.write(at, straddling);
    at += static_cast<int64_t>(straddling.size());
    file.write(at, skippedBlockHeader(kLongestSkip));
    at += kLongestSkip;
    file.write(at, last);
    at += static_cast<int64_t>(last.size());
    ASSERT_GT(at, 6 * (INT64_C(1) << 30));
    ASSERT_LT(file.allocatedBytes(), 1 << 22) << "the file was meant to be sparse";

    struct Read {
        std::vector<double> arguments;
        std::vector<size_t> points;
    };
    for (const Read& read : {Read{{}, {0, 1, 2, 3, 4, 5, 6}}, Read{{1, 3, 3}, {3, 4, 5}}, Read{{1, 4, 1}, {4}},
                             Read{{1, 6, 1}, {6}}}) {
        const Load load = support::load(file.path(), read.arguments);
        ASSERT_EQ(load.result.printed, "") << "points from " << read.points[0];
        ASSERT_FALSE(load.result.errored) << load.result.error;
        EXPECT_EQ(load.result.liveBlocks, 0u);
        EXPECT_EQ(load.filesLeftOpen, 0);
        std::vector<double> analogExpected;
        std::vector<uint8_t> logicExpected(read.points.size() * 4 * 4, 0);
        for (size_t r = 0; r < read.points.size(); ++r) {
            // gain 1, offset 3, ratio 1, scale 1: raw + 3
            analogExpected.push_back(words[2 * read.points[r]] + 3.0);
            const uint16_t bits = words[2 * read.points[r] + 1];
            for (size_t b = 0; b < 16; ++b) logicExpected[b * read.points.size() + r] = (bits >> b) & 1;
        }
        EXPECT_EQ(doubleValues(load.result.outputs[3].get()), analogExpected) << "points from " << read.points[0];
        EXPECT_EQ(support::byteValues(load.result.outputs[4].get()), logicExpected) << "points from " << read.points[0];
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
