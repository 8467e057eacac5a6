// A disk that fails, for the tests: preloaded (LD_PRELOAD), it makes every
// positional read of one file that touches a range of its bytes fail as a
// bad sector does, with EIO. Inert until QELBOR_FAIL_FILE names the file:
//   QELBOR_FAIL_FILE   the file (any name of it: it is matched by device and inode)
//   QELBOR_FAIL_FROM   the first failing byte
//   QELBOR_FAIL_TO     one past the last failing byte (default: the end of the file)
//   QELBOR_FAIL_AS_END set: the file seems to end at QELBOR_FAIL_FROM instead
//                      (a read gives the bytes before it, then nothing), while
//                      fstat still gives its whole size
// The variables are read at each read, so a test may change them between calls.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

using Pread = ssize_t (*)(int, void*, size_t, off_t);
using Pread64 = ssize_t (*)(int, void*, size_t, off64_t);

int64_t failingFrom() {
    const char* from = std::getenv("QELBOR_FAIL_FROM");
    return from ? std::strtoll(from, nullptr, 10) : 0;
}

bool fails(int fd, size_t count, int64_t offset) {
    const char* file = std::getenv("QELBOR_FAIL_FILE");
    if (!file || !*file || count == 0) return false;
    struct stat target, open;
    if (::stat(file, &target) != 0 || ::fstat(fd, &open) != 0) return false;
    if (target.st_dev != open.st_dev || target.st_ino != open.st_ino) return false;
    const char* from = std::getenv("QELBOR_FAIL_FROM");
    const char* to = std::getenv("QELBOR_FAIL_TO");
    const int64_t first = from ? std::strtoll(from, nullptr, 10) : 0;
    const int64_t end = to ? std::strtoll(to, nullptr, 10) : INT64_MAX;
    return offset < end && offset + static_cast<int64_t>(count) > first;
}

// The read, or EIO where it touches the failing bytes.
template <typename Read, typename Offset>
ssize_t readOrFail(Read real, int fd, void* buffer, size_t count, Offset offset) {
    if (fails(fd, count, offset)) {
        if (std::getenv("QELBOR_FAIL_AS_END")) {
            const int64_t end = failingFrom();
            return offset >= end ? 0 : real(fd, buffer, static_cast<size_t>(end - offset), offset);
        }
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static const Pread real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
    return readOrFail(real, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
    static const Pread64 real = reinterpret_cast<Pread64>(dlsym(RTLD_NEXT, "pread64"));
    return readOrFail(real, fd, buffer, count, offset);
}

}  // extern "C"
