// The block index. Whatever the call's first point, its walk meets the same
// blocks of points in the same order (where their points lie, from which
// point on, how many), and the chain ends in the same place. The walk stops
// at the first of those blocks that reaches past both the call's first point
// and its last, or where the chain ends; its spans are the blocks that meet
// the window. Both are found here by a binary search over what earlier calls
// walked.
//
// Host operations are never called under the lock: a host may end a call
// inside one (a failed mxMalloc), and the lock would stay taken.
#include "index.h"

#include "census.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "layout.h"
#include "runtime/checked.h"

namespace {

enum { kMaxFiles = 32, kFirstCapacity = 64, kMaxAttempts = 3 };
const size_t kMaxBytes = size_t(64) << 20;
// git's rule for racily clean entries: a file rewritten within a timestamp
// tick of being indexed could keep its times.
const int64_t kSettledSeconds = 2;

// A block of the axis's points. Blocks without points are not kept: they
// give no span and never stop a walk.
struct IndexedBlock {
    int64_t offset;        // of its first point
    uint32_t firstPoint;   // below the axis's total, as every block a walk reads
    uint32_t points;
};
const size_t kMaxBlocks = kMaxBytes / sizeof(IndexedBlock);

enum WalkState : uint8_t {
    kWalkOpen,     // stopped where the calls so far needed: goes on from `next`
    kWalkEnded,    // reached the axis's total
    kWalkBroken,   // the chain broke after the last block
    kWalkHeld,     // stopped where the index cannot follow: a call past it walks on from `next` itself
};
const int64_t kNotStarted = -1;   // `next` before the data section's header is read

struct AxisIndex {
    bool used;
    // What the walk takes from the readers rather than from the chain.
    int64_t start;   // the data section's header
    int32_t entryCount;
    uint32_t totalPoints;
    IndexedBlock* blocks;   // the C heap's: a MEX host frees its memory at the end of a call
    size_t count;
    size_t capacity;
    int64_t next;      // the next block header
    uint64_t walked;   // the points of the blocks so far
    uint8_t state;
};

struct FileEntry {
    bool used;
    FileIdentity identity;
    uint64_t lastUse;
    AxisIndex axes[2];
};

std::mutex indexLock;
FileEntry entries[kMaxFiles];
size_t heldBytes = 0;
uint64_t useCount = 0;

// What a call's walk needs to know of the call.
struct Window {
    uint64_t first;   // the first point asked for
    uint64_t last;    // no point from here on is read
    uint64_t stop;    // the walk stops at the first block that reaches past this
};

Window windowOf(const ReadContext* context) {
    Window w;
    w.first = context->startPoint;
    const uint64_t end = w.first + context->pointCount;
    w.last = end < context->totalPoints ? end : context->totalPoints;
    w.stop = w.first > w.last ? w.first : w.last;
    return w;
}

uint64_t reach(const IndexedBlock& block) { return uint64_t(block.firstPoint) + block.points; }

bool indexOff() {
    const char* setting = std::getenv("QELBOR_BLOCK_INDEX");
    return setting && std::strcmp(setting, "0") == 0;
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedSeconds == b.modifiedSeconds &&
           a.modifiedNanoseconds == b.modifiedNanoseconds && a.changedSeconds == b.changedSeconds &&
           a.changedNanoseconds == b.changedNanoseconds;
}

bool settled(const FileIdentity& identity) {
    // The system clock counts from 1970 on every system we build for, as
    // the file times do.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int64_t limit = now / 1000000000 - kSettledSeconds;
    const int64_t nowNanoseconds = now % 1000000000;
    auto before = [&](int64_t seconds, int32_t nanoseconds) {
        return seconds < limit || (seconds == limit && nanoseconds <= nowNanoseconds);
    };
    return before(identity.modifiedSeconds, identity.modifiedNanoseconds) &&
           before(identity.changedSeconds, identity.changedNanoseconds);
}

void clearAxis(AxisIndex* axis) {
    std::free(axis->blocks);
    heldBytes -= axis->capacity * sizeof(IndexedBlock);
    std::memset(axis, 0, sizeof *axis);
}

void dropEntry(FileEntry* entry) {
    clearAxis(&entry->axes[0]);
    clearAxis(&entry->axes[1]);
    entry->used = false;
}

// The entry of the file's device and inode, if its identity is the file's
// still; one that is not is dropped.
FileEntry* findEntry(const FileIdentity& identity) {
    for (FileEntry& e : entries) {
        if (!e.used || e.identity.device != identity.device || e.identity.inode != identity.inode) continue;
        if (sameIdentity(e.identity, identity)) return &e;
        dropEntry(&e);
        return nullptr;
    }
    return nullptr;
}

FileEntry* leastRecentlyUsed(const FileEntry* besides) {
    FileEntry* oldest = nullptr;
    for (FileEntry& e : entries)
        if (e.used && &e != besides && (!oldest || e.lastUse < oldest->lastUse)) oldest = &e;
    return oldest;
}

FileEntry* addEntry(const FileIdentity& identity) {
    FileEntry* entry = nullptr;
    for (FileEntry& e : entries)
        if (!e.used) {
            entry = &e;
            break;
        }
    if (!entry) {
        entry = leastRecentlyUsed(nullptr);
        dropEntry(entry);
    }
    entry->used = true;
    entry->identity = identity;
    return entry;
}

AxisIndex* axisOf(FileEntry* entry, const ReadContext* context, int64_t start) {
    AxisIndex* axis = &entry->axes[context->timeAxis - 1];
    if (axis->used && (axis->start != start || axis->entryCount != context->entryCount ||
                       axis->totalPoints != context->totalPoints))
        clearAxis(axis);
    if (!axis->used) {
        axis->used = true;
        axis->start = start;
        axis->entryCount = context->entryCount;
        axis->totalPoints = context->totalPoints;
        axis->next = kNotStarted;
        axis->state = kWalkOpen;
    }
    return axis;
}

// Whether what the axis holds decides the call: a block that stops its walk,
// or the chain's end.
bool decides(const AxisIndex* axis, const Window& w) {
    return (axis->count > 0 && reach(axis->blocks[axis->count - 1]) > w.stop) || axis->state == kWalkEnded ||
           axis->state == kWalkBroken;
}

// What a call takes from the index, copied out so that the lock can go
// before the host's memory is asked for.
struct Found {
    IndexedBlock* blocks;   // those that meet the window; the C heap's
    size_t count;
    IndexedBlock checked[2];   // the blocks whose headers the call reads again
    size_t checks;
    bool decided;           // else the walk goes on from next, walked
    bool complete;
    int64_t next;
    uint64_t walked;
};

// First index in [0, count) where `past` holds; it holds from some index on.
template <typename Past>
size_t firstWhere(const AxisIndex* axis, Past past) {
    size_t low = 0, high = axis->count;
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (past(axis->blocks[middle])) high = middle;
        else low = middle + 1;
    }
    return low;
}

bool copyOut(const AxisIndex* axis, const Window& w, Found* found) {
    if (w.last > w.first) {
        const size_t from = firstWhere(axis, [&](const IndexedBlock& b) { return reach(b) > w.first; });
        const size_t to = firstWhere(axis, [&](const IndexedBlock& b) { return b.firstPoint >= w.last; });
        if (to > from) {
            found->blocks = static_cast<IndexedBlock*>(std::malloc((to - from) * sizeof(IndexedBlock)));
            if (!found->blocks) return false;
            std::memcpy(found->blocks, axis->blocks + from, (to - from) * sizeof(IndexedBlock));
            found->count = to - from;
        }
    }
    // The first and last block of the window, or the last held where the
    // window has none: a file changed without a new identity shows there.
    found->checks = 0;
    if (found->count > 0) {
        found->checked[found->checks++] = found->blocks[0];
        if (found->count > 1) found->checked[found->checks++] = found->blocks[found->count - 1];
    } else if (axis->count > 0) {
        found->checked[found->checks++] = axis->blocks[axis->count - 1];
    }
    found->decided = decides(axis, w);
    found->complete = (axis->count > 0 && reach(axis->blocks[axis->count - 1]) > w.stop) || axis->state == kWalkEnded;
    found->next = axis->next;
    found->walked = axis->walked;
    return true;
}

// The blocks a walk found past an axis's end of held blocks.
struct Extension {
    IndexedBlock* blocks;   // the C heap's
    size_t count;
    size_t capacity;
    int64_t next;
    uint64_t walked;
    uint8_t state;
    bool failed;   // a header could not be read: nothing of this walk is kept
};

// Walks on from x->next, x->walked until a block reaches past the call's
// stop or the chain ends, without the lock. False when memory fails.
bool extend(const ReadContext* context, const RecordingFile* file, int64_t start, size_t held, const Window& w,
            Extension* x) {
    ReadFault fault = {0, 0};
    if (x->next == kNotStarted) {
        x->next = chainStart(file, start, &fault);
        if (fault.errorNumber != 0) {
            x->failed = true;
            return true;
        }
        if (x->next < 0) {
            x->state = kWalkBroken;
            return true;
        }
    }
    const uint64_t pointBytes = pointBytesOf(context);
    int64_t position = x->next;
    while (x->walked < context->totalPoints) {
        const int64_t header = position;
        uint64_t n = 0;
        const ChainHop hop = chainHop(context, file, &position, &n, &fault);
        if (hop == kHopFailed) {
            x->failed = true;
            return true;
        }
        if (hop == kHopBroken) {
            x->state = kWalkBroken;
            return true;
        }
        if (hop == kHopOther || n == 0) continue;
        uint64_t bytes = 0;
        if (!checkedMultiply(n, pointBytes, &bytes) || bytes > static_cast<uint64_t>(INT64_MAX - position) ||
            held + x->count >= kMaxBlocks) {
            // Points past what a position can hold, or more blocks than the
            // index may: a call past here walks on from this header itself.
            x->next = header;
            x->state = kWalkHeld;
            return true;
        }
        if (x->count == x->capacity) {
            const size_t capacity = x->capacity ? 2 * x->capacity : size_t(kFirstCapacity);
            void* grown = std::realloc(x->blocks, capacity * sizeof(IndexedBlock));
            if (!grown) return false;
            x->blocks = static_cast<IndexedBlock*>(grown);
            x->capacity = capacity;
        }
        x->blocks[x->count++] = IndexedBlock{position, static_cast<uint32_t>(x->walked), static_cast<uint32_t>(n)};
        position += static_cast<int64_t>(bytes);
        x->walked += n;
        x->next = position;
        if (x->walked > w.stop) {
            x->state = kWalkOpen;
            return true;
        }
    }
    x->state = kWalkEnded;
    return true;
}

// Room in the axis for `wanted` blocks, and at least `needed` where the
// bounds allow: other files go, the least recently used first, only for
// what is needed; what still does not fit is not given.
void makeRoom(FileEntry* entry, AxisIndex* axis, size_t needed, size_t wanted) {
    if (needed > kMaxBlocks) needed = kMaxBlocks;
    if (wanted > kMaxBlocks) wanted = kMaxBlocks;
    if (wanted < needed) wanted = needed;
    if (needed <= axis->capacity) return;
    auto others = [&] { return heldBytes - axis->capacity * sizeof(IndexedBlock); };
    while (others() + needed * sizeof(IndexedBlock) > kMaxBytes) {
        FileEntry* oldest = leastRecentlyUsed(entry);
        if (!oldest) break;
        dropEntry(oldest);
    }
    const size_t room = (kMaxBytes - others()) / sizeof(IndexedBlock);
    if (wanted > room) wanted = room;
    if (wanted <= axis->capacity) return;
    void* grown = std::realloc(axis->blocks, wanted * sizeof(IndexedBlock));
    if (!grown) return;
    heldBytes += (wanted - axis->capacity) * sizeof(IndexedBlock);
    axis->blocks = static_cast<IndexedBlock*>(grown);
    axis->capacity = wanted;
}

void merge(FileEntry* entry, AxisIndex* axis, const Extension* x, uint64_t pointBytes) {
    const size_t needed = axis->count + x->count;
    if (needed > axis->capacity)
        makeRoom(entry, axis, needed, axis->capacity ? 2 * axis->capacity : size_t(kFirstCapacity));
    const size_t kept = x->count < axis->capacity - axis->count ? x->count : axis->capacity - axis->count;
    if (kept) std::memcpy(axis->blocks + axis->count, x->blocks, kept * sizeof(IndexedBlock));
    axis->count += kept;
    if (kept == x->count) {
        axis->next = x->next;
        axis->walked = x->walked;
        axis->state = x->state;
    } else {
        // Out of room: the walk past the last block kept is the calls' own.
        if (axis->count > 0) {
            const IndexedBlock& last = axis->blocks[axis->count - 1];
            axis->next = last.offset + static_cast<int64_t>(last.points * pointBytes);
            axis->walked = reach(last);
        }
        axis->state = kWalkHeld;
    }
    if ((axis->state == kWalkEnded || axis->state == kWalkBroken) && axis->count < axis->capacity) {
        // A finished list grows no more: its spare room goes back.
        void* fitted = axis->count ? std::realloc(axis->blocks, axis->count * sizeof(IndexedBlock)) : nullptr;
        if (fitted || axis->count == 0) {
            if (!fitted) std::free(axis->blocks);
            heldBytes -= (axis->capacity - axis->count) * sizeof(IndexedBlock);
            axis->blocks = static_cast<IndexedBlock*>(fitted);
            axis->capacity = axis->count;
        }
    }
}

bool sameAxis(const AxisIndex* axis, const ReadContext* context, int64_t start) {
    return axis->used && axis->start == start && axis->entryCount == context->entryCount &&
           axis->totalPoints == context->totalPoints;
}

// The call's spans from the blocks found, then its walk on from where they
// end when they do not decide it.
bool planFrom(const ReadContext* context, RecordingFile* file, const Found* found, WaveformPlan* plan) {
    const Window w = windowOf(context);
    const uint64_t pointBytes = pointBytesOf(context);
    // One allocation for the spans found, not a dozen growing to them.
    if (!reserveWaveformSpans(plan, plan->spanCount + found->count)) return false;
    for (size_t i = 0; i < found->count; ++i) {
        const IndexedBlock& b = found->blocks[i];
        const uint64_t from = w.first > b.firstPoint ? w.first : b.firstPoint;
        const uint64_t to = w.last < reach(b) ? w.last : reach(b);
        if (!appendWaveformSpan(plan, b.offset + static_cast<int64_t>((from - b.firstPoint) * pointBytes),
                                from - w.first, to - from))
            return false;
    }
    if (found->decided) {
        plan->complete = found->complete;
        return true;
    }
    if (found->next == kNotStarted) return walkWaveform(context, file, plan);
    return walkWaveformFrom(context, file, found->next, found->walked, plan);
}

// Whether the block's header and point record still say what the index
// holds of it. The decode reads the bytes right after them, so the check
// costs a read the page cache mostly holds already.
bool blockHolds(const ReadContext* context, const RecordingFile* file, const IndexedBlock& block) {
    unsigned char bytes[layout::kDataBlockHeaderSize + layout::kPointRecordSize];
    const int64_t header = block.offset - static_cast<int64_t>(sizeof bytes);
    if (header < 0 || fileReadAt(file, header, bytes, sizeof bytes, nullptr) != sizeof bytes) return false;
    const unsigned char* record = bytes + layout::kDataBlockHeaderSize;
    return isAxisBlock(context, bytes) && tagEquals(record, layout::kPointRecordTag) &&
           readU32le(record + layout::kPointRecordPoints) == block.points;
}

enum Step { kStepPlain, kStepFound, kStepExtend };

// A child of fork has only the thread that forked: a lock another thread
// held then would never be let go. Holding it across the fork keeps the
// entries whole, and the child keeps them: they name files, not threads.
#if !defined(_WIN32)
void lockBeforeFork() { indexLock.lock(); }
void unlockAfterFork() { indexLock.unlock(); }
pthread_once_t forkHandlersSet = PTHREAD_ONCE_INIT;
void setForkHandlers() { pthread_atfork(lockBeforeFork, unlockAfterFork, unlockAfterFork); }
#endif
// Never under the lock: fork holds its own lock while it takes ours.
void setForkHandlersOnce() {
#if !defined(_WIN32)
    pthread_once(&forkHandlersSet, setForkHandlers);
#endif
}

// Frees what the index holds when the process ends, so that leak checkers
// find nothing.
struct ReleasedAtExit {
    ~ReleasedAtExit() { releaseBlockIndex(); }
} releasedAtExit;

}  // namespace

bool planWaveform(const ReadContext* context, RecordingFile* file, WaveformPlan* plan) {
    setForkHandlersOnce();
    plan->spans = nullptr;
    plan->spanCount = 0;
    plan->spanCapacity = 0;
    plan->complete = false;
    plan->fault = ReadFault{0, 0};
    if (indexOff()) {
        releaseBlockIndex();
        return walkWaveform(context, file, plan);
    }
    FileIdentity identity;
    if (context->timeAxis < 1 || context->timeAxis > 2 || context->entryCount <= 0 || context->totalPoints == 0 ||
        !fileIdentity(file, &identity))
        return walkWaveform(context, file, plan);
    const bool kept = settled(identity);
    const int64_t start = file->position;
    const Window w = windowOf(context);

    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        Found found = {};
        Extension x = {};
        size_t held = 0;
        Step step = kStepPlain;
        {
            std::lock_guard<std::mutex> hold(indexLock);
            // Looked up even for a fresh file: an entry of its inode under
            // another identity goes now.
            FileEntry* entry = findEntry(identity);
            if (kept) {
                if (!entry) entry = addEntry(identity);
                entry->lastUse = ++useCount;
                AxisIndex* axis = axisOf(entry, context, start);
                if (decides(axis, w) || axis->state == kWalkHeld) {
                    step = copyOut(axis, w, &found) ? kStepFound : kStepPlain;
                } else {
                    x.next = axis->next;
                    x.walked = axis->walked;
                    held = axis->count;
                    step = kStepExtend;
                }
            }
        }
        if (step == kStepPlain) return walkWaveform(context, file, plan);
        if (step == kStepFound) {
            bool holds = true;
            for (size_t i = 0; i < found.checks && holds; ++i) holds = blockHolds(context, file, found.checked[i]);
            if (!holds) {
                // Changed under the same identity (a store through a shared
                // mapping keeps the times): the entry goes, the chain is walked.
                std::free(found.blocks);
                {
                    std::lock_guard<std::mutex> hold(indexLock);
                    if (FileEntry* entry = findEntry(identity)) dropEntry(entry);
                }
                return walkWaveform(context, file, plan);
            }
            const bool ok = planFrom(context, file, &found, plan);
            std::free(found.blocks);
            return ok;
        }
        const int64_t fromNext = x.next;
        const uint64_t fromWalked = x.walked;
        if (!extend(context, file, start, held, w, &x) || x.failed) {
            // The call's own walk meets the failure again and reports it.
            std::free(x.blocks);
            return walkWaveform(context, file, plan);
        }
        {
            std::lock_guard<std::mutex> hold(indexLock);
            FileEntry* entry = findEntry(identity);
            AxisIndex* axis = entry ? &entry->axes[context->timeAxis - 1] : nullptr;
            // Another call may have walked on, or dropped the entry, meanwhile:
            // then this walk's blocks are not added, and the next round looks again.
            if (axis && sameAxis(axis, context, start) && axis->state == kWalkOpen && axis->count == held &&
                axis->next == fromNext && axis->walked == fromWalked)
                merge(entry, axis, &x, pointBytesOf(context));
        }
        std::free(x.blocks);
    }
    return walkWaveform(context, file, plan);
}

void releaseBlockIndex() {
    std::lock_guard<std::mutex> hold(indexLock);
    for (FileEntry& e : entries)
        if (e.used) dropEntry(&e);
}

BlockIndexCensus blockIndexCensus() {
    std::lock_guard<std::mutex> hold(indexLock);
    BlockIndexCensus census = {0, heldBytes};
    for (const FileEntry& e : entries)
        if (e.used) ++census.files;
    return census;
}

size_t blockIndexBlocks(const RecordingFile* file, int32_t timeAxis) {
    FileIdentity identity;
    if (timeAxis < 1 || timeAxis > 2 || !fileIdentity(file, &identity)) return 0;
    std::lock_guard<std::mutex> hold(indexLock);
    for (const FileEntry& e : entries)
        if (e.used && e.identity.device == identity.device && e.identity.inode == identity.inode)
            return e.axes[timeAxis - 1].count;
    return 0;
}

bool identitySettled(const FileIdentity& identity) { return settled(identity); }
bool sameFileIdentity(const FileIdentity& a, const FileIdentity& b) { return sameIdentity(a, b); }
