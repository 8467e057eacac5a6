// What the commands of `qelbor` share: exit statuses, number formatting, the
// interrupt flag, outputs written under a temporary name, and the progress bar.
#ifndef QELBOR_CLI_COMMON_H
#define QELBOR_CLI_COMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// The shortest text that reads back to the same double ("0.1", "2.5e-05", "-0").
std::string shortest(double value);
// Seconds in the unit that suits them best: "25 µs", "-1.5 ms", "0 s".
std::string readableSeconds(double seconds);

// "qelbor: " and the text, on stderr.
void complain(const std::string& text);

// Ctrl-C, SIGTERM and SIGHUP set a flag that the export checks between
// windows; the signal that set it, or 0.
void catchInterrupts();
int interruption();

// A file written under a temporary name beside its final one and renamed to
// it by commit(); removed when the object goes without a commit.
class TempOutput {
public:
    // Empty on failure, with the reason in `error`.
    static TempOutput create(const std::string& finalPath, std::string* error);
    TempOutput() = default;
    TempOutput(TempOutput&& other) noexcept;
    TempOutput& operator=(TempOutput&& other) noexcept;
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    explicit operator bool() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    void closeFd();
    // Renames to the final name: over an existing file only when `replace`.
    // False (the temporary file removed) on failure, with the reason.
    bool commit(bool replace, std::string* error);
    void discard();

private:
    std::string path_, finalPath_;
    int fd_ = -1;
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
