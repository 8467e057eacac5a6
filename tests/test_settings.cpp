// Settings blocks paired with the table rows, the two maps and the columns.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

using namespace writer;

namespace {

// These tests build a small recording in memory, let the time-axis reader make a table of rows,
// and let the settings reader pair analog and logic blocks with those rows. Settings reach a row
// only while it is the current one, so the order of the blocks decides what a row ends up with.
// Each run keeps a copy of the rows, the context with its channel map and probe flags, the printed
// text and the host's count of live blocks.
struct SettingsRun {
    std::string printed;
    size_t liveBlocks = 0;
    ReadContext context;
    std::vector<ChannelEntry> rows;
};

// The time-axis block with `entries`, then `blocks`, read as the gateway
// reads them: the time axis first, then the settings from where it stopped.
SettingsRun runSettings(const std::vector<ListEntry>& entries, const std::vector<Bytes>& blocks) {
    TimeAxis axis;
    axis.totalPoints = 10;
    axis.entries = entries;
    // The time-axis block has to lead, because the settings scan starts where readTimeAxis leaves
    // the file position.
    std::vector<Bytes> info = {timeAxisBlock(axis)};
    info.insert(info.end(), blocks.begin(), blocks.end());
    support::OpenRecording f(infoSection(info));
    SettingsRun run;
    // No axis or point range is chosen here, so each run reads with the defaults that resetContext
    // leaves.
    resetContext(&run.context);
    host::CallResult r = support::runInHost([&] {
        ChannelEntry* table = readTimeAxis(&run.context, f.file());
        if (!table) return;
        readChannelSettings(&run.context, table, f.file());
        // The rows are copied out because the table is freed before the callback ends; the tests
        // look at them after that.
        run.rows.assign(table, table + run.context.entryCount);
        mxFree(table);
    });
    run.printed = r.printed;
    run.liveBlocks = r.liveBlocks;
    // When the table is null the rows stay empty, so this also fails a run whose context claims
    // entries that were never delivered.
    EXPECT_EQ(run.rows.size(), static_cast<size_t>(run.context.entryCount));
    return run;
}

// The gain is written as a mantissa with exponent 0, so a gain of 30 decodes to exactly 30.0. A
// test can thus give each block its own gain and tell from a row which block was stored there.
Bytes settingsFor(uint8_t unit, uint8_t channel, int32_t gain = 1) {
    AnalogSettings s;
    s.unit = unit;
    s.channel = channel;
    s.gain = {gain, 0};
    return analogSettingsBlock(s);
}

// The map is a flat string with eight units per channel: unit 2, channel 9 is at 2 + 8 * 9 = 74.
// There is no range check, so callers pass units 0 to 7 and channels 0 to 15.
char cell(const SettingsRun& run, int unit, int channel) { return run.context.channelMap[unit + 8 * channel]; }

TEST(Settings, DecodesAllFiveScalingValues) {
    AnalogSettings s;
    s.unit = 2;
    s.channel = 9;
    s.gain = {-5, -3};
    s.offset = {123456, -7};
    s.ratio = 1250;
    s.scale = {3, 2};
    s.scaleOffset = {-1, 0};
    s.parameterOffset = 16 + 5;   // fields off the 16-byte grid
    SettingsRun run = runSettings({analog(2, 9)}, {analogSettingsBlock(s)});
    ASSERT_EQ(run.rows.size(), 1u);
    // The expected values repeat the decoder's arithmetic, mantissa times power of ten, so exact
    // comparison is possible. The ratio is stored in thousandths, 1250 for 1.25, and the scale {3,
    // 2} gives 3 * 100 = 300.
    EXPECT_EQ(run.rows[0].gain, -5 * powerOfTen(-3));
    EXPECT_EQ(run.rows[0].offset, 123456 * powerOfTen(-7));
    EXPECT_EQ(run.rows[0].ratio, 1250 / 1000.0);
    EXPECT_EQ(run.rows[0].scale, 300.0);
    EXPECT_EQ(run.rows[0].scaleOffset, -1.0);
    EXPECT_EQ(cell(run, 2, 9), '1');
    // The first '1' being at 74 also shows that no cell before it was set.
    EXPECT_EQ(std::string(run.context.channelMap).find('1'), size_t(2 + 8 * 9));
    EXPECT_EQ(run.printed, "");
    EXPECT_EQ(run.liveBlocks, 0u);
}

TEST(Settings, PairingIsInTableOrderAndKeepsTheMatchingBlock) {
    // The first (0,3) block lands in row 0 without pairing; (0,2) pairs row 0;
    // the second (0,3) pairs row 1.
    SettingsRun run = runSettings({analog(0, 2), analog(0, 3)},
                                  {settingsFor(0, 3, 30), settingsFor(0, 2, 20), settingsFor(0, 3, 31)});
    // Gain 30 was stored in row 0 first and then overwritten by 20, because the row stayed current
    // until its own block came.
    EXPECT_EQ(run.rows[0].gain, 20.0);
    EXPECT_EQ(run.rows[1].gain, 31.0);
    EXPECT_EQ(cell(run, 0, 2), '1');
    EXPECT_EQ(cell(run, 0, 3), '1');
}

TEST(Settings, UnpairedRowHoldsBackTheRest) {
    SettingsRun run = runSettings({analog(0, 0), analog(0, 1), analog(0, 2)},
                                  {settingsFor(0, 0, 5), settingsFor(0, 2, 7)});
    // Row 0 pairs and row 1 becomes current. No block names (0,1), so the (0,2) block does not
    // match, the current row stays at 1 and cell (0,2) stays '0'.
    EXPECT_EQ(cell(run, 0, 0), '1');
    EXPECT_EQ(cell(run, 0, 2), '0');
    EXPECT_EQ(run.rows[1].gain, 7.0);   // decoded into the current row, not paired
    EXPECT_EQ(run.rows[2].gain, 0.0);   // never reached: zero, not garbage
}

TEST(Settings, LogicUnitsSetTheirProbeFlags) {
    SettingsRun run = runSettings({analog(0, 0), logic(1, 5)},
                                  {logicSettingsBlock({}),   // analog row current: skipped, no advance
                                   settingsFor(0, 0), logicSettingsBlock({})});
    // The channel byte of a logic entry is a probe mask. Mask 5 has bits 0 and 2 set, which gives
    // "1010" with probe 0 leftmost.
    EXPECT_STREQ(run.context.probeFlags, "1010");
    EXPECT_EQ(cell(run, 0, 0), '1');
    // Logic columns are numbered apart from the analog ones, so this row gets 0 although analog
    // row 0 has column 0 too.
    EXPECT_EQ(run.rows[1].column, 0);
}

TEST(Settings, OtherKindStopsThePairingAndTheScanRunsOut) {
    SettingsRun run = runSettings({analog(0, 0), {5, 0, 0, 0}, analog(0, 1)},
                                  {settingsFor(0, 0), otherBlock("SXACAWMX", 40), settingsFor(0, 1, 9)});
    // After (0,0) pairs, the row of kind 5 is current and neither settings kind pairs it. The scan
    // skips the unrelated block, decodes gain 9 into that row and ends without reaching (0,1).
    EXPECT_EQ(cell(run, 0, 0), '1');
    EXPECT_EQ(cell(run, 0, 1), '0');
    EXPECT_EQ(run.rows[1].gain, 9.0);
    EXPECT_EQ(run.rows[1].kind, 5);
    // Columns do not depend on pairing: (0,1) follows (0,0) among the analog rows and gets 1.
    EXPECT_EQ(run.rows[2].column, 1);
}

TEST(Settings, ColumnsFollowUnitThenChannel) {
    SettingsRun run = runSettings({analog(1, 0), logic(0, 1), analog(0, 3), analog(0, 1), analog(0, 3)}, {});
    std::vector<int> columns;
    for (const ChannelEntry& e : run.rows) columns.push_back(e.column);
    // A column is the number of analog rows with a smaller key. (0,1) has none, both (0,3) rows
    // have one, and (1,0) has three, so column 2 stays unused. The logic row counts only among its
    // own kind.
    EXPECT_EQ(columns, (std::vector<int>{3, 0, 1, 0, 1}));   // equal keys share a column
}

TEST(Settings, ColumnsOrderSignedUnitsAndGroups) {
    SettingsRun run = runSettings({group(0, 0), analog(0xFF, 3), analog(0, 0xFE)}, {});
    // The group expands to eight rows, followed by the two analog ones.
    ASSERT_EQ(run.rows.size(), 10u);
    EXPECT_EQ(run.rows[8].column, 0);   // unit -1 first
    EXPECT_EQ(run.rows[9].column, 1);   // channel -2 of unit 0
    for (int k = 0; k < 8; ++k) EXPECT_EQ(run.rows[k].column, 2 + k);
}

TEST(Settings, UnreadableSettingsBodyEndsThePass) {
    AnalogSettings cut;   // fields up to +70 do not fit in 64 body bytes
    // Length 76 rounds up to 80, and taking off the 16-byte header leaves the 64 body bytes.
    cut.length = 16 + 60;
    AnalogSettings empty;   // lengths 1..16 have no body
    empty.length = 16;
    for (const AnalogSettings& bad : {cut, empty}) {
        // Readable blocks follow the bad one. If the pass went on, the next block would pair row 0
        // with gain 4.
        SettingsRun run = runSettings({analog(0, 0), analog(0, 1)},
                                      {analogSettingsBlock(bad), settingsFor(0, 0, 4), settingsFor(0, 1)});
        EXPECT_EQ(cell(run, 0, 0), '0');
        EXPECT_EQ(run.rows[0].gain, 0.0) << "nothing stored from an unreadable block";
        EXPECT_EQ(run.rows[1].column, 1) << "columns are still assigned";
        EXPECT_EQ(run.liveBlocks, 0u);
    }
}

TEST(Settings, HeaderBytesCompareAsEightBits) {
    // Unit byte 0xFF is -1 in the table and 255 in the header.
    SettingsRun run = runSettings({analog(0xFF, 3), analog(0, 1)}, {settingsFor(0xFF, 3, 2), settingsFor(0, 1, 6)});
    EXPECT_EQ(run.rows[0].gain, 2.0);
    // Gain 6 in row 1 proves that row 0 was paired; otherwise the second block would have been
    // decoded into row 0.
    EXPECT_EQ(run.rows[1].gain, 6.0);
    EXPECT_EQ(cell(run, 0, 1), '1');
}

TEST(Settings, MapCellsOnlyInsideTheMap) {
    // Without a range check, (8,0) would mark index 8, which belongs to (0,1), and (-1,3) would
    // mark 23, which belongs to (7,2). (0,16) would be index 128, one past the last cell.
    SettingsRun run = runSettings({analog(8, 0), analog(0xFF, 3), analog(0, 16), analog(7, 15), analog(0, 0)},
                                  {settingsFor(8, 0), settingsFor(0xFF, 3), settingsFor(0, 16), settingsFor(7, 15),
                                   settingsFor(0, 0)});
    std::string map(run.context.channelMap);
    // The string is built up to the first zero byte, so a size of 128 also shows that the map is
    // terminated right after its last cell.
    ASSERT_EQ(map.size(), 128u);
    EXPECT_EQ(map, "1" + std::string(126, '0') + "1");   // (0,0) and (7,15) only: every row paired
}

TEST(Settings, ZeroLengthLogicBlockEndsThePass) {
    LogicSettings zero;
    zero.length = 0;
    SettingsRun run = runSettings({logic(0, 3), analog(0, 1)}, {logicSettingsBlock(zero), settingsFor(0, 1)});
    // The row's mask is 3, so any flag set here would mean the block had been paired before its
    // length was rejected.
    EXPECT_STREQ(run.context.probeFlags, "0000");
    EXPECT_EQ(run.rows[1].gain, 0.0);
    EXPECT_EQ(run.rows[1].column, 0);
}

TEST(Settings, ShortLogicBlockMovesNothing) {
    LogicSettings headerOnly;
    // Length 16 is the header alone. Unlike length 0 it still pairs the row, mask 8 setting the
    // fourth flag, and the scan goes on to decode the (0,1) block.
    headerOnly.length = 16;
    SettingsRun run = runSettings({logic(0, 8), analog(0, 1)}, {logicSettingsBlock(headerOnly), settingsFor(0, 1, 3)});
    EXPECT_STREQ(run.context.probeFlags, "0001");
    EXPECT_EQ(run.rows[1].gain, 3.0);
    EXPECT_EQ(cell(run, 0, 1), '1');
}

}  // namespace
