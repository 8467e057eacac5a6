// The decoder's threads: started when a decode first needs them and kept for
// the next, since starting and joining a dozen threads costs more than a
// window's whole decode. Decodes from several threads of the caller share
// them; each caller also works through its own indices, so it never waits
// for one that no thread has taken.
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

#include "recording.h"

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
void wakeOne(Signal* s) { WakeConditionVariable(s); }
void wakeAll(Signal* s) { WakeAllConditionVariable(s); }
#else
typedef pthread_t ThreadHandle;
typedef pthread_mutex_t Lock;
typedef pthread_cond_t Signal;
#define QELBOR_LOCK_INIT PTHREAD_MUTEX_INITIALIZER
#define QELBOR_SIGNAL_INIT PTHREAD_COND_INITIALIZER
void lock(Lock* l) { pthread_mutex_lock(l); }
void unlock(Lock* l) { pthread_mutex_unlock(l); }
void waitOn(Signal* s, Lock* l) { pthread_cond_wait(s, l); }
void wakeOne(Signal* s) { pthread_cond_signal(s); }
void wakeAll(Signal* s) { pthread_cond_broadcast(s); }
#endif

// One decode's indices, each run once by whichever thread takes it.
struct Batch {
    void (*run)(const void* context, int index);
    const void* context;
    int count;
    int taken;
    int finished;
    Batch* next;   // in the queue
};

struct Pool {
    Lock lock;
    Signal work;   // idle threads wait here
    Signal done;   // callers wait here for their last index
    Batch* queue;  // batches with indices left, oldest first
    int threads;
    // A thread ends when this is no longer the value it was started with.
    uintptr_t generation;
    ThreadHandle handles[kMaxDecodeThreads];
};

Pool pool = {QELBOR_LOCK_INIT, QELBOR_SIGNAL_INIT, QELBOR_SIGNAL_INIT, nullptr, 0, 0, {}};

// Under the lock: the next index of `batch`, which has one left; the batch
// leaves the queue with its last.
int takeFrom(Batch* batch) {
    const int index = batch->taken++;
    if (batch->taken == batch->count) {
        Batch** link = &pool.queue;
        while (*link != batch) link = &(*link)->next;
        *link = batch->next;
    }
    return index;
}

void serve(uintptr_t generation) {
    lock(&pool.lock);
    while (pool.generation == generation) {
        Batch* batch = pool.queue;
        if (!batch) {
            waitOn(&pool.work, &pool.lock);
            continue;
        }
        const int index = takeFrom(batch);
        unlock(&pool.lock);
        batch->run(batch->context, index);
        lock(&pool.lock);
        if (++batch->finished == batch->count) wakeAll(&pool.done);
    }
    unlock(&pool.lock);
}

#if defined(_WIN32)
DWORD WINAPI threadEntry(LPVOID generation) {
    serve(reinterpret_cast<uintptr_t>(generation));
    return 0;
}

bool startThread(ThreadHandle* handle, uintptr_t generation) {
    *handle = CreateThread(nullptr, 0, threadEntry, reinterpret_cast<LPVOID>(generation), 0, nullptr);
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

// The host or program handles signals on its own threads: a decoding thread
// starts with every signal blocked, so that it never takes one in their place.
bool startThread(ThreadHandle* handle, uintptr_t generation) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const bool started = pthread_create(handle, nullptr, threadEntry, reinterpret_cast<void*>(generation)) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void joinThread(ThreadHandle handle) { pthread_join(handle, nullptr); }

// A child of fork has none of the threads: it forgets them, with the waits
// they were in (a signal would wait for them), and starts its own when it
// decodes. Holding the lock across the fork keeps the queue whole.
void beforeFork() { lock(&pool.lock); }
void afterForkInParent() { unlock(&pool.lock); }
void afterForkInChild() {
    pool.threads = 0;
    ++pool.generation;
    pool.queue = nullptr;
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

}  // namespace

void runOnDecodeThreads(void (*run)(const void* context, int index), const void* context, int count) {
    if (count > kMaxDecodeThreads) count = kMaxDecodeThreads;
    if (count <= 1) {
        if (count == 1) run(context, 0);
        return;
    }
    // Not under the lock: fork holds its own lock while it takes ours.
    setHandlersOnce();
    Batch batch = {run, context, count, 0, 0, nullptr};
    lock(&pool.lock);
    Batch** link = &pool.queue;
    while (*link) link = &(*link)->next;
    *link = &batch;
    // A thread that cannot be started leaves its share to the caller.
    while (pool.threads < count - 1 && startThread(&pool.handles[pool.threads], pool.generation)) ++pool.threads;
    unlock(&pool.lock);
    for (int i = 1; i < count; ++i) wakeOne(&pool.work);
    lock(&pool.lock);
    while (batch.taken < batch.count) {
        const int index = takeFrom(&batch);
        unlock(&pool.lock);
        run(context, index);
        lock(&pool.lock);
        ++batch.finished;
    }
    while (batch.finished < batch.count) waitOn(&pool.done, &pool.lock);
    unlock(&pool.lock);
}

void stopDecodeThreads() {
    ThreadHandle handles[kMaxDecodeThreads];
    lock(&pool.lock);
    ++pool.generation;
    const int count = pool.threads;
    for (int i = 0; i < count; ++i) handles[i] = pool.handles[i];
    pool.threads = 0;
    unlock(&pool.lock);
    wakeAll(&pool.work);
    for (int i = 0; i < count; ++i) joinThread(handles[i]);
}
