// The reader interface: what it tells of a recording, and windows decoded
// into caller-owned buffers equal to the module's outputs for the same call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include <cerrno>
#include <functional>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "reader/describe.h"
#include "reader/reader.h"
#include "writer/recordings.h"
#include "support.h"

namespace {

using qelbor::ErrorKind;

// Owns the memory that a decode writes into. Columns lie one after another, so row r of column c
// is at c * rows + r. The tests below rely on that layout when they pick out columns.
struct Buffers {
    std::vector<double> time, analog;
    std::vector<uint8_t> logic;
    // The result holds bare pointers into the vectors, so this object must outlive the decode and
    // its vectors must not be resized meanwhile. A kind with no elements is passed as a null
    // pointer. The zeroed flag has to match how the buffers were really filled, since it is handed
    // on as a promise.
    qelbor::WindowBuffers view(bool zeroed) {
        qelbor::WindowBuffers b;
        b.time = time.data();
        b.analog = analog.empty() ? nullptr : analog.data();
        b.logic = logic.empty() ? nullptr : logic.data();
        b.zeroed = zeroed;
        return b;
    }
};

// Buffers of the window's shape, filled with a pattern no decode writes
// (or with zeros, for a decode told so).
Buffers buffersFor(const qelbor::WindowShape& s, bool zeroed) {
    Buffers b;
    const uint64_t r = s.rows;
    double poison;
    // Set byte by byte, so that each double has all eight bytes at 0xA5. That pattern is a finite
    // number, not a NaN, so a buffer left untouched still compares normally with ==.
    std::memset(&poison, zeroed ? 0 : 0xA5, sizeof poison);
    b.time.assign(r, poison);
    // Room for whole columns of the window's rows: 7 rows and 11 analog columns make 77 doubles.
    // No columns leaves the vector empty, which view() turns into a null pointer.
    b.analog.assign(r * s.analogColumns, poison);
    b.logic.assign(r * s.logicColumns, zeroed ? 0 : 0xA5);
    return b;
}

// Compares representations rather than values: 0.0 and -0.0 differ here, and a NaN equals another
// NaN of the same bits, neither of which holds for ==.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    // The sizes are compared first so that memcmp stays within both vectors. The empty case is
    // settled before it, because data() of an empty vector may be null and memcmp must not be
    // given null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

TEST(Reader, DescribesEachAxisFromItsHeadersAlone) {
    const writer::Bytes bytes = recordings::rich();
    support::TempFile file(bytes);
    const qelbor::RecordingInfo info = qelbor::describe(file.path());
    EXPECT_EQ(info.fileSize, bytes.size());

    const qelbor::AxisInfo& one = info.axes[0];
    ASSERT_TRUE(one.present);
    EXPECT_EQ(one.points, 24u);
    EXPECT_EQ(one.pointsReadable, 24u);
    EXPECT_FALSE(one.dataEndsEarly);
    // The comparison is exact, so the expected value is formed by a multiplication. A literal such
    // as 25e-6 could round to a neighbouring double.
    EXPECT_EQ(one.samplePeriod, 25 * powerOfTen(-6));
    EXPECT_EQ(one.zeroPoint, 3);
    // Point i lies at (i - zeroPoint) periods. With zero point 3 and 24 points the first is at -3
    // periods and the last at 23 - 3 = 20.
    EXPECT_EQ(one.firstTime, -3 * one.samplePeriod);
    EXPECT_EQ(one.lastTime, 20 * one.samplePeriod);
    std::vector<std::pair<int, int>> analog;
    for (const qelbor::AnalogChannel& c : one.analogChannels) {
        EXPECT_TRUE(c.filled);
        analog.push_back({c.unit, c.channel});
    }
    // Built in output order and used twice, for the column list here and for the channel map
    // below: two channels of unit 0, eight of unit 1 and one of unit 2, which makes 11.
    std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 3}};
    for (int c = 0; c < 8; ++c) expected.push_back({1, c});
    expected.push_back({2, 5});
    EXPECT_EQ(analog, expected) << "output column order: by unit, then channel";
    EXPECT_EQ(one.logicUnits, (std::vector<int>{0, 3}));
    EXPECT_EQ(one.probes, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(one.probeFlags, "1111");
    // One word for each of the 11 analog columns and one for each of the 2 logic units.
    EXPECT_EQ(one.wordsPerPoint, 13);
    std::string map(128, '0');
    // The map has a character for each pair of 8 units and 16 channels, with the unit running
    // fastest. Unit 2, channel 5 is at 2 + 8 * 5 = 42.
    for (auto [u, c] : expected) map[u + 8 * c] = '1';
    EXPECT_EQ(one.channelMap, map);

    const qelbor::AxisInfo& two = info.axes[1];
    ASSERT_TRUE(two.present);
    EXPECT_EQ(two.points, 8u);
    EXPECT_EQ(two.pointsReadable, 8u);
    EXPECT_EQ(two.samplePeriod, 5 * powerOfTen(-3));
    EXPECT_EQ(two.zeroPoint, -2);
    // A negative zero point puts the whole axis after time zero: the first point is at 0 - (-2) =
    // 2 periods.
    EXPECT_EQ(two.firstTime, 2 * two.samplePeriod);
    // Stops the test on a wrong size, because the next line indexes the first element.
    ASSERT_EQ(two.analogChannels.size(), 1u);
    EXPECT_EQ(two.analogChannels[0].unit, 0);
    EXPECT_EQ(two.logicUnits, (std::vector<int>{0}));
    EXPECT_EQ(two.probes, (std::vector<int>{0, 2}));
    // Character p stands for probe p, so probes 0 and 2 give 1010.
    EXPECT_EQ(two.probeFlags, "1010");

    // A recording of one axis: the second is absent, not an error.
    support::TempFile single(recordings::longRecording(100));
    const qelbor::RecordingInfo longInfo = qelbor::describe(single.path());
    EXPECT_TRUE(longInfo.axes[0].present);
    EXPECT_FALSE(longInfo.axes[1].present);
    EXPECT_EQ(longInfo.axes[1].points, 0u);
}

// The module looks for a missing time axis through the whole file, every
// sample read as a block header; a description looks in the info section
// only, so that it stays instant on any size of recording. A tag among the
// samples is where the two differ.
// The text's numbers: rounded to 15 significant digits, then laid out as
// Python's repr, also where the rounding carries into the next power of ten.
TEST(Reader, TextNumbersHave15SignificantDigits) {
    // The notation is chosen after the rounding. Values from 0.0001 up to but not including 1e+16
    // are written in fixed notation with at least one decimal, as in 3600.0; others take an
    // exponent of at least two digits.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {10 * 1e-6, "1e-05"},                      // 9.999999999999999e-06
        {-0.19999999999999998, "-0.2"},
        {2.4999999999999998e-05, "2.5e-05"},
        {0.1 + 0.2, "0.3"},
        {-858993.4602000001, "-858993.4602"},
        {9.999999999999999e-05, "0.0001"},        // carried into fixed notation
        {9999999999999998.0, "1e+16"},            // and out of it
        {123456789012345678.0, "1.23456789012346e+17"},
        {0.0005, "0.0005"},
        {3600.0, "3600.0"},
        {0.0, "0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(qelbor::numberText(c.value), c.text) << c.text;
}

// The columns' names every door gives, from the one description: a channel
// listed twice leaves a column that no channel fills.
TEST(Reader, NamesEachColumnOnce) {
    writer::TimeAxis axis;
    axis.totalPoints = 2;
    // Channel 1 of unit 0 is listed twice, and before channel 0. Three analog entries give three
    // columns, but only two distinct channels exist to fill them, and these come out sorted.
    axis.entries = {writer::analog(0, 1), writer::analog(0, 1), writer::analog(0, 0), writer::logic(2, 0x0F)};
    writer::DataBlock block;
    // Two points of four words each, three analog and one logic, hence 8 samples.
    block.samples = std::vector<uint16_t>(8, 1);
    block.points = 2;
    support::TempFile file(support::simpleRecording(
        axis, {writer::analogSettingsBlock(writer::unitSettings(0, 1)), writer::analogSettingsBlock(writer::unitSettings(0, 0))},
        {writer::dataBlock(block)}));
    const qelbor::RecordingInfo info = qelbor::describe(file.path());
    const qelbor::AxisInfo& a = info.axes[0];
    EXPECT_EQ(qelbor::analogColumnNames(a), (std::vector<std::string>{"u0c0", "u0c1", "unfilled2"}));
    // The unfilled column stays in the list as a pair of nulls, so that a position in the JSON is
    // still the position of the column in the output.
    EXPECT_EQ(qelbor::recordingJson(info)["axes"][0]["analogChannels"], nlohmann::ordered_json::parse("[[0,0],[0,1],[null,null]]"));
    const std::vector<std::string> logic = qelbor::logicColumnNames(a);
    ASSERT_EQ(logic.size(), 16u);
    EXPECT_EQ(logic[0], "logic0_p0b0");
    EXPECT_EQ(logic[11], "logic0_p2b3");
    EXPECT_EQ(logic[15], "logic0_p3b3");
    // The name follows from the column's number alone: sixteen columns to a logic unit, four to a
    // probe. Column 27 is 16 + 11, so it is in group 1, and 11 is probe 2, bit 3. The number after
    // "logic" is thus a place in the output, as the entry made with 2 above shows by starting at
    // logic0.
    EXPECT_EQ(qelbor::logicColumnName(16 + 4 * 2 + 3), "logic1_p2b3");
}

TEST(Reader, LooksForTimeAxesInTheInfoSectionOnly) {
    writer::TimeAxis axis;
    axis.totalPoints = 8;
    axis.entries = {writer::analog(0, 0)};
    // One analog entry means one word per point, so the first 8 words are the 16 bytes of real
    // points. The words after them belong to the block but to no point.
    writer::DataBlock block;
    // After the 8 points, on the 16-byte grid of the scan, words that read as
    // the header of an "SXIIWFMN" block of length 16.
    block.samples = {1, 2, 3, 4, 5, 6, 7, 8, 0x5853, 0x4949, 0x4657, 0x4E4D, 0, 0, 16, 16};
    block.points = 8;
    const writer::Bytes bytes = support::simpleRecording(axis, {writer::analogSettingsBlock(writer::unitSettings(0, 0))},
                                                         {writer::dataBlock(block)});
    support::TempFile file(bytes);
    const support::Load module = support::load(file.path(), {2});
    // The module prints this message when it finds no such axis, so any other outcome shows that
    // it took the words among the samples for one.
    EXPECT_NE(module.result.printed, "Time Axis Error. \n") << "the module takes the samples for a time axis";

    auto recording = qelbor::Recording::open(file.path());
    // Opening succeeds without axis 2; the error comes only when a window of that axis is asked
    // for.
    EXPECT_FALSE(recording->info().axes[1].present);
    try {
        recording->shape(2, 0, 0);
        ADD_FAILURE() << "no error";
    } catch (const qelbor::Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::noSuchAxis);
        EXPECT_EQ(e.moduleMessage(), "Time Axis Error. \n");
    }
    // The extra words in the block must not be counted as points either.
    EXPECT_EQ(recording->info().axes[0].pointsReadable, 8u);
}

TEST(Reader, CountsThePointsACutOrDamagedFileHoldsWhole) {
    struct Case {
        const char* name;
        writer::Bytes bytes;
        // Indexed by axis, from 0. The cut file holds 13 of 24 points and 4 of 8; the damaged one
        // 16 of 24 and all 8 of its second axis.
        uint32_t readable[2];
    };
    const Case cases[] = {{"cut", recordings::cut(), {13, 4}}, {"damaged", recordings::damaged(), {16, 8}}};
    for (const Case& c : cases) {
        support::TempFile file(c.bytes);
        const qelbor::RecordingInfo info = qelbor::describe(file.path());
        for (int a = 0; a < 2; ++a) {
            SCOPED_TRACE(std::string(c.name) + " axis " + std::to_string(a + 1));
            EXPECT_EQ(info.axes[a].points, a == 0 ? 24u : 8u);
            EXPECT_EQ(info.axes[a].pointsReadable, c.readable[a]);
            // The flag must be exactly "fewer readable than declared". The damaged file's second
            // axis, with 8 of 8, is the case where it has to stay false.
            EXPECT_EQ(info.axes[a].dataEndsEarly, c.readable[a] < info.axes[a].points);
        }
    }
}

// Every window the module can be asked for, decoded both ways.
TEST(Reader, WindowsEqualTheModulesOutputsBitForBit) {
    struct Case {
        const char* recording;
        int axis;
        uint32_t first, count;   // count 0: to the end
    };
    // The windows are chosen at the edges. In "rich", with 24 points, 20 and 10 runs past the end
    // and 24 starts right at it, which is still accepted. In "cut", readable to point 13, 10 and 3
    // ends at the last whole point, 10 and 4 goes one past it, and 14 and 2 has no data at all.
    const Case cases[] = {
        {"rich", 1, 0, 0},     {"rich", 1, 5, 7},     {"rich", 1, 8, 8},     {"rich", 1, 20, 10},
        {"rich", 1, 24, 0},    {"rich", 1, 24, 3},    {"rich", 2, 0, 0},     {"rich", 2, 3, 4},
        {"cut", 1, 0, 0},      {"cut", 1, 10, 3},     {"cut", 1, 10, 4},     {"cut", 1, 14, 2},
        {"cut", 2, 0, 4},      {"cut", 2, 0, 0},      {"cut", 2, 4, 0},      {"damaged", 1, 0, 16},
        {"damaged", 1, 8, 8},  {"damaged", 1, 0, 0},  {"damaged", 1, 15, 2}, {"damaged", 2, 0, 0},
        {"long", 1, 0, 0},     {"long", 1, 999, 2},   {"long", 1, 12345, 20000},
    };
    std::map<std::string, writer::Bytes> files = {{"rich", recordings::rich()},
                                                  {"cut", recordings::cut()},
                                                  {"damaged", recordings::damaged()},
                                                  {"long", recordings::longRecording(40000)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recording) + " axis " + std::to_string(c.axis) + " first " +
                     std::to_string(c.first) + " count " + std::to_string(c.count));
        // The subscript would insert an empty recording for an unknown name, so a new case must
        // use one of the keys above.
        support::TempFile file(files[c.recording]);
        std::vector<double> args = {double(c.axis), double(c.first)};
        // A count of 0 means "to the end" for the reader; for the module the same is asked by
        // leaving the argument out.
        if (c.count) args.push_back(c.count);
        support::Load module = support::load(file.path(), args);
        ASSERT_FALSE(module.result.errored);
        ASSERT_TRUE(module.result.outputs[2]) << module.result.printed;

        auto recording = qelbor::Recording::open(file.path());
        const qelbor::WindowShape shape = recording->shape(c.axis, c.first, c.count);
        // With poisoned buffers, an element that the decode leaves unwritten shows up as a
        // difference. With zeroed ones the decode is told what they hold, and the result must
        // still be the same.
        for (bool zeroed : {false, true}) {
            Buffers b = buffersFor(shape, zeroed);
            const qelbor::WindowResult result = recording->decode(c.axis, c.first, c.count, b.view(zeroed));
            EXPECT_TRUE(sameBits(b.time, support::doubleValues(module.result.outputs[2].get())));
            EXPECT_TRUE(sameBits(b.analog, support::doubleValues(module.result.outputs[3].get())));
            // Without logic columns the module's fifth output is not looked at; the buffer only
            // has to be empty.
            EXPECT_EQ(b.logic, shape.logicColumns ? support::byteValues(module.result.outputs[4].get())
                                                  : std::vector<uint8_t>());
            EXPECT_EQ(result.dataError, module.result.printed == "Data Error.\n") << module.result.printed;
            // Axes are numbered from 1 in calls and from 0 in the description.
            const qelbor::AxisInfo& axis = recording->info().axes[c.axis - 1];
            // Tested before subtracting, because the result is unsigned: first 14 with 13 readable
            // points must give 0, not a huge number.
            const uint64_t readable = axis.pointsReadable > c.first ? axis.pointsReadable - c.first : 0;
            // Cut to the window's length as well. For "cut" from 10 with count 4 there are 13 - 10
            // = 3 rows with data; for "rich" from 5 with count 7 there are 19 readable, but only 7
            // rows.
            EXPECT_EQ(result.rowsWithData, std::min<uint64_t>(readable, shape.rows));
        }
    }
}

// Only the columns asked for are written, each equal to its column of the
// whole window: a cut point, poisoned buffers and several threads included.
TEST(Reader, AWindowOfSomeColumnsHoldsThoseColumnsOfTheWholeWindow) {
    struct Case {
        writer::Bytes bytes;
        int axis;
        uint32_t first, count;
    };
    const Case cases[] = {{recordings::rich(), 1, 0, 0}, {recordings::rich(), 2, 3, 4},
                          {recordings::cut(), 1, 10, 4}, {recordings::longRecording(40000), 1, 999, 30000}};
    for (const Case& c : cases) {
        support::TempFile file(c.bytes);
        auto recording = qelbor::Recording::open(file.path());
        const qelbor::WindowShape whole = recording->shape(c.axis, c.first, c.count);
        // The whole window, decoded once, is the reference for each selection below. The test
        // before this one compares such windows with the module.
        Buffers all = buffersFor(whole, true);
        recording->decode(c.axis, c.first, c.count, all.view(true));
        const int k = whole.analogColumns;
        // The last column before the first, so that the output must follow the order asked for and
        // not the order in the file; then a middle one; then none. With a single column the first
        // pick is just that one, as {0, 0} would be refused as a duplicate.
        const std::vector<std::vector<int>> picks = {k > 1 ? std::vector<int>{k - 1, 0} : std::vector<int>{0}, {k / 2}, {}};
        for (const std::vector<int>& pick : picks) {
            for (bool logic : {false, true}) {
                for (int threads : {1, 3}) {
                    SCOPED_TRACE("pick of " + std::to_string(pick.size()) + ", logic " + std::to_string(logic) +
                                 ", threads " + std::to_string(threads));
                    qelbor::Columns columns;
                    // Makes the list count. Together with an empty list it asks for no analog
                    // columns, not for all of them.
                    columns.allAnalog = false;
                    columns.analog = pick;
                    columns.logic = logic;
                    // The shape and the decode must be given the same selection: the buffers are
                    // sized from this shape and the decode writes into them.
                    const qelbor::WindowShape shape = recording->shape(c.axis, c.first, c.count, &columns);
                    ASSERT_EQ(shape.analogColumns, static_cast<int>(pick.size()));
                    ASSERT_EQ(shape.logicColumns, logic ? whole.logicColumns : 0);
                    Buffers b = buffersFor(shape, false);
                    qelbor::WindowBuffers view = b.view(false);
                    // Only a pointer is stored, so the selection has to live until the decode
                    // returns.
                    view.columns = &columns;
                    recording->decode(c.axis, c.first, c.count, view, threads);
                    EXPECT_TRUE(sameBits(b.time, all.time));
                    std::vector<double> expected;
                    // Column n of the whole window fills the elements from n * rows to (n + 1) *
                    // rows. The selection covers the same rows, so its row count serves as the
                    // stride in the full buffer too.
                    for (int column : pick)
                        expected.insert(expected.end(), all.analog.begin() + column * shape.rows,
                                        all.analog.begin() + (column + 1) * shape.rows);
                    EXPECT_TRUE(sameBits(b.analog, expected));
                    EXPECT_EQ(b.logic, logic ? all.logic : std::vector<uint8_t>());
                }
            }
        }
        // A column may be asked for once only, and k is one past the last valid index, k - 1.
        qelbor::Columns twice, outside;
        twice.allAnalog = outside.allAnalog = false;
        twice.analog = {0, 0};
        outside.analog = {k};
        for (const qelbor::Columns* refused : {&twice, &outside}) {
            try {
                recording->shape(c.axis, c.first, c.count, refused);
                ADD_FAILURE() << "no error";
            } catch (const qelbor::Error& e) {
                EXPECT_EQ(e.kind(), ErrorKind::badArgument) << e.what();
            }
        }
    }
}

// A source that gives its bytes a few at a time, or fails a read at one
// byte, reads as the file does, or fails as a failing disk does.
TEST(Reader, ARecordingReadFromASourceIsTheFile) {
    const writer::Bytes bytes = recordings::longRecording(40000);
    support::TempFile file(bytes);
    auto onDisk = qelbor::Recording::open(file.path());
    const qelbor::WindowShape shape = onDisk->shape(1, 999, 30000);
    Buffers expected = buffersFor(shape, true);
    onDisk->decode(1, 999, 30000, expected.view(true));
    struct Case {
        size_t piece;        // bytes a call gives at most
        int64_t failAt;      // a read that reaches this byte fails; -1 none
    };
    for (const Case c : {Case{7, -1}, Case{1 << 20, -1}, Case{4096, int64_t(bytes.size()) / 2}, Case{4096, 1100}}) {
        SCOPED_TRACE("piece " + std::to_string(c.piece) + ", failing at " + std::to_string(c.failAt));
        qelbor::Source source;
        source.size = static_cast<int64_t>(bytes.size());
        source.readAt = [&bytes, c](int64_t offset, void* out, size_t count, int* errorNumber) -> size_t {
            if (c.failAt >= 0 && offset <= c.failAt && c.failAt < offset + static_cast<int64_t>(count)) {
                *errorNumber = EIO;
                return 0;
            }
            if (offset >= static_cast<int64_t>(bytes.size())) return 0;
            const size_t n = std::min({count, c.piece, bytes.size() - static_cast<size_t>(offset)});
            std::memcpy(out, bytes.data() + offset, n);
            return n;
        };
        try {
            auto fromSource = qelbor::Recording::open(source, "source");
            EXPECT_EQ(fromSource->layoutDigest(), onDisk->layoutDigest());
            EXPECT_EQ(fromSource->info().axes[0].pointsReadable, onDisk->info().axes[0].pointsReadable);
            Buffers b = buffersFor(shape, false);
            const qelbor::WindowResult result = fromSource->decode(1, 999, 30000, b.view(false), 3);
            if (c.failAt < 0) {
                EXPECT_EQ(result.verdict, qelbor::Verdict::ok);
                EXPECT_TRUE(sameBits(b.analog, expected.analog));
                EXPECT_EQ(b.logic, expected.logic);
            } else {
                EXPECT_EQ(result.verdict, qelbor::Verdict::readFailed);
                EXPECT_EQ(result.errorNumber, EIO);
            }
        } catch (const qelbor::Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::readFailed) << e.what();
            EXPECT_LT(c.failAt, 40000) << "a failure in the data section fails the decode, not the open";
        }
    }
}

TEST(Reader, ErrorsAreTheModulesWithTheirKind) {
    support::TempFile rich(recordings::rich());
    support::TempFile single(recordings::longRecording(10));
    writer::Bytes bytes = recordings::rich();
    support::TempFile shortFile(writer::Bytes(bytes.begin(), bytes.begin() + 1023));
    writer::FileHeader header;
    header.hm = "HX";
    support::TempFile notWave(writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
    header = {};
    header.model = "R5T0";
    support::TempFile otherModel(writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
    support::TempFile noInfo(writer::recordingFile({}, writer::infoSection({}, "LWBBWXXX"), writer::dataSection({})));
    support::TempFile noAxis(writer::recordingFile({}, writer::infoSection({}), writer::dataSection({})));
    writer::TimeAxis empty;
    empty.entries = {writer::analog(0, 0)};
    support::TempFile noPoints(support::simpleRecording(empty, {}, {}));
    const std::string directory = support::tempDirectory();

    struct Case {
        std::string what, path;
        std::vector<double> args;   // axis, first, count as far as given
        ErrorKind kind;
        int errorNumber;
    };
    const std::vector<Case> cases = {
        {"missing file", rich.path() + ".missing", {}, ErrorKind::cannotOpen, ENOENT},
        {"directory", directory, {}, ErrorKind::cannotOpen, EISDIR},
        {"shorter than a header", shortFile.path(), {}, ErrorKind::notWave, 0},
        {"no HM", notWave.path(), {}, ErrorKind::notWave, 0},
        {"model R5T0", otherModel.path(), {}, ErrorKind::notR4T0, 0},
        {"no info section", noInfo.path(), {}, ErrorKind::noSuchAxis, 0},
        {"no time axis", noAxis.path(), {}, ErrorKind::noSuchAxis, 0},
        {"axis 2 of a one-axis file", single.path(), {2}, ErrorKind::noSuchAxis, 0},
        {"first past the end", rich.path(), {1, 25}, ErrorKind::badArgument, 0},
        {"no points", noPoints.path(), {1}, ErrorKind::noData, 0},
        {"axis 3", rich.path(), {3}, ErrorKind::badArgument, 0},
        {"first 2^32", rich.path(), {1, 4294967296.0}, ErrorKind::badArgument, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const support::Load module = support::load(c.path, c.args);
        const std::string said = module.result.errored ? module.result.error : module.result.printed;
        try {
            auto recording = qelbor::Recording::open(c.path);
            const int axis = c.args.size() > 0 ? static_cast<int>(c.args[0]) : 1;
            const uint64_t first = c.args.size() > 1 ? static_cast<uint64_t>(c.args[1]) : 0;
            recording->shape(axis, first, 0);
            ADD_FAILURE() << "no error";
        } catch (const qelbor::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << qelbor::kindName(e.kind()) << ": " << e.what();
            EXPECT_EQ(e.errorNumber(), c.errorNumber);
            EXPECT_EQ(e.moduleMessage(), said);
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
}

#if defined(_WIN32)
// A name that cannot be opened is judged by its own UTF-8, never by the name
// its bytes make in the code page ("café" read as "cafÃ©" in 1252), which
// may be a directory of its own.
TEST(Reader, ANonAsciiNameIsJudgedByItsOwnName) {
    const std::string folder = support::uniqueName("qelbor-names-");
    ASSERT_TRUE(CreateDirectoryW(support::wide(folder).c_str(), nullptr));
    const std::string missing = folder + "\\caf\xC3\xA9.mem", directory = folder + "\\\xE6\xB8\xAC.mem";
    ASSERT_TRUE(CreateDirectoryW(support::wide(directory).c_str(), nullptr));
    std::wstring twin(MAX_PATH, L'\0');
    twin.resize(static_cast<size_t>(
        MultiByteToWideChar(CP_ACP, 0, missing.c_str(), -1, &twin[0], static_cast<int>(twin.size())) - 1));
    const bool twinDiffers = twin != support::wide(missing);
    if (twinDiffers) ASSERT_TRUE(CreateDirectoryW(twin.c_str(), nullptr));
    else std::printf("the code page is UTF-8: no name is a twin of another\n");

    const struct {
        std::string what, path;
        int errorNumber;
    } cases[] = {{"missing, its code-page twin a directory", missing, ENOENT},
                 {"a directory", directory, EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            qelbor::Recording::open(c.path);
            ADD_FAILURE() << "opened";
        } catch (const qelbor::Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::cannotOpen);
            EXPECT_EQ(e.errorNumber(), c.errorNumber) << e.what();
        }
    }
    if (twinDiffers) RemoveDirectoryW(twin.c_str());
    RemoveDirectoryW(support::wide(directory).c_str());
    RemoveDirectoryW(support::wide(folder).c_str());
}
#endif

// Several threads open and decode at once: each gets its own messages from
// our host and the same values as one thread alone.
TEST(Reader, OpensAndDecodesOnSeveralThreadsAtOnce) {
    support::TempFile file(recordings::longRecording(60000));
    writer::FileHeader header;
    header.model = "R5T0";
    support::TempFile otherModel(writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
    header = {};
    header.wave = "XW";
    support::TempFile notWave(writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));

    auto recording = qelbor::Recording::open(file.path());
    const qelbor::WindowShape whole = recording->shape(1, 0, 0);
    Buffers reference = buffersFor(whole, false);
    recording->decode(1, 0, 0, reference.view(false), 1);

    // One slot per thread, and the vector is not resized while they run, so no lock is needed. The
    // slots are read after the joins.
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                try {
                    // Odd and even threads provoke different messages at the same time, so a
                    // message that strayed from one thread to another would be noticed.
                    qelbor::Recording::open(t % 2 ? otherModel.path() : notWave.path());
                    failures[t] = "opened";
                } catch (const qelbor::Error& e) {
                    const std::string expected = t % 2 ? "Not R4T0 MEM file.\n" : "Not Wave file.\n";
                    if (e.moduleMessage() != expected) failures[t] = "message " + e.moduleMessage();
                }
                // Each thread and round has its own window, and all fit: the last starts at 7 *
                // 7001 + 19 * 13 = 49254 and ends at 54254, within the 60000 points.
                const uint64_t first = static_cast<uint64_t>(t) * 7001 + round * 13;
                const qelbor::WindowShape s = recording->shape(1, first, 5000);
                Buffers b = buffersFor(s, false);
                recording->decode(1, first, 5000, b.view(false), 1 + t % 3);
                // Row r of the window is row first + r of the reference. The strides differ: a
                // column is s.rows long in the window and whole.rows long in the reference.
                for (uint64_t r = 0; r < s.rows; ++r) {
                    bool same = std::memcmp(&b.time[r], &reference.time[first + r], 8) == 0;
                    for (int c = 0; c < s.analogColumns; ++c)
                        same = same && std::memcmp(&b.analog[c * s.rows + r], &reference.analog[c * whole.rows + first + r], 8) == 0;
                    for (int c = 0; c < s.logicColumns; ++c)
                        same = same && b.logic[c * s.rows + r] == reference.logic[c * whole.rows + first + r];
                    if (!same) {
                        failures[t] = "row " + std::to_string(first + r) + " differs";
                        return;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Eight callers decode large windows at once, each asking for every core:
// the pool's threads join them only while fewer than the usable cores
// decode, and every caller gets what one thread alone decodes.
TEST(Reader, CallersOnEightThreadsAtOnceDecodeOnNoMoreThanTheUsableCores) {
    const char* setting = std::getenv("QELBOR_THREADS");
    const std::string saved = setting ? setting : "";
    support::unsetEnv("QELBOR_THREADS");
    support::TempFile file(recordings::longRecording(400000));
    auto recording = qelbor::Recording::open(file.path());
    const qelbor::WindowShape whole = recording->shape(1, 0, 0);
    Buffers reference = buffersFor(whole, false);
    recording->decode(1, 0, 0, reference.view(false), 1);

    const int callers = 8;
    resetDecodeCensus();
    std::vector<std::string> failures(callers);
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                Buffers b = buffersFor(whole, false);
                const qelbor::WindowResult r = recording->decode(1, 0, 0, b.view(false));
                if (r.verdict != qelbor::Verdict::ok || b.time != reference.time ||
                    std::memcmp(b.analog.data(), reference.analog.data(), b.analog.size() * 8) != 0 ||
                    b.logic != reference.logic)
                    failures[t] = "round " + std::to_string(round) + " differs";
            }
        });
    for (std::thread& t : threads) t.join();
    const DecodeCensus census = decodeCensus();
    if (setting) support::setEnv("QELBOR_THREADS", saved.c_str());
    for (int t = 0; t < callers; ++t) EXPECT_EQ(failures[t], "") << "caller " << t;
    const int cores = usableCores();
    EXPECT_LE(census.mostDecoding, std::max(cores, callers)) << cores << " usable cores";
    EXPECT_LE(census.threads, cores - 1);
}

// The failing disk is a preloaded shim of the POSIX reads.
#if !defined(_WIN32)
// A disk that fails reads of bytes [from, to) of one file with EIO, through
// the preloaded tests/failing_reads.cpp; gone with the object.
class FailingReads {
public:
    FailingReads(const std::string& path, int64_t from, int64_t to, bool asEnd = false) {
        if (asEnd) setenv("QELBOR_FAIL_AS_END", "1", 1);
        else unsetenv("QELBOR_FAIL_AS_END");
        setenv("QELBOR_FAIL_FROM", std::to_string(from).c_str(), 1);
        setenv("QELBOR_FAIL_TO", std::to_string(to).c_str(), 1);
        setenv("QELBOR_FAIL_FILE", path.c_str(), 1);
    }
    ~FailingReads() {
        unsetenv("QELBOR_FAIL_FILE");
        unsetenv("QELBOR_FAIL_AS_END");
    }
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;
};

// Gives the offsets in rising order. It searches plain bytes, not blocks, so the same letters
// among the samples would count too; the test therefore asserts how many it found.
std::vector<int64_t> tagOffsets(const writer::Bytes& bytes, const std::string& tag) {
    std::vector<int64_t> at;
    // Written as a sum, since subtracting the tag's length from a shorter file's size would wrap.
    for (size_t i = 0; i + tag.size() <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, tag.data(), tag.size()) == 0) at.push_back(static_cast<int64_t>(i));
    return at;
}

// Decodes a window of axis 1 for its verdict only; the values are dropped with the buffers.
qelbor::WindowResult decodeWindow(const qelbor::Recording& r, uint64_t first, uint64_t count) {
    Buffers b = buffersFor(r.shape(1, first, count), false);
    return r.decode(1, first, count, b.view(false));
}

TEST(Reader, AReadTheSystemFailsIsReadFailedNeverZerosAndTheModuleSaysDataError) {
    // Three blocks of four points; a block's points lie 80 bytes after its
    // header (the block header, then the point record).
    const writer::Bytes bytes = support::oneChannelRecording(12, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    support::TempFile file(bytes);
    const std::vector<int64_t> block = tagOffsets(bytes, "LXIIWBLK");
    const std::vector<int64_t> axisBlock = tagOffsets(bytes, "SXIIWFMN");
    ASSERT_EQ(block.size(), 3u);
    ASSERT_EQ(axisBlock.size(), 1u);
    {
        // Without a failure every window is whole.
        auto r = qelbor::Recording::open(file.path());
        EXPECT_EQ(decodeWindow(*r, 0, 0).verdict, qelbor::Verdict::ok);
    }

    using V = qelbor::Verdict;
    const struct {
        const char* where;
        int64_t from, to;
        int64_t openFailsAt;            // -1: the open works
        V whole, firstWindow, lastWindow;
        int64_t decodeFailsAt;          // of the windows that fail
    } cases[] = {
        {"the first window's points", block[0] + 80, block[0] + 88, -1, V::readFailed, V::readFailed, V::ok,
         block[0] + 80},
        {"the last window's points", block[2] + 80, block[2] + 88, -1, V::readFailed, V::ok, V::readFailed,
         block[2] + 80},
        {"a block header", block[1], block[1] + 8, block[1], V::ok, V::ok, V::ok, 0},
        {"the info section", axisBlock[0], axisBlock[0] + 8, 0, V::ok, V::ok, V::ok, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const FailingReads failing(file.path(), c.from, c.to);
        try {
            auto r = qelbor::Recording::open(file.path());
            ASSERT_EQ(c.openFailsAt, -1) << "the open went through";
            const qelbor::WindowResult whole = decodeWindow(*r, 0, 0);
            EXPECT_EQ(whole.verdict, c.whole);
            EXPECT_EQ(decodeWindow(*r, 0, 4).verdict, c.firstWindow);
            EXPECT_EQ(decodeWindow(*r, 8, 4).verdict, c.lastWindow);
            EXPECT_EQ(whole.errorNumber, EIO);
            EXPECT_EQ(whole.offset, static_cast<uint64_t>(c.decodeFailsAt));
            const qelbor::Error e = qelbor::readFailure(whole);
            EXPECT_EQ(e.kind(), ErrorKind::readFailed);
            EXPECT_EQ(std::string(e.what()),
                      "cannot read at byte " + std::to_string(c.decodeFailsAt) + ": Input/output error");
        } catch (const qelbor::Error& e) {
            ASSERT_NE(c.openFailsAt, -1) << e.what();
            EXPECT_EQ(e.kind(), ErrorKind::readFailed) << e.what();
            EXPECT_EQ(e.errorNumber(), EIO);
            // A buffered read fails where it started, at or before the bytes.
            if (c.openFailsAt > 0) {
                EXPECT_EQ(e.offset(), static_cast<uint64_t>(c.openFailsAt));
            }
            EXPECT_LE(e.offset(), static_cast<uint64_t>(c.from));
        }
        // The module's callers see what they saw of any read that ended early.
        if (c.from > block[0]) {
            const support::Load load = support::load(file.path());
            EXPECT_EQ(load.result.printed, "Data Error.\n");
        }
    }
}

// A read that meets the end of the file before the size it had when opened
// is of a file that changed: no row of it is given as data, on any number
// of threads. The module's own call, its own open, still says "Data Error.".
TEST(Reader, AReadEndingBeforeTheOpenedSizeIsAChangedFileNeverZeros) {
    const writer::Bytes bytes = support::oneChannelRecording(12, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    support::TempFile file(bytes);
    const std::vector<int64_t> block = tagOffsets(bytes, "LXIIWBLK");
    ASSERT_EQ(block.size(), 3u);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        auto r = qelbor::Recording::open(file.path());
        // The file seems to end inside the second block's points, fstat
        // giving its whole size: a disk read cut short, a file cut meanwhile.
        const FailingReads ending(file.path(), block[1] + 80 + 3, INT64_MAX, true);
        Buffers b = buffersFor(r->shape(1, 0, 0), false);
        const qelbor::WindowResult result = r->decode(1, 0, 0, b.view(false), threads);
        EXPECT_EQ(result.verdict, qelbor::Verdict::changed);
        EXPECT_EQ(result.rowsWithData, 0u);
        EXPECT_TRUE(result.dataError);
        EXPECT_EQ(qelbor::readFailure(result).kind(), ErrorKind::changed);
        // A window before the cut is whole.
        EXPECT_EQ(decodeWindow(*r, 0, 4).verdict, qelbor::Verdict::ok);
        const support::Load load = support::load(file.path());
        EXPECT_EQ(load.result.printed, "Data Error.\n");
    }
    // The same from a source that ends there: of the size it gave, a file
    // that changed; of no size, data that end early, the rows before kept.
    for (const int64_t size : {int64_t(bytes.size()), int64_t(-1)}) {
        SCOPED_TRACE("a source of size " + std::to_string(size));
        const size_t end = static_cast<size_t>(block[1] + 80 + 3);
        qelbor::Source source;
        source.size = size;
        source.readAt = [&bytes, end](int64_t offset, void* out, size_t count, int*) -> size_t {
            const size_t at = static_cast<size_t>(offset);
            const size_t n = at >= end ? 0 : std::min(count, end - at);
            std::memcpy(out, bytes.data() + at, n);
            return n;
        };
        auto r = qelbor::Recording::open(source, "source");
        const qelbor::WindowResult result = decodeWindow(*r, 0, 0);
        EXPECT_EQ(result.verdict, size < 0 ? qelbor::Verdict::endsEarly : qelbor::Verdict::changed);
        // Two-byte points: the second block's first point arrived whole.
        EXPECT_EQ(result.rowsWithData, size < 0 ? 5u : 0u);
    }
}

// A file rewritten in place (same inode) or cut after its open is not the
// one the layout was read from: a decode of it is refused, whatever rows
// would still line up.
TEST(Reader, AFileChangedSinceItWasOpenedIsNeverDecodedWithTheOldLayout) {
    const writer::Bytes bytes = support::oneChannelRecording(12, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    writer::Bytes other = support::oneChannelRecording(12, {{9, 9, 9, 9}, {5, 6, 7, 8}, {1, 2, 3, 4}});
    ASSERT_EQ(other.size(), bytes.size());
    const struct {
        const char* what;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"rewritten in place", [&](const std::string& path) {
             std::FILE* f = std::fopen(path.c_str(), "r+b");
             ASSERT_TRUE(f);
             ASSERT_EQ(std::fwrite(other.data(), 1, other.size(), f), other.size());
             ASSERT_EQ(std::fclose(f), 0);
         }},
        {"cut", [&](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), off_t(bytes.size() - 40)), 0); }},
        {"only its times", [&](const std::string& path) { ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempFile file(bytes);
        // Times of long ago, so that the change gives others at any clock's grain.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.path().c_str(), old, 0), 0);
        auto r = qelbor::Recording::open(file.path());
        EXPECT_EQ(decodeWindow(*r, 0, 0).verdict, qelbor::Verdict::ok);
        c.change(file.path());
        const qelbor::WindowResult result = decodeWindow(*r, 0, 4);
        EXPECT_EQ(result.verdict, qelbor::Verdict::changed);
        EXPECT_EQ(result.rowsWithData, 0u);
    }
}
#endif

}  // namespace
