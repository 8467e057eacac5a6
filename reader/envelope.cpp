// Envelopes: the first, last, least and greatest value of each pixel column
// of a window, from the decoded points at the pixels' edges and, between
// them, from a min/max pyramid of the whole axis kept with the recording.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "envelope.h"
#include "reader.h"
#include "runtime/runtime.h"

namespace qelbor {

namespace {

// Level l + 1 of the pyramid holds one bucket for every kFanOut of level l.
constexpr uint64_t kFanOut = 8;
// Output bytes decoded at a time: an envelope's working memory.
constexpr uint64_t kBatchBytes = uint64_t(8) << 20;
// An automatic envelope decodes a window of this many output bytes or
// fewer whole rather than build the summary.
constexpr uint64_t kDirectBytes = uint64_t(16) << 20;
// The summary holds at most this share of the axis's outputs.
constexpr uint64_t kSummaryShare = 64;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN is no value; of equal zeros -0.0 is the lower.
inline double lower(double a, double b) {
    if (b < a) return b;
    if (a < b) return a;
    if (std::isnan(b)) return a;
    if (std::isnan(a)) return b;
    return std::signbit(b) ? b : a;
}
inline double upper(double a, double b) {
    if (b > a) return b;
    if (a > b) return a;
    if (std::isnan(b)) return a;
    if (std::isnan(a)) return b;
    return std::signbit(a) ? b : a;
}

// The least and greatest of n values by the same rule; NaN for both when
// all are NaN (the first of them).
void reduceLanes(const double* x, size_t n, double* lo, double* hi) {
    const double inf = std::numeric_limits<double>::infinity();
    // Four lanes, so that the comparisons do not wait on each other; a
    // comparison with NaN is false, so NaN never enters them.
    double l[4] = {inf, inf, inf, inf}, h[4] = {-inf, -inf, -inf, -inf};
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) {
            const double v = x[i + k];
            l[k] = v < l[k] ? v : l[k];
            h[k] = v > h[k] ? v : h[k];
        }
    for (; i < n; ++i) {
        l[0] = x[i] < l[0] ? x[i] : l[0];
        h[0] = x[i] > h[0] ? x[i] : h[0];
    }
    double a = std::min(std::min(l[0], l[1]), std::min(l[2], l[3]));
    double b = std::max(std::max(h[0], h[1]), std::max(h[2], h[3]));
    if (a > b) {
        *lo = *hi = n ? x[0] : kNaN;
        return;
    }
    if (a == 0 || b == 0) {
        bool negative = false, positive = false;
        for (size_t j = 0; j < n; ++j)
            if (x[j] == 0) (std::signbit(x[j]) ? negative : positive) = true;
        if (a == 0) a = negative ? -0.0 : 0.0;
        if (b == 0) b = positive ? 0.0 : -0.0;
    }
    *lo = a;
    *hi = b;
}

// Bit 0: some value is 0; bit 1: some value is 1.
inline uint8_t bitsOf(const uint8_t* x, size_t n) {
    uint8_t any = 0, all = 1;
    for (size_t i = 0; i < n; ++i) {
        any |= x[i];
        all &= x[i];
    }
    return static_cast<uint8_t>((n && !all ? 1 : 0) | (any ? 2 : 0));
}

struct Level {
    uint64_t buckets = 0;
    std::vector<double> lo, hi;    // column * buckets + bucket
    std::vector<uint8_t> bits;     // the same, of the logic columns
};

enum SummaryState { kNotBuilt, kReady, kNever };

// One axis's pyramid, every analog and logic column: level 0 has a bucket
// of `bucket` points for every whole bucket of the readable points.
struct AxisSummary {
    std::mutex building;
    std::atomic<int> state{kNotBuilt};
    uint64_t bucket = 0;
    int analog = 0, logic = 0;
    std::vector<Level> levels;
    std::atomic<uint64_t> bytes{0};
};

uint64_t pointBytes(int analog, int logic) { return 8 + 8 * static_cast<uint64_t>(analog) + static_cast<uint64_t>(logic); }

// The bucket counts of each level for `points` points of buckets of `bucket`.
std::vector<uint64_t> levelSizes(uint64_t points, uint64_t bucket) {
    std::vector<uint64_t> sizes;
    for (uint64_t n = points / bucket; n > 0 && (sizes.empty() || n >= 2); n /= kFanOut) sizes.push_back(n);
    return sizes;
}

// The least power of two, 64 or more, whose pyramid fits its share.
uint64_t bucketFor(uint64_t points, int analog, int logic) {
    const uint64_t outputs = points * pointBytes(analog, logic);
    const uint64_t perBucket = 16 * static_cast<uint64_t>(analog) + static_cast<uint64_t>(logic);
    for (uint64_t bucket = 64;; bucket *= 2) {
        uint64_t bytes = 0;
        for (uint64_t n : levelSizes(points, bucket)) bytes += n * perBucket;
        if (bytes * kSummaryShare <= outputs) return bucket;
    }
}

// The buckets [from, to) of level 0 reduced from a decoded batch whose row
// 0 is bucket `from`'s first point.
struct BucketJob {
    AxisSummary* summary;
    const double* analog;
    const uint8_t* logic;
    uint64_t rows;        // of the batch
    uint64_t from, to;    // buckets
    uint64_t perPiece;    // buckets a piece
};

void reduceBuckets(const void* context, uint64_t piece, int) {
    const BucketJob* job = static_cast<const BucketJob*>(context);
    AxisSummary* s = job->summary;
    Level& level = s->levels[0];
    const uint64_t b0 = job->from + piece * job->perPiece;
    const uint64_t b1 = std::min(job->to, b0 + job->perPiece);
    for (int c = 0; c < s->analog; ++c) {
        const double* column = job->analog + static_cast<uint64_t>(c) * job->rows;
        for (uint64_t b = b0; b < b1; ++b)
            reduceLanes(column + (b - job->from) * s->bucket, s->bucket, &level.lo[c * level.buckets + b],
                         &level.hi[c * level.buckets + b]);
    }
    for (int c = 0; c < s->logic; ++c) {
        const uint8_t* column = job->logic + static_cast<uint64_t>(c) * job->rows;
        for (uint64_t b = b0; b < b1; ++b)
            level.bits[c * level.buckets + b] = bitsOf(column + (b - job->from) * s->bucket, s->bucket);
    }
}

}  // namespace

void reduceValues(const double* x, size_t n, double* lo, double* hi) { reduceLanes(x, n, lo, hi); }
uint8_t reduceBits(const uint8_t* x, size_t n) { return bitsOf(x, n); }

struct Recording::Summaries {
    AxisSummary axes[2];
};

std::shared_ptr<Recording::Summaries> Recording::newSummaries() { return std::make_shared<Summaries>(); }

uint64_t Recording::summaryBytes() const {
    return summaries_->axes[0].bytes.load() + summaries_->axes[1].bytes.load();
}

namespace {

// What an envelope computes into: the result's arrays and the pixels' bounds.
struct Pixels {
    Envelope* e;
    uint64_t first, rows, width, dataEnd;
    std::vector<int> analogColumns;   // the axis's column of each of the result's
    int logicColumns;
    std::vector<uint8_t> bits;        // logic column * width + pixel
    uint64_t pixelOf(uint64_t point) const { return (point - first) * width / rows; }
    uint64_t begin(uint64_t k) const { return e->edges[k]; }
    uint64_t end(uint64_t k) const { return std::min(e->edges[k + 1], dataEnd); }
};

// A decoded batch: ranges of points, one after the other in its rows.
struct Batch {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t rows = 0;
};

// The points of a decoded batch merged into the pixels they lie in.
void mergeBatch(Pixels& p, const Batch& batch, const double* analog, const uint8_t* logic) {
    const uint64_t W = p.width;
    const int A = static_cast<int>(p.analogColumns.size());
    uint64_t row = 0;
    for (const auto& range : batch.ranges) {
        const uint64_t from = range.first, to = range.first + range.second;
        for (uint64_t k = p.pixelOf(from); k < W && p.begin(k) < to; ++k) {
            const uint64_t a = std::max(from, p.begin(k)), b = std::min(to, p.end(k));
            if (a >= b) continue;
            const uint64_t at = row + (a - from);
            for (int c = 0; c < A; ++c) {
                const double* x = analog + static_cast<uint64_t>(c) * batch.rows + at;
                double lo, hi;
                reduceLanes(x, b - a, &lo, &hi);
                const uint64_t i = static_cast<uint64_t>(c) * W + k;
                p.e->min[i] = lower(p.e->min[i], lo);
                p.e->max[i] = upper(p.e->max[i], hi);
                if (a == p.begin(k)) p.e->first[i] = x[0];
                if (b == p.end(k)) p.e->last[i] = x[b - a - 1];
            }
            for (int c = 0; c < p.logicColumns; ++c)
                p.bits[static_cast<uint64_t>(c) * W + k] |=
                    bitsOf(logic + static_cast<uint64_t>(c) * batch.rows + at, b - a);
        }
        row += range.second;
    }
}

// Bucket [i, j) of level 0 merged into pixel k, from the highest levels
// that cover them.
void mergeSummary(Pixels& p, const AxisSummary& s, uint64_t k, uint64_t i, uint64_t j) {
    const uint64_t W = p.width;
    auto take = [&](size_t l, uint64_t b) {
        const Level& level = s.levels[l];
        for (size_t c = 0; c < p.analogColumns.size(); ++c) {
            const uint64_t at = static_cast<uint64_t>(p.analogColumns[c]) * level.buckets + b;
            const uint64_t to = c * W + k;
            p.e->min[to] = lower(p.e->min[to], level.lo[at]);
            p.e->max[to] = upper(p.e->max[to], level.hi[at]);
        }
        for (int c = 0; c < p.logicColumns; ++c) p.bits[static_cast<uint64_t>(c) * W + k] |= level.bits[c * level.buckets + b];
    };
    size_t l = 0;
    while (i < j) {
        if (l + 1 < s.levels.size() && j - i >= kFanOut) {
            while (i < j && i % kFanOut) take(l, i++);
            while (i < j && j % kFanOut) take(l, --j);
            i /= kFanOut;
            j /= kFanOut;
            ++l;
        } else {
            while (i < j) take(l, i++);
        }
    }
}

}  // namespace

Envelope Recording::envelope(int axis, uint64_t first, uint64_t count, uint64_t width, const Columns* columns,
                             SummaryUse use, int threads) const {
    const WindowShape shaped = shape(axis, first, count, columns);
    if (width == 0 || width > shaped.rows)
        throw Error(ErrorKind::badArgument, "",
                    "the width must be from 1 to the window's " + std::to_string(shaped.rows) + " points, not " +
                        std::to_string(width));
    const AxisInfo& info = info_.axes[axis - 1];
    const int axisAnalog = static_cast<int>(info.analogChannels.size());
    const int axisLogic = static_cast<int>(info.logicUnits.size()) * kLogicColumnsPerUnit;

    Envelope e;
    e.width = width;
    e.analogColumns = shaped.analogColumns;
    e.logicColumns = shaped.logicColumns;
    Pixels p;
    p.e = &e;
    p.first = first;
    p.rows = shaped.rows;
    p.width = width;
    const Rows rowsOf = rows(axis, first, shaped.rows);
    p.dataEnd = first + rowsOf.readable;
    if (!columns || columns->allAnalog)
        for (int c = 0; c < axisAnalog; ++c) p.analogColumns.push_back(c);
    else
        p.analogColumns = columns->analog;
    p.logicColumns = shaped.logicColumns;
    e.edges.resize(width + 1);
    for (uint64_t k = 0; k <= width; ++k) e.edges[k] = first + (k * shaped.rows + width - 1) / width;
    const uint64_t cells = width * static_cast<uint64_t>(e.analogColumns);
    e.first.assign(cells, kNaN);
    e.last.assign(cells, kNaN);
    e.min.assign(cells, kNaN);
    e.max.assign(cells, kNaN);
    p.bits.assign(width * static_cast<uint64_t>(e.logicColumns), 0);
    while (e.pixelsWithData < width && e.edges[e.pixelsWithData] < p.dataEnd) ++e.pixelsWithData;
    e.result.verdict = rowsOf.readable < shaped.rows ? Verdict::endsEarly : Verdict::ok;
    e.result.rowsWithData = rowsOf.readable;

    auto fail = [&](const WindowResult& r) {
        Envelope failed;
        failed.result = r;
        failed.width = width;
        failed.analogColumns = e.analogColumns;
        failed.logicColumns = e.logicColumns;
        return failed;
    };

    // The summary, built by the first envelope that needs it.
    AxisSummary& s = summaries_->axes[axis - 1];
    const uint64_t windowBytes = rowsOf.readable * pointBytes(e.analogColumns, e.logicColumns);
    const bool wanted = use == SummaryUse::build || (use == SummaryUse::automatic && windowBytes > kDirectBytes);
    if (wanted && s.state.load(std::memory_order_acquire) == kNotBuilt) {
        std::lock_guard<std::mutex> hold(s.building);
        if (s.state.load() == kNotBuilt) {
            const uint64_t points = info.pointsReadable;
            s.analog = axisAnalog;
            s.logic = axisLogic;
            s.bucket = bucketFor(points, axisAnalog, axisLogic);
            std::vector<uint64_t> sizes = levelSizes(points, s.bucket);
            std::vector<Level> levels(sizes.size());
            uint64_t bytes = 0;
            for (size_t l = 0; l < sizes.size(); ++l) {
                levels[l].buckets = sizes[l];
                levels[l].lo.resize(sizes[l] * axisAnalog);
                levels[l].hi.resize(sizes[l] * axisAnalog);
                levels[l].bits.resize(sizes[l] * axisLogic);
                bytes += sizes[l] * (16 * static_cast<uint64_t>(axisAnalog) + axisLogic);
            }
            s.levels = std::move(levels);
            WindowResult failure;
            if (!sizes.empty()) {
                const uint64_t perBatch = std::max<uint64_t>(1, kBatchBytes / pointBytes(axisAnalog, axisLogic) / s.bucket);
                const uint64_t batchRows = perBatch * s.bucket;
                std::vector<double> time(batchRows), analog(batchRows * axisAnalog);
                std::vector<uint8_t> logic(batchRows * axisLogic);
                WindowBuffers out;
                out.time = time.data();
                out.analog = analog.empty() ? nullptr : analog.data();
                out.logic = logic.empty() ? nullptr : logic.data();
                const uint64_t total = sizes[0];
                for (uint64_t b = 0; b < total && failure.verdict == Verdict::ok; b += perBatch) {
                    const uint64_t n = std::min(perBatch, total - b);
                    const WindowResult r = decodeRanges(axis, {{b * s.bucket, n * s.bucket}}, out, threads);
                    if (r.verdict != Verdict::ok) {
                        failure = r;
                        break;
                    }
                    BucketJob job{&s, analog.data(), logic.data(), n * s.bucket, b, b + n, 0};
                    const uint64_t pieceBuckets = std::max<uint64_t>(1, (uint64_t(256) << 10) /
                                                                            (pointBytes(axisAnalog, axisLogic) * s.bucket));
                    job.perPiece = pieceBuckets;
                    const uint64_t pieces = (n + pieceBuckets - 1) / pieceBuckets;
                    const int workers = threads > 0 ? threads : waveformThreads(n * s.bucket * pointBytes(axisAnalog, axisLogic));
                    runOnDecodeThreads(reduceBuckets, &job, pieces, workers);
                }
            }
            if (failure.verdict == Verdict::ok) {
                for (size_t l = 1; l < s.levels.size(); ++l) {
                    const Level& below = s.levels[l - 1];
                    Level& level = s.levels[l];
                    for (int c = 0; c < axisAnalog; ++c)
                        for (uint64_t b = 0; b < level.buckets; ++b) {
                            const uint64_t at = c * below.buckets + b * kFanOut;
                            double lo = below.lo[at], hi = below.hi[at];
                            for (uint64_t i = 1; i < kFanOut; ++i) {
                                lo = lower(lo, below.lo[at + i]);
                                hi = upper(hi, below.hi[at + i]);
                            }
                            level.lo[c * level.buckets + b] = lo;
                            level.hi[c * level.buckets + b] = hi;
                        }
                    for (int c = 0; c < axisLogic; ++c)
                        for (uint64_t b = 0; b < level.buckets; ++b) {
                            uint8_t bits = 0;
                            for (uint64_t i = 0; i < kFanOut; ++i) bits |= below.bits[c * below.buckets + b * kFanOut + i];
                            level.bits[c * level.buckets + b] = bits;
                        }
                }
                s.bytes = bytes;
                s.state.store(kReady, std::memory_order_release);
            } else {
                s.levels.clear();
                // A changed file is never summarised; a read that failed may
                // be tried again by a later envelope.
                if (failure.verdict == Verdict::changed) s.state.store(kNever, std::memory_order_release);
                if (failure.verdict == Verdict::changed) return fail(failure);
            }
        }
    }
    const bool summarised =
        use != SummaryUse::none && s.state.load(std::memory_order_acquire) == kReady && !s.levels.empty();

    // The points to decode: every point of a pixel the summary does not
    // cover, else those before its first bucket and after its last, and its
    // first and last point.
    std::vector<std::pair<uint64_t, uint64_t>> wanted_;
    const uint64_t covered = summarised ? s.levels[0].buckets * s.bucket : 0;
    for (uint64_t k = 0; k < e.pixelsWithData; ++k) {
        const uint64_t a = p.begin(k), b = p.end(k);
        uint64_t u = summarised ? (a + s.bucket - 1) / s.bucket * s.bucket : b;
        uint64_t v = summarised ? std::min(b, covered) / s.bucket * s.bucket : b;
        if (!summarised || u >= v) {
            wanted_.push_back({a, b});
            continue;
        }
        mergeSummary(p, s, k, u / s.bucket, v / s.bucket);
        wanted_.push_back({a, std::max(u, a + 1)});
        wanted_.push_back({std::min(v, b - 1), b});
    }
    // In order and apart, then cut into batches of bounded size.
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : wanted_) {
        if (!merged.empty() && r.first <= merged.back().second) merged.back().second = std::max(merged.back().second, r.second);
        else merged.push_back(r);
    }
    const uint64_t perPoint = pointBytes(e.analogColumns, e.logicColumns);
    const uint64_t batchRows = std::max<uint64_t>(1, kBatchBytes / perPoint);
    std::vector<double> time, analog;
    std::vector<uint8_t> logic;
    Batch batch;
    auto flush = [&]() -> bool {
        if (batch.rows == 0) return true;
        time.resize(batch.rows);
        analog.resize(batch.rows * e.analogColumns);
        logic.resize(batch.rows * e.logicColumns);
        WindowBuffers out;
        out.time = time.data();
        out.analog = analog.empty() ? nullptr : analog.data();
        out.logic = logic.empty() ? nullptr : logic.data();
        out.columns = columns;
        const WindowResult r = decodeRanges(axis, batch.ranges, out, threads);
        if (r.verdict != Verdict::ok) {
            e.result = r;
            return false;
        }
        mergeBatch(p, batch, analog.data(), logic.data());
        batch = Batch();
        return true;
    };
    for (const auto& r : merged) {
        for (uint64_t at = r.first; at < r.second;) {
            const uint64_t n = std::min(r.second - at, batchRows - batch.rows);
            batch.ranges.push_back({at, n});
            batch.rows += n;
            at += n;
            if (batch.rows == batchRows && !flush()) return fail(e.result);
        }
    }
    if (!flush()) return fail(e.result);

    e.logicMin.assign(p.bits.size(), 0);
    e.logicMax.assign(p.bits.size(), 0);
    for (size_t i = 0; i < p.bits.size(); ++i) {
        if (p.bits[i] == 0) continue;
        e.logicMin[i] = (p.bits[i] & 1) ? 0 : 1;
        e.logicMax[i] = (p.bits[i] & 2) ? 1 : 0;
    }
    return e;
}

}  // namespace qelbor
