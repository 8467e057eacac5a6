// Random recordings made by the writer, loaded through our host, and compared
// with what the test computes from what it wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "support.h"

using namespace writer;

namespace {

// Generates random recordings, works out from the values put into them what a load must return,
// and compares the two exactly. randomRecording draws a channel list for each axis, expands it to
// one Row per sample word, writes settings and data blocks, then fills the Model's expected
// outputs for the requested axis from the same rows and words. The test loads the Model's file
// with its arguments and checks the outputs one by one. One generator is passed through all the
// draws, so adding or reordering a draw changes the recordings that follow.
struct Row {
    ListEntry entry;   // after expansion: one row per sample word
    AnalogSettings settings;
};

struct Model {
    Bytes file;
    int axis = 1;
    uint32_t first = 0, count = 0;   // the call's arguments; count 0 is left out
    // Expected outputs.
    std::string map = std::string(128, '0');
    std::string probes = "0000";
    // Matrices are flat, column after column: row r of column c is at c * rows + r.
    std::vector<double> time, analog;
    std::vector<uint8_t> logic;
    size_t analogColumns = 0, logicColumns = 0, rows = 0;
};

D5 randomD5(std::mt19937& rng) {
    std::uniform_int_distribution<int32_t> mantissa(-100000, 100000);
    std::uniform_int_distribution<int> exponent(-6, 2);
    return {mantissa(rng), static_cast<int8_t>(exponent(rng))};
}

// Units run to 9 and channels to 17, beyond the 8 by 16 map, so some analog rows have no cell
// there. The same channel may be drawn twice.
std::vector<ListEntry> randomList(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 9), unit(0, 9), channel(0, 17), mask(0, 15);
    std::vector<ListEntry> list;
    int n = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < n; ++i) {
        int p = pick(rng);
        uint8_t u = static_cast<uint8_t>(unit(rng)), c = static_cast<uint8_t>(channel(rng));
        if (p < 5) list.push_back(analog(u, c));
        else if (p < 7) list.push_back(logic(u, static_cast<uint8_t>(mask(rng))));
        else if (p < 9) list.push_back(group(u, static_cast<uint8_t>(c & 8)));
        else list.push_back({9, 0, u, c});   // a kind that takes part in nothing
    }
    return list;
}

Model randomRecording(std::mt19937& rng) {
    Model m;
    m.axis = std::uniform_int_distribution<int>(1, 2)(rng);
    std::vector<ListEntry> lists[2] = {randomList(rng), randomList(rng)};
    uint32_t totals[2];
    std::vector<Bytes> info;
    std::vector<Row> rows;
    int64_t zeroPoint = std::uniform_int_distribution<int64_t>(-1000, 1000)(rng);
    uint16_t periodMantissa = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 999)(rng));
    int8_t periodExponent = static_cast<int8_t>(std::uniform_int_distribution<int>(-9, 0)(rng));

    for (int a = 0; a < 2; ++a) {
        TimeAxis axis;
        axis.entries = lists[a];
        axis.totalPoints = totals[a] = std::uniform_int_distribution<uint32_t>(1, 40)(rng);
        axis.zeroPoint = zeroPoint;
        axis.periodMantissa = periodMantissa;
        axis.periodExponent = periodExponent;
        axis.bForm = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        info.push_back(timeAxisBlock(axis));
        // Settings in table order; pairing stops at a row of another kind.
        std::vector<Row> axisRows;
        for (const ListEntry& e : axis.entries)
            for (int k = 0; k < (e.kind == 17 ? 8 : 1); ++k) {
                Row r{e, {}};
                r.entry.channel = static_cast<uint8_t>(e.channel + k);
                axisRows.push_back(r);
            }
        for (Row& r : axisRows) {
            // Rows from here on get no settings block, though their words still take up space in
            // every data point.
            if (r.entry.kind == 9) break;
            if (r.entry.kind == 2) {
                info.push_back(logicSettingsBlock({}));
                continue;
            }
            r.settings.unit = r.entry.unit;
            r.settings.channel = r.entry.channel;
            r.settings.gain = randomD5(rng);
            r.settings.offset = randomD5(rng);
            r.settings.ratio = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65535)(rng));
            r.settings.scale = randomD5(rng);
            r.settings.scaleOffset = randomD5(rng);
            info.push_back(analogSettingsBlock(r.settings));
        }
        if (a == m.axis - 1) {
            rows = axisRows;
            // What pairing gives: every row up to the first of another kind.
            bool stopped = false;
            for (Row& r : rows) {
                stopped |= r.entry.kind == 9;
                // These rows keep their output columns; with zero settings their words are
                // expected to load as 0.
                if (stopped) r.settings = AnalogSettings{"", 0, 0, {0, 0}, {0, 0}, 0, {0, 0}, {0, 0}, 16, {}};
            }
        }
    }

    // Data blocks of both axes interleaved, with "b" blocks in between; a block
    // of n points has n * entries a multiple of 8 so that it is a whole number
    // of 16-byte units and can be skipped as well as decoded.
    const size_t entries[2] = {[&] { size_t n = 0; for (auto& e : lists[0]) n += e.kind == 17 ? 8 : 1; return n; }(),
                               [&] { size_t n = 0; for (auto& e : lists[1]) n += e.kind == 17 ? 8 : 1; return n; }()};
    std::vector<std::vector<uint16_t>> points[2];   // per axis, all recorded words
    std::vector<Bytes> data;
    uint32_t written[2] = {0, 0};
    std::uniform_int_distribution<int> word(0, 65535);
    while (written[0] < totals[0] || written[1] < totals[1]) {
        int a = std::uniform_int_distribution<int>(0, 1)(rng);
        // The loop condition guarantees that the other axis still lacks points.
        if (written[a] >= totals[a]) a = 1 - a;
        // With 6 words a point the gcd is 2 and the step 4: 4 * 6 = 24 words are 48 bytes, three
        // whole units.
        size_t step = 8 / std::gcd<size_t>(entries[a], 8);
        size_t n = step * std::uniform_int_distribution<size_t>(1, 3)(rng);
        DataBlock b;
        b.axisIndex = static_cast<int8_t>(a);
        b.entries = entries[a];
        b.marker = std::uniform_int_distribution<int>(0, 5)(rng) == 0 ? 0x62 : kFill;
        for (size_t i = 0; i < n * entries[a]; ++i) b.samples.push_back(static_cast<uint16_t>(word(rng)));
        // The words of a "b" block are neither kept nor counted, so the expected outputs hold
        // nothing of them.
        if (b.marker != 0x62) {
            for (size_t p = 0; p < n; ++p)
                points[a].emplace_back(b.samples.begin() + p * entries[a], b.samples.begin() + (p + 1) * entries[a]);
            // This may pass the total: 39 points of 40 plus a step of 8 makes 47. The surplus is
            // in the file but not in the expected outputs.
            written[a] += static_cast<uint32_t>(n);
        }
        data.push_back(dataBlock(b));
    }
    m.file = recordingFile({}, infoSection(info), dataSection(data));

    const uint32_t total = totals[m.axis - 1];
    m.first = std::uniform_int_distribution<uint32_t>(0, total)(rng);
    m.count = std::uniform_int_distribution<uint32_t>(0, total + 5)(rng);
    // With 10 points and first 7, count 0 gives the 3 rows that remain, while count 12 gives 12
    // rows, 3 with data and 9 left at zero. First may equal the total, which without a count gives
    // no rows.
    m.rows = m.count ? m.count : total - m.first;

    // Expected outputs from what was written.
    std::vector<int> keys;
    // Rows after one of another kind are included: they lose their settings, not their columns.
    for (const Row& r : rows)
        if (r.entry.kind == 1 || r.entry.kind == 17) keys.push_back(int8_t(r.entry.unit) * 16 + int8_t(r.entry.channel));
    m.analogColumns = keys.size();
    size_t logicRows = 0;
    for (const Row& r : rows) logicRows += r.entry.kind == 2;
    m.logicColumns = 16 * logicRows;
    m.analog.assign(m.rows * m.analogColumns, 0.0);
    m.logic.assign(m.rows * m.logicColumns, 0);
    const double period = periodMantissa * powerOfTen(periodExponent);
    // Time runs on past the last recorded point. The sum is made signed before the subtraction, so
    // first 5 with zero point 10 starts at -5 periods.
    for (size_t r = 0; r < m.rows; ++r) m.time.push_back(double(int64_t(m.first + r) - zeroPoint) * period);
    bool stopped = false;
    for (const Row& r : rows) {
        stopped |= r.entry.kind == 9;
        // The map and the probes end at the first row of another kind, unlike the column counts
        // above.
        if (stopped) break;
        if (r.entry.kind == 2) {
            // For a logic row the channel field is a mask of probes: 5 sets the first and third,
            // "1010". Several logic rows add up.
            for (int b = 0; b < 4; ++b)
                if (r.entry.channel & (1 << b)) m.probes[b] = '1';
        } else if (int8_t(r.entry.unit) <= 7 && int8_t(r.entry.channel) <= 15) {
            // The map is stored by columns of 8 units, so unit 3, channel 2 is character 3 + 8 * 2
            // = 19.
            m.map[r.entry.unit + 8 * r.entry.channel] = '1';
        }
    }
    const auto& recorded = points[m.axis - 1];
    for (size_t r = 0; r < m.rows && m.first + r < total; ++r) {
        const std::vector<uint16_t>& words = recorded[m.first + r];
        size_t logicOrdinal = 0;
        for (size_t k = 0; k < rows.size(); ++k) {
            const Row& row = rows[k];
            if (row.entry.kind == 1 || row.entry.kind == 17) {
                int key = int8_t(row.entry.unit) * 16 + int8_t(row.entry.channel);
                // Columns are in key order, not list order. Equal keys share the first of their
                // columns and the later row overwrites the earlier: keys 5, 5, 9 go to columns 0,
                // 0 and 2, and column 1 stays zero. Unit 1, channel 17 has the same key as unit 2,
                // channel 1: 33.
                size_t column = std::count_if(keys.begin(), keys.end(), [&](int other) { return other < key; });
                // The results are compared for equality, so the grouping and order of these
                // operations matter: regrouping them can change the last bit.
                double x = ((words[k] * valueOf(row.settings.gain)) + valueOf(row.settings.offset)) *
                           (row.settings.ratio / 1000.0);
                m.analog[column * m.rows + r] = x * valueOf(row.settings.scale) + valueOf(row.settings.scaleOffset);
            } else if (row.entry.kind == 2) {
                for (int l = 0; l < 4; ++l) {
                    if (!(row.entry.channel & (1 << l))) continue;
                    // Each bit goes to the column of its own number among the row's 16: in the
                    // second logic row, l = 2 and b = 1 take bit 9 to column 25. Probes outside
                    // the mask stay 0.
                    for (int b = 0; b < 4; ++b)
                        m.logic[(16 * logicOrdinal + 4 * l + b) * m.rows + r] = (words[k] >> (4 * l + b)) & 1;
                }
                // Counted even when the mask is 0, since such a row has its 16 columns too.
                ++logicOrdinal;
            }
        }
    }
    return m;
}

TEST(Property, RandomRecordingsLoadExactly) {
    // The fixed seed makes a failing iteration repeatable with the same standard library; the
    // distributions may draw differently in another.
    std::mt19937 rng(20261218);
    int loaded = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        Model m = randomRecording(rng);
        std::vector<double> args = {double(m.axis), double(m.first)};
        if (m.count) args.push_back(m.count);
        support::Load load = support::loadBytes(m.file, args);
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        ASSERT_FALSE(load.result.errored) << load.result.error;
        ASSERT_EQ(load.result.liveBlocks, 0u);
        ASSERT_EQ(load.filesLeftOpen, 0);
        const auto& out = load.result.outputs;
        ASSERT_EQ(load.result.printed, "");
        ASSERT_TRUE(out[4]);
        EXPECT_EQ(host::text(out[0].get()), m.map);
        EXPECT_EQ(host::text(out[1].get()), m.probes);
        EXPECT_EQ(support::doubleValues(out[2].get()), m.time);
        // Checked apart from the values, because a load of zero rows has none that could show a
        // wrong width.
        EXPECT_EQ(mxGetN(out[3].get()), m.analogColumns);
        EXPECT_EQ(support::doubleValues(out[3].get()), m.analog);
        if (m.logicColumns) {
            EXPECT_EQ(support::byteValues(out[4].get()), m.logic);
        } else {
            // Without logic rows there are no bytes to compare, and the output is expected to be
            // of class double.
            EXPECT_EQ(mxGetClassID(out[4].get()), mxDOUBLE_CLASS);
        }
        ++loaded;
    }
    EXPECT_EQ(loaded, 400);
}

}  // namespace
