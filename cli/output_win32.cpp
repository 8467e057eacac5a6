// Output's Windows half: the names are UTF-8, opened through the wide API;
// a file is written under a hidden temporary name beside its final one,
// flushed to the disk, and moved over it with the move written through.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "output.h"
#include "output_halves.h"
#include "reader/names.h"

namespace cli {

using qelbor::utf8Name;
using qelbor::wideName;

const char kSeparators[] = "/\\:";

namespace {

size_t lastSeparator(const std::string& path) { return path.find_last_of("/\\"); }

}  // namespace

std::string directoryOf(const std::string& path) {
    const size_t slash = lastSeparator(path);
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    // "C:\" and "\" are directories of their own; "C:\x" is in "C:\".
    return slash == 0 || (slash == 2 && path[1] == ':') ? path.substr(0, slash + 1) : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = lastSeparator(path);
    if (slash == std::string::npos) return path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
    return path.substr(slash + 1);
}

std::string join(const std::string& directory, const std::string& name) {
    const char last = directory.empty() ? '\\' : directory.back();
    return last == '\\' || last == '/' || last == ':' ? directory + name : directory + "\\" + name;
}

std::string tempPrefix(const std::string& target) { return "." + baseOf(target) + kTempMark; }

namespace {

// The reason for a system error code, in the system's words.
std::string systemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                   reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n && text ? utf8Name(text) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// NUL, CON, COM1, aux.csv, "lpt1 .txt", NUL:: names that open a device in
// every directory, whatever their extension or stream.
bool reservedDeviceName(const std::string& path) {
    std::string stem = baseOf(path);
    stem = stem.substr(0, stem.find_first_of(".:"));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (stem == name) return true;
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '0' &&
        stem[3] <= '9')
        return true;
    // COM¹, COM², COM³ and the LPT ones, in UTF-8.
    return stem.size() == 5 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           static_cast<unsigned char>(stem[3]) == 0xC2 &&
           (static_cast<unsigned char>(stem[4]) == 0xB9 || static_cast<unsigned char>(stem[4]) == 0xB2 ||
            static_cast<unsigned char>(stem[4]) == 0xB3);
}

// Temporary files of ours that no writer holds open: a process that was
// killed left them. A live writer's is open without delete sharing, so
// the delete fails on it.
void removeStaleTemps(const std::string& target) {
    const std::string directory = directoryOf(target), prefix = tempPrefix(target);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wideName(join(directory, prefix + "*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const std::string name = utf8Name(found.cFileName);
        if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0 ||
            (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            continue;
        DeleteFileW(wideName(join(directory, name)).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

const char kOutputHelp[] = R"(An existing output is left alone unless --force is given (a read-only one stays
read-only), and only a regular file is replaced: device names (NUL, CON, COM1,
aux.csv, NUL:) and links are refused, and so is a directory. Outputs are
written beside the final name, every write checked and flushed to disk, and
moved over it when complete: on a failure or Ctrl-C before the move the
previous output stays and nothing is left behind.
)";

const char kWildcardHelp[] =
    "qelbor.exe expands * and ? in the last part of each FILE itself, as Windows\n"
    "programs do (qelbor info *.mem); a pattern that matches nothing is kept as given.";

std::vector<std::string> expandWildcards(const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const std::string& file : files) {
        const size_t slash = lastSeparator(file);
        const size_t start = slash != std::string::npos ? slash + 1 : file.size() >= 2 && file[1] == ':' ? 2 : 0;
        if (file.find_first_of("*?", start) == std::string::npos) {
            out.push_back(file);
            continue;
        }
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW found;
        HANDLE search =
            FindFirstFileExW(wideName(file).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") names.push_back(name);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        if (names.empty()) {
            out.push_back(file);
            continue;
        }
        // As a directory listing shows them: case aside, then by case.
        std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
            const int folded = CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE);
            return folded != CSTR_EQUAL ? folded == CSTR_LESS_THAN
                                        : CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, FALSE) == CSTR_LESS_THAN;
        });
        for (const std::wstring& name : names) out.push_back(file.substr(0, start) + utf8Name(name.c_str()));
    }
    return out;
}

int standardOutputFd() { return _fileno(stdout); }

std::ptrdiff_t writeSome(int fd, const char* p, size_t size) {
    const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
    return ::_write(fd, p, chunk);
}

bool writeAgain(int) { return errno == EINTR; }

// The same volume and file index.
bool sameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION info[2];
    const std::string* names[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        HANDLE h = CreateFileW(wideName(*names[i]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool got = GetFileInformationByHandle(h, &info[i]);
        CloseHandle(h);
        if (!got) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool makeDirectories(const std::string& directory, std::string* error) {
    auto isDirectory = [](const std::string& path) {
        const DWORD attributes = GetFileAttributesW(wideName(path).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    if (isDirectory(directory)) return true;
    for (size_t end = directory.find_first_not_of("/\\"); end != std::string::npos;) {
        end = directory.find_first_of("/\\", end);
        const std::string path = directory.substr(0, end);
        if (end != std::string::npos) end = directory.find_first_not_of("/\\", end);
        // "C:" is the drive's current directory, there already.
        if (path.size() == 2 && path[1] == ':') continue;
        if (!CreateDirectoryW(wideName(path).c_str(), nullptr)) {
            const DWORD code = GetLastError();
            if (code == ERROR_ALREADY_EXISTS && isDirectory(path)) continue;
            *error = "-d " + directory + ": " +
                     (code == ERROR_ALREADY_EXISTS ? path + " exists and is not a directory"
                                                   : "cannot create " + path + ": error " + std::to_string(code));
            return false;
        }
    }
    return true;
}
// Windows has no streams but standard output: classify() never gives one.
bool Output::openStream(const std::string& name, std::string* error) {
    *error = "cannot open " + name + ": " + errorText(ENOTSUP);
    return false;
}

bool Output::classify(const std::string& name, bool replace, bool streamable, Kind* kind, std::string* target,
                      std::string* error) {
    (void)streamable;
    if (name == "-") {
        *kind = Kind::standardOutput;
        return true;
    }
    if (name.back() == '/' || name.back() == '\\') {
        *error = name + " names a directory: -o names the output file (-d DIR writes into a directory)";
        return false;
    }
    if (reservedDeviceName(name) || name.compare(0, 4, "\\\\.\\") == 0 || name.compare(0, 4, "//./") == 0) {
        *error = name + " names a device: the output is written only to a regular file (or standard output, -o -)";
        return false;
    }
    // Past a drive, a colon names a stream of a file, or nothing.
    if (baseOf(name).find(':') != std::string::npos) {
        *error = name + ": a file name cannot hold ':' (the output is written only to a regular file)";
        return false;
    }
    const std::wstring path = wideName(name);
    const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            *error = name + " is a directory: -o names the output file (-d DIR writes into a directory)";
            return false;
        }
        // A link would be replaced by the file, not its target.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            *error = name + " is not a regular file: it is not replaced";
            return false;
        }
        if (!replace) {
            *error = name + " exists (--force replaces it)";
            return false;
        }
    } else {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            *error = "cannot write " + name + ": " + systemText(code);
            return false;
        }
    }
    *target = name;
    *kind = Kind::file;
    return true;
}

bool Output::createFile(bool, std::string* error) {
    removeStaleTemps(target_);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_FILE_EXISTS;
    for (int tries = 0; tries < 100 && handle == INVALID_HANDLE_VALUE && code == ERROR_FILE_EXISTS; ++tries) {
        tempPath_ = randomTempName(target_);
        // No delete sharing: another export takes it for a live one.
        handle = CreateFileW(wideName(tempPath_).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        code = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        tempPath_.clear();
        *error = "cannot create a file in " + directoryOf(target_) + ": " + systemText(code);
        return false;
    }
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd_ < 0) {
        CloseHandle(handle);
        DeleteFileW(wideName(tempPath_).c_str());
        tempPath_.clear();
        *error = "cannot create a file in " + directoryOf(target_) + ": " + errorText(errno);
        return false;
    }
    libraryPath_ = tempPath_;
    return true;
}

void Output::discard() {
    if (kind_ == Kind::file) {
        if (fd_ >= 0) _close(fd_);
        if (!tempPath_.empty()) DeleteFileW(wideName(tempPath_).c_str());
    }
    kind_ = Kind::none;
    fd_ = -1;
    tempPath_.clear();
}

// A new file takes the permissions of its directory, as a replaced one had
// most likely too; its read-only attribute is kept by putInPlace().
bool Output::keepOwnership(std::string*) { return true; }

// A read-only output stays read-only, as its 0444 does on Linux. Windows
// moves nothing over a read-only file, so the old one is made writable
// just for the move, and read-only again when the move fails.
bool Output::putInPlace(std::string* error) {
    const std::wstring temp = wideName(tempPath_), target = wideName(target_);
    const DWORD old = replace_ ? GetFileAttributesW(target.c_str()) : INVALID_FILE_ATTRIBUTES;
    const bool readOnly = old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY);
    const DWORD writable = old & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    const DWORD mine = GetFileAttributesW(temp.c_str());
    if (readOnly &&
        (mine == INVALID_FILE_ATTRIBUTES || !SetFileAttributesW(temp.c_str(), mine | FILE_ATTRIBUTE_READONLY) ||
         !SetFileAttributesW(target.c_str(), writable ? writable : FILE_ATTRIBUTE_NORMAL))) {
        const DWORD code = GetLastError();
        SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
        *error = "cannot replace " + target_ + ", which is read-only: " + systemText(code);
        return false;
    }
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_ ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(temp.c_str(), target.c_str(), flags)) {
        const DWORD code = GetLastError();
        if (readOnly) {
            SetFileAttributesW(target.c_str(), old);
            SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);   // for discard() to delete it
        }
        *error = moveFailure(target_, code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS, systemText(code));
        return false;
    }
    tempPath_.clear();
    return true;
}

Output::Commit Output::commit(std::string* error) {
    if (kind_ == Kind::standardOutput) return Commit::done;
    // On disk before it takes the final name: the flush reports every error
    // of the writes, a full disk among them.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    if (!FlushFileBuffers(handle)) {
        *error = "cannot write " + target_ + ": " + systemText(GetLastError());
        discard();
        return Commit::failed;
    }
    if (std::getenv("QELBOR_TEST_PAUSE_BEFORE_RENAME")) {
        // Until the test interrupts it, bounded so that nothing hangs.
        std::fputs("qelbor: paused before the rename\n", stderr);
        std::fflush(stderr);
        for (int i = 0; i < 3000 && !interruption(); ++i) Sleep(10);
    }
    // The move needs the file closed; a stale-file sweep of another export
    // that comes in between makes the move fail, never the old output go.
    const int fd = fd_;
    fd_ = -1;
    if (_close(fd) != 0) {
        *error = "cannot write " + target_ + ": " + errorText(errno);
        discard();
        return Commit::failed;
    }
    const Commit moved = moveInPlace(error);
    if (moved != Commit::done) return moved;
    kind_ = Kind::none;
    return Commit::done;
}

}  // namespace cli
