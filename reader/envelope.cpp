// Envelopes: the first, last, least and greatest value of each pixel column
// of a window, from the decoded points at the pixels' edges and, between
// them, from a min/max pyramid of the whole axis kept with the recording.
#include "envelope.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "reader.h"
#include "recording/recording.h"
#include "recording/index.h"
#include "runtime/policy.h"
#include "runtime/runtime.h"

namespace qelbor {

namespace {

// Level l + 1 of the pyramid holds one bucket for every kFanOut of level l.
constexpr uint64_t kFanOut = 8;
// Output bytes decoded at a time: an envelope's working memory, and the
// summary's while it is built.
constexpr uint64_t kBatchBytes = uint64_t(16) << 20;
constexpr uint64_t kSummaryBatchBytes = uint64_t(32) << 20;
// Ranges of points a decoding thread is given at the least, each a read.
constexpr uint64_t kReadsPerThread = 64;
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

// Bit 0: some value is 0; bit 1: some value is 1. The values are 0 or 1:
// eight at a time as the bytes of a word.
inline uint8_t bitsOf(const uint8_t* x, size_t n) {
    uint64_t any = 0, all = ~uint64_t(0);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, x + i, 8);
        any |= w;
        all &= w;
    }
    bool someOne = any != 0, everyOne = n < 8 || all == 0x0101010101010101u;
    for (; i < n; ++i) {
        someOne = someOne || x[i];
        everyOne = everyOne && x[i];
    }
    return static_cast<uint8_t>((n && !everyOne ? 1 : 0) | (someOne ? 2 : 0));
}

struct Level {
    uint64_t buckets = 0;
    // (bucket * analog + column) * 2: the least and the greatest sample word.
    std::vector<uint16_t> words;
    // (bucket * units + unit) * 2: the bit columns of the unit some point
    // has 1 in, and those every point has 1 in.
    std::vector<uint16_t> bits;
};

enum SummaryState { kNotBuilt, kReady, kNever };

// One axis's pyramid over every analog column and logic unit: level 0 has
// a bucket of `bucket` points for every whole bucket of the readable points.
struct AxisSummary {
    std::atomic<int> state{kNotBuilt};
    uint64_t bucket = 0;
    int analog = 0, units = 0;
    std::vector<ChannelEntry> scalings;   // of each analog column
    std::vector<Level> levels;
    std::atomic<uint64_t> bytes{0};
};

uint64_t pointBytes(int analog, int logic) {
    return 8 + 8 * static_cast<uint64_t>(analog) + static_cast<uint64_t>(logic);
}

// The bucket counts of each level for `points` points of buckets of `bucket`.
std::vector<uint64_t> levelSizes(uint64_t points, uint64_t bucket) {
    std::vector<uint64_t> sizes;
    for (uint64_t n = points / bucket; n > 0 && (sizes.empty() || n >= 2); n /= kFanOut) sizes.push_back(n);
    return sizes;
}

uint64_t bucketBytes(int analog, int units) {
    return 4 * static_cast<uint64_t>(analog) + 4 * static_cast<uint64_t>(units);
}

// The least power of two, 16 or more, whose pyramid fits its share.
uint64_t bucketFor(uint64_t points, int analog, int units) {
    const uint64_t outputs = points * pointBytes(analog, units * kLogicColumnsPerUnit);
    for (uint64_t bucket = 16;; bucket *= 2) {
        uint64_t bytes = 0;
        for (uint64_t n : levelSizes(points, bucket)) bytes += n * bucketBytes(analog, units);
        if (bytes * kSummaryShare <= outputs) return bucket;
    }
}

// The buckets [from, to) of level 0 from a batch decoded with its words
// unscaled, whose row 0 is bucket `from`'s first point.
struct BucketJob {
    AxisSummary* summary;
    const double* analog;
    const uint8_t* logic;
    uint64_t rows;       // of the batch
    uint64_t from, to;   // buckets
    uint64_t perPiece;   // buckets a piece
};

void reduceBuckets(const void* context, uint64_t piece, int) {
    const BucketJob* job = static_cast<const BucketJob*>(context);
    AxisSummary* s = job->summary;
    Level& level = s->levels[0];
    const uint64_t b0 = job->from + piece * job->perPiece;
    const uint64_t b1 = std::min(job->to, b0 + job->perPiece);
    const size_t n = static_cast<size_t>(s->bucket);
    for (uint64_t b = b0; b < b1; ++b) {
        const uint64_t row = (b - job->from) * s->bucket;
        for (int c = 0; c < s->analog; ++c) {
            const double* x = job->analog + static_cast<uint64_t>(c) * job->rows + row;
            double lo = x[0], hi = x[0];
            for (size_t i = 1; i < n; ++i) {
                lo = x[i] < lo ? x[i] : lo;
                hi = x[i] > hi ? x[i] : hi;
            }
            uint16_t* words = &level.words[(b * s->analog + c) * 2];
            words[0] = static_cast<uint16_t>(lo);
            words[1] = static_cast<uint16_t>(hi);
        }
        for (int j = 0; j < s->units; ++j) {
            uint16_t any = 0, all = 0;
            for (int bit = 0; bit < kLogicColumnsPerUnit; ++bit) {
                const uint8_t* x = job->logic + static_cast<uint64_t>(j * kLogicColumnsPerUnit + bit) * job->rows + row;
                const uint8_t got = bitsOf(x, n);
                if (got & 2) any = static_cast<uint16_t>(any | (1u << bit));
                if (!(got & 1)) all = static_cast<uint16_t>(all | (1u << bit));
            }
            level.bits[(b * s->units + j) * 2] = any;
            level.bits[(b * s->units + j) * 2 + 1] = all;
        }
    }
}

}  // namespace

void reduceValues(const double* x, size_t n, double* lo, double* hi) { reduceLanes(x, n, lo, hi); }
uint8_t reduceBits(const uint8_t* x, size_t n) { return bitsOf(x, n); }
uint64_t summariesBuilt();

// Working memory of envelopes, kept with the recording between them: a
// zoom then writes memory it has written before, not fresh pages.
struct Scratch {
    std::unique_ptr<unsigned char[]> bytes;
    uint64_t size = 0;
};

struct Recording::Summaries {
    std::mutex building[2];   // of each axis: one envelope builds or finds its summary
    std::mutex pointing;
    std::shared_ptr<AxisSummary> axes[2] = {std::make_shared<AxisSummary>(), std::make_shared<AxisSummary>()};
    std::mutex scratchLock;
    std::vector<Scratch> scratch;   // those no envelope is using
    std::shared_ptr<AxisSummary> of(int axis) {
        std::lock_guard<std::mutex> hold(pointing);
        return axes[axis - 1];
    }
    void set(int axis, std::shared_ptr<AxisSummary> summary) {
        std::lock_guard<std::mutex> hold(pointing);
        axes[axis - 1] = std::move(summary);
    }
};

namespace {

// Scratch of at least `size` bytes, taken from those kept or made.
Scratch takeScratch(std::mutex& lock, std::vector<Scratch>& kept, uint64_t size) {
    Scratch s;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!kept.empty()) {
            s = std::move(kept.back());
            kept.pop_back();
        }
    }
    if (s.size < size) {
        s.bytes.reset(new unsigned char[size]);
        s.size = size;
    }
    return s;
}

// Given back once the envelope is done with it, whatever its end.
struct ScratchHold {
    std::mutex& lock;
    std::vector<Scratch>& kept;
    Scratch scratch;
    ~ScratchHold() {
        std::lock_guard<std::mutex> hold(lock);
        kept.push_back(std::move(scratch));
    }
};

}  // namespace

std::shared_ptr<Recording::Summaries> Recording::newSummaries() { return std::make_shared<Summaries>(); }

uint64_t Recording::summaryBytes() const { return summaries_->of(1)->bytes.load() + summaries_->of(2)->bytes.load(); }

namespace {

// Summaries kept between opens of a file, as the block index keeps its
// blocks, so that a door that opens the file at every call (the MEX) builds
// one once: found by the file's identity, the layout of its blocks and the
// axis, the last kKeptSummaries of them, in at most 1/kKeptShare of the
// machine's memory. Only files the index would keep: times 2 s old or more.
constexpr size_t kKeptSummaries = 4;
constexpr uint64_t kKeptShare = 16;

struct KeptSummary {
    FileIdentity identity;
    uint64_t layout;
    int axis;
    std::shared_ptr<AxisSummary> summary;
};

std::mutex keptLock;
std::atomic<uint64_t> summariesMade{0};
std::vector<KeptSummary>* keptSummaries() {
    static std::vector<KeptSummary>* kept = new std::vector<KeptSummary>();   // outlives every open at exit
    return kept;
}

std::shared_ptr<AxisSummary> findKept(const FileIdentity& identity, uint64_t layout, int axis) {
    std::lock_guard<std::mutex> hold(keptLock);
    std::vector<KeptSummary>& kept = *keptSummaries();
    for (size_t i = 0; i < kept.size(); ++i)
        if (kept[i].axis == axis && kept[i].layout == layout && sameFileIdentity(kept[i].identity, identity)) {
            KeptSummary found = kept[i];
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            kept.push_back(found);   // the last used last
            return found.summary;
        }
    return nullptr;
}

void keep(const FileIdentity& identity, uint64_t layout, int axis, std::shared_ptr<AxisSummary> summary) {
    std::lock_guard<std::mutex> hold(keptLock);
    std::vector<KeptSummary>& kept = *keptSummaries();
    // Another state of the same file, or of the same axis, is not kept beside it.
    for (size_t i = kept.size(); i-- > 0;)
        if (kept[i].axis == axis && kept[i].identity.device == identity.device &&
            kept[i].identity.inode == identity.inode)
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    kept.push_back(KeptSummary{identity, layout, axis, std::move(summary)});
    const uint64_t memory = machineMemoryBytes();
    const uint64_t allowed = memory == UINT64_MAX ? UINT64_MAX : memory / kKeptShare;
    uint64_t total = 0;
    for (const KeptSummary& k : kept) total += k.summary->bytes.load();
    while (!kept.empty() && (kept.size() > kKeptSummaries || total > allowed)) {
        total -= kept.front().summary->bytes.load();
        kept.erase(kept.begin());
    }
}

}  // namespace

namespace {

// What an envelope computes into: the result's arrays and the pixels' bounds.
struct Pixels {
    Envelope* e;
    uint64_t first, rows, width, dataEnd;
    std::vector<int> analogColumns;   // the axis's column of each of the result's
    int logicColumns;
    std::vector<uint8_t> bits;   // logic column * width + pixel: bit 0 a 0 seen, bit 1 a 1
    uint64_t pixelOf(uint64_t point) const { return (point - first) * width / rows; }
    uint64_t begin(uint64_t k) const { return e->edges[k]; }
    uint64_t end(uint64_t k) const { return std::min(e->edges[k + 1], dataEnd); }
};

// A decoded batch: ranges of points, one after the other in its rows.
struct Batch {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::vector<uint64_t> rowOf;   // of each range, its first row
    uint64_t rows = 0;
};

// Pieces of pixels [from, to) taken by the decoder's threads.
struct PixelJob {
    Pixels* pixels;
    uint64_t from, to, perPiece;
    // A decoded batch to merge, or the summary's buckets [u, v) of each pixel.
    const Batch* batch;
    const double* analog;
    const uint8_t* logic;
    const AxisSummary* summary;
    const std::vector<std::pair<uint64_t, uint64_t>>* buckets;
    uint16_t* seatWords;   // of the summary's merge: 2 (analog + units) words for each seat
};

void runPixels(void (*run)(const void*, uint64_t, int), PixelJob* job, uint64_t work, int threads) {
    if (job->from >= job->to) return;
    const uint64_t pixels = job->to - job->from;
    job->perPiece = std::max<uint64_t>(1, pixels / 64);
    const int workers = std::min(threads > 0 ? threads : waveformThreads(work), static_cast<int>(kMaxDecodeThreads));
    // Made here: a thread of the decoder's allocates nothing.
    std::vector<uint16_t> seats;
    if (job->summary) {
        seats.resize(
            static_cast<size_t>(workers) * 2 * static_cast<size_t>(job->summary->analog + job->summary->units) + 1);
        job->seatWords = seats.data();
    }
    runOnDecodeThreads(run, job, (pixels + job->perPiece - 1) / job->perPiece, workers);
}

// The points of a decoded batch merged into the pixels of a piece.
void mergeBatch(const void* context, uint64_t piece, int) {
    const PixelJob* job = static_cast<const PixelJob*>(context);
    Pixels& p = *job->pixels;
    const Batch& batch = *job->batch;
    const uint64_t k0 = job->from + piece * job->perPiece, k1 = std::min(job->to, k0 + job->perPiece);
    const uint64_t W = p.width;
    const int A = static_cast<int>(p.analogColumns.size());
    const uint64_t lowest = p.begin(k0), highest = p.e->edges[k1];
    size_t r = static_cast<size_t>(std::upper_bound(batch.ranges.begin(), batch.ranges.end(), lowest,
                                                    [](uint64_t point, const std::pair<uint64_t, uint64_t>& range) {
                                                        return point < range.first + range.second;
                                                    }) -
                                   batch.ranges.begin());
    for (; r < batch.ranges.size() && batch.ranges[r].first < highest; ++r) {
        const uint64_t from = batch.ranges[r].first, to = from + batch.ranges[r].second;
        for (uint64_t k = std::max(k0, p.pixelOf(from)); k < k1 && p.begin(k) < to; ++k) {
            const uint64_t a = std::max(from, p.begin(k)), b = std::min(to, p.end(k));
            if (a >= b) continue;
            const uint64_t at = batch.rowOf[r] + (a - from);
            for (int c = 0; c < A; ++c) {
                const double* x = job->analog + static_cast<uint64_t>(c) * batch.rows + at;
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
                    bitsOf(job->logic + static_cast<uint64_t>(c) * batch.rows + at, b - a);
        }
    }
}

// Each pixel's buckets of the summary, from the highest levels that cover
// them, merged into it: the words first, then their values.
void mergeSummary(const void* context, uint64_t piece, int seat) {
    const PixelJob* job = static_cast<const PixelJob*>(context);
    Pixels& p = *job->pixels;
    const AxisSummary& s = *job->summary;
    const uint64_t k0 = job->from + piece * job->perPiece, k1 = std::min(job->to, k0 + job->perPiece);
    const uint64_t W = p.width;
    const size_t A = static_cast<size_t>(s.analog), U = static_cast<size_t>(s.units);
    uint16_t* const words = job->seatWords + static_cast<size_t>(seat) * 2 * (A + U);
    uint16_t* const bits = words + 2 * A;
    for (uint64_t k = k0; k < k1; ++k) {
        uint64_t i = (*job->buckets)[k].first, j = (*job->buckets)[k].second;
        if (i >= j) continue;
        for (size_t c = 0; c < A; ++c) {
            words[2 * c] = UINT16_MAX;
            words[2 * c + 1] = 0;
        }
        for (size_t u = 0; u < U; ++u) {
            bits[2 * u] = 0;
            bits[2 * u + 1] = UINT16_MAX;
        }
        auto take = [&](size_t l, uint64_t b) {
            const Level& level = s.levels[l];
            const uint16_t* w = &level.words[b * A * 2];
            for (size_t c = 0; c < A; ++c) {
                words[2 * c] = std::min(words[2 * c], w[2 * c]);
                words[2 * c + 1] = std::max(words[2 * c + 1], w[2 * c + 1]);
            }
            const uint16_t* m = &level.bits[b * U * 2];
            for (size_t u = 0; u < U; ++u) {
                bits[2 * u] = static_cast<uint16_t>(bits[2 * u] | m[2 * u]);
                bits[2 * u + 1] = static_cast<uint16_t>(bits[2 * u + 1] & m[2 * u + 1]);
            }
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
        for (size_t c = 0; c < p.analogColumns.size(); ++c) {
            const size_t column = static_cast<size_t>(p.analogColumns[c]);
            const ChannelEntry& scaling = s.scalings[column];
            double lo = 0, hi = 0;
            if (scaling.kind != -1) {
                const double x = scaleSample(&scaling, words[2 * column]),
                             y = scaleSample(&scaling, words[2 * column + 1]);
                lo = lower(x, y);
                hi = upper(x, y);
            }
            const uint64_t at = c * W + k;
            p.e->min[at] = lower(p.e->min[at], lo);
            p.e->max[at] = upper(p.e->max[at], hi);
        }
        for (int c = 0; c < p.logicColumns; ++c) {
            const size_t u = static_cast<size_t>(c / kLogicColumnsPerUnit);
            const unsigned bit = static_cast<unsigned>(c % kLogicColumnsPerUnit);
            const bool one = (bits[2 * u] >> bit) & 1u, allOnes = (bits[2 * u + 1] >> bit) & 1u;
            p.bits[static_cast<uint64_t>(c) * W + k] |= static_cast<uint8_t>((allOnes ? 0 : 1) | (one ? 2 : 0));
        }
    }
}

// A piece's pixels: the summary's buckets, then a decoded batch's points.
void mergePixels(const void* context, uint64_t piece, int seat) {
    const PixelJob* job = static_cast<const PixelJob*>(context);
    if (job->summary) mergeSummary(context, piece, seat);
    if (job->batch) mergeBatch(context, piece, seat);
}

// Builds the axis's summary from its readable points, batch by batch; the
// verdict of the first batch that did not arrive whole, else ok.
WindowResult buildSummary(const Recording& r, int axis, AxisSummary& s, const AxisInfo& info,
                          std::vector<ChannelEntry> scalings,
                          WindowResult (*decode)(const Recording&, int, uint64_t, uint64_t, const WindowBuffers&, int),
                          int threads) {
    const uint64_t points = info.pointsReadable;
    s.analog = static_cast<int>(info.analogChannels.size());
    s.units = static_cast<int>(info.logicUnits.size());
    s.scalings = std::move(scalings);
    const int logic = s.units * kLogicColumnsPerUnit;
    s.bucket = bucketFor(points, s.analog, s.units);
    const std::vector<uint64_t> sizes = levelSizes(points, s.bucket);
    std::vector<Level> levels(sizes.size());
    uint64_t bytes = 0;
    for (size_t l = 0; l < sizes.size(); ++l) {
        levels[l].buckets = sizes[l];
        levels[l].words.resize(sizes[l] * s.analog * 2);
        levels[l].bits.resize(sizes[l] * s.units * 2);
        bytes += sizes[l] * bucketBytes(s.analog, s.units);
    }
    s.levels = std::move(levels);
    if (sizes.empty()) return WindowResult();

    const uint64_t perPoint = pointBytes(s.analog, logic);
    const uint64_t perBatch = std::max<uint64_t>(1, kSummaryBatchBytes / perPoint / s.bucket);
    const uint64_t batchRows = perBatch * s.bucket;
    std::unique_ptr<double[]> time(new double[batchRows]), analog(new double[batchRows * s.analog + 1]);
    std::unique_ptr<uint8_t[]> bits(new uint8_t[batchRows * logic + 1]);
    WindowBuffers out;
    out.time = time.get();
    out.analog = analog.get();
    out.logic = bits.get();
    for (uint64_t b = 0; b < sizes[0]; b += perBatch) {
        const uint64_t n = std::min(perBatch, sizes[0] - b);
        const WindowResult result = decode(r, axis, b * s.bucket, n * s.bucket, out, threads);
        if (result.verdict != Verdict::ok) {
            s.levels.clear();
            return result;
        }
        BucketJob job{&s, analog.get(), bits.get(), n * s.bucket, b, b + n, 0};
        job.perPiece = std::max<uint64_t>(1, kPieceBytes / (perPoint * s.bucket));
        const int workers = threads > 0 ? threads : waveformThreads(n * s.bucket * perPoint);
        runOnDecodeThreads(reduceBuckets, &job, (n + job.perPiece - 1) / job.perPiece, workers);
    }
    for (size_t l = 1; l < s.levels.size(); ++l) {
        const Level& below = s.levels[l - 1];
        Level& level = s.levels[l];
        const size_t A = static_cast<size_t>(s.analog), U = static_cast<size_t>(s.units);
        for (uint64_t b = 0; b < level.buckets; ++b) {
            for (size_t c = 0; c < A; ++c) {
                uint16_t lo = UINT16_MAX, hi = 0;
                for (uint64_t i = 0; i < kFanOut; ++i) {
                    const uint16_t* w = &below.words[((b * kFanOut + i) * A + c) * 2];
                    lo = std::min(lo, w[0]);
                    hi = std::max(hi, w[1]);
                }
                level.words[(b * A + c) * 2] = lo;
                level.words[(b * A + c) * 2 + 1] = hi;
            }
            for (size_t u = 0; u < U; ++u) {
                uint16_t any = 0, all = UINT16_MAX;
                for (uint64_t i = 0; i < kFanOut; ++i) {
                    const uint16_t* m = &below.bits[((b * kFanOut + i) * U + u) * 2];
                    any = static_cast<uint16_t>(any | m[0]);
                    all = static_cast<uint16_t>(all & m[1]);
                }
                level.bits[(b * U + u) * 2] = any;
                level.bits[(b * U + u) * 2 + 1] = all;
            }
        }
    }
    s.bytes = bytes;
    return WindowResult();
}

}  // namespace

bool Recording::envelopeDecodesWhole(int axis, uint64_t first, uint64_t count, const Columns* columns) const {
    const WindowShape shaped = shape(axis, first, count, columns);
    if (summaries_->of(axis)->state.load(std::memory_order_acquire) == kReady) return false;
    return rows(axis, first, shaped.rows).readable * pointBytes(shaped.analogColumns, shaped.logicColumns) <=
           kDirectBytes;
}

Envelope Recording::envelope(int axis, uint64_t first, uint64_t count, uint64_t width, const Columns* columns,
                             SummaryUse use, int threads) const {
    const WindowShape shaped = shape(axis, first, count, columns);
    if (width == 0 || width > shaped.rows)
        throw Error(ErrorKind::badArgument, "",
                    "the width must be from 1 to the window's " + std::to_string(shaped.rows) + " points, not " +
                        std::to_string(width));
    // Its arrays, as a window's outputs of `width` rows would be: edges and
    // four values a pixel, two logic bytes and one at work.
    if (!windowSize(width, 4 * static_cast<uint64_t>(shaped.analogColumns) + 1,
                    3 * static_cast<uint64_t>(shaped.logicColumns))
             .fits)
        throw moduleError(ErrorKind::memory, "out of memory for an envelope of " + std::to_string(width) + " pixels");
    try {
        return envelopeOf(axis, first, shaped, width, columns, use, threads);
    } catch (const std::bad_alloc&) {
        throw moduleError(ErrorKind::memory, "out of memory for an envelope of " + std::to_string(width) + " pixels");
    }
}

Envelope Recording::envelopeOf(int axis, uint64_t first, const WindowShape& shaped, uint64_t width,
                               const Columns* columns, SummaryUse use, int threads) const {
    const AxisInfo& info = info_.axes[axis - 1];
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
        for (int c = 0; c < static_cast<int>(info.analogChannels.size()); ++c) p.analogColumns.push_back(c);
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
    // The chain, as far as the window reaches, ended as a clean read's does?
    e.result.dataError = info.dataEndsEarly && p.dataEnd < first + shaped.rows;

    auto fail = [&](const WindowResult& r) {
        Envelope failed;
        failed.result = r;
        failed.width = width;
        failed.analogColumns = e.analogColumns;
        failed.logicColumns = e.logicColumns;
        return failed;
    };

    // The summary, built by the first envelope that needs it, or found as
    // an earlier open of the same file left it.
    std::shared_ptr<AxisSummary> summary = summaries_->of(axis);
    const uint64_t perPoint = pointBytes(e.analogColumns, e.logicColumns);
    const bool wanted =
        use == SummaryUse::build || (use == SummaryUse::automatic && rowsOf.readable * perPoint > kDirectBytes);
    if (wanted && summary->state.load(std::memory_order_acquire) == kNotBuilt) {
        std::lock_guard<std::mutex> hold(summaries_->building[axis - 1]);
        summary = summaries_->of(axis);
        FileIdentity identity;
        // Files too young to be told apart by their times are not kept.
        const bool identified = openedIdentity(&identity) && identitySettled(identity);
        const uint64_t layout = identified ? layoutDigest() : 0;
        std::shared_ptr<AxisSummary> found;
        if (summary->state.load() == kNotBuilt && identified && (found = findKept(identity, layout, axis))) {
            summaries_->set(axis, found);
            summary = found;
        }
        if (summary->state.load() == kNotBuilt) {
            auto decodeRaw = [](const Recording& r, int a, uint64_t from, uint64_t n, const WindowBuffers& out, int t) {
                return r.decodeRanges(a, {{from, n}}, out, t, true);
            };
            const WindowResult built =
                buildSummary(*this, axis, *summary, info, analogScalings(axis), decodeRaw, threads);
            if (built.verdict == Verdict::ok) {
                summary->state.store(kReady, std::memory_order_release);
                summariesMade.fetch_add(1);
                // Kept only while the file is still the one opened.
                if (identified && !changedSinceOpen()) keep(identity, layout, axis, summary);
            }
            // A changed file is never summarised; a read that failed may be
            // tried again by a later envelope, and this one reads its points.
            if (built.verdict == Verdict::changed) {
                summary->state.store(kNever, std::memory_order_release);
                return fail(built);
            }
        }
    }
    const AxisSummary& s = *summary;
    const bool summarised =
        use != SummaryUse::none && s.state.load(std::memory_order_acquire) == kReady && !s.levels.empty();

    // The points to decode: every point of a pixel the summary does not
    // cover, else those before its first bucket and after its last, and its
    // first and last point.
    std::vector<std::pair<uint64_t, uint64_t>> points, buckets;
    if (summarised) buckets.resize(e.pixelsWithData);
    const uint64_t B = summarised ? s.bucket : 1;
    const uint64_t covered = summarised ? s.levels[0].buckets * B : 0;
    for (uint64_t k = 0; k < e.pixelsWithData; ++k) {
        const uint64_t a = p.begin(k), b = p.end(k);
        const uint64_t u = (a + B - 1) / B * B, v = std::min(b, covered) / B * B;
        if (!summarised || u >= v) {
            points.push_back({a, b});
            continue;
        }
        buckets[k] = {u / B, v / B};
        points.push_back({a, std::max(u, a + 1)});
        points.push_back({std::min(v, b - 1), b});
    }
    // In order and apart, then cut into batches of bounded size.
    std::vector<std::pair<uint64_t, uint64_t>> merged;
    for (const auto& r : points) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    const uint64_t batchRows = std::max<uint64_t>(1, kBatchBytes / perPoint);
    uint64_t total = 0;
    for (const auto& r : merged) total += r.second - r.first;
    const uint64_t bufferRows = std::min(batchRows, total);
    // Time, then analog, then logic: doubles first, each array aligned.
    ScratchHold held{summaries_->scratchLock, summaries_->scratch,
                     takeScratch(summaries_->scratchLock, summaries_->scratch,
                                 bufferRows * (8 + 8 * static_cast<uint64_t>(e.analogColumns) + e.logicColumns) + 16)};
    double* const time = reinterpret_cast<double*>(held.scratch.bytes.get());
    double* const analog = time + bufferRows;
    uint8_t* const logic = reinterpret_cast<uint8_t*>(analog + bufferRows * e.analogColumns);
    Batch batch;
    bool summaryMerged = !summarised;
    auto flush = [&]() -> bool {
        if (batch.rows == 0) return true;
        WindowBuffers out;
        out.time = time;
        out.analog = analog;
        out.logic = logic;
        out.columns = columns;
        // Each range is a read of its own: many small ones cost their reads
        // more than their bytes, and take more threads than their bytes would.
        int decoders = threads;
        if (decoders <= 0) {
            decoders = waveformThreads(batch.rows * perPoint);
            const uint64_t byReads = batch.ranges.size() / kReadsPerThread;
            if (byReads > static_cast<uint64_t>(decoders))
                decoders = static_cast<int>(std::min<uint64_t>(byReads, static_cast<uint64_t>(usableCores())));
        }
        const WindowResult r = decodeRanges(axis, batch.ranges, out, decoders);
        if (r.verdict != Verdict::ok) {
            e.result = r;
            return false;
        }
        PixelJob job{&p,
                     p.pixelOf(batch.ranges.front().first),
                     p.pixelOf(batch.ranges.back().first + batch.ranges.back().second - 1) + 1,
                     0,
                     &batch,
                     analog,
                     logic,
                     nullptr,
                     nullptr,
                     nullptr};
        // The summary's buckets go with the first batch, on the same threads.
        if (!summaryMerged) {
            job.summary = &s;
            job.buckets = &buckets;
            job.from = 0;
            job.to = std::max(job.to, e.pixelsWithData);
            summaryMerged = true;
        }
        runPixels(mergePixels, &job, batch.rows * perPoint, threads);
        batch = Batch();
        return true;
    };
    for (const auto& r : merged) {
        for (uint64_t at = r.first; at < r.second;) {
            const uint64_t n = std::min(r.second - at, batchRows - batch.rows);
            batch.ranges.push_back({at, n});
            batch.rowOf.push_back(batch.rows);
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

uint64_t summariesBuilt() { return summariesMade.load(); }

void releaseKeptSummaries() {
    std::vector<KeptSummary> dropped;
    {
        std::lock_guard<std::mutex> hold(keptLock);
        dropped.swap(*keptSummaries());
    }
}

}  // namespace qelbor
