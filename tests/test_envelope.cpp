// Envelopes: each pixel's first, last, least and greatest value equal to a
// plain reduction of the decoded window, with the summary and without it,
// and the verdict of a decode where the file fails or changes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "reader/envelope.h"
#include "reader/reader.h"
#include "writer/recordings.h"
#include "support.h"

namespace {

using qelbor::Envelope;
using qelbor::SummaryUse;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// NumPy's nanmin and nanmax one value at a time; of equal zeros -0.0 is the lower.
void plainReduce(const double* x, size_t n, double* lo, double* hi) {
    *lo = *hi = kNaN;
    // Both results start as NaN, so the first number replaces them and a list without numbers
    // leaves them NaN. For {0.0, -0.0} the second value equals the first but has its sign bit set,
    // so the minimum becomes -0.0 and the maximum stays 0.0.
    for (size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) continue;
        if (std::isnan(*lo) || v < *lo || (v == *lo && std::signbit(v))) *lo = v;
        if (std::isnan(*hi) || v > *hi || (v == *hi && !std::signbit(v))) *hi = v;
    }
}

// Comparing bytes tells 0.0 from -0.0, which == would call equal. NaNs match whatever their bits.
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

// Each list goes through both the tested reduction and the plain one. The ten-value lists of zeros
// hold the deciding zero in the last place, so a reduction that worked in groups and mishandled
// the tail would show.
TEST(Envelope, ReducesLikeNanminAndNanmaxOverNaNZerosAndInfinities) {
    const double z = 0.0, nz = -0.0;
    const std::vector<std::vector<double>> cases = {
        {1.5},
        {kNaN},
        {kNaN, kNaN, kNaN, kNaN, kNaN},
        {kNaN, 3, kNaN, -2, kNaN, 7, kNaN},
        {z, nz},
        {nz, z},
        {z, z, z, z, z, z, z, z, z, nz},
        {nz, nz, nz, nz, nz, nz, nz, nz, nz, z},
        {z, z, z},
        {nz, nz, nz, nz, nz},
        {kNaN, nz, kNaN, z, 1, -1},
        {kInf, kNaN, 2},
        {-kInf, -kInf},
        {kInf, -kInf, kNaN},
        {5, 4, 3, 2, 1, 0, -1, -2, -3, -4, -5, -6, -7},
    };
    for (const std::vector<double>& x : cases) {
        double lo, hi, wantLo, wantHi;
        qelbor::reduceValues(x.data(), x.size(), &lo, &hi);
        plainReduce(x.data(), x.size(), &wantLo, &wantHi);
        std::string shown;
        for (double v : x) shown += std::to_string(v) + (std::signbit(v) ? "(-) " : " ");
        EXPECT_TRUE(sameValue(lo, wantLo)) << shown << ": min " << lo;
        EXPECT_TRUE(sameValue(hi, wantHi)) << shown << ": max " << hi;
    }
    // The result is a mask: 1 if a zero was seen, 2 if a one was seen, 3 for both. Nine values and
    // four values cover different lengths.
    const std::vector<uint8_t> zeros(9, 0), ones(9, 1), both = {1, 1, 0, 1};
    EXPECT_EQ(qelbor::reduceBits(zeros.data(), zeros.size()), 1);
    EXPECT_EQ(qelbor::reduceBits(ones.data(), ones.size()), 2);
    EXPECT_EQ(qelbor::reduceBits(both.data(), both.size()), 3);
}

// The envelope of a window from the window's decode, point by point.
Envelope reference(const qelbor::Recording& r, int axis, uint64_t first, uint64_t count, uint64_t width,
                   const qelbor::Columns* columns) {
    // The row count comes from the shape and not from `count`, because a count of 0 asks for
    // everything from `first` to the end of the axis.
    const qelbor::WindowShape s = r.shape(axis, first, count, columns);
    std::vector<double> time(s.rows), analog(s.rows * s.analogColumns);
    std::vector<uint8_t> logic(s.rows * s.logicColumns);
    qelbor::WindowBuffers out;
    out.time = time.data();
    // A window without columns of a kind passes null for that buffer.
    out.analog = analog.empty() ? nullptr : analog.data();
    out.logic = logic.empty() ? nullptr : logic.data();
    out.columns = columns;
    const qelbor::WindowResult result = r.decode(axis, first, count, out, 1);
    Envelope e;
    e.result = result;
    e.width = width;
    e.analogColumns = s.analogColumns;
    e.logicColumns = s.logicColumns;
    // Edge k is the first point whose (p - first) * width / rows reaches k, so pixel k spans edges
    // k to k + 1. Ten rows in three pixels give 0, 4, 7, 10, as 4 * 3 / 10 is 1 and 7 * 3 / 10 is
    // 2. `p` need not go back, since edges only rise.
    uint64_t p = first;
    for (uint64_t k = 0; k <= width; ++k) {
        while (p < first + s.rows && (p - first) * width / s.rows < k) ++p;
        e.edges.push_back(p);
    }
    const uint64_t cells = width * s.analogColumns;
    // Values lie column after column, pixel k of column c at c * width + k. Pixels without data
    // keep these fillings: NaN for analog, 0 for logic.
    e.first.assign(cells, kNaN);
    e.last = e.min = e.max = e.first;
    e.logicMin.assign(width * s.logicColumns, 0);
    e.logicMax = e.logicMin;
    const uint64_t dataEnd = first + result.rowsWithData;
    for (uint64_t k = 0; k < width; ++k) {
        // A pixel that straddles the end of the data is reduced over the points it has. With 13 of
        // 24 rows present and 6 pixels, pixel 3 spans points 12 to 15 but uses only 12; pixel 4
        // starts at 16 and is skipped.
        const uint64_t a = e.edges[k], b = std::min(e.edges[k + 1], dataEnd);
        if (a >= b) continue;
        // Pixels are visited in order, so the last one with data leaves the right count.
        e.pixelsWithData = k + 1;
        for (int c = 0; c < s.analogColumns; ++c) {
            const double* x = analog.data() + c * s.rows + (a - first);
            plainReduce(x, b - a, &e.min[c * width + k], &e.max[c * width + k]);
            // First and last are taken as they stand, even when NaN, whereas the minimum and
            // maximum pass over NaN.
            e.first[c * width + k] = x[0];
            e.last[c * width + k] = x[b - a - 1];
        }
        for (int c = 0; c < s.logicColumns; ++c) {
            const uint8_t* x = logic.data() + c * s.rows + (a - first);
            e.logicMin[c * width + k] = *std::min_element(x, x + (b - a));
            e.logicMax[c * width + k] = *std::max_element(x, x + (b - a));
        }
    }
    return e;
}

// Where `got` differs from `want`; empty when it is the same.
std::string difference(const Envelope& got, const Envelope& want) {
    // The checks run from the general to the particular, so the message names the broadest
    // disagreement and not just one of the values that follow from it.
    if (got.result.verdict != want.result.verdict) return "another verdict";
    if (got.result.rowsWithData != want.result.rowsWithData) return "other rows with data";
    if (got.result.dataError != want.result.dataError) return "another data error";
    if (got.edges != want.edges) return "other edges";
    if (got.pixelsWithData != want.pixelsWithData) return "other pixels with data";
    if (got.analogColumns != want.analogColumns || got.logicColumns != want.logicColumns) return "other columns";
    const std::pair<const char*, std::pair<const std::vector<double>*, const std::vector<double>*>> arrays[] = {
        {"first", {&got.first, &want.first}},
        {"last", {&got.last, &want.last}},
        {"min", {&got.min, &want.min}},
        {"max", {&got.max, &want.max}}};
    for (const auto& a : arrays) {
        // The sizes must agree before the loop below indexes both arrays with one index.
        if (a.second.first->size() != a.second.second->size()) return std::string(a.first) + ": another size";
        for (size_t i = 0; i < a.second.first->size(); ++i)
            if (!sameValue((*a.second.first)[i], (*a.second.second)[i]))
                return std::string(a.first) + " of column " + std::to_string(i / got.width) + ", pixel " +
                       std::to_string(i % got.width) + ": " + std::to_string((*a.second.first)[i]) + " for " +
                       std::to_string((*a.second.second)[i]);
    }
    if (got.logicMin != want.logicMin) return "logic min";
    if (got.logicMax != want.logicMax) return "logic max";
    return "";
}

// Axes count from 1, and a `count` of 0 means up to the end of the axis.
struct Window {
    int axis;
    uint64_t first, count, width;
};

// Windows on points 0..points-1 of an axis: whole, across blocks, at its
// end, one pixel, one point a pixel, and pixels of a few points.
std::vector<Window> windowsOf(int axis, uint64_t points) {
    // The third window has three pixels, so the axis needs at least three points: a width above
    // the point count is refused.
    std::vector<Window> w = {{axis, 0, 0, 1}, {axis, 0, 0, points}, {axis, 0, points, 3}};
    if (points > 10) w.push_back({axis, 3, points - 5, 4});
    if (points > 100) {
        w.push_back({axis, 0, 0, 7});
        // With 100003 points this makes 33334 pixels of three points, except for one that takes a
        // fourth.
        w.push_back({axis, 0, 0, points / 3});
        // Begins and ends inside the axis: for 100003 points, 50001 of them from point 14286 on,
        // about 150 to a pixel.
        w.push_back({axis, points / 7, points / 2, 333});
        // As many pixels as points, away from the start of the axis, so each minimum and maximum
        // comes from a single value.
        w.push_back({axis, points / 5, points / 3, points / 3});
        // A thousand points in 997 pixels: three pixels hold two points and the rest one.
        w.push_back({axis, 99, 1000, 997});
        // Ends exactly on the axis's last point; 4097 points in 2000 pixels give 97 of them a
        // third point.
        w.push_back({axis, points - 4097, 4097, 2000});
    }
    return w;
}

struct Fixture {
    std::string name;
    writer::Bytes bytes;
    std::vector<Window> windows;
};

// Every fixture is taken with and without a summary, for several column choices and thread
// arguments. All must match the reference, which reduces the decoded points itself and never asks
// for an envelope.
TEST(Envelope, EachPixelIsThePlainReductionOfTheDecodedWindow) {
    std::vector<Fixture> fixtures;
    {
        Fixture f{"rich", recordings::rich(), windowsOf(1, 24)};
        for (const Window& w : windowsOf(2, 8)) f.windows.push_back(w);
        fixtures.push_back(f);
    }
    fixtures.push_back({"cut (data end early)", recordings::cut(), windowsOf(1, 24)});
    fixtures.push_back({"damaged", recordings::damaged(), windowsOf(1, 24)});
    // The windows given for this fixture and the next are placeholders, replaced below once the
    // file's own point count has been read.
    fixtures.push_back({"analog only", recordings::analogOnly(), windowsOf(1, 1)});
    fixtures.push_back({"logic only", recordings::logicOnly(), windowsOf(1, 1)});
    fixtures.push_back({"long", recordings::longRecording(100003), windowsOf(1, 100003)});

    qelbor::Columns picked;
    picked.allAnalog = false;
    // The channels are asked for out of order, so columns returned in file order would be noticed.
    picked.analog = {2, 0};
    picked.logic = false;
    qelbor::Columns logicOnly;
    // With no channel listed, this leaves the analog columns out and keeps the logic ones.
    logicOnly.allAnalog = false;
    for (const Fixture& f : fixtures) {
        support::TempFile file(f.bytes);
        const qelbor::AxisInfo one = qelbor::describe(file.path()).axes[0];
        std::vector<Window> windows = f.windows;
        if (f.name == "analog only" || f.name == "logic only") windows = windowsOf(1, one.points);
        for (SummaryUse use : {SummaryUse::none, SummaryUse::build}) {
            // A fresh open: the summary is built by the first envelope.
            auto r = qelbor::Recording::open(file.path());
            for (const Window& w : windows)
                for (const qelbor::Columns* columns :
                     std::vector<const qelbor::Columns*>{nullptr, &picked, &logicOnly}) {
                    // The picked columns include channel 2, which exists only on an axis with at
                    // least three analog channels.
                    if (columns == &picked && r->info().axes[w.axis - 1].analogChannels.size() < 3) continue;
                    for (int threads : {0, 1}) {
                        SCOPED_TRACE(f.name + ", axis " + std::to_string(w.axis) + " from " + std::to_string(w.first) +
                                     " count " + std::to_string(w.count) + " width " + std::to_string(w.width) +
                                     (use == SummaryUse::build ? ", summary" : "") +
                                     (columns == &picked ? ", columns 2 0"
                                      : columns          ? ", logic only"
                                                         : "") +
                                     ", threads " + std::to_string(threads));
                        const Envelope got = r->envelope(w.axis, w.first, w.count, w.width, columns, use, threads);
                        EXPECT_EQ(difference(got, reference(*r, w.axis, w.first, w.count, w.width, columns)), "");
                    }
                }
            if (use == SummaryUse::build && f.name == "long") {
                // Takes the full outputs as 48 bytes a point and allows the summary a 64th of
                // that. If all 100003 points are readable, that is 4800144 bytes of outputs and at
                // most 75002 of summary.
                const uint64_t outputs = uint64_t(one.pointsReadable) * (8 + 8 * 3 + 16);
                EXPECT_GT(r->summaryBytes(), 0u);
                EXPECT_LE(r->summaryBytes() * 64, outputs);
            }
        }
    }
}

TEST(Envelope, PixelsShowLogicChangingInsideThemAndDataEndingEarly) {
    support::TempFile file(recordings::longRecording(50000));
    auto r = qelbor::Recording::open(file.path());
    const Envelope e = r->envelope(1, 0, 0, 100, nullptr, SummaryUse::build);
    ASSERT_EQ(e.result.verdict, qelbor::Verdict::ok);
    int changing = 0;
    // A cell with minimum 0 and maximum 1 saw both levels within one pixel. Picking a single
    // sample per pixel would give equal values and count none.
    for (size_t i = 0; i < e.logicMin.size(); ++i) changing += e.logicMin[i] == 0 && e.logicMax[i] == 1;
    EXPECT_GT(changing, 0) << "the generator's bits change inside pixels of 500 points";

    // Points past the data are no data: NaN, logic 0/0, and the verdict says so.
    support::TempFile cut(recordings::cut());
    auto c = qelbor::Recording::open(cut.path());
    // Six pixels over 24 points hold four each, so the 13 points with data reach into the fourth
    // pixel only.
    const Envelope early = c->envelope(1, 0, 24, 6);
    EXPECT_EQ(early.result.verdict, qelbor::Verdict::endsEarly);
    EXPECT_EQ(early.result.rowsWithData, 13u);
    EXPECT_EQ(early.pixelsWithData, 4u) << "points 12 to 15 are the fourth pixel";
    // Pixels 4 and 5 of the first analog column begin at points 16 and 20, both past the data.
    EXPECT_TRUE(std::isnan(early.min[4]) && std::isnan(early.first[5]));
}

TEST(Envelope, AWidthOfNoneOrMoreThanThePointsIsRefused) {
    support::TempFile file(recordings::rich());
    auto r = qelbor::Recording::open(file.path());
    // These are the nearest widths outside the accepted range of 1 to 24.
    for (uint64_t width : {uint64_t(0), uint64_t(25)}) {
        try {
            r->envelope(1, 0, 0, width);
            // Reached only if the call above did not throw.
            ADD_FAILURE() << "width " << width << " taken";
        } catch (const qelbor::Error& e) {
            EXPECT_EQ(e.kind(), qelbor::ErrorKind::badArgument);
            EXPECT_NE(std::string(e.what()).find("from 1 to the window's 24 points"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(r->envelope(3, 0, 0, 1), qelbor::Error);
    EXPECT_THROW(r->envelope(1, 25, 0, 1), qelbor::Error);
    // A width equal to the point count is the largest allowed, and giving the count outright is
    // accepted like the 0 used above.
    EXPECT_NO_THROW(r->envelope(1, 0, 24, 24));
}

TEST(Envelope, ThreadsAskingAtOnceShareOneSummary) {
    support::TempFile file(recordings::longRecording(200000));
    auto r = qelbor::Recording::open(file.path());
    // Decoded before the threads start, and without asking for an envelope, so the expected values
    // owe nothing to the shared summary.
    const Envelope want = reference(*r, 1, 1000, 150000, 1500, nullptr);
    // Sized in full beforehand: each thread writes only its own element, so no lock is needed, and
    // the results are read after the joins.
    std::vector<Envelope> got(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = r->envelope(1, 1000, 150000, 1500, nullptr, SummaryUse::build); });
    for (std::thread& t : threads) t.join();
    for (const Envelope& e : got) EXPECT_EQ(difference(e, want), "");
    const uint64_t once = r->summaryBytes();
    EXPECT_GT(once, 0u);
    // Another window and width must be served by the summary already held, so its size may not
    // grow.
    r->envelope(1, 0, 0, 10, nullptr, SummaryUse::build);
    EXPECT_EQ(r->summaryBytes(), once);
}

TEST(Envelope, AnAutomaticEnvelopeSummarisesOnlyAWindowTooLargeToDecodeWhole) {
    support::TempFile file(recordings::longRecording(600000));
    auto r = qelbor::Recording::open(file.path());
    // Neither this envelope nor the next says how to use the summary, so the size of the window
    // decides.
    r->envelope(1, 0, 100000, 2000);
    EXPECT_EQ(r->summaryBytes(), 0u) << "4 MiB of outputs are decoded whole";
    // The count of 0 takes all 600000 points, six times the window before.
    const Envelope e = r->envelope(1, 0, 0, 2000);
    EXPECT_GT(r->summaryBytes(), 0u);
    EXPECT_EQ(difference(e, reference(*r, 1, 0, 0, 2000, nullptr)), "");
}

TEST(Envelope, ASummaryIsKeptForTheNextOpenOfTheSameFileUnchanged) {
    support::TempFile file(recordings::longRecording(70000));
    // The index's rule: only files whose times are 2 s old are kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // The counter runs for the whole process and other tests add to it, so the checks below look
    // at differences from this value.
    const uint64_t before = qelbor::summariesBuilt();
    for (int open = 0; open < 2; ++open) {
        // The recording goes at the end of each round, so a summary found in the second must have
        // been kept outside it.
        auto r = qelbor::Recording::open(file.path());
        EXPECT_EQ(
            difference(r->envelope(1, 0, 0, 300, nullptr, SummaryUse::build), reference(*r, 1, 0, 0, 300, nullptr)),
            "");
        EXPECT_GT(r->summaryBytes(), 0u);
    }
    EXPECT_EQ(qelbor::summariesBuilt(), before + 1) << "the second open found the first's";
    qelbor::releaseKeptSummaries();
    // The file is unchanged here, so only the release can explain a new build.
    qelbor::Recording::open(file.path())->envelope(1, 0, 0, 300, nullptr, SummaryUse::build);
    EXPECT_EQ(qelbor::summariesBuilt(), before + 2) << "released, it is built again";

    // Rewritten: another identity, another summary, of the new points.
    {
        // One point more gives the file a different length as well as new times.
        const writer::Bytes other = recordings::longRecording(70001);
        FILE* out = std::fopen(file.path().c_str(), "wb");
        ASSERT_TRUE(out);
        ASSERT_EQ(std::fwrite(other.data(), 1, other.size(), out), other.size());
        std::fclose(out);
    }
    auto r = qelbor::Recording::open(file.path());
    EXPECT_EQ(difference(r->envelope(1, 0, 0, 300, nullptr, SummaryUse::build), reference(*r, 1, 0, 0, 300, nullptr)),
              "");
    EXPECT_EQ(qelbor::summariesBuilt(), before + 3);

    // A file written just now is summarised at every open.
    support::TempFile fresh(recordings::longRecording(50000));
    for (int open = 0; open < 2; ++open)
        qelbor::Recording::open(fresh.path())->envelope(1, 0, 0, 10, nullptr, SummaryUse::build);
    // The third build was for the rewritten file; each of the two opens of the fresh one adds
    // another, making five.
    EXPECT_EQ(qelbor::summariesBuilt(), before + 5);
}

// A source over bytes whose reads fail from `failFrom` on, or that ends at `end`.
struct FlakySource {
    // The limits are looked at on each read, so a test can alter them while a recording is open.
    writer::Bytes bytes;
    int64_t failFrom = INT64_MAX;
    size_t end = SIZE_MAX;
    qelbor::Source source() {
        qelbor::Source s;
        // The size is always that of all the bytes: setting `end` shortens what reads return but
        // not the size announced at the open.
        s.size = static_cast<int64_t>(bytes.size());
        // The function holds `this`, so the object must stay in place and outlive any recording
        // opened on it.
        s.readAt = [this](int64_t offset, void* to, size_t count, int* errorNumber) -> size_t {
            const size_t last = std::min(bytes.size(), end);
            // A read that would cross the limit fails whole. With `failFrom` at 100, 50 bytes from
            // offset 60 give none, although the first 40 lie before it.
            if (offset + static_cast<int64_t>(count) > failFrom) {
                *errorNumber = EIO;
                return 0;
            }
            // Past the end the read returns 0 and sets no error number, which is what separates a
            // shortened file from a failing one.
            if (static_cast<size_t>(offset) >= last) return 0;
            const size_t n = std::min(count, last - static_cast<size_t>(offset));
            std::memcpy(to, bytes.data() + offset, n);
            return n;
        };
        return s;
    }
};

TEST(Envelope, AReadThatFailsOrAFileThatChangesGivesItsVerdictAndNoNumbers) {
    FlakySource flaky;
    flaky.bytes = recordings::longRecording(100000);
    auto r = qelbor::Recording::open(flaky.source(), "flaky");
    const uint64_t points = r->info().axes[0].points;
    // Decoded while the source still works, as the values to expect after it is mended.
    const Envelope whole = reference(*r, 1, 0, 0, 500, nullptr);

    // The last quarter of the file fails: the summary cannot be built, and
    // only a window that lies before it is whole.
    flaky.failFrom = static_cast<int64_t>(flaky.bytes.size() * 3 / 4);
    const Envelope failed = r->envelope(1, 0, 0, 500, nullptr, SummaryUse::build);
    EXPECT_EQ(failed.result.verdict, qelbor::Verdict::readFailed);
    EXPECT_EQ(failed.result.errorNumber, EIO);
    // With such a verdict the arrays stay empty, so partial values cannot be taken for an answer.
    EXPECT_TRUE(failed.edges.empty() && failed.min.empty() && failed.logicMax.empty());
    EXPECT_EQ(r->summaryBytes(), 0u);
    // The first half of the points is readable, so this succeeds although the request to build a
    // summary cannot be met.
    const Envelope before = r->envelope(1, 0, points / 2, 50, nullptr, SummaryUse::build);
    EXPECT_EQ(before.result.verdict, qelbor::Verdict::ok);

    // Mended, the summary is built; then the file is cut: every envelope is
    // changed, the summary's numbers never given.
    flaky.failFrom = INT64_MAX;
    // The same recording is used again: a failed read is not held against it, and the summary can
    // be built once reads succeed.
    EXPECT_EQ(difference(r->envelope(1, 0, 0, 500, nullptr, SummaryUse::build), whole), "");
    EXPECT_GT(r->summaryBytes(), 0u);
    // Shortened after the summary was built, so an envelope answered from memory alone would miss
    // the change.
    flaky.end = flaky.bytes.size() / 2;
    for (SummaryUse use : {SummaryUse::build, SummaryUse::none}) {
        const Envelope changed = r->envelope(1, 0, 0, 500, nullptr, use);
        EXPECT_EQ(changed.result.verdict, qelbor::Verdict::changed);
        EXPECT_TRUE(changed.edges.empty() && changed.max.empty());
        EXPECT_EQ(qelbor::readFailure(changed.result).kind(), qelbor::ErrorKind::changed);
    }

    // A file cut before its summary is built is never summarised.
    FlakySource cut;
    cut.bytes = recordings::longRecording(100000);
    auto c = qelbor::Recording::open(cut.source(), "cut");
    // Shortened between the open and the first envelope, so no summary exists yet.
    cut.end = cut.bytes.size() / 2;
    EXPECT_EQ(c->envelope(1, 0, 0, 500, nullptr, SummaryUse::build).result.verdict, qelbor::Verdict::changed);
    EXPECT_EQ(c->summaryBytes(), 0u);
    // With the bytes back, envelopes are given again, but this recording remembers the change and
    // goes without a summary.
    cut.end = SIZE_MAX;
    EXPECT_EQ(c->envelope(1, 0, 0, 500, nullptr, SummaryUse::build).result.verdict, qelbor::Verdict::ok);
    EXPECT_EQ(c->summaryBytes(), 0u) << "a file once changed is not summarised";
}

}  // namespace
