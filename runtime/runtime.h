// What the readers run on, beside the format: the decoder's threads, shared
// by every call and kept between them, and what the system allows (cores,
// memory, huge pages). The block index kept between calls is recording/index.h.
#ifndef QELBOR_RUNTIME_RUNTIME_H
#define QELBOR_RUNTIME_RUNTIME_H

#include <cstddef>
#include <cstdint>

// The most threads a decode runs on.
enum { kMaxDecodeThreads = 256 };

// Runs run(context, piece, seat) for every piece in [0, pieces), each once,
// on the calling thread and up to threads - 1 of the decoder's threads, and
// returns when all are done. `seat`, below `threads` (at most
// kMaxDecodeThreads), is held by one thread at a time: what a run may call
// its own. Threads decode, in all calls at once, on no more than the usable
// cores (or `threads`, when more): the pool's threads join a call only
// while fewer decode, and a caller that finds every core held by them waits
// for the first to end its piece; callers alone may be more. A caller never
// waits for a piece no thread has taken. The threads are started by the
// first call that needs them and kept for the next.
void runOnDecodeThreads(void (*run)(const void* context, uint64_t piece, int seat), const void* context,
                        uint64_t pieces, int threads);
// Joins the decoder's threads; a later decode starts them again. For a
// module's exit handler: it runs at process exit by itself.
void stopDecodeThreads();

// Threads for a decode writing `outputBytes`: QELBOR_THREADS when set, else
// one for every kOutputBytesPerThread of outputs (policy.h), up to the
// usable cores and to OMP_NUM_THREADS when that is set (its first number, by
// which processes that share a machine keep to their part). A
// QELBOR_THREADS that is not a whole number of 1 or more is ignored, and
// noted for takeThreadsWarning; an OMP_NUM_THREADS that is not, ignored.
int waveformThreads(uint64_t outputBytes);

// OMP_NUM_THREADS's first number when it is a whole number of 1 or more,
// else 0.
int openMpThreads();

// The cores this process may use: the CPUs of the calling thread's affinity
// mask, bounded by the cgroup's CPU quota, at least 1. The quota is read
// once per process, the mask at every call.
int usableCores();

// The CPUs a cgroup's quota allows, rounded up; 0 when none applies or the
// files cannot be read. `root` is where the cgroup file systems are mounted
// ("/sys/fs/cgroup"), `membership` the process's cgroup list
// ("/proc/self/cgroup"): version 2's cpu.max, or version 1's
// cpu.cfs_quota_us and cpu.cfs_period_us, of the process's cgroup and of
// every cgroup above it, the least of them.
int cgroupCpuLimit(const char* root, const char* membership);

// The one line that tells the user an ignored QELBOR_THREADS was seen (no
// final newline): given by the first call after a decode met one, null
// before that and on every later call, so that a process says it once.
// Safe on any thread; each door hands it to the user in its own way.
const char* takeThreadsWarning();

// The bytes a cgroup's memory limit allows the process, the least of its
// cgroup's and those above it; 0 when none applies. `root` and `membership`
// as for cgroupCpuLimit: version 2's memory.max, or version 1's
// memory.limit_in_bytes of the memory controller's hierarchy.
uint64_t cgroupMemoryLimit(const char* root, const char* membership);

// Physical memory plus swap, bounded by the cgroup's memory limit (read once
// per process), in bytes; UINT64_MAX when it cannot be told.
uint64_t machineMemoryBytes();

// A door's own thread that works beside the decoder (an export's
// formatting) counts among the decoding threads between these two, holding
// one of the usable cores as a caller's decode does: the pool's threads
// join decodes only while fewer than the cores are busy.
void startSharedWork();
void stopSharedWork();

// An output array of fewer bytes than this is best made from memory as the
// allocator gives it (malloc rather than calloc) and written whole by the
// decoder: such memory has mostly been used before, and calloc would clear
// it on the calling thread just before the decoder's threads write it
// again. A larger one comes as fresh pages, zero already, whose rows past
// the data are never touched. Decided array by array; the decoder skips
// zeros (`zeroed`) only when every array of a call is cleared.
constexpr uint64_t kUnclearedOutputBytes = uint64_t(64) << 20;

inline bool clearedBySystem(uint64_t arrayBytes) { return arrayBytes >= kUnclearedOutputBytes; }

// Asks for huge pages over the 2 MiB pages inside [data, data + bytes),
// where the system offers them on request: first touching a gigabyte of
// outputs then costs 512 times fewer page faults. For memory the decoder is
// about to fill.
void adviseHugePages(void* data, size_t bytes);

#if defined(_WIN32)
// Names are UTF-8 everywhere inside; the wide calls of Windows take UTF-16.
// Each gives a NUL-terminated copy from malloc, for free(), or null when
// memory runs out or the UTF-8 is not valid (an unpaired surrogate of the
// UTF-16 becomes U+FFFD, as Windows gives it).
wchar_t* wideFromUtf8(const char* text);
char* utf8FromWide(const wchar_t* text);
#endif

#endif
