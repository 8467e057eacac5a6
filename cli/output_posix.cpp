// Output's POSIX half: a file is written unnamed (O_TMPFILE) or under a
// locked hidden name beside its final one, synced, and renamed over it with
// the rename synced into its directory; a device or FIFO is written into.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "output.h"
#include "output_halves.h"

namespace cli {

const char kSeparators[] = "/";

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

namespace {

// The longest name the file system of `directory` takes; 0 when unknown
// (the directory is missing, and creating the file will say so).
size_t nameMax(const std::string& directory) {
    const long max = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<size_t>(max) : 0;
}

}  // namespace

// ".NAME.qelbor-": what our temporary files beside NAME start with, cut so
// that the whole temporary name stays within what the file system takes.
std::string tempPrefix(const std::string& target) {
    const size_t known = nameMax(directoryOf(target));
    const size_t longest = known ? std::min<size_t>(known, NAME_MAX) : NAME_MAX;
    const size_t fixed = 1 + (sizeof kTempMark - 1) + kTempRandom;
    return "." + baseOf(target).substr(0, longest > fixed ? longest - fixed : 0) + kTempMark;
}

namespace {

// A name too long for its file system would fail only at the rename, after
// the whole export: the final name, and the temporary one beside it.
bool nameFits(const std::string& name, const std::string& target, std::string* error) {
    const size_t longest = nameMax(directoryOf(target));
    const size_t length = baseOf(target).size();
    if (!longest || std::max(length, tempPrefix(target).size() + kTempRandom) <= longest) return true;
    *error = "cannot write " + name + ": " + errorText(ENAMETOOLONG) + " (" + std::to_string(length) +
             " bytes, of at most " + std::to_string(longest) + ")";
    return false;
}

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool haveProc() {
    static const bool have = ::access("/proc/self/fd", X_OK) == 0;
    return have;
}

// Follows symlinks from `name` to the path they end at, which need not
// exist (a dangling link names the file to create). Empty with the reason
// on a loop or an unreadable link.
std::string followLinks(std::string path, std::string* error) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size() - 1);
        if (n < 0) {
            *error = "cannot follow " + path + ": " + errorText(errno);
            return "";
        }
        const std::string link(text.data(), static_cast<size_t>(n));
        path = link[0] == '/' ? link : join(directoryOf(path), link);
    }
    *error = "cannot follow " + path + ": " + errorText(ELOOP);
    return "";
}

// The lock a writer holds on its temporary file until it ends. An open
// file description lock, not flock(), which HDF5 takes on the same file.
bool lockFile(int fd, bool test) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (!test) return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type == F_UNLCK;
}

// A stale temporary file of ours: one that no writer holds locked was left by a process that died (a
// SIGKILL, the out-of-memory killer) and can go.
void removeStaleTemps(const std::string& target) {
    const std::string directory = directoryOf(target), prefix = tempPrefix(target);
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = join(directory, name);
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && lockFile(fd, true))
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(dir);
}

}  // namespace

const char kOutputHelp[] = R"(An existing output is left alone unless --force is given, and only a regular
file is replaced: a device or FIFO gets the CSV written into it, a symlink is
followed, a directory is refused. Outputs are written beside the final name,
every write checked and synced, and renamed when complete: on a failure or a
signal before the rename the previous output stays and nothing is left behind.
)";

std::vector<std::string> expandWildcards(const std::vector<std::string>& files) { return files; }
const char kWildcardHelp[] = "";

int standardOutputFd() { return STDOUT_FILENO; }

std::ptrdiff_t writeSome(int fd, const char* p, size_t size) { return ::write(fd, p, size); }

bool writeAgain(int fd) {
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A signal has made a stream non-blocking to end a write that
    // waits on its reader; a stream that was so already is waited for.
    if (interruption()) {
        errno = EINTR;
        return false;
    }
    if (errno != EINTR) {
        pollfd room = {fd, POLLOUT, 0};
        ::poll(&room, 1, 100);
    }
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool makeDirectories(const std::string& directory, std::string* error) {
    struct stat info;
    if (::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
    for (size_t end = directory.find_first_not_of('/'); end != std::string::npos;) {
        end = directory.find('/', end);
        const std::string path = directory.substr(0, end);
        if (end != std::string::npos) end = directory.find_first_not_of('/', end);
        if (::mkdir(path.c_str(), 0777) != 0) {
            const int number = errno;
            if (number == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
            *error = "-d " + directory + ": " +
                     (number == EEXIST ? path + " exists and is not a directory"
                                       : "cannot create " + path + ": " + errorText(number));
            return false;
        }
        const size_t slash = path.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool synced = fd >= 0 && (::fsync(fd) == 0 || errno == EINVAL);
        const int syncError = errno;
        if (fd >= 0) ::close(fd);
        if (!synced) {
            *error = "-d " + directory + ": cannot create " + path + ": " + errorText(syncError);
            return false;
        }
    }
    return true;
}

bool Output::openStream(const std::string& name, std::string* error) {
    // A FIFO's open waits for a reader; Ctrl-C still ends the wait.
    int fd = -1;
    while ((fd = ::open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)) < 0 && errno == ENXIO &&
           !interruption())
        ::usleep(20000);
    if (fd < 0) {
        *error = interruption() ? "" : "cannot open " + name + ": " + errorText(errno);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    kind_ = Kind::stream;
    fd_ = fd;
    target_ = name;
    watchStream(fd);
    return true;
}

bool Output::classify(const std::string& name, bool replace, bool streamable, Kind* kind, std::string* target,
                      std::string* error) {
    if (name == "-") {
        *kind = Kind::standardOutput;
        return true;
    }
    if (name.back() == '/') {
        *error = name + " names a directory: -o names the output file (-d DIR writes into a directory)";
        return false;
    }
    struct stat info;
    const bool exists = ::stat(name.c_str(), &info) == 0;
    const bool tooLong = !exists && errno == ENAMETOOLONG;
    if (exists) {
        if (S_ISDIR(info.st_mode)) {
            *error = name + " is a directory: -o names the output file (-d DIR writes into a directory)";
            return false;
        }
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
            if (!streamable) {
                *error = name + " is " + (S_ISCHR(info.st_mode) ? "a character device" : "a FIFO") +
                         ": a MAT-file is written only to a regular file (CSV can be written into a device or "
                         "FIFO, and to standard output with -o -)";
                return false;
            }
            *kind = Kind::stream;
            *target = name;
            return true;
        }
        if (!S_ISREG(info.st_mode)) {
            *error = name + " is not a regular file, a device or a FIFO: it is not written";
            return false;
        }
    }
    *target = followLinks(name, error);
    if (target->empty() || !nameFits(name, *target, error)) return false;
    if (tooLong) {
        *error = "cannot write " + name + ": " + errorText(ENAMETOOLONG);
        return false;
    }
    if (::lstat(target->c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            *error = name + " is not a regular file: it is not replaced";
            return false;
        }
        if (!replace) {
            *error = name + " exists (--force replaces it)";
            return false;
        }
    }
    *kind = Kind::file;
    return true;
}

bool Output::createFile(bool named, std::string* error) {
    const std::string directory = directoryOf(target_);
    removeStaleTemps(target_);
#ifdef O_TMPFILE
    // Unnamed until complete: a kill at any moment leaves nothing behind.
    if (!named && haveProc()) {
        fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            // Locked for the name it gets for a moment under --force.
            lockFile(fd_, false);
            unnamed_ = true;
            libraryPath_ = procPath(fd_);
            return true;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            *error = "cannot create a file in " + directory + ": " + errorText(errno);
            return false;
        }
    }
#endif
#ifdef O_TMPFILE
    // Named for HDF5, but locked before it has the name, so that no other
    // export ever takes it for a stale one.
    if (named && haveProc()) {
        fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            lockFile(fd_, false);
            for (int tries = 0; tries < 100 && tempPath_.empty(); ++tries) {
                const std::string name = randomTempName(target_);
                if (::linkat(AT_FDCWD, procPath(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    tempPath_ = name;
                else if (errno != EEXIST)
                    break;
            }
            if (!tempPath_.empty()) {
                libraryPath_ = tempPath_;
                return true;
            }
            ::close(fd_);
            fd_ = -1;
        }
    }
#endif
    std::string pattern = join(directory, tempPrefix(target_)) + std::string(kTempRandom, 'X');
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot create a file in " + directory + ": " + errorText(errno);
        return false;
    }
    tempPath_ = name.data();
    // Held until this process ends, so that no other export takes the file
    // for a stale one.
    lockFile(fd_, false);
    // The permissions of any new file, not mkstemp's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    libraryPath_ = tempPath_;
    return true;
}

void Output::discard() {
    if (kind_ == Kind::standardOutput || kind_ == Kind::stream) releaseStream();
    if (kind_ == Kind::stream && fd_ >= 0) ::close(fd_);
    if (kind_ == Kind::file) {
        if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
        if (fd_ >= 0) ::close(fd_);
    }
    kind_ = Kind::none;
    fd_ = -1;
    tempPath_.clear();
}

// The file replaced hands its permissions, owner and group to the new one,
// so that a private output stays private. Only the permissions: an output
// is data, and gets no set-user-ID or set-group-ID bit. An owner or group
// that the process may not give stays its own; the group's bits are then
// cut to what others had, so that no one gains access by the change.
bool Output::keepOwnership(std::string* error) {
    struct stat old;
    if (!replace_) return true;
    if (::stat(target_.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return true;
    // Not allowed, an id this user namespace cannot map, or a file system
    // without owners: none of these is a failure of the export.
    const auto mayNot = [] { return errno == EPERM || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS; };
    mode_t mode = old.st_mode & 0777;
    bool ok = ::fchown(fd_, old.st_uid, old.st_gid) == 0;
    if (!ok && mayNot()) {
        ok = ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0;
        if (!ok && mayNot()) {
            mode &= ~S_IRWXG | ((mode & S_IRWXO) << 3);
            ok = true;
        }
    }
    if (!ok || ::fchmod(fd_, mode) != 0) {
        *error = "cannot give " + target_ + " the permissions of the file it replaces: " + errorText(errno);
        return false;
    }
    return true;
}

bool Output::putInPlace(std::string* error) {
    const char* final = target_.c_str();
    int result = 0;
    if (unnamed_ && !replace_) {
        // linkat refuses an existing name, as --force's absence asks.
        result = ::linkat(AT_FDCWD, libraryPath_.c_str(), AT_FDCWD, final, AT_SYMLINK_FOLLOW);
    } else if (unnamed_) {
        // rename is what replaces atomically, and it needs a name to move.
        for (int tries = 0; tries < 100; ++tries) {
            tempPath_ = randomTempName(target_);
            result = ::linkat(AT_FDCWD, libraryPath_.c_str(), AT_FDCWD, tempPath_.c_str(), AT_SYMLINK_FOLLOW);
            if (result == 0 || errno != EEXIST) break;
        }
        if (result != 0) {
            tempPath_.clear();
        } else {
            result = ::rename(tempPath_.c_str(), final);
        }
    } else if (replace_) {
        result = ::rename(tempPath_.c_str(), final);
    } else {
        result = ::renameat2(AT_FDCWD, tempPath_.c_str(), AT_FDCWD, final, RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a hard link refuses an existing name too.
            result = ::link(tempPath_.c_str(), final);
            if (result == 0) ::unlink(tempPath_.c_str());
        }
    }
    if (result != 0) {
        *error = moveFailure(target_, errno == EEXIST, errorText(errno));
        return false;
    }
    tempPath_.clear();
    return true;
}

Output::Commit Output::commit(std::string* error) {
    if (kind_ == Kind::standardOutput) return Commit::done;
    if (kind_ == Kind::stream) {
        releaseStream();
        const int fd = fd_;
        fd_ = -1;
        kind_ = Kind::none;
        if (::close(fd) != 0 && errno != EINTR) {
            *error = "cannot write " + target_ + ": " + errorText(errno);
            return Commit::failed;
        }
        return Commit::done;
    }
    if (!keepOwnership(error)) {
        discard();
        return Commit::failed;
    }
    // On disk before it takes the final name, so that the name never shows
    // a file whose contents a crash could still lose. The descriptor is the
    // one written through, so the fsync reports every error of the writes.
    if (::fsync(fd_) != 0) {
        *error = "cannot write " + target_ + ": " + errorText(errno);
        discard();
        return Commit::failed;
    }
    if (std::getenv("QELBOR_TEST_PAUSE_BEFORE_RENAME")) ::raise(SIGSTOP);
    const Commit moved = moveInPlace(error);
    if (moved != Commit::done) return moved;
    const int fd = fd_;
    fd_ = -1;
    kind_ = Kind::none;
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    const int closeError = errno;
    // The rename itself is made durable with its directory.
    const int dir = ::open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir < 0 || ::fsync(dir) == 0 || errno == EINVAL;
    const int syncError = errno;
    if (dir >= 0) ::close(dir);
    if (!closed || !synced) {
        *error = "cannot write " + target_ + ": " + errorText(closed ? syncError : closeError);
        return Commit::failed;
    }
    return Commit::done;
}
}  // namespace cli
