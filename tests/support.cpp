/*
 * Gives the tests one set of system helpers, with a Windows and a POSIX body, and builds on it
 * their temporary files, descriptor lists and calls through the host. A load writes a recording to
 * a temporary file, lists the open descriptors, calls the module and lists them again, so that a
 * descriptor new afterwards counts as left open. Helpers such as the one that cuts a file report
 * failure by their result, while a temporary recording that cannot be made throws. The body run in
 * the host is reached through one shared pointer, so such runs must not nest or overlap.
 */
#include "support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#include <io.h>

#include <atomic>
#include <memory>

#include "runtime/runtime.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace support {

#if defined(_WIN32)
// The module's conversions, which the doors use too.
std::wstring wide(const std::string& utf8) {
    // The converted text is a C allocation that this function owns, hence std::free as the
    // deleter. A null result becomes an empty string.
    const std::unique_ptr<wchar_t, void (*)(void*)> out(wideFromUtf8(utf8.c_str()), std::free);
    return out ? std::wstring(out.get()) : std::wstring();
}

std::string utf8(const std::wstring& text) {
    const std::unique_ptr<char, void (*)(void*)> out(utf8FromWide(text.c_str()), std::free);
    return out ? std::string(out.get()) : std::string();
}

int processThreads() {
    int count = 0;
    // A thread snapshot covers the whole system whatever process id is passed, so the loop has to
    // pick out this process's threads by their owner.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry;
    // Thread32First fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self;
    CloseHandle(snapshot);
    return count;
}

std::string tempDirectory() {
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    // Zero means failure; a number above MAX_PATH is the buffer size that would have been needed,
    // with nothing usable in `path`.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary directory");
    std::string dir = utf8(std::wstring(path, n));
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir;
}

std::string uniqueName(const std::string& prefix) {
    // Two names asked for within one clock tick still differ by the counter, which is atomic so
    // that threads can ask at once.
    static std::atomic<unsigned> counter{0};
    return tempDirectory() + "\\" + prefix + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(GetTickCount64()) + "-" + std::to_string(counter++);
}

void setEnv(const char* name, const char* value) { _putenv_s(name, value); }
// For _putenv_s an empty value removes the variable.
void unsetEnv(const char* name) { _putenv_s(name, ""); }

std::FILE* openFile(const std::string& path, const char* mode) {
    return _wfopen(wide(path).c_str(), wide(mode).c_str());
}

bool removeFile(const std::string& path) { return DeleteFileW(wide(path).c_str()) != 0; }

namespace {

HANDLE openHandle(const std::string& path, DWORD access) {
    // Sharing reads, writes and deletion lets a test reach a file that is still open elsewhere, if
    // that handle shares too. OPEN_EXISTING neither creates nor empties a file.
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void splitTicks(LARGE_INTEGER ticks, int64_t* seconds, int32_t* nanoseconds) {
    // Ticks are 100 ns long and are first shifted to count from 1970. A remainder `since` of
    // 25000001 then gives 2 seconds and 5000001 * 100 = 500000100 nanoseconds.
    const int64_t since = ticks.QuadPart - INT64_C(116444736000000000);
    *seconds = since / 10000000;
    *nanoseconds = static_cast<int32_t>(since % 10000000 * 100);
}

}  // namespace

bool fileTimes(const std::string& path, FileTimes* times) {
    HANDLE h = openHandle(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The basic information is used because it holds the change time, which GetFileTime does not
    // return.
    FILE_BASIC_INFO info;
    const bool ok = GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
    CloseHandle(h);
    if (!ok) return false;
    splitTicks(info.LastWriteTime, &times->modifiedSeconds, &times->modifiedNanoseconds);
    splitTicks(info.ChangeTime, &times->changedSeconds, &times->changedNanoseconds);
    return true;
}

bool copyModifiedTime(const std::string& from, const std::string& to) {
    HANDLE source = openHandle(from, FILE_READ_ATTRIBUTES);
    FILETIME accessed, written;
    // The && keeps GetFileTime off an invalid handle; the two times are set only when `read` is
    // true.
    const bool read = source != INVALID_HANDLE_VALUE && GetFileTime(source, nullptr, &accessed, &written);
    if (source != INVALID_HANDLE_VALUE) CloseHandle(source);
    // The target is opened only after a successful read, so the one test below covers a failure on
    // either side.
    HANDLE target = read ? openHandle(to, FILE_WRITE_ATTRIBUTES) : INVALID_HANDLE_VALUE;
    if (target == INVALID_HANDLE_VALUE) return false;
    // The null leaves the target's creation time alone; the access time is copied along with the
    // write time.
    const bool set = SetFileTime(target, nullptr, &accessed, &written);
    CloseHandle(target);
    return set;
}

bool writeInPlace(const std::string& path, const writer::Bytes& bytes) {
    HANDLE h = openHandle(path, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // A short write counts as failure. Nothing is truncated, so bytes past the written ones stay
    // as they were.
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    // CloseHandle stands first so that it also runs when the write failed.
    return CloseHandle(h) && ok;
}

bool cutTo(const std::string& path, int64_t size) {
    HANDLE h = openHandle(path, GENERIC_WRITE);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = size;
    // SetEndOfFile acts at the file pointer, so the move must come first. A size beyond the end
    // lengthens the file.
    const bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    return CloseHandle(h) && ok;
}

bool renameOver(const std::string& from, const std::string& to) {
    return MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}
#else
int processThreads() {
    int count = 0;
    // Linux lists one entry per thread here, besides the dot entries. Where the directory cannot
    // be opened the count is 0.
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

std::string tempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    return dir && *dir ? dir : "/tmp";
}

void setEnv(const char* name, const char* value) { ::setenv(name, value, 1); }
void unsetEnv(const char* name) { ::unsetenv(name); }

std::FILE* openFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool removeFile(const std::string& path) { return std::remove(path.c_str()) == 0; }

bool fileTimes(const std::string& path, FileTimes* times) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return false;
#if defined(__APPLE__)
    const struct timespec modified = info.st_mtimespec, changed = info.st_ctimespec;
#else
    const struct timespec modified = info.st_mtim, changed = info.st_ctim;
#endif
    times->modifiedSeconds = modified.tv_sec;
    times->modifiedNanoseconds = static_cast<int32_t>(modified.tv_nsec);
    times->changedSeconds = changed.tv_sec;
    times->changedNanoseconds = static_cast<int32_t>(changed.tv_nsec);
    return true;
}

bool copyModifiedTime(const std::string& from, const std::string& to) {
    struct stat info;
    if (::stat(from.c_str(), &info) != 0) return false;
#if defined(__APPLE__)
    // utimensat takes the access time first and the modification time second.
    const struct timespec times[2] = {info.st_atimespec, info.st_mtimespec};
#else
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
#endif
    return ::utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

bool writeInPlace(const std::string& path, const writer::Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    // The open has no O_TRUNC, so bytes past the written ones survive. A short write is a failure.
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
}

bool cutTo(const std::string& path, int64_t size) { return ::truncate(path.c_str(), size) == 0; }

bool renameOver(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }
#endif

TempFile::TempFile(const writer::Bytes& contents) {
#if defined(_WIN32)
    path_ = uniqueName("qelbor-test-");
    // The x mode makes the open fail if the name exists, so no other file is overwritten.
    std::FILE* f = _wfopen(wide(path_).c_str(), L"wbx");
    if (!f) throw std::runtime_error("cannot create a temporary file");
    const bool written = std::fwrite(contents.data(), 1, contents.size(), f) == contents.size();
    // fclose writes out what is still buffered, so its result matters as well; it is called first
    // to close the file even after a short write.
    if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write a temporary file");
#else
    std::string pattern = tempDirectory() + "/qelbor-test-XXXXXX";
    // mkstemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    path_ = name.data();
    size_t done = 0;
    // One write may take fewer bytes than asked, so the loop goes on from `done`; empty contents
    // skip it and leave an empty file.
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write a temporary file");
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
#endif
}

TempFile::~TempFile() { removeFile(path_); }

// `temp_` is declared before `file_`, so the file is on disk before it is opened. If the open
// throws, the finished `temp_` is still destroyed and removes it.
OpenRecording::OpenRecording(const writer::Bytes& contents) : temp_(contents) {
    if (!fileOpen(&file_, temp_.path().c_str())) throw std::runtime_error("cannot open a temporary file");
}

// This body runs before the members are destroyed, so the file is closed before it is removed.
OpenRecording::~OpenRecording() { fileClose(&file_); }

int openFileCount() { return static_cast<int>(openDescriptors().size()); }

std::set<int> openDescriptors() {
    std::set<int> open;
#if defined(_WIN32)
    // The C runtime's descriptors, which the module's files are opened as.
    for (int fd = 0; fd < 8192; ++fd)
        if (_get_osfhandle(fd) != -1) open.insert(fd);
#else
    // The listing's own descriptor appears in the result too.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
        closedir(dir);
    }
#endif
    return open;
}

// Polls up to 1000 times, 2 ms apart, and returns the last count even if it is still too high, so
// the caller must compare it.
int processThreadsOnceAtMost(int expected) {
    int count = processThreads();
    for (int i = 0; i < 1000 && count > expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        count = processThreads();
    }
    return count;
}

namespace {
// The host takes a plain function, which cannot capture, so the body reaches it through this
// pointer.
const std::function<void()>* hostBody;
void runHostBody(int, mxArray*[], int, const mxArray*[]) { (*hostBody)(); }
}  // namespace

host::CallResult runInHost(const std::function<void()>& body, host::CallOptions options) {
    hostBody = &body;
    host::CallResult r = host::callEntry(runHostBody, 0, {}, options);
    hostBody = nullptr;
    return r;
}

Load load(const std::string& path, const std::vector<double>& extra, host::CallOptions options) {
    std::vector<host::Array> owned;
    // `owned` keeps the arrays alive through the call, as `inputs` holds only bare pointers to
    // them.
    owned.push_back(host::makeString(path));
    for (double value : extra) owned.push_back(host::makeDouble(value));
    std::vector<const mxArray*> inputs;
    for (const host::Array& a : owned) inputs.push_back(a.get());
    Load out;
    // By number, not by count: a descriptor closed elsewhere during the call
    // would hide a leak, or fail a call that leaked none.
    const std::set<int> before = openDescriptors();
    out.result = host::call(5, inputs, options);
    // On Linux, if the first listing is {0, 1, 2, 3} with 3 its own descriptor and the call leaks
    // one, the leak takes 3 and the second listing takes 4: one new number, one file counted.
    for (int fd : openDescriptors()) out.filesLeftOpen += before.count(fd) == 0;
    return out;
}

Load loadBytes(const writer::Bytes& contents, const std::vector<double>& extra, host::CallOptions options) {
    // The file lives until load has returned.
    TempFile file(contents);
    return load(file.path(), extra, options);
}

writer::Bytes simpleRecording(const writer::TimeAxis& axis, const std::vector<writer::Bytes>& settings,
                              const std::vector<writer::Bytes>& dataBlocks) {
    std::vector<writer::Bytes> info = {writer::timeAxisBlock(axis)};
    info.insert(info.end(), settings.begin(), settings.end());
    return writer::recordingFile({}, writer::infoSection(info), writer::dataSection(dataBlocks));
}

writer::Bytes oneChannelRecording(uint32_t totalPoints, const std::vector<std::vector<uint16_t>>& blocks) {
    writer::TimeAxis axis;
    // The total is not compared with the lists here: 10 with two lists of 4 samples describes ten
    // points and supplies eight.
    axis.totalPoints = totalPoints;
    axis.entries = {writer::analog(0, 0)};
    std::vector<writer::Bytes> data;
    for (const auto& samples : blocks) {
        writer::DataBlock block;
        block.samples = samples;
        data.push_back(writer::dataBlock(block));
    }
    return simpleRecording(axis, {writer::analogSettingsBlock(writer::unitSettings(0, 0))}, data);
}

// A missing array and an empty one both give an empty list, so check the output itself where the
// difference matters.
std::vector<double> doubleValues(const mxArray* array) {
    if (!array) return {};
    const double* data = host::doubles(array);
    size_t count = mxGetNumberOfElements(array);
    return data ? std::vector<double>(data, data + count) : std::vector<double>();
}

std::vector<uint8_t> byteValues(const mxArray* array) {
    if (!array) return {};
    const uint8_t* data = host::bytes(array);
    size_t count = mxGetNumberOfElements(array);
    return std::vector<uint8_t>(data, data + count);
}

}  // namespace support
