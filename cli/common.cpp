#include "common.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace cli {

namespace {

std::string errorText(int number) { return std::error_code(number, std::generic_category()).message(); }

volatile sig_atomic_t interruptSignal = 0;

void onInterrupt(int signal) { interruptSignal = signal; }

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string shortest(double value) {
    char text[64];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

std::string readableSeconds(double seconds) {
    struct Unit {
        double scale;
        const char* name;
    };
    static const Unit units[] = {{3600, "h"}, {60, "min"}, {1, "s"}, {1e-3, "ms"}, {1e-6, "µs"}, {1e-9, "ns"}, {1e-12, "ps"}};
    const double size = std::fabs(seconds);
    const Unit* unit = &units[2];
    if (size != 0 && std::isfinite(size))
        for (const Unit& u : units) {
            unit = &u;
            if (size >= u.scale * 0.9999995) break;
        }
    char text[64];
    std::snprintf(text, sizeof text, "%.6g %s", seconds / unit->scale, unit->name);
    return text;
}

void complain(const std::string& text) { std::fprintf(stderr, "qelbor: %s\n", text.c_str()); }

void catchInterrupts() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int interruption() { return interruptSignal; }

// ---------------------------------------------------------------------------

TempOutput TempOutput::create(const std::string& finalPath, std::string* error) {
    TempOutput out;
    std::string pattern = directoryOf(finalPath) + "/." + baseOf(finalPath) + ".qelbor-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot create a file in " + directoryOf(finalPath) + ": " + errorText(errno);
        return out;
    }
    // The permissions of any new file, not mkstemp's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    out.path_ = name.data();
    out.finalPath_ = finalPath;
    out.fd_ = fd;
    return out;
}

TempOutput::TempOutput(TempOutput&& other) noexcept { *this = std::move(other); }

TempOutput& TempOutput::operator=(TempOutput&& other) noexcept {
    if (this != &other) {
        discard();
        path_ = std::move(other.path_);
        finalPath_ = std::move(other.finalPath_);
        fd_ = other.fd_;
        other.path_.clear();
        other.fd_ = -1;
    }
    return *this;
}

TempOutput::~TempOutput() { discard(); }

void TempOutput::closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TempOutput::discard() {
    closeFd();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool TempOutput::commit(bool replace, std::string* error) {
    // On disk before it takes the final name, so that the name never shows a
    // file whose contents a crash could still lose.
    const int fd = fd_ >= 0 ? fd_ : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int syncError = errno;
    if (fd >= 0 && fd != fd_) ::close(fd);
    closeFd();
    if (!synced) {
        *error = "cannot write " + finalPath_ + ": " + errorText(syncError);
        discard();
        return false;
    }
    int result = 0;
    if (replace) {
        result = ::rename(path_.c_str(), finalPath_.c_str());
    } else {
        result = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, finalPath_.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link refuses an existing name too.
            result = ::link(path_.c_str(), finalPath_.c_str());
            if (result == 0) ::unlink(path_.c_str());
        }
    }
    if (result != 0) {
        *error = errno == EEXIST ? finalPath_ + " exists (--force replaces it)"
                                 : "cannot rename to " + finalPath_ + ": " + errorText(errno);
        discard();
        return false;
    }
    path_.clear();
    return true;
}

// ---------------------------------------------------------------------------

Progress::Progress(uint64_t total, bool quiet)
    : total_(total), enabled_(!quiet && total > 0 && isatty(STDERR_FILENO)), start_(Clock::now()), lastDraw_(start_) {}

Progress::~Progress() { finish(); }

void Progress::advance(uint64_t points) {
    done_ += points;
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (elapsed < 1.0 || (drawn_ && now - lastDraw_ < std::chrono::milliseconds(200))) return;
    lastDraw_ = now;
    drawn_ = true;
    const double rate = done_ / elapsed;
    const double left = rate > 0 ? (total_ - std::min(done_, total_)) / rate : 0;
    const unsigned minutes = static_cast<unsigned>(left / 60), seconds = static_cast<unsigned>(left) % 60;
    std::fprintf(stderr, "\r%3u%%  %.3g M points/s  %u:%02u left\033[K",
                 static_cast<unsigned>(100.0 * std::min(done_, total_) / total_), rate / 1e6, minutes, seconds);
    std::fflush(stderr);
}

void Progress::finish() {
    if (drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
    enabled_ = false;
}

}  // namespace cli
