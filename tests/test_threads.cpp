// The decoder's threads: the pool's contract with the pieces it runs, and
// the cores a cgroup's CPU quota allows, read from a cgroup tree of our own.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "recording/recording.h"
#include "runtime/runtime.h"
#include "support.h"

namespace {

// What runs of one call saw: each piece's count of runs, and a seat held by
// two threads at once or out of range.
struct Runs {
    // The vector gets its full size in the constructor, because atomics can be neither copied nor
    // moved and the vector could not grow later.
    std::vector<std::atomic<int>> ofPiece;
    // One occupancy counter a seat, sized for the largest thread count, so `threads` must not
    // exceed kMaxDecodeThreads.
    std::atomic<int> seated[kMaxDecodeThreads];
    int threads;
    std::atomic<bool> seatShared{false};
    explicit Runs(uint64_t pieces, int threadCount) : ofPiece(pieces), threads(threadCount) {
        // Before C++20 a default-constructed atomic holds no defined value, so each counter is set
        // to zero here. The elements of `ofPiece` are value-initialized by the vector and start at
        // zero already.
        for (std::atomic<int>& s : seated) s = 0;
    }
};

// The work handed to the pool. It takes the seat, lingers, counts the piece and leaves the seat,
// so two threads given the same seat at once meet in its counter. The cast away from const is
// valid because the test passes Runs objects that are not const themselves.
void countRun(const void* context, uint64_t piece, int seat) {
    Runs* runs = static_cast<Runs*>(const_cast<void*>(context));
    // fetch_add returns the value before the addition: 0 for a free seat, 1 or more when another
    // thread is still in it. The range tests come first, so a seat out of range is reported
    // without indexing the array.
    if (seat < 0 || seat >= runs->threads || runs->seated[seat].fetch_add(1) != 0) runs->seatShared = true;
    // Long enough for the threads to overlap.
    for (volatile int spin = 0; spin < 2000; ++spin) {
    }
    runs->ofPiece[piece].fetch_add(1);
    // The same range test as on entry, so a seat that was never counted is not released either.
    if (seat >= 0 && seat < runs->threads) runs->seated[seat].fetch_sub(1);
}

// Every piece runs once and no seat is shared, alone and with calls of other
// sizes from several threads at once, again and again.
TEST(Pool, RunsEveryPieceOnceAndNoSeatOnTwoThreadsAtOnce) {
    // The sizes cover no pieces at all, fewer pieces than threads (3 on 7), as many as threads,
    // far more, a single thread, and a request for 300 threads.
    const struct {
        uint64_t pieces;
        int threads;
    } calls[] = {{0, 4}, {1, 7}, {3, 7}, {7, 7}, {1000, 7}, {500, 3}, {64, 1}, {257, 300}, {10000, 16}};
    for (int round = 0; round < 20; ++round) {
        // Each Runs is held by pointer, since it cannot be moved when the vector grows and the
        // calling threads keep its address.
        std::vector<std::unique_ptr<Runs>> runs;
        // The seats are checked against the capped count, while the call below passes the uncapped
        // one: the pool itself has to cap its threads at kMaxDecodeThreads.
        for (const auto& c : calls) runs.emplace_back(new Runs(c.pieces, c.threads > kMaxDecodeThreads ? kMaxDecodeThreads : c.threads));
        std::vector<std::thread> callers;
        // One caller thread for each entry, so calls of different sizes compete for the pool. The
        // index is captured by value because it changes while the threads start; the rest is
        // captured by reference and outlives them through the join.
        for (size_t i = 0; i < runs.size(); ++i)
            callers.emplace_back([&, i] { runOnDecodeThreads(countRun, runs[i].get(), calls[i].pieces, calls[i].threads); });
        // The counters are read after all callers have returned, when no piece may still be
        // running.
        for (std::thread& t : callers) t.join();
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(std::to_string(calls[i].pieces) + " pieces on " + std::to_string(calls[i].threads) +
                         " threads, round " + std::to_string(round));
            EXPECT_FALSE(runs[i]->seatShared);
            uint64_t once = 0;
            // Counts the pieces that ran exactly once. A piece that was skipped and one that ran
            // twice both lower the sum, so one comparison with the number of pieces catches
            // either.
            for (const std::atomic<int>& n : runs[i]->ofPiece) once += n == 1;
            EXPECT_EQ(once, calls[i].pieces);
        }
    }
}

// A cgroup tree under a temporary root, and the process's list of cgroups.
class CgroupTree {
public:
    // The directory name joins a random number with a counter, which keeps apart test processes
    // running side by side as well as trees made within one process.
    CgroupTree() {
        const std::filesystem::path dir =
            std::filesystem::path(support::tempDirectory()) / ("qelbor-cgroup-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++made()));
        std::error_code failed;
        std::filesystem::remove_all(dir, failed);
        // create_directories returns true just when it made the directory. Otherwise the root
        // stays empty, which the destructor takes as nothing to remove.
        root_ = std::filesystem::create_directories(dir, failed) ? dir.string() : "";
    }
    ~CgroupTree() {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    // The process's list of cgroups (none when null) and files of the tree.
    CgroupTree(const char* membership, const std::vector<std::pair<std::string, std::string>>& files) : CgroupTree() {
        // A null membership leaves the file absent, which is a different case from a file with
        // useless contents. The delegated constructor has finished by now, so the destructor still
        // removes the tree if a write throws.
        if (membership) write("proc/self/cgroup", membership);
        for (const auto& file : files) write(file.first, file.second);
    }
    void write(const std::string& relative, const std::string& contents) {
        const std::filesystem::path path = std::filesystem::path(root_) / relative;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the contents are in
        // the file before limit() or memory() reads it.
        std::ofstream(path) << contents;
    }
    int limit() {
        // Both the mount and the membership list are passed as paths under the temporary root, so
        // the machine's own cgroups do not affect the result.
        return cgroupCpuLimit((root_ + "/sys/fs/cgroup").c_str(), (root_ + "/proc/self/cgroup").c_str());
    }
    uint64_t memory() {
        return cgroupMemoryLimit((root_ + "/sys/fs/cgroup").c_str(), (root_ + "/proc/self/cgroup").c_str());
    }

private:
    static int& made() {
        // One counter shared by all trees of the process, raised before use, so the first tree
        // gets 1.
        static int count = 0;
        return count;
    }
    std::string root_;
};

TEST(Cores, TheCgroupQuotaIsTheLeastOfTheProcessCgroupAndThoseAboveItRoundedUp) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    // Version 2 keeps its files directly below the mount, while version 1 has a directory for each
    // controller, here named after the pair it serves.
    const std::string v2 = "sys/fs/cgroup/", v1 = "sys/fs/cgroup/cpu,cpuacct/";
    const struct {
        const char* what;
        const char* membership;   // /proc/self/cgroup; null for none
        Files files;
        // The whole number of cores expected: 150000 of quota in a period of 100000 is 1.5 CPUs
        // and gives 2. Zero stands for no limit found.
        int cores;
    } cases[] = {
        {"version 2: 1.5 CPUs", "0::/app.slice/job.scope\n", {{v2 + "app.slice/job.scope/cpu.max", "150000 100000\n"}}, 2},
        {"version 2: half a CPU", "0::/job\n", {{v2 + "job/cpu.max", "50000 100000\n"}}, 1},
        {"version 2: no quota", "0::/job\n", {{v2 + "job/cpu.max", "max 100000\n"}}, 0},
        {"version 2: a parent's quota is less", "0::/a/b\n",
         {{v2 + "a/b/cpu.max", "max 100000\n"}, {v2 + "a/cpu.max", "100000 100000\n"}}, 1},
        {"version 2: the cgroup's own is less", "0::/a/b\n",
         {{v2 + "a/b/cpu.max", "300000 100000\n"}, {v2 + "a/cpu.max", "800000 100000\n"}}, 3},
        {"version 2: a container whose cgroup is the mount's root", "0::/\n", {{v2 + "cpu.max", "400000 100000\n"}}, 4},
        {"version 2: no cpu.max anywhere (the host's root)", "0::/user.slice\n", {}, 0},
        {"version 2: a cpu.max that says nothing", "0::/job\n", {{v2 + "job/cpu.max", "lots\n"}}, 0},
        {"version 1: cpu,cpuacct", "12:cpu,cpuacct:/batch/7\n3:memory:/batch/7\n",
         {{v1 + "batch/7/cpu.cfs_quota_us", "250000\n"}, {v1 + "batch/7/cpu.cfs_period_us", "100000\n"}}, 3},
        {"version 1: no quota", "12:cpu,cpuacct:/batch\n",
         {{v1 + "batch/cpu.cfs_quota_us", "-1\n"}, {v1 + "batch/cpu.cfs_period_us", "100000\n"}}, 0},
        {"version 1: only the container's cgroup mounted", "4:cpu,cpuacct:/docker/0123abcd\n",
         {{v1 + "cpu.cfs_quota_us", "200000\n"}, {v1 + "cpu.cfs_period_us", "100000\n"}}, 2},
        {"version 1 mounted as cpu alone", "6:cpu:/batch\n",
         {{"sys/fs/cgroup/cpu/batch/cpu.cfs_quota_us", "150000\n"}, {"sys/fs/cgroup/cpu/batch/cpu.cfs_period_us", "100000\n"}},
         2},
        {"both versions: version 1's cpu controller applies", "0::/user.slice\n2:cpu,cpuacct:/user.slice\n",
         {{v2 + "user.slice/cpu.max", "100000 100000\n"},
          {v1 + "user.slice/cpu.cfs_quota_us", "600000\n"},
          {v1 + "user.slice/cpu.cfs_period_us", "100000\n"}},
         6},
        {"cpuset is no cpu controller", "5:cpuset:/x\n0::/x\n", {{v2 + "x/cpu.max", "200000 100000\n"}}, 2},
        {"no list of cgroups", nullptr, {{v2 + "cpu.max", "100000 100000\n"}}, 0},
        {"a list of cgroups that says nothing", "garbage\n", {{v2 + "cpu.max", "100000 100000\n"}}, 0},
    };
    // The tree is a temporary that lives until the end of the statement, so each case starts from
    // an empty directory and leaves none behind.
    for (const auto& c : cases) EXPECT_EQ(CgroupTree(c.membership, c.files).limit(), c.cores) << c.what;
}

// The memory a container may use is its cgroup's: outputs larger than it
// are refused as those larger than the machine's memory are.
TEST(Memory, TheCgroupMemoryLimitIsTheLeastOfTheProcessCgroupAndThoseAboveIt) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    const std::string v2 = "sys/fs/cgroup/", v1 = "sys/fs/cgroup/memory/";
    const uint64_t gib = uint64_t(1) << 30;
    const struct {
        const char* what;
        const char* membership;
        Files files;
        // Zero stands for no limit, which covers "max", unreadable text and a missing membership
        // list alike.
        uint64_t bytes;
    } cases[] = {
        {"version 2: 2 GiB", "0::/job\n", {{v2 + "job/memory.max", "2147483648\n"}}, 2 * gib},
        {"version 2: no limit", "0::/job\n", {{v2 + "job/memory.max", "max\n"}}, 0},
        {"version 2: a parent's limit is less", "0::/a/b\n",
         {{v2 + "a/b/memory.max", "max\n"}, {v2 + "a/memory.max", "1073741824\n"}}, gib},
        {"version 2: a container whose cgroup is the mount's root", "0::/\n", {{v2 + "memory.max", "536870912\n"}},
         gib / 2},
        {"version 2: a memory.max that says nothing", "0::/job\n", {{v2 + "job/memory.max", "lots\n"}}, 0},
        {"version 1: the memory controller", "12:cpu,cpuacct:/b\n9:memory:/batch/7\n",
         {{v1 + "batch/7/memory.limit_in_bytes", "3221225472\n"}}, 3 * gib},
        {"version 1: no limit (the page-rounded largest number)", "9:memory:/batch\n",
         {{v1 + "batch/memory.limit_in_bytes", "9223372036854771712\n"}}, 0},
        {"the CPU quota is no memory limit", "0::/job\n", {{v2 + "job/cpu.max", "100000 100000\n"}}, 0},
        {"no list of cgroups", nullptr, {{v2 + "memory.max", "1073741824\n"}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CgroupTree(c.membership, c.files).memory(), c.bytes) << c.what;
}

// Processes that share a machine by OpenMP's setting keep to their part of
// it; QELBOR_THREADS, the module's own setting, still says how many.
TEST(Cores, OpenMpsThreadSettingBoundsTheDefaultAndQelborThreadsOverridesIt) {
    // Large enough that the amount of work does not hold the thread count down, leaving the
    // settings and the cores to decide.
    const uint64_t large = uint64_t(1) << 40;
    const int cores = usableCores();
    struct Saved {
        const char* name;
        bool set;
        std::string value;
        // The value is copied into a string because the pointer getenv returns may not survive a
        // later change of the environment. `set` tells a variable that was unset from one that was
        // empty, and is declared before `value`, whose initializer reads it.
        explicit Saved(const char* n) : name(n), set(std::getenv(n) != nullptr), value(set ? std::getenv(n) : "") {}
        // Restores the variable on leaving the test by whatever path, so later tests see the
        // environment they started with.
        ~Saved() {
            if (set) support::setEnv(name, value.c_str());
            else support::unsetEnv(name);
        }
    } omp("OMP_NUM_THREADS"), ours("QELBOR_THREADS");
    support::unsetEnv("QELBOR_THREADS");
    // The first number of a list counts, so "2,1" acts as 2. Zero, text and numbers above the
    // cores all give the cores, while QELBOR_THREADS at 3 is expected to give 3 even on a machine
    // with fewer.
    const struct {
        const char* omp;   // null: unset
        const char* ours;
        int threads;
    } cases[] = {
        {nullptr, nullptr, cores},
        {"1", nullptr, 1},
        {"2", nullptr, std::min(2, cores)},
        {"2,1", nullptr, std::min(2, cores)},
        {"100000", nullptr, cores},
        {"0", nullptr, cores},
        {"many", nullptr, cores},
        {"1", "3", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("OMP_NUM_THREADS=") + (c.omp ? c.omp : "(unset)") + " QELBOR_THREADS=" +
                     (c.ours ? c.ours : "(unset)"));
        // Both variables are set or cleared in every round, so nothing carries over from the case
        // before.
        if (c.omp) support::setEnv("OMP_NUM_THREADS", c.omp);
        else support::unsetEnv("OMP_NUM_THREADS");
        if (c.ours) support::setEnv("QELBOR_THREADS", c.ours);
        else support::unsetEnv("QELBOR_THREADS");
        // The expected count is capped too, because a machine may have more cores than
        // kMaxDecodeThreads.
        EXPECT_EQ(waveformThreads(large), std::min(c.threads, static_cast<int>(kMaxDecodeThreads)));
        // A small decode stays on one thread whatever OpenMP says.
        if (!c.ours) {
            EXPECT_EQ(waveformThreads(1024), 1);
        }
    }
}

#if defined(_WIN32)
// The usable cores are the process's affinity mask, as taskset's are on
// Linux, and a decode starts no more threads than they allow.
TEST(Cores, TheUsableCoresAreTheProcessAffinityMask) {
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    int all = 0;
    // `m & (m - 1)` clears the lowest set bit, so the loop runs once for each processor: binary
    // 1011 takes three rounds.
    for (DWORD_PTR m = system; m; m &= m - 1) ++all;
    // Compared with the system's mask, so the test expects to be started with no processor taken
    // away from its process.
    EXPECT_EQ(usableCores(), all);
    if (all >= 2) {
        // A value and its two's complement negative share just the lowest set bit. For a system
        // mask of 1100, `first` is 0100 and `rest` is 1000, so this works where processor 0 is
        // absent.
        const DWORD_PTR first = system & (~system + 1), rest = system & ~first;
        const DWORD_PTR second = rest & (~rest + 1);
        // Each mask is paired with its number of processors. The mask changes between calls, so
        // usableCores() has to ask for it afresh instead of keeping its first answer.
        for (const auto& mask : {std::make_pair(first, 1), std::make_pair(first | second, 2)}) {
            ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), mask.first));
            EXPECT_EQ(usableCores(), mask.second);
            EXPECT_EQ(waveformThreads(uint64_t(64) << 20), mask.second);
        }
    }
    // Affinity belongs to the whole process, so without this the tests that follow would run on
    // two processors at most.
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), process));
}
#endif

}  // namespace
