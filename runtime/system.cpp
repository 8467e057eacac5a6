// What the decoder asks of the system: how many threads (QELBOR_THREADS or
// the cores the process may use), how much memory there is, huge pages for
// fresh outputs.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#endif
#endif

#include "checked.h"
#include "policy.h"
#include "runtime.h"

namespace {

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

// The first line of a small file, or false.
bool readLine(const char* path, char* line, size_t size) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    const bool read = std::fgets(line, static_cast<int>(size), f) != nullptr;
    std::fclose(f);
    return read;
}

// CPUs, rounded up, of `quota` in every `period`; 0 for no quota.
int64_t quotaCores(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    return quota / period + (quota % period != 0);
}

int64_t leastLimit(int64_t a, int64_t b) { return a == 0 || (b != 0 && b < a) ? b : a; }

enum CgroupVersion { kCgroupV1, kCgroupV2 };
// What a cgroup limits: its CPU quota (in CPUs, rounded up) or its memory (bytes).
enum CgroupResource { kCgroupCpu, kCgroupMemory };

// A whole number of bytes, or 0 for "max", none, or one so large it is no limit.
int64_t memoryLimit(const char* line) {
    unsigned long long bytes = 0;
    if (std::sscanf(line, "%llu", &bytes) != 1 || bytes >= (1ull << 62)) return 0;
    return static_cast<int64_t>(bytes);
}

// The limit that the files in `directory` set, 0 for none.
int64_t directoryLimit(const char* directory, CgroupVersion version, CgroupResource resource) {
    char path[4096], line[128];
    auto readFile = [&](const char* name) {
        return std::snprintf(path, sizeof path, "%s/%s", directory, name) < static_cast<int>(sizeof path) &&
               readLine(path, line, sizeof line);
    };
    if (resource == kCgroupMemory)
        return readFile(version == kCgroupV2 ? "memory.max" : "memory.limit_in_bytes") ? memoryLimit(line) : 0;
    long long quota = 0, period = 0;
    if (version == kCgroupV2) {
        // "max 100000" or "150000 100000"
        if (!readFile("cpu.max") || std::sscanf(line, "%lld %lld", &quota, &period) != 2) return 0;
        return quotaCores(quota, period);
    }
    if (!readFile("cpu.cfs_quota_us") || std::sscanf(line, "%lld", &quota) != 1) return 0;
    if (!readFile("cpu.cfs_period_us") || std::sscanf(line, "%lld", &period) != 1) return 0;
    return quotaCores(quota, period);
}

// The least limit of the cgroup at `cgroup` under `mount` and of those above
// it, up to the mount's own: where the process's cgroup is not under the
// mount (a container that mounts only its own), the mount's own is its.
int64_t hierarchyLimit(const char* mount, const char* cgroup, CgroupVersion version, CgroupResource resource) {
    char directory[4096];
    if (std::snprintf(directory, sizeof directory, "%s%s", mount, cgroup) >= static_cast<int>(sizeof directory))
        return 0;
    const size_t mountLength = std::strlen(mount);
    int64_t limit = 0;
    for (;;) {
        limit = leastLimit(limit, directoryLimit(directory, version, resource));
        char* slash = std::strrchr(directory + mountLength, '/');
        if (!slash) break;
        *slash = '\0';
    }
    return limit;
}

// Whether a version 1 hierarchy's controller list ("cpu,cpuacct") holds `name`.
bool listsController(const char* controllers, size_t length, const char* name) {
    const size_t nameLength = std::strlen(name);
    for (size_t at = 0; at <= length;) {
        size_t end = at;
        while (end < length && controllers[end] != ',') ++end;
        if (end - at == nameLength && std::memcmp(controllers + at, name, nameLength) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The least limit on `resource` of the process's cgroups, 0 for none: `root`
// is where the cgroup file systems are mounted, `membership` the process's
// cgroup list. A version 1 controller of the resource is the one that
// applies where there is one.
int64_t cgroupLimit(const char* root, const char* membership, CgroupResource resource) {
    std::FILE* f = std::fopen(membership, "r");
    if (!f) return 0;
    const char* controller = resource == kCgroupCpu ? "cpu" : "memory";
    // Lines "id:controllers:path"; version 2's is "0::path".
    char line[4096], v1Controllers[256] = "", v1Path[4096] = "", v2Path[4096] = "";
    bool v1 = false, v2 = false;
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = '\0';
        char* first = std::strchr(line, ':');
        char* second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second) continue;
        const size_t controllers = static_cast<size_t>(second - first - 1);
        const char* path = second + 1;
        if (std::strlen(path) >= sizeof v1Path) continue;
        if (controllers == 0 && first == line + 1 && line[0] == '0') {
            v2 = true;
            std::strcpy(v2Path, path);
        } else if (listsController(first + 1, controllers, controller) && controllers < sizeof v1Controllers) {
            v1 = true;
            std::memcpy(v1Controllers, first + 1, controllers);
            v1Controllers[controllers] = '\0';
            std::strcpy(v1Path, path);
        }
    }
    std::fclose(f);
    // Paths from the mount's root: "/" is the root itself.
    const char* path = v1 ? v1Path : v2Path;
    if (std::strcmp(path, "/") == 0) path = "";
    char mount[4096];
    int64_t limit = 0;
    if (v1) {
        // Mounted by its controllers' names, the controller's own name among them a link.
        for (const char* name : {static_cast<const char*>(v1Controllers), controller}) {
            if (std::snprintf(mount, sizeof mount, "%s/%s", root, name) >= static_cast<int>(sizeof mount)) continue;
            limit = leastLimit(limit, hierarchyLimit(mount, path, kCgroupV1, resource));
        }
    } else if (v2) {
        limit = hierarchyLimit(root, path, kCgroupV2, resource);
    }
    return limit;
}

// The cores the calling thread may run on; 0 when the system cannot say.
int affinityCores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    // More CPUs than a cpu_set_t holds.
    for (int cpus = 2 * CPU_SETSIZE; errno == EINVAL && cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* large = CPU_ALLOC(cpus);
        if (!large) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        const int count = sched_getaffinity(0, size, large) == 0 ? CPU_COUNT_S(size, large) : 0;
        CPU_FREE(large);
        if (count > 0) return count;
    }
    return 0;
#elif defined(_WIN32)
    // A process spread over several processor groups has no single mask.
    USHORT groups = 0;
    if (!GetProcessGroupAffinity(GetCurrentProcess(), &groups, nullptr) && groups > 1)
        return static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    int count = 0;
    for (; process; process &= process - 1) ++count;
    return count;
#else
    return 0;
#endif
}

// The cgroup's limit, read once: -1 until then.
std::atomic<int> cgroupCores{-1};

}  // namespace

int cgroupCpuLimit(const char* root, const char* membership) {
    const int64_t limit = cgroupLimit(root, membership, kCgroupCpu);
    return limit > kMaxDecodeThreads ? kMaxDecodeThreads : static_cast<int>(limit);
}

uint64_t cgroupMemoryLimit(const char* root, const char* membership) {
    return static_cast<uint64_t>(cgroupLimit(root, membership, kCgroupMemory));
}

int usableCores() {
    int quota = cgroupCores.load(std::memory_order_relaxed);
    if (quota < 0) {
#if defined(__linux__)
        quota = cgroupCpuLimit("/sys/fs/cgroup", "/proc/self/cgroup");
#else
        quota = 0;
#endif
        cgroupCores.store(quota, std::memory_order_relaxed);
    }
    int cores = affinityCores();
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    if (quota > 0 && (cores <= 0 || quota < cores)) cores = quota;
    return cores > 0 ? cores : 1;
}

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
    // A container's memory is its cgroup's, whatever the machine holds.
    static const uint64_t cgroup = cgroupMemoryLimit("/sys/fs/cgroup", "/proc/self/cgroup");
    uint64_t bytes = UINT64_MAX;
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        uint64_t ram = 0, swap = 0;
        if (checkedMultiply(info.totalram, unit, &ram) && checkedMultiply(info.totalswap, unit, &swap) &&
            checkedAdd(ram, swap, &ram))
            bytes = ram;
    }
    return cgroup > 0 && cgroup < bytes ? cgroup : bytes;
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

int openMpThreads() {
    const char* setting = std::getenv("OMP_NUM_THREADS");
    if (!setting) return 0;
    // "4" or a list by nesting level, "4,2": the outermost level's.
    char* end = nullptr;
    const long n = std::strtol(setting, &end, 10);
    if (end == setting || (*end != '\0' && *end != ',') || n < 1) return 0;
    return n > kMaxDecodeThreads ? kMaxDecodeThreads : static_cast<int>(n);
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
    uint64_t cores = static_cast<uint64_t>(usableCores());
    // Processes that share the machine by OpenMP's setting (dask's workers,
    // say) each keep to their part.
    const int openMp = openMpThreads();
    if (openMp > 0 && static_cast<uint64_t>(openMp) < cores) cores = static_cast<uint64_t>(openMp);
    if (cores > kMaxDecodeThreads) cores = kMaxDecodeThreads;
    return static_cast<int>(wanted < cores ? wanted : cores);
}


#if defined(_WIN32)
wchar_t* wideFromUtf8(const char* text) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (units <= 0) return nullptr;
    wchar_t* wide = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * static_cast<size_t>(units)));
    if (wide) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, units);
    return wide;
}

char* utf8FromWide(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return nullptr;
    char* utf8 = static_cast<char*>(std::malloc(static_cast<size_t>(bytes)));
    if (utf8) WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, nullptr, nullptr);
    return utf8;
}
#endif
