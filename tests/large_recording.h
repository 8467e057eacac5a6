// A recording over 4 GiB, kept sparse: its data section reaches past the
// mark through long skipped blocks of the other time axis. Shared by the
// test through our host and the one through Octave.
#ifndef QELBOR_TESTS_LARGE_RECORDING_H
#define QELBOR_TESTS_LARGE_RECORDING_H

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "writer/writer.h"
#include "recording/powers_of_ten.h"

namespace large {

const int64_t kFourGiB = INT64_C(1) << 32;
const int32_t kLongestSkip = 0x7FFFFFF0;   // 2^31 - 16: the longest block length roundUp16 keeps positive

#if defined(_WIN32)
// A file marked sparse in the temporary directory, removed at the end: the
// writes past its end leave the bytes between unallocated.
class SparseFile {
public:
    SparseFile() {
        wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
        if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"qlb", 0, name)) return;
        handle_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return;
        name_ = name;
        const int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
        path_.assign(n > 0 ? n - 1 : 0, '\0');
        WideCharToMultiByte(CP_UTF8, 0, name, -1, &path_[0], n, nullptr, nullptr);
        DWORD unused = 0;
        DeviceIoControl(handle_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr);
    }
    ~SparseFile() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (!name_.empty()) DeleteFileW(name_.c_str());
    }
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;

    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    const std::string& path() const { return path_; }
    bool write(int64_t at, const writer::Bytes& bytes) {
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
        DWORD written = 0;
        return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &where) &&
               written == bytes.size();
    }
    int64_t allocatedBytes() const {
        FILE_STANDARD_INFO info;
        return GetFileInformationByHandleEx(handle_, FileStandardInfo, &info, sizeof info)
                   ? static_cast<int64_t>(info.AllocationSize.QuadPart)
                   : -1;
    }
    int64_t size() const {
        LARGE_INTEGER size;
        return GetFileSizeEx(handle_, &size) ? static_cast<int64_t>(size.QuadPart) : -1;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::wstring name_;
    std::string path_;
};
#else
// A file in a directory that keeps holes (TMPDIR or /tmp, the working
// directory, /dev/shm: the first that does), removed at the end.
class SparseFile {
public:
    SparseFile() {
        const char* tmp = std::getenv("TMPDIR");
        const std::vector<std::string> candidates = {tmp && *tmp ? tmp : "/tmp", ".", "/dev/shm"};
        for (const std::string& dir : candidates) {
            std::string pattern = dir + "/qelbor-large-XXXXXX";
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            fd_ = mkstemp(name.data());
            if (fd_ < 0) continue;
            path_ = name.data();
            if (keepsHoles()) return;
            close();
        }
    }
    ~SparseFile() { close(); }
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    bool write(int64_t at, const writer::Bytes& bytes) {
        return pwrite(fd_, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
    }
    int64_t allocatedBytes() const {
        struct stat info;
        return fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_blocks) * 512 : -1;
    }
    int64_t size() const {
        struct stat info;
        return fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    }

private:
    // One byte 64 MiB in must not allocate the 64 MiB before it.
    bool keepsHoles() {
        const unsigned char byte = 1;
        return pwrite(fd_, &byte, 1, 64 << 20) == 1 && allocatedBytes() < (1 << 20) && ftruncate(fd_, 0) == 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
        fd_ = -1;
        path_.clear();
    }
    int fd_ = -1;
    std::string path_;
};
#endif

// One analog channel (gain 1, offset 3: each value is its raw word + 3) and
// one logic unit with all four probes, seven points of two words each.
// Points 0-2 lie near the start; points 3-4 in a block whose samples straddle
// the 4 GiB mark (point 3 before it, point 4 after); points 5-6 past 6 GiB.
struct Recording {
    std::vector<std::pair<int64_t, writer::Bytes>> pieces;   // what to write where; the rest is a hole
    int64_t size = 0;
    std::vector<uint16_t> words = {101,    0x0001, 102,    0x8000, 103,   0x0003, 0xFFFE,
                                   0x00F0, 0xFFFF, 0x0F00, 65000,  0xFFFF, 7,      0x1234};
    size_t points() const { return words.size() / 2; }
    double analog(size_t point) const { return words[2 * point] + 3.0; }
    uint8_t bit(size_t point, unsigned b) const { return (words[2 * point + 1] >> b) & 1u; }
    double time(size_t point) const { return static_cast<double>(point) * powerOfTen(-3); }
};

// The 32-byte header of a data block of the other axis; the reader skips
// roundUp16(length) - 32 bytes after it, over what is a hole here.
inline writer::Bytes skippedBlockHeader(int32_t length) {
    writer::Bytes header = writer::filled(32);
    writer::putText(header, 0, "LXIIWBLK");
    header[8] = 1;   // time axis 2, not the one read
    writer::putU32(header, 12, static_cast<uint32_t>(length));
    return header;
}

inline writer::Bytes dataBlockOf(const std::vector<uint16_t>& words, size_t from, size_t count) {
    writer::DataBlock d;
    d.entries = 2;
    d.samples.assign(words.begin() + static_cast<long>(from), words.begin() + static_cast<long>(from + count));
    return writer::dataBlock(d);
}

inline Recording recording() {
    using namespace writer;
    Recording r;
    TimeAxis axis;
    axis.totalPoints = static_cast<uint32_t>(r.points());
    axis.entries = {analog(0, 0), logic(0, 0xF)};
    AnalogSettings settings;
    settings.offset = {3, 0};
    const Bytes info = infoSection({timeAxisBlock(axis), analogSettingsBlock(settings), logicSettingsBlock({})});
    const Bytes head = recordingFile({}, info, dataSection({}));   // header, info, "LWBBWDAT"
    int64_t at = 0;
    auto put = [&](Bytes bytes, int64_t advance) {
        r.pieces.emplace_back(at, std::move(bytes));
        at += advance;
    };
    put(head, static_cast<int64_t>(head.size()));
    Bytes first = dataBlockOf(r.words, 0, 6);
    put(first, static_cast<int64_t>(first.size()));

    // Skips move in steps of 16. The head is a multiple of 16 and the first
    // block 80 + 12 bytes, which puts the straddling block's header exactly
    // 84 bytes before the mark: 80 bytes of header and record, then point 3.
    const int64_t target = kFourGiB - 84;
    const int64_t third = (target - at) / 3 / 16 * 16;
    for (int64_t length : {third, third, target - at - 2 * third})
        put(skippedBlockHeader(static_cast<int32_t>(length)), length);
    Bytes straddling = dataBlockOf(r.words, 6, 4);
    put(straddling, static_cast<int64_t>(straddling.size()));
    put(skippedBlockHeader(kLongestSkip), kLongestSkip);
    Bytes last = dataBlockOf(r.words, 10, 4);
    put(last, static_cast<int64_t>(last.size()));
    r.size = at;
    return r;
}

// Empty when the layout is what the comments above say.
inline std::string checkLayout(const Recording& r) {
    const std::vector<std::pair<int64_t, writer::Bytes>>& p = r.pieces;
    if (p.size() != 8) return "expected 8 pieces";
    if (p[5].first != kFourGiB - 84) return "the straddling block is off the 16-byte grid of skips";
    for (size_t i = 2; i <= 4; ++i)
        if (p[i + 1].first - p[i].first > kLongestSkip) return "a skip is longer than a block can be";
    if (r.size <= 6 * (INT64_C(1) << 30)) return "the last block lies before 6 GiB";
    return "";
}

// Writes the recording into `file`; empty on success, else what went wrong.
inline std::string write(SparseFile& file, const Recording& r) {
    std::string problem = checkLayout(r);
    if (!problem.empty()) return problem;
    for (const auto& piece : r.pieces)
        if (!file.write(piece.first, piece.second)) return "cannot write at " + std::to_string(piece.first);
    if (file.size() != r.size) return "the file has another size";
    if (file.allocatedBytes() >= (1 << 22)) return "the file was meant to be sparse";
    return "";
}

}  // namespace large

#endif
