// Output's portable half: the names of outputs, the checked writes, and
// the opening by kind; output_posix.cpp and output_win32.cpp do the rest.
#include "output.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "common.h"
#include "output_halves.h"

namespace cli {

std::string randomTempName(const std::string& target) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once per process, on the first call; later calls continue the same sequence, so a
    // retry after a name collision gets a different name.
    static std::mt19937_64 random(std::random_device{}());
    std::string name = join(directoryOf(target), tempPrefix(target));
    // The - 1 leaves out the string's closing NUL. The count has to stay kTempRandom, because
    // removeStaleTemps() recognises a leftover by its exact length as well as its prefix.
    for (size_t i = 0; i < kTempRandom; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

std::string moveFailure(const std::string& target, bool exists, const std::string& reason) {
    return exists ? target + " exists (--force replaces it)" : "cannot rename to " + target + ": " + reason;
}

// For "data/run.1.mat" and ".csv", with neither output nor directory given, the base is cut at its
// last dot to "run.1" and the result is "data/run.1.csv"; with directory "out" it is
// "out/run.1.csv".
std::string outputName(const std::string& input, const std::string& output, const std::string& directory,
                       const std::string& extension) {
    if (!output.empty()) return output;
    const size_t last = input.find_last_of(kSeparators);
    std::string base = last == std::string::npos ? input : input.substr(last + 1);
    const size_t dot = base.rfind('.');
    // A dot in first place starts a hidden name, not an extension: ".mat" keeps its whole name and
    // becomes ".mat.csv".
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    std::string dir = directory;
    if (dir.empty()) {
        const size_t slash = input.find_last_of(kSeparators);
        dir = slash == std::string::npos ? "" : input.substr(0, slash + 1);
    } else if (std::string(kSeparators).find(dir.back()) == std::string::npos) {
        dir += '/';
    }
    return dir + base + extension;
}

std::string errorText(int number) { return std::error_code(number, std::generic_category()).message(); }

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const std::ptrdiff_t n = writeSome(fd, p, size);
        // writeAgain() decides by errno, so nothing that could change it may come between the two
        // calls.
        if (n < 0 && writeAgain(fd)) continue;
        if (n < 0) return false;
        // A write of nothing sets no errno and would repeat forever, so it is reported as an I/O
        // error.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool finishStandardOutput() {
    std::cout.flush();
    // Cleared so that an older error is not blamed: a stream that failed earlier can still flush
    // without error now, and the message then falls back to EIO.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::cout) return true;
    const int number = errno ? errno : EIO;
    complain("cannot write standard output: " + errorText(number));
    return false;
}

// ---------------------------------------------------------------------------

Output::Output(Output&& other) noexcept { *this = std::move(other); }

Output& Output::operator=(Output&& other) noexcept {
    if (this != &other) {
        // What this object held goes first, while its own kind, descriptor and temporary path
        // still say what to release.
        discard();
        kind_ = other.kind_;
        fd_ = other.fd_;
        replace_ = other.replace_;
        unnamed_ = other.unnamed_;
        target_ = std::move(other.target_);
        tempPath_ = std::move(other.tempPath_);
        libraryPath_ = std::move(other.libraryPath_);
        // With no kind, the source's destructor neither closes the descriptor nor unlinks the
        // temporary file, which now belong to this object.
        other.kind_ = Kind::none;
        other.fd_ = -1;
        other.tempPath_.clear();
    }
    return *this;
}

Output::~Output() { discard(); }

bool Output::check(const std::string& name, bool replace, bool streamable, std::string* error) {
    Kind kind;
    std::string target;
    return classify(name, replace, streamable, &kind, &target, error);
}

bool Output::open(const std::string& name, bool replace, bool streamable, bool named, Output* out,
                  std::string* error) {
    *out = Output();
    Kind kind = Kind::none;
    std::string target;
    if (!classify(name, replace, streamable, &kind, &target, error)) return false;
    if (kind == Kind::standardOutput) {
        out->kind_ = kind;
        out->fd_ = standardOutputFd();
        watchStream(out->fd_);
        return true;
    }
    if (kind == Kind::stream) return out->openStream(name, error);
    // Set before createFile(), which reads the target, and so that the reset after a failure finds
    // a file to clean up.
    out->kind_ = Kind::file;
    out->target_ = target;
    out->replace_ = replace;
    if (!out->createFile(named, error)) {
        *out = Output();
        return false;
    }
    return true;
}

Output::Commit Output::moveInPlace(std::string* error) {
    const InterruptsHeld held;
    // Asked only once the interrupts are held: a signal arriving between an earlier check and the
    // hold would go unnoticed. The error text is left untouched in this case.
    if (interruption()) {
        discard();
        return Commit::interrupted;
    }
    if (!putInPlace(error)) {
        discard();
        return Commit::failed;
    }
    // The descriptor is still open and the kind still file; commit() closes it and syncs the
    // directory.
    return Commit::done;
}

}  // namespace cli
