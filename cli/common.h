// What the commands of `qelbor` share: exit statuses, usage errors, the
// interrupt flag and the progress bar.
#ifndef QELBOR_CLI_COMMON_H
#define QELBOR_CLI_COMMON_H

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// "qelbor: " and the text, on stderr.
void complain(const std::string& text);
// A usage error: one line on stderr, with the help to see ("export " for
// 'qelbor export --help', "" for 'qelbor --help'). kExitUsage.
int usage(const std::string& what, const std::string& command);

// Ctrl-C, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and the
// console's closing, as SIGINT) set a flag that the export checks between
// windows; the signal that set it, or 0.
void catchInterrupts();
int interruption();

// A write to a stream (standard output, a FIFO, a device) can wait on its
// reader for ever: while `fd` is watched, a signal also makes it
// non-blocking, so that the write returns and the export can end.
// releaseStream() stops that and gives the stream its own flags back.
void watchStream(int fd);
void releaseStream();

// While one lives, the signals that interrupt an export wait: for the steps
// that must be either not begun or seen through (the rename, the watched
// stream's change).
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
#if !defined(_WIN32)
    sigset_t saved_;
#endif
};

// While one lives, the threads this thread starts begin with every signal
// blocked, so that a signal always reaches a thread that handles it.
class WorkerSignals {
public:
    WorkerSignals();
    ~WorkerSignals();
    WorkerSignals(const WorkerSignals&) = delete;
    WorkerSignals& operator=(const WorkerSignals&) = delete;

private:
#if !defined(_WIN32)
    sigset_t before_;
#endif
};

// A bar on stderr, drawn only on a terminal, when not quiet, and once the
// work has taken a second: percentage, points per second, time left.
class Progress {
public:
    Progress(uint64_t total, bool quiet);
    ~Progress();
    void advance(uint64_t points);
    void finish();

private:
    using Clock = std::chrono::steady_clock;
    uint64_t total_, done_ = 0;
    bool enabled_, drawn_ = false;
    Clock::time_point start_, lastDraw_;
};

}  // namespace cli

#endif
