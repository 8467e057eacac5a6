// What the decoder asks of the system: how many threads (QELBOR_THREADS or
// the machine's), how much memory there is, huge pages for fresh outputs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#include <sys/sysinfo.h>
#endif
#endif

#include "checked.h"
#include "recording.h"

namespace {

// Output bytes a decoding thread is given at the least: below this, handing
// a thread its share costs more than it saves. The threads are kept between
// calls, so a window of a few MiB already gains from several.
const uint64_t kOutputBytesPerThread = uint64_t(512) << 10;

// An ignored QELBOR_THREADS: the first one a decode met, written once by the thread that claims it and
// readable once the state says written: decodes may run on several threads
// of the caller at once.
enum { kWarningNone, kWarningWriting, kWarningWritten };
enum { kShownSettingBytes = 64 };
char threadsWarning[128 + kShownSettingBytes];
std::atomic<int> threadsWarningState{kWarningNone};
std::atomic<bool> threadsWarningTaken{false};

void noteIgnoredThreads(const char* setting) {
    int expected = kWarningNone;
    if (!threadsWarningState.compare_exchange_strong(expected, kWarningWriting)) return;
    // The value as set, kept to one line and a readable length, cut between
    // UTF-8 characters.
    char shown[kShownSettingBytes + 4];
    size_t length = std::strlen(setting);
    const bool cut = length > kShownSettingBytes;
    if (cut) {
        length = kShownSettingBytes;
        while (length > 0 && (static_cast<unsigned char>(setting[length]) & 0xC0) == 0x80) --length;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(setting[i]);
        shown[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    std::strcpy(shown + length, cut ? "..." : "");
    std::snprintf(threadsWarning, sizeof threadsWarning,
                  "QELBOR_THREADS=%s is not a whole number of 1 or more: ignored", shown);
    threadsWarningState.store(kWarningWritten, std::memory_order_release);
}

}  // namespace

void adviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

const char* takeThreadsWarning() {
    if (threadsWarningState.load(std::memory_order_acquire) != kWarningWritten) return nullptr;
    return threadsWarningTaken.exchange(true) ? nullptr : threadsWarning;
}

uint64_t machineMemoryBytes() {
#if defined(__linux__)
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        uint64_t ram = 0, swap = 0;
        if (checkedMultiply(info.totalram, unit, &ram) && checkedMultiply(info.totalswap, unit, &swap) &&
            checkedAdd(ram, swap, &ram))
            return ram;
    }
    return UINT64_MAX;
#elif defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    // The commit limit: physical memory plus the page file.
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPageFile : UINT64_MAX;
#else
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    uint64_t bytes = 0;
    if (pages > 0 && size > 0 && checkedMultiply(static_cast<uint64_t>(pages), static_cast<uint64_t>(size), &bytes))
        return bytes;
    return UINT64_MAX;
#endif
}

int waveformThreads(uint64_t outputBytes) {
    if (const char* setting = std::getenv("QELBOR_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(setting, &end, 10);
        if (end != setting && *end == '\0' && n >= 1)
            return n > kMaxDecodeThreads ? kMaxDecodeThreads : static_cast<int>(n);
        noteIgnoredThreads(setting);
    }
    const uint64_t wanted = outputBytes / kOutputBytesPerThread;
    if (wanted <= 1) return 1;
    uint64_t hardware = std::thread::hardware_concurrency();
    if (hardware == 0) return 1;
    if (hardware > kMaxDecodeThreads) hardware = kMaxDecodeThreads;
    return static_cast<int>(wanted < hardware ? wanted : hardware);
}

