// Helpers shared by the tests: temporary recordings, calls through our host,
// and the open-file count that shows the module closed what it opened.
#ifndef QELBOR_TESTS_SUPPORT_H
#define QELBOR_TESTS_SUPPORT_H

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/host_call.h"
#include "recording/census.h"
#include "recording/powers_of_ten.h"
#include "recording/recording.h"
#include "runtime/census.h"
#include "runtime/runtime.h"
#include "writer/writer.h"

namespace support {

// A file in the temporary directory, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const writer::Bytes& contents);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A recording file opened for the readers, closed and removed at the end.
class OpenRecording {
public:
    explicit OpenRecording(const writer::Bytes& contents);
    ~OpenRecording();
    RecordingFile* file() { return &file_; }

private:
    TempFile temp_;
    RecordingFile file_;
};

// The process's open files (on Windows, its handles), and their descriptors.
int openFileCount();
std::set<int> openDescriptors();
// The threads the process has now.
int processThreads();
// The threads once they are `expected` or fewer, or after about two seconds:
// a joined thread can stay listed for a moment after its join returned.
int processThreadsOnceAtMost(int expected);

// What the tests need of the system, on POSIX and on Windows alike; names
// are UTF-8.
std::string tempDirectory();
void setEnv(const char* name, const char* value);
void unsetEnv(const char* name);
std::FILE* openFile(const std::string& path, const char* mode);
bool removeFile(const std::string& path);
// A file's last write and change times, from 1970.
struct FileTimes {
    int64_t modifiedSeconds, changedSeconds;
    int32_t modifiedNanoseconds, changedNanoseconds;
};
bool fileTimes(const std::string& path, FileTimes* times);
// Gives `to` the last write time of `from`.
bool copyModifiedTime(const std::string& from, const std::string& to);
// Writes `bytes` over the start of the file, which keeps its size.
bool writeInPlace(const std::string& path, const writer::Bytes& bytes);
bool cutTo(const std::string& path, int64_t size);
bool renameOver(const std::string& from, const std::string& to);
#if defined(_WIN32)
std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& text);
// A fresh path in the temporary directory.
std::string uniqueName(const std::string& prefix);
#endif

// Runs `body` inside a call of our host, so that what it prints and leaves
// allocated is captured and counted.
host::CallResult runInHost(const std::function<void()>& body, host::CallOptions options = {});

// A call of Qelbor(path, extra...) with five outputs, checked for leaks and
// for a file left open.
struct Load {
    host::CallResult result;
    int filesLeftOpen = 0;
};
Load load(const std::string& path, const std::vector<double>& extra = {}, host::CallOptions options = {});
Load loadBytes(const writer::Bytes& contents, const std::vector<double>& extra = {},
               host::CallOptions options = {});

// A small valid recording: one axis, the given list, settings blocks and data blocks.
writer::Bytes simpleRecording(const writer::TimeAxis& axis, const std::vector<writer::Bytes>& settings,
                              const std::vector<writer::Bytes>& dataBlocks);

// One analog channel (0, 0) of unit scaling, its points in one data block per list.
writer::Bytes oneChannelRecording(uint32_t totalPoints, const std::vector<std::vector<uint16_t>>& blocks);

// The column-major contents of an output as doubles or bytes.
std::vector<double> doubleValues(const mxArray* array);
std::vector<uint8_t> byteValues(const mxArray* array);

}  // namespace support

#endif
