// The selected time axis: timing, point totals and the channel table.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

using namespace writer;

namespace {

// These tests write a time-axis block with chosen fields, read it back with readTimeAxis, and
// check the timing, the point counts and the table of rows. A null table stands for a rejected
// block, and an empty list still gives a table. A run copies what it needs before the table is
// freed, and the count of live host blocks then shows whether a failed read kept anything.
struct AxisRun {
    bool table = false;
    std::string printed;
    size_t liveBlocks = 0;
    ReadContext context;
    std::vector<ChannelEntry> rows;
    int64_t position = 0;
};

// Runs readTimeAxis over an info section that starts at byte 0 of the file,
// and releases the table as the gateway does.
AxisRun runAxis(const Bytes& info, int32_t timeAxis = 1, uint32_t startPoint = 0, uint32_t pointCount = 0) {
    support::OpenRecording f(info);
    AxisRun run;
    resetContext(&run.context);
    // Set after resetContext, which would otherwise overwrite the choice. Axes count from 1, and a
    // point count of 0 asks for everything from the first point on.
    run.context.timeAxis = timeAxis;
    run.context.startPoint = startPoint;
    run.context.pointCount = pointCount;
    host::CallResult r = support::runInHost([&] {
        ChannelEntry* table = readTimeAxis(&run.context, f.file());
        // Kept as a flag because the pointer is no use once the table has been freed.
        run.table = table != nullptr;
        if (table) run.rows.assign(table, table + run.context.entryCount);
        // Taken inside the call, after a failed read as well as a good one.
        run.position = f.file()->position;
        // Reached with a null table too, so failed and successful reads take the same way out.
        mxFree(table);
    });
    run.printed = r.printed;
    run.liveBlocks = r.liveBlocks;
    return run;
}

TimeAxis axisWith(std::vector<ListEntry> entries, uint32_t totalPoints = 100) {
    TimeAxis axis;
    axis.totalPoints = totalPoints;
    axis.entries = std::move(entries);
    return axis;
}

TEST(TimeAxis, ListOfKinds1_2_17ExpandsTheGroup) {
    TimeAxis axis = axisWith({analog(1, 4), logic(0, 5), group(2, 3)});
    Bytes block = timeAxisBlock(axis);
    // The unrelated block in front shows that the search passes over other tags, and the settings
    // block behind shows that reading stops before it.
    AxisRun run = runAxis(infoSection({otherBlock("SXXXXXXX", 32), block, analogSettingsBlock({})}));
    ASSERT_TRUE(run.table);
    EXPECT_EQ(run.printed, "");
    EXPECT_EQ(run.liveBlocks, 0u);
    // One analog row, one logic row and eight from the group make ten. The group's rows count as
    // analog, which gives nine analog columns, and the single logic unit brings four probes.
    EXPECT_EQ(run.context.entryCount, 10);
    EXPECT_EQ(run.context.analogColumns, 9);
    EXPECT_EQ(run.context.logicProbes, 4);
    ASSERT_EQ(run.rows.size(), 10u);
    EXPECT_EQ(run.rows[0].kind, 1);
    EXPECT_EQ(run.rows[0].unit, 1);
    EXPECT_EQ(run.rows[0].channel, 4);
    EXPECT_EQ(run.rows[0].attribute, kFill);
    EXPECT_EQ(run.rows[1].kind, 2);
    EXPECT_EQ(run.rows[1].channel, 5);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(run.rows[2 + k].kind, 17);
        EXPECT_EQ(run.rows[2 + k].unit, 2);
        EXPECT_EQ(run.rows[2 + k].channel, 3 + k);
    }
    // Rows start from zero; the settings reader fills them in.
    EXPECT_EQ(run.rows[9].gain, 0.0);
    EXPECT_EQ(run.rows[9].column, 0);
    // Left right after the block, where the settings scan goes on.
    EXPECT_EQ(run.position, static_cast<int64_t>(32 + 48 + block.size()));
}

TEST(TimeAxis, GroupChannelsWrapAsEightBits) {
    // Channel 252 is -4 as a signed byte. Eight channels from there run to 259, which wraps to 3,
    // so the row values pass from -1 to 0 without a break.
    AxisRun run = runAxis(infoSection({timeAxisBlock(axisWith({group(0, 8), group(0, 252)}))}));
    ASSERT_TRUE(run.table);
    std::vector<int> channels;
    for (const ChannelEntry& e : run.rows) channels.push_back(e.channel);
    EXPECT_EQ(channels, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15, -4, -3, -2, -1, 0, 1, 2, 3}));
}

TEST(TimeAxis, TimingAndZeroPoint) {
    // The start time is minus the zero point times the period: zero point 10 at 0.001 gives -0.01,
    // and -10 gives 0.01. For 2^40 the low 32-bit word is 0, so a reader that ignored the high
    // word would get 0.
    const struct { uint16_t mantissa; int8_t exponent; int64_t zero; double period; double startTime; } cases[] = {
        {5, -6, 0, 5 * powerOfTen(-6), -0.0},
        {1, -3, 10, 0.001, -(10.0 * 0.001)},
        {1, -3, -10, 0.001, 10.0 * 0.001},          // low word 2^32 - 10, high word 2^32 - 1
        {2, 0, int64_t(1) << 40, 2.0, -(1099511627776.0 * 2.0)},
    };
    for (const auto& c : cases) {
        TimeAxis axis = axisWith({analog(0, 0)});
        axis.periodMantissa = c.mantissa;
        axis.periodExponent = c.exponent;
        axis.zeroPoint = c.zero;
        AxisRun run = runAxis(infoSection({timeAxisBlock(axis)}));
        ASSERT_TRUE(run.table);
        EXPECT_EQ(run.context.samplePeriod, c.period);
        EXPECT_EQ(run.context.zeroPoint, c.zero);
        // Zero and minus zero compare equal, so the first case does not check the sign.
        EXPECT_EQ(run.context.startTime, c.startTime);
        EXPECT_EQ(run.context.totalPoints, 100u);
    }
}

TEST(TimeAxis, SecondAxisIsTheSecondBlockAndMissingIsReported) {
    // The two axes differ in total points and in number of entries, so either value shows which
    // block was read.
    TimeAxis first = axisWith({analog(0, 0)}, 11);
    TimeAxis second = axisWith({analog(0, 1), analog(0, 2)}, 22);
    AxisRun run = runAxis(infoSection({timeAxisBlock(first), timeAxisBlock(second)}), 2);
    ASSERT_TRUE(run.table);
    EXPECT_EQ(run.context.totalPoints, 22u);
    EXPECT_EQ(run.context.entryCount, 2);

    // Only one axis block is present, so the search for a second runs past the settings block to
    // the end. This failure prints a message, while malformed blocks are refused without one.
    run = runAxis(infoSection({timeAxisBlock(first), analogSettingsBlock({})}), 2);
    EXPECT_FALSE(run.table);
    EXPECT_EQ(run.printed, "Time Axis Error. \n");
    EXPECT_EQ(run.liveBlocks, 0u);
}

TEST(TimeAxis, PointCountIsCompletedFromTheFirstPoint) {
    // With count 0 the rest is taken: 100 - 30 = 70. A start equal to the total gives no points
    // and is accepted, but 101 is refused, since 100 - 101 would wrap in unsigned arithmetic. A
    // count that is given is kept, even 1000 of 100.
    const struct { uint32_t start, count; bool ok; uint32_t expected; } cases[] = {
        {0, 0, true, 100}, {30, 0, true, 70}, {30, 5, true, 5}, {100, 0, true, 0}, {101, 0, false, 0},
        {0, 1000, true, 1000},
    };
    for (const auto& c : cases) {
        AxisRun run = runAxis(infoSection({timeAxisBlock(axisWith({analog(0, 0)}))}), 1, c.start, c.count);
        EXPECT_EQ(run.table, c.ok) << c.start;
        EXPECT_EQ(run.printed, "");
        EXPECT_EQ(run.liveBlocks, 0u);
        // After a refusal there is no promised point count, so it is compared only when a table
        // came back.
        if (c.ok) {
            EXPECT_EQ(run.context.pointCount, c.expected) << c.start << " " << c.count;
        }
    }
}

TEST(TimeAxis, BFormTakesTheListFromTheSecondSubBlock) {
    TimeAxis axis = axisWith({analog(3, 7), logic(1, 3)});
    axis.bForm = true;
    // 40 rounds up to 48, and taking off the 16-byte header leaves 32.
    axis.firstSubBlockLength = 40;   // second sub-block at roundUp16(40) - 16 = 32
    AxisRun run = runAxis(infoSection({timeAxisBlock(axis)}));
    ASSERT_TRUE(run.table);
    ASSERT_EQ(run.rows.size(), 2u);
    EXPECT_EQ(run.rows[0].unit, 3);
    EXPECT_EQ(run.rows[0].channel, 7);
    EXPECT_EQ(run.rows[1].kind, 2);

    // With a wrong tag on the second sub-block the whole axis is refused; the reader does not fall
    // back to the first sub-block.
    axis.secondSubBlockTag = "SXIIWEDX";
    run = runAxis(infoSection({timeAxisBlock(axis)}));
    EXPECT_FALSE(run.table);
    EXPECT_EQ(run.printed, "");
    EXPECT_EQ(run.liveBlocks, 0u);
}

TEST(TimeAxis, RejectedSilentlyWithNothingLeftAllocated) {
    // Every variant starts from this accepted axis and changes what its case needs, so a rejection
    // can be put down to that change.
    auto base = [] { return axisWith({analog(0, 0), group(1, 0)}); };
    TimeAxis wrongSubBlock = base();
    wrongSubBlock.subBlockTag = "SXIIWEDX";
    TimeAxis shortBody = base();   // +111 lies past the body
    shortBody.length = 16 + 100;
    TimeAxis lowParameters = base();   // parameter base before the body
    lowParameters.parameterOffset = 8;
    TimeAxis longList = base();   // the list runs past the body
    // The block is written with two entries but claims 60, so the count has to be checked against
    // the body before the rows are read.
    longList.listCount = 60;
    TimeAxis farSecond = base();   // second sub-block past the body
    farSecond.bForm = true;
    // 4000 is already a multiple of 16, so the second sub-block would start at 4000 - 16 = 3984,
    // far beyond the 176 body bytes set below.
    farSecond.firstSubBlockLength = 4000;
    farSecond.parameterOffset = 64;
    farSecond.length = 16 + 176;
    TimeAxis emptyBody = base();
    // The length counts the 16-byte header, so nothing is left for a body.
    emptyBody.length = 16;
    const struct { const char* what; Bytes info; } cases[] = {
        {"no section tag", infoSection({timeAxisBlock(base())}, "LWBBWDAT")},
        {"wrong first sub-block", infoSection({timeAxisBlock(wrongSubBlock)})},
        {"field outside the body", infoSection({timeAxisBlock(shortBody)})},
        {"negative parameter base", infoSection({timeAxisBlock(lowParameters)})},
        {"list outside the body", infoSection({timeAxisBlock(longList)})},
        {"second sub-block outside", infoSection({timeAxisBlock(farSecond)})},
        {"empty body", infoSection({timeAxisBlock(emptyBody)})},
        {"body cut by the end of file", [&] {
             Bytes info = infoSection({timeAxisBlock(base())});
             // The block header still promises the full body, but the file ends 20 bytes early.
             info.resize(info.size() - 20);
             return info;
         }()},
    };
    for (const auto& c : cases) {
        AxisRun run = runAxis(c.info);
        EXPECT_FALSE(run.table) << c.what;
        EXPECT_EQ(run.printed, "") << c.what;
        // The larger risk in a late rejection is memory already taken, so each case must end with
        // no live block.
        EXPECT_EQ(run.liveBlocks, 0u) << c.what;
    }
}

TEST(TimeAxis, TableHoldsEveryListedRowWhateverTheCapacitySays) {
    TimeAxis axis = axisWith({group(0, 0), group(1, 0), analog(2, 0)});
    // The two groups and the analog entry need 8 + 8 + 1 = 17 rows. A table sized from this field
    // would be overrun, so the size has to come from the list.
    axis.capacityTimes2 = 2;   // room for one row by that field
    AxisRun run = runAxis(infoSection({timeAxisBlock(axis)}));
    ASSERT_TRUE(run.table);
    // An assertion, because the lines below index up to row 16.
    ASSERT_EQ(run.rows.size(), 17u);
    EXPECT_EQ(run.rows[16].unit, 2);
    EXPECT_EQ(run.rows[15].channel, 7);
}

TEST(TimeAxis, EmptyListGivesAnEmptyTable) {
    AxisRun run = runAxis(infoSection({timeAxisBlock(axisWith({}))}));
    // No entries is a valid result and must differ from a refusal, which gives a null table.
    EXPECT_TRUE(run.table);
    EXPECT_EQ(run.context.entryCount, 0);
    EXPECT_EQ(run.liveBlocks, 0u);
}

}  // namespace
