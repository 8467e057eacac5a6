/*
 * Gives commands their error messages, interrupt handling and a progress line on stderr. A handler
 * records the signal, interruption() hands it to code that polls, and InterruptsHeld keeps the
 * handler out of steps that must not be split. On POSIX, watchStream and releaseStream bracket the
 * writing to a descriptor, which the handler makes non-blocking so that a stuck write can end.
 */
#include "common.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace cli {

#if defined(_WIN32)
namespace {

// The console runs its control handler on a thread of its own: the lock
// keeps it out while a step that must not be cut short is taken.
SRWLOCK interruptLock = SRWLOCK_INIT;
volatile LONG interruptSignal = 0;

BOOL WINAPI onControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    AcquireSRWLockExclusive(&interruptLock);
    // All three events are stored as SIGINT, so callers of interruption() see one value for them.
    InterlockedExchange(&interruptSignal, SIGINT);
    ReleaseSRWLockExclusive(&interruptLock);
    return TRUE;
}

}  // namespace

// An SRW lock is not recursive: a second InterruptsHeld on the same thread would deadlock here,
// though the POSIX version can nest.
InterruptsHeld::InterruptsHeld() { AcquireSRWLockExclusive(&interruptLock); }

InterruptsHeld::~InterruptsHeld() { ReleaseSRWLockExclusive(&interruptLock); }
#else
namespace {

volatile sig_atomic_t interruptSignal = 0;
// -1 means no stream is watched; 0 is a valid descriptor.
volatile sig_atomic_t streamFd = -1;
volatile sig_atomic_t streamFlags = 0;
volatile sig_atomic_t streamChanged = 0;

// Restricted to async-signal-safe work: flag writes and fcntl, with errno restored for the code it
// interrupted.
void onInterrupt(int signal) {
    const int saved = errno;
    interruptSignal = signal;
    const int fd = streamFd;
    if (fd >= 0 && ::fcntl(fd, F_SETFL, streamFlags | O_NONBLOCK) == 0) streamChanged = 1;
    errno = saved;
}

}  // namespace

InterruptsHeld::InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    // The same signals as in catchInterrupts; keep both lists alike. One that arrives while
    // blocked stays pending and is delivered once the destructor restores the mask.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
#endif

void complain(const std::string& text) { std::fprintf(stderr, "qelbor: %s\n", text.c_str()); }

// A non-empty `command` must end in a space: "export " gives 'qelbor export --help', an empty one
// 'qelbor --help'.
int usage(const std::string& what, const std::string& command) {
    std::fprintf(stderr, "qelbor: %s (see 'qelbor %s--help')\n", what.c_str(), command.c_str());
    return kExitUsage;
}

#if defined(_WIN32)
void catchInterrupts() { SetConsoleCtrlHandler(onControl, TRUE); }

// Swapping 0 for 0 changes nothing; it serves as an atomic read.
int interruption() { return static_cast<int>(InterlockedCompareExchange(&interruptSignal, 0, 0)); }

// A write that waits on its reader (a pipe, the console) ends when the
// reader goes; the flag is checked when it returns.
void watchStream(int) {}
void releaseStream() {}

// The console's handler runs on a thread of its own, not on ours.
WorkerSignals::WorkerSignals() {}
WorkerSignals::~WorkerSignals() {}
#else
void catchInterrupts() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Interrupted calls restart by themselves. A write waiting on a full pipe is retried too, but
    // finds O_NONBLOCK set by the handler and returns EAGAIN instead of waiting again.
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int interruption() { return interruptSignal; }

void watchStream(int fd) {
    const InterruptsHeld held;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    streamFlags = flags;
    streamChanged = 0;
    streamFd = fd;
    // A signal that came before is not missed.
    if (interruptSignal && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) streamChanged = 1;
}

void releaseStream() {
    const InterruptsHeld held;
    const int fd = streamFd;
    streamFd = -1;
    // File status flags belong to the open file description, which other processes may share, so
    // O_NONBLOCK must not outlive the writing.
    if (fd >= 0 && streamChanged) ::fcntl(fd, F_SETFL, streamFlags);
    streamChanged = 0;
}

// Threads created while this object lives inherit the full mask, which leaves interrupts to
// threads that do not block them.
WorkerSignals::WorkerSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before_);
}

WorkerSignals::~WorkerSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
#endif

// ---------------------------------------------------------------------------

Progress::Progress(uint64_t total, bool quiet)
    : total_(total), enabled_(!quiet && total > 0 && isatty(fileno(stderr))), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::advance(uint64_t points) {
    done_ += points;
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Nothing is drawn in the first second, which also keeps the division below away from zero;
    // later redraws are at least 200 ms apart.
    if (elapsed < 1.0 || (drawn_ && now - lastDraw_ < std::chrono::milliseconds(200))) return;
    lastDraw_ = now;
    drawn_ = true;
    const double rate = done_ / elapsed;
    // With 300 million of 1200 million points done in 30 s, the rate is 10 million a second and 90
    // s remain, shown as 1:30. The clamp stops the unsigned difference from wrapping if more than
    // the total is reported.
    const double left = rate > 0 ? (total_ - std::min(done_, total_)) / rate : 0;
    const unsigned minutes = static_cast<unsigned>(left / 60), seconds = static_cast<unsigned>(left) % 60;
    std::fprintf(stderr, "\r%3u%%  %.3g M points/s  %u:%02u left\033[K",
                 static_cast<unsigned>(100.0 * std::min(done_, total_) / total_), rate / 1e6, minutes, seconds);
    std::fflush(stderr);
}

// May be called more than once, as the destructor calls it again; later advances still count but
// draw nothing.
void Progress::finish() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
    enabled_ = false;
}

}  // namespace cli
