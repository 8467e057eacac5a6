// Decoding the data section into the five outputs, end to end through our host.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

using namespace writer;
using support::byteValues;
using support::doubleValues;
using support::loadBytes;

namespace {

// Checks what every call must satisfy and gives the outputs.
std::vector<host::Array> outputsOf(support::Load load, const std::string& printed = "") {
    // The checks are expectations, not assertions, so a failed one is reported and the outputs are
    // still returned. By default nothing may be printed; tests of damaged data pass the message
    // they expect.
    EXPECT_FALSE(load.result.errored) << load.result.error;
    EXPECT_EQ(load.result.printed, printed);
    EXPECT_EQ(load.result.liveBlocks, 0u);
    EXPECT_EQ(load.filesLeftOpen, 0);
    // A member of a parameter is not moved on return by itself, so std::move is needed to hand
    // over the arrays without a copy.
    return std::move(load.result.outputs);
}

// The host stores arrays column by column, so column c starts at c * rows: with 4 rows, column 1
// is elements 4 to 7. The column must exist, as no range is checked.
std::vector<double> column(const mxArray* array, size_t c) {
    std::vector<double> all = doubleValues(array);
    size_t rows = mxGetM(array);
    return std::vector<double>(all.begin() + c * rows, all.begin() + (c + 1) * rows);
}

// Samples are interleaved by entry: with two entries, {10, 20, 11, 21} is two points, the first
// holding 10 and 20. The axis index counts from 0, unlike the axis argument of a load, which
// counts from 1.
DataBlock pointsBlock(size_t entries, std::vector<uint16_t> samples, int8_t axisIndex = 0) {
    DataBlock b;
    b.entries = entries;
    b.samples = std::move(samples);
    b.axisIndex = axisIndex;
    return b;
}

TEST(Waveform, ScalesAnalogWordsInTheDocumentedOrder) {
    TimeAxis axis;
    axis.totalPoints = 4;
    axis.entries = {analog(0, 1)};
    AnalogSettings s = unitSettings(0, 1);
    // Most of these factors have no exact binary form, so doing the steps in another order or
    // merging them could change the last bits of the result.
    s.gain = {3, -1};
    s.offset = {-7, -2};
    s.ratio = 333;
    s.scale = {11, -1};
    s.scaleOffset = {5, -3};
    Bytes file = support::simpleRecording(axis, {analogSettingsBlock(s)},
                                          {dataBlock(pointsBlock(1, {0, 1, 40000, 0xFFFF}))});
    // Binding the returned vector to a const reference keeps it alive to the end of the test.
    const auto& out = outputsOf(loadBytes(file));
    std::vector<double> expected;
    for (double raw : {0.0, 1.0, 40000.0, 65535.0}) {
        // For raw 1: 0.3 - 0.07 = 0.23, times 0.333 is 0.07659, times 1.1 is 0.084249, plus 0.005
        // is 0.089249.
        double x = ((raw * valueOf(s.gain)) + valueOf(s.offset)) * (333 / 1000.0);
        expected.push_back(x * valueOf(s.scale) + valueOf(s.scaleOffset));
    }
    EXPECT_EQ(doubleValues(out[3].get()), expected);   // bit for bit; 0xFFFF is 65535, not -1
    EXPECT_GT(expected[3], 0);
}

TEST(Waveform, TheFiveOutputsTheirClassesAndShapes) {
    TimeAxis axis;
    axis.totalPoints = 2;
    axis.entries = {analog(3, 2), logic(0, 1)};
    Bytes file = support::simpleRecording(axis, {analogSettingsBlock(unitSettings(3, 2)), logicSettingsBlock({})},
                                          {dataBlock(pointsBlock(2, {10, 1, 20, 0}))});
    const auto& out = outputsOf(loadBytes(file));
    ASSERT_EQ(out.size(), 5u);
    // Every output must exist before the checks below take its pointer.
    for (const auto& o : out) ASSERT_TRUE(o);
    EXPECT_EQ(mxGetClassID(out[0].get()), mxCHAR_CLASS);
    EXPECT_EQ(host::dimensions(out[0].get()), (std::vector<size_t>{8, 16}));
    std::string map = host::text(out[0].get());
    // The search from the front and the one from the back meet at 3 + 8 * 2 = 19, so exactly one
    // cell is set.
    EXPECT_EQ(map.find('1'), size_t(3 + 8 * 2));
    EXPECT_EQ(map.rfind('1'), size_t(3 + 8 * 2));
    EXPECT_EQ(host::text(out[1].get()), "1000");
    EXPECT_EQ(host::dimensions(out[1].get()), (std::vector<size_t>{1, 4}));
    EXPECT_EQ(host::dimensions(out[2].get()), (std::vector<size_t>{2, 1}));
    EXPECT_EQ(host::dimensions(out[3].get()), (std::vector<size_t>{2, 1}));
    EXPECT_EQ(mxGetClassID(out[4].get()), mxUINT8_CLASS);
    EXPECT_EQ(host::dimensions(out[4].get()), (std::vector<size_t>{2, 16}));   // four bits per probe
    // The unit settings leave the raw words unchanged, so the samples can be compared directly.
    EXPECT_EQ(doubleValues(out[3].get()), (std::vector<double>{10, 20}));
    // Two points times 16 bit columns make 32 values. The logic words are 1 and 0, so only bit 0
    // of the first point is set, and it comes first in column order.
    std::vector<uint8_t> bits(32, 0);
    bits[0] = 1;
    EXPECT_EQ(byteValues(out[4].get()), bits);
}

TEST(Waveform, MissingKindsGiveEmptyDoubles) {
    TimeAxis onlyLogic;
    onlyLogic.totalPoints = 1;
    onlyLogic.entries = {logic(0, 1)};
    const auto& a = outputsOf(loadBytes(support::simpleRecording(onlyLogic, {logicSettingsBlock({})},
                                                                 {dataBlock(pointsBlock(1, {3}))})));
    EXPECT_EQ(mxGetClassID(a[3].get()), mxDOUBLE_CLASS);
    // With no analog row the output is a 0-by-0 double, not an array with rows and no columns.
    EXPECT_EQ(host::dimensions(a[3].get()), (std::vector<size_t>{0, 0}));

    TimeAxis onlyAnalog;
    onlyAnalog.totalPoints = 1;
    onlyAnalog.entries = {analog(0, 0)};
    const auto& b = outputsOf(loadBytes(support::simpleRecording(onlyAnalog, {analogSettingsBlock(unitSettings(0, 0))},
                                                                 {dataBlock(pointsBlock(1, {3}))})));
    // The logic output changes class here: it is uint8 when there are logic rows and an empty
    // double when there are none.
    EXPECT_EQ(mxGetClassID(b[4].get()), mxDOUBLE_CLASS);
    EXPECT_EQ(host::dimensions(b[4].get()), (std::vector<size_t>{0, 0}));
}

TEST(Waveform, LogicBitsUnderProbeMasksPerLogicRow) {
    TimeAxis axis;
    axis.totalPoints = 1;
    axis.entries = {logic(0, 3), analog(0, 0), logic(1, 0xC)};
    // Word bits 0 and 5 for the first unit; all bits for the second.
    Bytes file = support::simpleRecording(
        axis, {logicSettingsBlock({}), analogSettingsBlock(unitSettings(0, 0)), logicSettingsBlock({})},
        {dataBlock(pointsBlock(3, {0x0021, 7, 0xFFFF}))});
    const auto& out = outputsOf(loadBytes(file));
    std::vector<uint8_t> bits = byteValues(out[4].get());
    ASSERT_EQ(bits.size(), 32u);
    // There is one point, so each run of 16 values is one logic unit's bits in order. Probe p
    // covers bits 4p to 4p + 3: mask 3 lets bits 0 to 7 through, and mask 0xC lets bits 8 to 15
    // through.
    std::vector<uint8_t> first(bits.begin(), bits.begin() + 16);
    std::vector<uint8_t> second(bits.begin() + 16, bits.end());
    EXPECT_EQ(first, (std::vector<uint8_t>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The second unit has its own 16 columns; probes 0 and 1 are not in use.
    EXPECT_EQ(second, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}));
    // The flags gather both units: mask 3 gives the first two and 0xC the last two.
    EXPECT_EQ(host::text(out[1].get()), "1111");
    // The analog word lies between the two logic words, so this also shows that each row reads its
    // own word of the point.
    EXPECT_EQ(doubleValues(out[3].get()), (std::vector<double>{7}));
}

TEST(Waveform, GroupColumnsAreOrderedByUnitThenChannel) {
    TimeAxis axis;
    axis.totalPoints = 1;
    axis.entries = {analog(1, 0), group(0, 4)};
    std::vector<Bytes> settings = {analogSettingsBlock(unitSettings(1, 0))};
    // The settings follow the table's row order, (1,0) first and then channels 4 to 11 of unit 0.
    // In another order, rows would stay unpaired.
    for (uint8_t c = 4; c < 12; ++c) settings.push_back(analogSettingsBlock(unitSettings(0, c)));
    Bytes file = support::simpleRecording(axis, settings, {dataBlock(pointsBlock(9, {100, 0, 1, 2, 3, 4, 5, 6, 7}))});
    const auto& out = outputsOf(loadBytes(file));
    // The word 100 is first in the file but belongs to unit 1, so it moves behind the eight
    // channels of unit 0 into the last column.
    EXPECT_EQ(doubleValues(out[3].get()), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 100}));
    std::string map = host::text(out[0].get());
    EXPECT_EQ(std::count(map.begin(), map.end(), '1'), 9);
    // Channel 11 is the last of the group, so its cell shows that the pairing got through every
    // row.
    EXPECT_EQ(map[0 + 8 * 11], '1');
}

// Two axes, blocks interleaved; a "b" block of the selected axis is never decoded.
Bytes twoAxisRecording() {
    TimeAxis first;
    first.totalPoints = 6;
    first.entries = {analog(0, 0)};
    TimeAxis second;
    second.totalPoints = 4;
    second.entries = {analog(0, 0), analog(0, 1)};
    // Each axis is followed by its own settings, since the scan for settings starts right behind
    // the chosen axis block.
    std::vector<Bytes> info = {timeAxisBlock(first), analogSettingsBlock(unitSettings(0, 0)), timeAxisBlock(second),
                               analogSettingsBlock(unitSettings(0, 0)), analogSettingsBlock(unitSettings(0, 1))};
    // Values in the 900s appear in no expected result, so any use of this block would show.
    DataBlock marked = pointsBlock(1, {900, 901, 902, 903, 904, 905, 906, 907});
    marked.marker = 0x62;
    std::vector<Bytes> data = {
        dataBlock(pointsBlock(1, {1, 2, 3, 4, 5, 6, 7, 8})),      // axis 1: 8 points, 6 counted
        dataBlock(pointsBlock(2, {10, 20, 11, 21, 12, 22, 13, 23}, 1)),
        dataBlock(marked),
    };
    // Axis 1 stops after 6 points, so its later blocks are never reached.
    return recordingFile({}, infoSection(info), dataSection(data));
}

TEST(Waveform, BothTimeAxesFromInterleavedBlocks) {
    Bytes file = twoAxisRecording();
    const auto& one = outputsOf(loadBytes(file, {1}));
    // The block holds eight points, but the axis counts six, so 7 and 8 are dropped.
    EXPECT_EQ(doubleValues(one[3].get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    const auto& two = outputsOf(loadBytes(file, {2}));
    // The block of axis 2 has two words per point, which are split here into one column per
    // channel.
    EXPECT_EQ(column(two[3].get(), 0), (std::vector<double>{10, 11, 12, 13}));
    EXPECT_EQ(column(two[3].get(), 1), (std::vector<double>{20, 21, 22, 23}));
}

TEST(Waveform, MarkedAndOtherAxisBlocksAreNotCounted) {
    TimeAxis axis;
    axis.totalPoints = 4;
    axis.entries = {analog(0, 0)};
    // Both unwanted blocks hold eight points, twice the axis total. If either were counted, the
    // wanted points would be moved back or never reached.
    DataBlock marked = pointsBlock(1, {90, 91, 92, 93, 94, 95, 96, 97});
    marked.marker = 0x62;
    DataBlock other = pointsBlock(1, {80, 81, 82, 83, 84, 85, 86, 87}, 1);
    Bytes file = support::simpleRecording(axis, {analogSettingsBlock(unitSettings(0, 0))},
                                          {dataBlock(marked), dataBlock(pointsBlock(1, {1, 2})), dataBlock(other),
                                           dataBlock(pointsBlock(1, {3, 4}))});
    EXPECT_EQ(doubleValues(outputsOf(loadBytes(file))[3].get()), (std::vector<double>{1, 2, 3, 4}));
}

TEST(Waveform, FirstPointAcrossBlocksAndCountPastTheEnd) {
    TimeAxis axis;
    axis.totalPoints = 7;
    axis.entries = {analog(0, 0), logic(0, 1)};
    // The analog value equals the point number, so a wrong offset shows at once. The first block
    // has points 0 to 2 and the second 3 to 6.
    Bytes file = support::simpleRecording(
        axis, {analogSettingsBlock(unitSettings(0, 0)), logicSettingsBlock({})},
        {dataBlock(pointsBlock(2, {0, 0, 1, 1, 2, 0})), dataBlock(pointsBlock(2, {3, 1, 4, 0, 5, 1, 6, 1}))});
    // The arguments are the axis, the first point counted from 0, and the number of points. Point
    // 5 is two into the second block, and without a count 7 - 5 = 2 points remain.
    const struct { std::vector<double> args; std::vector<double> analog; std::vector<uint8_t> bit0; } cases[] = {
        {{1, 5}, {5, 6}, {1, 1}},                  // the second block's third and fourth points
        {{1, 5, 2}, {5, 6}, {1, 1}},
        {{1, 5, 4}, {5, 6, 0, 0}, {1, 1, 0, 0}},   // rows past the recording stay 0
        {{1, 0, 3}, {0, 1, 2}, {0, 1, 0}},
        {{1, 3}, {3, 4, 5, 6}, {1, 0, 1, 1}},
        {{1, 7}, {}, {}},                          // the first point is the end: no rows
    };
    for (const auto& c : cases) {
        const auto& out = outputsOf(loadBytes(file, c.args));
        EXPECT_EQ(doubleValues(out[3].get()), c.analog) << c.args[1];
        std::vector<uint8_t> bits = byteValues(out[4].get());
        // Only the start of the first bit column is compared, since the other 15 columns follow it
        // in the same array.
        EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + c.bit0.size()), c.bit0);
        // The time vector has a row for every requested point, including those past the end of the
        // recording.
        EXPECT_EQ(mxGetM(out[2].get()), c.analog.size());
    }
}

TEST(Waveform, TimeVectorFromTheZeroPoint) {
    TimeAxis axis;
    axis.totalPoints = 5;
    axis.periodMantissa = 5;
    axis.periodExponent = -1;   // 0.5
    axis.zeroPoint = 2;
    axis.entries = {analog(0, 0)};
    Bytes file = support::simpleRecording(axis, {analogSettingsBlock(unitSettings(0, 0))},
                                          {dataBlock(pointsBlock(1, {0, 0, 0, 0, 0}))});
    // A time is (point - zero point) * period. Points 2, 3 and 4 with zero point 2 and period 0.5
    // give 0, 0.5 and 1, so the first point requested counts from the start of the recording.
    EXPECT_EQ(doubleValues(outputsOf(loadBytes(file, {1, 2, 3}))[2].get()), (std::vector<double>{0, 0.5, 1}));
}

TEST(Waveform, TimeVectorHasNoDrift) {
    const uint32_t points = 1000000;
    TimeAxis axis;
    axis.totalPoints = points;
    axis.periodMantissa = 1;
    axis.periodExponent = -7;
    // A large negative zero point puts the first time at 123456789 * 1e-7 = 12.3456789, where
    // repeated adding of 1e-7 has to round.
    axis.zeroPoint = -123456789;
    axis.entries = {analog(0, 0)};
    Bytes file = support::simpleRecording(axis, {analogSettingsBlock(unitSettings(0, 0))},
                                          {dataBlock(pointsBlock(1, std::vector<uint16_t>(points, 1)))});
    std::vector<double> t = doubleValues(outputsOf(loadBytes(file))[2].get());
    ASSERT_EQ(t.size(), points);
    const double period = 1 * powerOfTen(-7);
    // The same times are also built by repeated addition. If that gave equal values throughout,
    // the exact comparison below would prove nothing about the method.
    bool summingWouldDiffer = false;
    double sum = static_cast<double>(123456789) * period;
    for (uint32_t r = 0; r < points; ++r, sum += period) {
        // The whole-number part is exact, so each time is rounded by one multiplication alone and
        // no error carries over to the next row.
        ASSERT_EQ(t[r], static_cast<double>(int64_t(r) + 123456789) * period) << r;
        summingWouldDiffer |= sum != t[r];
    }
    EXPECT_TRUE(summingWouldDiffer) << "the case does not tell the two methods apart";
}

TEST(Waveform, TimeOfFarPointsAndExtremeZeroPoints) {
    // The first case adds two 32-bit maxima, 2^33 - 2, which needs more than 32 bits. For
    // INT64_MIN the difference from point 0 is 2^63, one more than a signed 64-bit value can hold.
    // Near 2^63 doubles lie far apart, so the expected literals are rounded as well; period 1.0
    // leaves the difference visible.
    const struct { uint64_t point; int64_t zero; double expected; } cases[] = {
        {4294967295u + uint64_t(4294967295u), 0, 8589934590.0},
        {0, INT64_MIN, 9223372036854775808.0},
        {5, INT64_MIN, 9223372036854775813.0},
        {0, INT64_MAX, -9223372036854775807.0},
        {3, 10, -7.0},
    };
    for (const auto& c : cases) EXPECT_EQ(pointTime(c.point, c.zero, 1.0), c.expected) << c.point << " " << c.zero;
}

TEST(Waveform, ShortBlockLengthsOfSkippedBlocks) {
    TimeAxis axis;
    axis.totalPoints = 2;
    axis.entries = {analog(0, 0)};
    auto withSkipped = [&](int32_t length) {
        // The block belongs to the other axis, so the decoder uses only its length, to find the
        // next block.
        DataBlock skipped = pointsBlock(1, {}, 1);
        skipped.length = length;
        Bytes block = dataBlock(skipped);
        block.resize(32);   // a header alone, so a zero move lands on the next header
        return support::simpleRecording(axis, {analogSettingsBlock(unitSettings(0, 0))},
                                        {block, dataBlock(pointsBlock(1, {4, 5}))});
    };
    // 17 rounds up to 32, so both lengths describe exactly the 32 bytes that are there, and the
    // wanted block is found.
    for (int32_t length : {17, 32}) {
        const auto& out = outputsOf(loadBytes(withSkipped(length)));
        EXPECT_EQ(doubleValues(out[3].get()), (std::vector<double>{4, 5})) << length;
    }
    // A length of 16 or less is shorter than the 32-byte header, so following it would not move
    // forward. INT32_MAX points far past the file, and its round-up to a multiple of 16 does not
    // fit in 32 bits.
    for (int32_t length : {16, 0, -1, -100, INT32_MAX}) {
        const auto& out = outputsOf(loadBytes(withSkipped(length)), "Data Error.\n");
        ASSERT_TRUE(out[3]) << length;
        // Damaged data prints a message but does not fail the call: the outputs keep their full
        // size, and points that were not read stay 0.
        EXPECT_EQ(doubleValues(out[3].get()), (std::vector<double>{0, 0})) << length;
    }
}

}  // namespace
