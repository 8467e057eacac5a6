// The decoder's threads: started when a decode first needs them and kept for
// the next, since starting and joining a dozen threads costs more than a
// window's whole decode. A decode is many small pieces taken one at a time:
// the caller starts on them at once and the threads join as they wake, so a
// thread that wakes late, or that the system puts aside, holds a call up by
// one piece, not by a share. Decodes from several threads of the caller
// share the threads; each caller works through its own pieces, so it never
// waits for one that no thread has taken, and the threads join only while
// fewer than the usable cores decode. Every tuning of it is in policy.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#endif

#include "census.h"
#include "policy.h"
#include "runtime.h"

namespace {

// The C primitives of each system: they need no constructor, and a module
// built with hidden symbols exports none of them.
#if defined(_WIN32)
typedef HANDLE ThreadHandle;
typedef SRWLOCK Lock;
typedef CONDITION_VARIABLE Signal;
#define QELBOR_LOCK_INIT SRWLOCK_INIT
#define QELBOR_SIGNAL_INIT CONDITION_VARIABLE_INIT
void lock(Lock* l) { AcquireSRWLockExclusive(l); }
void unlock(Lock* l) { ReleaseSRWLockExclusive(l); }
void waitOn(Signal* s, Lock* l) { SleepConditionVariableSRW(s, l, INFINITE, 0); }
void wakeAll(Signal* s) { WakeAllConditionVariable(s); }
void wakeOne(Signal* s) { WakeConditionVariable(s); }
void relax() { YieldProcessor(); }
#else
typedef pthread_t ThreadHandle;
typedef pthread_mutex_t Lock;
typedef pthread_cond_t Signal;
#define QELBOR_LOCK_INIT PTHREAD_MUTEX_INITIALIZER
#define QELBOR_SIGNAL_INIT PTHREAD_COND_INITIALIZER
// Watched before a sleep on it (kLockWatch); Windows' SRWLOCK spins by itself.
void lock(Lock* l) {
    for (int i = 0; i < kLockWatch; ++i) {
        if (pthread_mutex_trylock(l) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }
    pthread_mutex_lock(l);
}
void unlock(Lock* l) { pthread_mutex_unlock(l); }
void waitOn(Signal* s, Lock* l) { pthread_cond_wait(s, l); }
void wakeAll(Signal* s) { pthread_cond_broadcast(s); }
void wakeOne(Signal* s) { pthread_cond_signal(s); }
#if defined(__x86_64__) || defined(__i386__)
void relax() { _mm_pause(); }
#else
void relax() { std::this_thread::yield(); }
#endif
#endif

// One decode's pieces, each run once by whichever thread takes it. Each
// seat has a run of pieces of its own, taken from the front, and a seat
// whose run is done takes the last of the longest: a thread fills rows next
// to its last ones (fresh pages fault in faster when threads do not share
// them) until the pieces run out.
struct Batch {
    void (*run)(const void* context, uint64_t piece, int seat);
    const void* context;
    uint64_t pieces;
    uint64_t taken;
    uint64_t from[kMaxDecodeThreads];   // per seat: its run, [from, to)
    uint64_t to[kMaxDecodeThreads];
    int seats;
    // Written under the lock; the caller watches it without.
    std::atomic<uint64_t> finished;
    int limit;                 // decoding threads, of all calls, that the pool's threads may make
    bool callerSleeps;         // the caller waits on the pool's `done`
    int freeCount;             // seats no thread holds: 1 to seats - 1 (0 is the caller's)
    int freeSeats[kMaxDecodeThreads];
    Batch* next;               // in the queue
};

struct Pool {
    Lock lock;
    Signal work;   // idle threads sleep here
    Signal done;   // callers wait here for their last pieces
    Batch* queue;  // batches with pieces left, oldest first
    int threads;
    // A thread ends when this is no longer the value it was started with.
    uintptr_t generation;
    int spinning;   // idle threads watching `posted` before they sleep
    int sleeping;
    int serving;    // threads that have begun to serve and not yet ended
    // Counts up whenever there may be work for a thread that has none:
    // what idle threads watch, and wait for.
    std::atomic<uint64_t> posted;
    // Threads decoding now, callers included, and the most there were; the
    // pool's threads among them; callers waiting for one of those to stop.
    std::atomic<int> decoding;
    std::atomic<int> mostDecoding;
    std::atomic<int> poolDecoding;
    std::atomic<int> callersWaiting;
    ThreadHandle handles[kMaxDecodeThreads];
};

Pool pool = {QELBOR_LOCK_INIT, QELBOR_SIGNAL_INIT, QELBOR_SIGNAL_INIT, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}};

// The threads that called for a shared decode lately, each by the address
// of a variable of its own, and when, twice: decodes of many callers at once
// (the workers of dask's threaded scheduler) overlap little, each call being
// short, yet they share the cores all the time. A caller counts while it
// calls again and again: one thread a call (an export's read ahead, on a
// thread of its own for each window) is never many. Under the pool's lock.
struct RecentCaller {
    const void* thread;
    std::chrono::steady_clock::time_point at, before;   // its last call, and the one before
};
RecentCaller recentCallers[kRecentCallers];
thread_local char callerMark;

// Under the lock: notes this caller, and counts the callers of the last
// moments, itself included.
int noteRecentCaller(std::chrono::steady_clock::time_point now) {
    int mine = -1, oldest = 0, recent = 0;
    for (int i = 0; i < kRecentCallers; ++i) {
        const RecentCaller& c = recentCallers[i];
        if (c.thread == &callerMark)
            mine = i;
        else if (c.thread && now - c.at < kRecent && c.at - c.before < kRecent)
            ++recent;
        if (c.at < recentCallers[oldest].at) oldest = i;
    }
    if (mine >= 0)
        recentCallers[mine] = RecentCaller{&callerMark, now, recentCallers[mine].at};
    else
        recentCallers[oldest] = RecentCaller{&callerMark, now, std::chrono::steady_clock::time_point()};
    return recent + 1;
}

// The census's count, kept only once a test has asked for it: no decode
// pays for it otherwise.
std::atomic<bool> censusCounts{false};

void noteDecoding(int now) {
    if (!censusCounts.load(std::memory_order_relaxed)) return;
    int most = pool.mostDecoding.load(std::memory_order_relaxed);
    while (now > most && !pool.mostDecoding.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
}

// Until `done` says so or the spin is over; true when it said so. Every few
// microseconds the core is offered to any thread waiting for it: on a busy
// machine that may be the one decoding the piece watched for.
template <typename Done>
bool spinUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
        if (done()) return true;
        if (i % kSpinsBetweenYields == 0) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::yield();
        }
        relax();
    }
}

// A caller decodes its own pieces, on a core of its own: when the pool's
// threads hold every core, the first of them to end its piece gives its
// core up. Callers alone may be more than the cores. `limit` 0: the caller's
// own, max(threads, cores), found only when others decode.
void startCallerDecoding(int limit, int threads) {
    bool waited = false;
    for (;;) {
        const int now = pool.decoding.fetch_add(1) + 1;
        if (now == 1 || pool.poolDecoding.load() == 0) {
            noteDecoding(now);
            break;
        }
        if (limit == 0) {
            const int cores = usableCores();
            limit = threads > cores ? threads : cores;
        }
        if (now <= limit) {
            noteDecoding(now);
            break;
        }
        pool.decoding.fetch_sub(1);
        if (!waited) pool.callersWaiting.fetch_add(1);
        waited = true;
        // A pool thread ends its piece within a piece's time: watched, then
        // looked at between short sleeps.
        const auto coreFree = [limit] { return pool.decoding.load() < limit || pool.poolDecoding.load() == 0; };
        while (!spinUntil(coreFree)) std::this_thread::sleep_for(kSpin);
    }
    if (waited) pool.callersWaiting.fetch_sub(1);
}

void stopCallerDecoding() { pool.decoding.fetch_sub(1); }

// A thread of the pool decodes only while fewer than `limit` threads do and
// no caller waits for a core.
bool startDecodingWithin(int limit) {
    if (pool.callersWaiting.load() > 0) return false;
    pool.poolDecoding.fetch_add(1);
    int now = pool.decoding.load();
    while (now < limit)
        if (pool.decoding.compare_exchange_weak(now, now + 1)) {
            noteDecoding(now + 1);
            return true;
        }
    pool.poolDecoding.fetch_sub(1);
    return false;
}

void stopDecoding() {
    pool.decoding.fetch_sub(1);
    pool.poolDecoding.fetch_sub(1);
}

// Under the lock: the next piece for `seat` of `batch`, which has one left;
// the batch leaves the queue with its last.
uint64_t takeFrom(Batch* batch, int seat) {
    uint64_t piece = 0;
    if (batch->from[seat] < batch->to[seat]) {
        piece = batch->from[seat]++;
    } else {
        int longest = 0;
        for (int s = 1; s < batch->seats; ++s)
            if (batch->to[s] - batch->from[s] > batch->to[longest] - batch->from[longest]) longest = s;
        piece = --batch->to[longest];
    }
    if (++batch->taken == batch->pieces) {
        Batch** link = &pool.queue;
        while (*link != batch) link = &(*link)->next;
        *link = batch->next;
    }
    return piece;
}

// Under the lock: the oldest batch a thread may join, its seat taken and
// its decoding counted.
Batch* findWork(int* seat) {
    for (Batch* batch = pool.queue; batch; batch = batch->next)
        if (batch->freeCount > 0 && startDecodingWithin(batch->limit)) {
            *seat = batch->freeSeats[--batch->freeCount];
            return batch;
        }
    return nullptr;
}

// Wakes `count` of `sleeping` threads: all of them in one call when that
// is most of them.
void wakeSleepers(int count, int sleeping) {
    if (count <= 0 || sleeping <= 0) return;
    if (2 * count >= sleeping) {
        wakeAll(&pool.work);
        return;
    }
    for (int i = 0; i < count; ++i) wakeOne(&pool.work);
}

void serve(uintptr_t generation) {
    lock(&pool.lock);
    ++pool.serving;
    while (pool.generation == generation) {
        int seat = 0;
        if (Batch* batch = findWork(&seat)) {
            for (;;) {
                const uint64_t piece = takeFrom(batch, seat);
                unlock(&pool.lock);
                batch->run(batch->context, piece, seat);
                stopDecoding();
                lock(&pool.lock);
                const uint64_t finished = batch->finished.load(std::memory_order_relaxed) + 1;
                // Pieces left: the batch is not done, and this thread goes on
                // with it while there is room.
                if (batch->taken < batch->pieces && startDecodingWithin(batch->limit)) {
                    batch->finished.store(finished, std::memory_order_release);
                    continue;
                }
                batch->freeSeats[batch->freeCount++] = seat;
                batch->finished.store(finished, std::memory_order_release);
                // The caller may end the batch once the lock is let go.
                if (finished == batch->pieces && batch->callerSleeps) wakeAll(&pool.done);
                break;
            }
            continue;
        }
        const uint64_t seen = pool.posted.load(std::memory_order_acquire);
        ++pool.spinning;
        unlock(&pool.lock);
        spinUntil([seen] { return pool.posted.load(std::memory_order_acquire) != seen; });
        lock(&pool.lock);
        --pool.spinning;
        // Nothing was posted while the lock was let go: a caller that posts
        // now finds this thread among the sleepers.
        ++pool.sleeping;
        while (pool.posted.load(std::memory_order_relaxed) == seen && pool.generation == generation)
            waitOn(&pool.work, &pool.lock);
        --pool.sleeping;
    }
    --pool.serving;
    unlock(&pool.lock);
}

#if defined(_WIN32)
DWORD WINAPI threadEntry(LPVOID generation) {
    serve(reinterpret_cast<uintptr_t>(generation));
    return 0;
}

// Under the lock: one more thread, of the generation of now.
bool startThread() {
    HANDLE* handle = &pool.handles[pool.threads];
    *handle = CreateThread(nullptr, 0, threadEntry, reinterpret_cast<LPVOID>(pool.generation), 0, nullptr);
    return *handle != nullptr;
}

void joinThread(ThreadHandle handle) {
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

// The threads are joined at exit, or when a module that the host unloads
// without its exit handler goes: the C runtime runs a module's atexit then.
INIT_ONCE handlersSet = INIT_ONCE_STATIC_INIT;
BOOL CALLBACK setHandlers(PINIT_ONCE, PVOID, PVOID*) {
    std::atexit(stopDecodeThreads);
    return TRUE;
}
void setHandlersOnce() { InitOnceExecuteOnce(&handlersSet, setHandlers, nullptr, nullptr); }
#else
void* threadEntry(void* generation) {
    serve(reinterpret_cast<uintptr_t>(generation));
    return nullptr;
}

// Under the lock: one more thread, of the generation of now. The host or
// program handles signals on its own threads: a decoding thread starts with
// every signal blocked, so that it never takes one in their place.
bool startThread() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool started = pthread_create(&pool.handles[pool.threads], nullptr, threadEntry,
                                        reinterpret_cast<void*>(pool.generation)) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void joinThread(ThreadHandle handle) { pthread_join(handle, nullptr); }

// A child of fork has none of the threads: it forgets them, with the waits
// they were in (a signal would wait for them), and starts its own when it
// decodes. Holding the lock across the fork keeps the queue whole. No piece
// is decoding in the child: the thread that forked was not in a decode. A
// thread still starting may hold a lock of the C runtime's (a sanitizer's
// allocator, say) that the child's own threads would wait on forever: the
// fork waits until every thread has begun to serve.
void beforeFork() {
    lock(&pool.lock);
    while (pool.serving < pool.threads) {
        unlock(&pool.lock);
        std::this_thread::yield();
        lock(&pool.lock);
    }
}
void afterForkInParent() { unlock(&pool.lock); }
void afterForkInChild() {
    pool.threads = 0;
    ++pool.generation;
    pool.queue = nullptr;
    pool.spinning = 0;
    pool.sleeping = 0;
    pool.serving = 0;
    pool.decoding.store(0);
    pool.poolDecoding.store(0);
    pool.callersWaiting.store(0);
    pthread_cond_init(&pool.work, nullptr);
    pthread_cond_init(&pool.done, nullptr);
    unlock(&pool.lock);
}

// The threads are joined at exit, or when a module that the host unloads
// without its exit handler goes: atexit in a shared object runs then too.
pthread_once_t handlersSet = PTHREAD_ONCE_INIT;
void setHandlers() {
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    std::atexit(stopDecodeThreads);
}
void setHandlersOnce() { pthread_once(&handlersSet, setHandlers); }
#endif

// Every piece on the calling thread, seat 0.
void decodeAlone(void (*run)(const void* context, uint64_t piece, int seat), const void* context, uint64_t pieces) {
    startCallerDecoding(0, 1);
    for (uint64_t p = 0; p < pieces; ++p) run(context, p, 0);
    stopCallerDecoding();
}

}  // namespace

void runOnDecodeThreads(void (*run)(const void* context, uint64_t piece, int seat), const void* context,
                        uint64_t pieces, int threads) {
    if (threads > kMaxDecodeThreads) threads = kMaxDecodeThreads;
    if (static_cast<uint64_t>(threads) > pieces) threads = static_cast<int>(pieces);
    if (threads <= 1) return decodeAlone(run, context, pieces);
    const int cores = usableCores();
    // Callers of the last moments share the cores: each takes its part.
    const auto now = std::chrono::steady_clock::now();
    lock(&pool.lock);
    const int callers = noteRecentCaller(now);
    unlock(&pool.lock);
    if (callers > 1) {
        const int share = (cores + callers - 1) / callers;
        if (threads > share) threads = share;
    }
    if (threads <= 1) return decodeAlone(run, context, pieces);
    // Not under the lock: fork holds its own lock while it takes ours.
    setHandlersOnce();
    Batch batch;
    batch.run = run;
    batch.context = context;
    batch.pieces = pieces;
    batch.taken = 0;
    batch.finished.store(0, std::memory_order_relaxed);
    // QELBOR_THREADS above the cores is the user's to ask for.
    batch.limit = threads > cores ? threads : cores;
    batch.callerSleeps = false;
    batch.seats = threads;
    for (int s = 0; s < threads; ++s) {
        batch.from[s] = pieces * static_cast<uint64_t>(s) / static_cast<uint64_t>(threads);
        batch.to[s] = pieces * static_cast<uint64_t>(s + 1) / static_cast<uint64_t>(threads);
    }
    batch.freeCount = threads - 1;
    for (int s = 0; s < threads - 1; ++s) batch.freeSeats[s] = threads - 1 - s;
    batch.next = nullptr;

    startCallerDecoding(batch.limit, threads);
    lock(&pool.lock);
    Batch** link = &pool.queue;
    while (*link) link = &(*link)->next;
    *link = &batch;
    pool.posted.fetch_add(1, std::memory_order_release);
    // A thread that cannot be started leaves its pieces to the others.
    const int helpers = threads - 1;
    int ready = pool.spinning;
    while (pool.threads < helpers && startThread()) {
        ++pool.threads;
        ++ready;
    }
    const int sleepers = pool.sleeping;
    unlock(&pool.lock);
    wakeSleepers(helpers - ready, sleepers);

    lock(&pool.lock);
    while (batch.taken < batch.pieces) {
        const uint64_t piece = takeFrom(&batch, 0);
        unlock(&pool.lock);
        run(context, piece, 0);
        lock(&pool.lock);
        batch.finished.store(batch.finished.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    stopCallerDecoding();
    // A core is free: a sleeping thread may have other callers' pieces to take.
    const bool more = pool.queue != nullptr;
    if (more) pool.posted.fetch_add(1, std::memory_order_release);
    const int sleeping = pool.sleeping;
    unlock(&pool.lock);
    if (more) wakeSleepers(1, sleeping);
    // The pieces still decoding are each a small part of the call.
    spinUntil([&batch, pieces] { return batch.finished.load(std::memory_order_acquire) == pieces; });
    lock(&pool.lock);
    while (batch.finished.load(std::memory_order_relaxed) < pieces) {
        batch.callerSleeps = true;
        waitOn(&pool.done, &pool.lock);
    }
    // Under the lock: the last thread that touched the batch has let go of it.
    unlock(&pool.lock);
}

void stopDecodeThreads() {
    ThreadHandle handles[kMaxDecodeThreads];
    lock(&pool.lock);
    ++pool.generation;
    pool.posted.fetch_add(1, std::memory_order_release);
    const int count = pool.threads;
    for (int i = 0; i < count; ++i) handles[i] = pool.handles[i];
    pool.threads = 0;
    unlock(&pool.lock);
    wakeAll(&pool.work);
    for (int i = 0; i < count; ++i) joinThread(handles[i]);
}

DecodeCensus decodeCensus() {
    lock(&pool.lock);
    DecodeCensus census = {pool.threads, pool.mostDecoding.load(std::memory_order_relaxed)};
    unlock(&pool.lock);
    return census;
}

void resetDecodeCensus() {
    censusCounts.store(true);
    pool.mostDecoding.store(pool.decoding.load(std::memory_order_relaxed));
}

void startSharedWork() { startCallerDecoding(0, 1); }

void stopSharedWork() { stopCallerDecoding(); }
