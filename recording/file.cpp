// The buffered file the readers share. stdio's own buffering is turned off:
// the readers ask for a few bytes at a time, and one copy through our buffer
// is all they pay for.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "recording.h"
#include "runtime/runtime.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

void noteReadFault(ReadFault* fault, const ReadFault* seen) {
    if (fault && fault->errorNumber == 0 && seen->errorNumber != 0) *fault = *seen;
}

namespace {

// Fills the buffer from `offset` on, `needed` bytes at least where the file
// has them; false when no byte could be read there. The same positional read
// as the decoder's: one way to the disk, and one way its failures are told.
bool fillAt(RecordingFile* file, int64_t offset, size_t needed) {
    if (file->atEnd && offset >= file->bufferStart &&
        offset >= file->bufferStart + static_cast<int64_t>(file->bufferFill))
        return false;
    file->bufferStart = offset;
    file->bufferFill = 0;
    file->atEnd = false;
    ReadFault ahead = {0, 0};
    size_t asked = kFileBufferSize;
    size_t got = fileReadAt(file, offset, file->buffer, asked, &ahead);
    if (ahead.errorNumber != 0 && got < needed) {
        // A bad spot in what was read ahead is no failure of the bytes asked for.
        ahead = ReadFault{0, 0};
        asked = needed < asked ? needed : asked;
        got = fileReadAt(file, offset, file->buffer, asked, &ahead);
        noteReadFault(&file->fault, &ahead);
    }
    file->bufferFill = got;
    // Only a read the file ended, not one that failed, says where it ends.
    file->atEnd = got < asked && ahead.errorNumber == 0;
    return got > 0;
}

#if defined(_WIN32)
// Names are UTF-8: the narrow calls would take them in the local code page.
// Only regular files and character devices are read, as elsewhere; the
// handle shares reading, writing and deleting, as an open file on POSIX does.
std::FILE* openForReading(const char* name) {
    wchar_t* wide = wideFromUtf8(name);
    if (!wide) return nullptr;
    HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The reason as errno, as the POSIX open leaves it.
    const DWORD error = GetLastError();
    const DWORD attributes = handle == INVALID_HANDLE_VALUE ? GetFileAttributesW(wide) : 0;
    std::free(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            errno = EISDIR;
        else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
            errno = ENOENT;
        else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)
            errno = EACCES;
        else
            errno = EIO;
        return nullptr;
    }
    const DWORD type = GetFileType(handle);
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_CHAR) {
        CloseHandle(handle);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = _fdopen(fd, "rb");
    if (!file) _close(fd);
    return file;
}
#else
// Only regular files and character devices are read. The open itself must not
// wait: a FIFO would block it until a writer came, past any Ctrl-C.
std::FILE* openForReading(const char* name) {
    int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    int flags = 0;
    bool readable = ::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISCHR(info.st_mode)) &&
                    (flags = ::fcntl(fd, F_GETFL)) != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
    std::FILE* handle = readable ? ::fdopen(fd, "rb") : nullptr;
    if (!handle) ::close(fd);
    return handle;
}
#endif

}  // namespace

// A source's reads, as the system's would be: in pieces until done, the end,
// or a failure.
static size_t sourceReadAt(const RecordingFile* file, int64_t offset, void* destination, size_t count, ReadFault* fault) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    size_t done = 0;
    if (offset < 0) return 0;
    while (done < count) {
        int number = 0;
        const size_t got = file->source.readAt(file->source.context, offset + static_cast<int64_t>(done), out + done,
                                               count - done, &number);
        done += got < count - done ? got : count - done;
        if (number != 0) {
            const ReadFault seen{number, offset + static_cast<int64_t>(done)};
            noteReadFault(fault, &seen);
            break;
        }
        if (got == 0) break;
    }
    return done;
}

void fileOpenSource(RecordingFile* file, const ReadSource* source) {
    file->handle = nullptr;
    file->source = *source;
    file->position = 0;
    file->bufferStart = 0;
    file->bufferFill = 0;
    file->atEnd = false;
    file->fault = ReadFault{0, 0};
}

bool fileOpen(RecordingFile* file, const char* name) {
    file->handle = openForReading(name);
    file->source = ReadSource{nullptr, nullptr, -1};
    file->position = 0;
    file->bufferStart = 0;
    file->bufferFill = 0;
    file->atEnd = false;
    file->fault = ReadFault{0, 0};
    if (!file->handle) return false;
    std::setvbuf(file->handle, nullptr, _IONBF, 0);
    return true;
}

void fileClose(RecordingFile* file) {
    if (file->handle) std::fclose(file->handle);
    file->handle = nullptr;
}

bool fileSeek(RecordingFile* file, int64_t offset) {
    if (offset < 0) return false;
    file->position = offset;
    return true;
}

bool fileMove(RecordingFile* file, int64_t delta) {
    if (delta > 0 && file->position > INT64_MAX - delta) return false;
    int64_t target = file->position + delta;
    if (target < 0) return false;
    file->position = target;
    return true;
}

bool fileRead(RecordingFile* file, void* destination, size_t count) {
    unsigned char* out = static_cast<unsigned char*>(destination);
    size_t done = 0;
    while (done < count) {
        int64_t index = file->position - file->bufferStart;
        if (index >= 0 && index < static_cast<int64_t>(file->bufferFill)) {
            size_t available = file->bufferFill - static_cast<size_t>(index);
            size_t take = count - done < available ? count - done : available;
            std::memcpy(out + done, file->buffer + index, take);
            done += take;
            file->position += static_cast<int64_t>(take);
        } else if (!fillAt(file, file->position, count - done)) {
            return false;
        }
    }
    return true;
}

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <cerrno>

size_t fileReadAt(const RecordingFile* file, int64_t offset, void* destination, size_t count, ReadFault* fault) {
    if (file->source.readAt) return sourceReadAt(file, offset, destination, count, fault);
    if (!file->handle || offset < 0) return 0;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file->handle)));
    unsigned char* out = static_cast<unsigned char*>(destination);
    size_t done = 0;
    while (done < count) {
        OVERLAPPED at = {};
        uint64_t where = static_cast<uint64_t>(offset) + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD want = count - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count - done);
        DWORD got = 0;
        if (!ReadFile(h, out + done, want, &got, &at)) {
            // The end shows as an error of its own; anything else failed.
            if (GetLastError() != ERROR_HANDLE_EOF) {
                const ReadFault seen{EIO, static_cast<int64_t>(where)};
                noteReadFault(fault, &seen);
            }
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}
#else
#include <cerrno>
#include <unistd.h>

size_t fileReadAt(const RecordingFile* file, int64_t offset, void* destination, size_t count, ReadFault* fault) {
    if (file->source.readAt) return sourceReadAt(file, offset, destination, count, fault);
    if (!file->handle || offset < 0) return 0;
    const int fd = fileno(file->handle);
    unsigned char* out = static_cast<unsigned char*>(destination);
    size_t done = 0;
    while (done < count) {
        if (offset > INT64_MAX - static_cast<int64_t>(done)) break;
        size_t want = count - done > (size_t(1) << 30) ? (size_t(1) << 30) : count - done;
        ssize_t got = ::pread(fd, out + done, want, static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // A device that cannot seek has no positions to read at: it ends
            // there, as it did for the readers before.
            if (errno != ESPIPE) {
                const ReadFault seen{errno, offset + static_cast<int64_t>(done)};
                noteReadFault(fault, &seen);
            }
            break;
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}
#endif

int64_t fileSize(const RecordingFile* file) {
    if (file->source.readAt) return file->source.size;
    if (!file->handle) return -1;
#if defined(_WIN32)
    struct _stat64 info;
    return _fstat64(_fileno(file->handle), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
#else
    struct stat info;
    return fstat(fileno(file->handle), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
#endif
}

bool fileIdentity(const RecordingFile* file, FileIdentity* identity) {
#if defined(_WIN32)
    // The volume and file index name the file (its st_ino is 0); the last
    // write and change times, the latter moved by any change of contents or
    // attributes, as st_ctime is (st_ctime is the creation time there).
    if (!file->handle) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file->handle)));
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO times;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &times, sizeof times))
        return false;
    // 100 ns ticks from 1601 to seconds and nanoseconds from 1970.
    const int64_t kTicksTo1970 = INT64_C(116444736000000000);
    auto split = [&](LARGE_INTEGER ticks, int64_t* seconds, int32_t* nanoseconds) {
        const int64_t since = ticks.QuadPart - kTicksTo1970;
        int64_t s = since / 10000000, rest = since % 10000000;
        if (rest < 0) {
            rest += 10000000;
            --s;
        }
        *seconds = s;
        *nanoseconds = static_cast<int32_t>(rest * 100);
    };
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    split(times.LastWriteTime, &identity->modifiedSeconds, &identity->modifiedNanoseconds);
    split(times.ChangeTime, &identity->changedSeconds, &identity->changedNanoseconds);
    return true;
#else
    struct stat info;
    if (!file->handle || fstat(fileno(file->handle), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    identity->device = static_cast<uint64_t>(info.st_dev);
    identity->inode = static_cast<uint64_t>(info.st_ino);
    identity->size = static_cast<int64_t>(info.st_size);
#if defined(__APPLE__)
    const struct timespec modified = info.st_mtimespec, changed = info.st_ctimespec;
#else
    const struct timespec modified = info.st_mtim, changed = info.st_ctim;
#endif
    identity->modifiedSeconds = static_cast<int64_t>(modified.tv_sec);
    identity->modifiedNanoseconds = static_cast<int32_t>(modified.tv_nsec);
    identity->changedSeconds = static_cast<int64_t>(changed.tv_sec);
    identity->changedNanoseconds = static_cast<int32_t>(changed.tv_nsec);
    return true;
#endif
}
