#include "support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace support {

int processThreads() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

TempFile::TempFile(const writer::Bytes& contents) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/qelbor-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) throw std::runtime_error("cannot create a temporary file");
    path_ = name.data();
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write a temporary file");
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

OpenRecording::OpenRecording(const writer::Bytes& contents) : temp_(contents) {
    if (!fileOpen(&file_, temp_.path().c_str())) throw std::runtime_error("cannot open a temporary file");
}

OpenRecording::~OpenRecording() { fileClose(&file_); }

int openFileCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

namespace {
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
    owned.push_back(host::makeString(path));
    for (double value : extra) owned.push_back(host::makeDouble(value));
    std::vector<const mxArray*> inputs;
    for (const host::Array& a : owned) inputs.push_back(a.get());
    Load out;
    int before = openFileCount();
    out.result = host::call(5, inputs, options);
    out.filesLeftOpen = openFileCount() - before;
    return out;
}

Load loadBytes(const writer::Bytes& contents, const std::vector<double>& extra, host::CallOptions options) {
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
