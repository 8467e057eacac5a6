// The benchmark's driver. It writes the three recordings, runs every
// measurement, paired and repeated, each in the process it needs, and prints
// one table of ratios against the targets.
//
//   qelbor_bench run [--smoke] [--runs N] [--warmups N]
//   qelbor_bench write [--smoke]          the recordings only
//
// and, as its own children:
//
//   qelbor_bench load FILE                one full load through our host
//   qelbor_bench floor FILE POINTS        the native floors: touch the outputs, read the file
//   qelbor_bench windows [benchmark flags] LABEL FILE POINTS ...
//                                         10,000-point windows, with Google Benchmark
//   qelbor_bench busy                     keeps a core busy until killed or its parent ends
//
// Children print "QBENCH ..." lines on standard output; everything else they
// print is passed on to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/driver.h"
#include "bench/fill.h"
#include "writer/benchmark.h"
#include "host/host_call.h"
#include "recording/recording.h"
#include "runtime/runtime.h"

namespace {

using namespace bench;

constexpr uint32_t kWindowPoints = 10000;
// The windows of the loops that read a whole recording a window at a time.
constexpr uint32_t kLoopPoints = 100000;

uint64_t outputBytesFor(uint64_t points) {
    return points * (8 + 8 * bench::kAnalogColumns + bench::kLogicColumns);
}

// ---------------------------------------------------------------------------
// Children.

// What a full load must return for the benchmark's recordings; empty when it did.
std::string checkFullLoad(const host::CallResult& r, uint64_t points) {
    if (r.errored) return "the call ended with an error: " + r.error;
    if (!r.printed.empty()) return "the module printed: " + r.printed;
    for (const host::Array& a : r.outputs)
        if (!a) return "an output was not assigned";
    const std::vector<size_t> t = host::dimensions(r.outputs[2].get());
    const std::vector<size_t> analog = host::dimensions(r.outputs[3].get());
    const std::vector<size_t> logic = host::dimensions(r.outputs[4].get());
    if (t != std::vector<size_t>{points, 1} || analog != std::vector<size_t>{points, 8} ||
        logic != std::vector<size_t>{points, 16})
        return "the outputs have other sizes than " + std::to_string(points) + " points of 8 + 16 columns";
    return "";
}

int childLoad(const std::string& path) {
    host::Array name = host::makeString(path);
    const double before = statusBytes("VmRSS");
    const double start = now();
    host::CallResult r = host::call(5, {name.get()});
    const double seconds = now() - start;
    const double peak = statusBytes("VmHWM") - before;
    if (r.errored || !r.outputs[2]) {
        std::cerr << "load " << path << ": " << (r.errored ? r.error : r.printed) << "\n";
        return 1;
    }
    const uint64_t points = host::dimensions(r.outputs[2].get())[0];
    std::string problem = checkFullLoad(r, points);
    if (!problem.empty()) {
        std::cerr << "load " << path << ": " << problem << "\n";
        return 1;
    }
    std::printf("QBENCH load %.9f %.0f %llu\n", seconds, peak, static_cast<unsigned long long>(outputBytesFor(points)));
    return 0;
}

// Fresh memory of the outputs' sizes, untouched until the fill writes it
// once on every usable core; the seconds from allocation to the last write.
double touchOutputs(uint64_t points, bool hugePages) {
    const double start = now();
    double* time = std::allocator<double>().allocate(points);
    double* analog = std::allocator<double>().allocate(points * bench::kAnalogColumns);
    uint8_t* logic = std::allocator<uint8_t>().allocate(points * bench::kLogicColumns);
    if (hugePages) {
        adviseHugePages(time, points * sizeof(double));
        adviseHugePages(analog, points * bench::kAnalogColumns * sizeof(double));
        adviseHugePages(logic, points * bench::kLogicColumns);
    }
    bench::fillOutputs(time, analog, bench::kAnalogColumns, logic, bench::kLogicColumns, points,
                       static_cast<unsigned>(usableCores()));
    const double seconds = now() - start;
    volatile double sink = time[points - 1] + analog[points * bench::kAnalogColumns - 1] + logic[points - 1];
    (void)sink;
    std::allocator<double>().deallocate(time, points);
    std::allocator<double>().deallocate(analog, points * bench::kAnalogColumns);
    std::allocator<uint8_t>().deallocate(logic, points * bench::kLogicColumns);
    return seconds;
}

int childFloor(const std::string& path, uint64_t points) {
    const double touch = touchOutputs(points, false);
    const double touchHuge = touchOutputs(points, true);

    // The file once, in 4 MiB positional reads.
    const size_t chunk = 4u << 20;
    std::vector<unsigned char> buffer(chunk);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        std::cerr << "floor: cannot open " << path << "\n";
        return 1;
    }
    const double start = now();
    off_t at = 0;
    for (ssize_t got; (got = pread(fd, buffer.data(), chunk, at)) > 0;) at += got;
    const double read = now() - start;
    close(fd);
    std::printf("QBENCH floor %.9f %.9f %lld %.9f\n", touch, read, static_cast<long long>(at), touchHuge);
    return 0;
}

// Google Benchmark's console output goes to standard error; the repetitions'
// times are kept for the driver.
class WindowReporter : public benchmark::ConsoleReporter {
public:
    WindowReporter() : ConsoleReporter(OO_Tabular) {
        SetOutputStream(&std::cerr);
        SetErrorStream(&std::cerr);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) failed = true;
            if (run.error_occurred) continue;
            const double s = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Iteration) repetitions[run.run_name.function_name].push_back(s);
            else if (run.aggregate_name == "median") medians[run.run_name.function_name] = s;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median of the repetitions: Google Benchmark's own when it made
    // one (several repetitions), else of what was reported.
    double median(const std::string& name) {
        auto it = medians.find(name);
        return it != medians.end() ? it->second : bench::median(repetitions[name]);
    }
    std::map<std::string, std::vector<double>> repetitions;
    std::map<std::string, double> medians;
    bool failed = false;
};

int childWindows(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    struct Window {
        std::string label, position, path;
        uint32_t first;
    };
    std::vector<Window> windows;
    for (int i = 2; i + 2 < argc; i += 3) {
        const std::string label = argv[i], path = argv[i + 1];
        const uint32_t points = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 10));
        windows.push_back({label, "start", path, 0});
        windows.push_back({label, "middle", path, (points - kWindowPoints) / 2});
        windows.push_back({label, "end", path, points - kWindowPoints});
    }
    for (const Window& w : windows) {
        const std::string name = "window/" + w.label + "/" + w.position;
        benchmark::RegisterBenchmark(name.c_str(), [w](benchmark::State& state) {
            host::Array file = host::makeString(w.path);
            host::Array axis = host::makeDouble(1);
            host::Array first = host::makeDouble(w.first);
            host::Array count = host::makeDouble(kWindowPoints);
            for (auto _ : state) {
                host::CallResult r = host::call(5, {file.get(), axis.get(), first.get(), count.get()});
                std::string problem = checkFullLoad(r, kWindowPoints);
                if (!problem.empty()) {
                    state.SkipWithError(problem.c_str());
                    break;
                }
                benchmark::DoNotOptimize(host::doubles(r.outputs[3].get()));
            }
        })->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    WindowReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const Window& w : windows) {
        const double s = reporter.median("window/" + w.label + "/" + w.position);
        if (std::isnan(s)) reporter.failed = true;
        std::printf("QBENCH window %s %s %.9f\n", w.label.c_str(), w.position.c_str(), s);
    }
    return reporter.failed ? 1 : 0;
}

// A core kept busy, as another user's process would: it ends when killed,
// and with the driver, however the driver ends.
int childBusy(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 1;
    for (volatile uint64_t spin = 0;; spin = spin + 1) {
    }
}

// ---------------------------------------------------------------------------
// Running children.

// CPU seconds of the busy processes that have been stopped.
double stoppedBusySeconds = 0;

// The CPUs of `set`, as taskset -c writes them ("0-3,8").
std::string cpuList(const cpu_set_t& set) {
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set) || (c > 0 && CPU_ISSET(c - 1, &set))) continue;
        int last = c;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        out += (out.empty() ? "" : ",") + std::to_string(c) + (last > c ? "-" + std::to_string(last) : "");
    }
    return out;
}

// Processes of ours that keep cores busy, stopped by their ids: by the end
// of their BusyCores, at exit, and on the signals that end the driver
// (Ctrl-C among them). A driver ended by SIGKILL or a crash takes them
// along (childBusy).
std::atomic<pid_t> busyIds[kMaxDecodeThreads];
std::atomic<int> busyCount{0};

void stopBusy() {
    const int n = busyCount.exchange(0);
    for (int i = 0; i < n; ++i) {
        const pid_t pid = busyIds[i].exchange(0);
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        struct rusage usage;
        pid_t got;
        while ((got = wait4(pid, nullptr, 0, &usage)) < 0 && errno == EINTR) {
        }
        if (got == pid) stoppedBusySeconds += cpuSeconds(usage);
    }
}

extern "C" void stopBusyOnSignal(int signal) {
    stopBusy();
    std::signal(signal, SIG_DFL);
    raise(signal);
}

class BusyCores {
public:
    BusyCores(const std::string& self, int count) {
        static const bool handled = [] {
            std::atexit(stopBusy);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(s, stopBusyOnSignal);
            return true;
        }();
        (void)handled;
        const std::string parent = std::to_string(getpid());
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("busy"), const_cast<char*>(parent.c_str()),
                        nullptr};
        std::fflush(nullptr);
        for (int i = 0; i < count && i < kMaxDecodeThreads; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                execv(argv[0], argv);
                _exit(127);
            }
            if (pid < 0) break;
            busyIds[busyCount.load()].store(pid);
            busyCount.fetch_add(1);
            ++started_;
        }
    }
    ~BusyCores() { stopBusy(); }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    int started() const { return started_; }

private:
    int started_ = 0;
};

// The CPU seconds our busy processes have used so far.
double busySeconds() {
    double ticks = 0;
    for (int i = 0; i < busyCount.load(); ++i) {
        std::ifstream in("/proc/" + std::to_string(busyIds[i].load()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // After the name in parentheses: state and 10 more fields, then utime and stime.
        std::istringstream fields(text.substr(text.rfind(')') + 1 < text.size() ? text.rfind(')') + 1 : text.size()));
        std::string field;
        for (int f = 3; f <= 15 && fields >> field; ++f)
            if (f >= 14) ticks += std::atof(field.c_str());
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The 1-minute load average, as uptime shows it.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    return in >> one ? one : std::string("n/a");
}

// The machine's CPU time so far, from /proc/stat, in seconds: all of it,
// what the host took for other guests (steal), and what its processes
// used; beside the CPU seconds of the driver and all its children (the
// busy processes included), to tell what other processes used.
struct CpuTimes {
    double wall = 0, total = 0, stolen = 0, used = 0, ours = 0;
};
CpuTimes cpuTimes() {
    CpuTimes t;
    t.wall = now();
    std::ifstream in("/proc/stat");
    std::string cpu;
    if (!(in >> cpu) || cpu != "cpu") return t;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double field = 0;
    // user nice system idle iowait irq softirq steal
    for (int i = 0; i < 8 && in >> field; ++i) {
        t.total += field / tick;
        if (i == 7) t.stolen = field / tick;
        if (i != 3 && i != 4 && i != 7) t.used += field / tick;
    }
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    t.ours = cpuSeconds(self) + endedChildSeconds() + stoppedBusySeconds + busySeconds();
    return t;
}

// The cores that processes other than ours kept busy, on average, from
// `start` to `end`.
double othersCores(const CpuTimes& start, const CpuTimes& end) {
    const double wall = end.wall - start.wall;
    if (wall <= 0 || end.total <= start.total) return NAN;
    return std::max(0.0, (end.used - start.used) - (end.ours - start.ours)) / wall;
}

// ---------------------------------------------------------------------------
// The run.

struct Config : Options {
    Config() : Options("qelbor_bench", 5, 1) {}
    std::string octave = QELBOR_BENCH_OCTAVE_CLI;
    std::string mexDir = QELBOR_BENCH_MEX_DIR;
    std::string floorDir = QELBOR_BENCH_FLOOR_DIR;
    std::string scriptDir = QELBOR_BENCH_SCRIPT_DIR;
    std::string python = QELBOR_BENCH_PYTHON;
    std::string pythonPath = QELBOR_BENCH_PYTHON_PATH;
};

struct Recording {
    bench::RecordingPlan plan;
    std::string path;
    int64_t size = 0;
};

struct Results {
    std::vector<std::string> failures;   // checks that failed: the run exits non-zero
    std::vector<std::string> notes;
    // Native, one entry per timed round.
    std::vector<double> loadOne, loadDefault, touch, read, touchHuge;
    std::vector<double> peakOne, peakDefault;
    // Octave.
    std::vector<double> octQelbor, octFloor, octPeakQelbor;   // the floor group
    std::vector<double> octFread, octQelborPaired;             // the fread group
    bool haveFloorMex = false;
    bool peakResettable = true;
    // Windows: medians by recording and position.
    std::map<std::string, double> window;
    // Loops of kLoopPoints-point windows over a whole recording, and a full
    // load in the same process after them: per recording, one entry per
    // timed round. Octave: "loop1", "loop2", "full"; Python: "read",
    // "windows", "open", "full" (NaN where a round could not measure it).
    std::vector<std::map<std::string, std::vector<double>>> octaveLoops, pythonLoops;
    bool havePython = false;
    // Rounds in which configurations took turns in one process, by group
    // ("steady R1", "octave quiet", "python busy", ...): the seconds of each
    // configuration, one entry per timed round (NaN where it could not be
    // measured); and, by group, the threads the module started.
    std::map<std::string, std::map<std::string, std::vector<double>>> turns;
    std::map<std::string, int> started;
    std::map<std::string, double> others;   // by group: othersCores while it ran
    int cores = 1;          // usable by the driver: what the targets scale with
    int busy = 0;           // processes of ours keeping cores busy in the busy groups
    cpu_set_t mask;         // of the masked group
    int maskCpus = 0;
    std::string loadStart, loadBusy, loadEnd;   // 1-minute load averages
    CpuTimes cpuStart, cpuEnd;
};

void fail(Results& results, const std::string& what) {
    std::cerr << "qelbor_bench: CHECK FAILED: " << what << "\n";
    results.failures.push_back(what);
}

std::string quoteOctave(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

std::vector<Recording> writeRecordings(const Config& config, Results& results) {
    std::vector<Recording> recordings;
    if (mkdir(config.dir.c_str(), 0777) != 0 && errno != EEXIST) {
        fail(results, "cannot make the recordings' directory " + config.dir);
        return recordings;
    }
    for (const bench::RecordingPlan& plan :
         {bench::recordingOne(config.smoke), bench::recordingTwo(config.smoke), bench::recordingThree(config.smoke)}) {
        Recording r{plan, config.dir + "/" + plan.fileName, bench::plannedSize(plan)};
        std::cerr << "qelbor_bench: " << plan.label << " " << r.path << " ... " << std::flush;
        bool reused = false;
        std::string problem = bench::ensureRecording(plan, r.path, &reused);
        std::cerr << (problem.empty() ? (reused ? "reused" : "written") : problem) << "\n";
        if (!problem.empty()) {
            fail(results, problem);
            return {};
        }
        recordings.push_back(r);
    }
    return recordings;
}

// The recordings are what they claim: both axes load cleanly, and R2 and R3
// hold the same points as R1 in their many blocks. One full load besides
// R1's is held at a time.
void checkRecordings(const std::vector<Recording>& recordings, Results& results) {
    const uint64_t points = recordings[0].plan.points;
    const size_t bytes[3] = {8 * points, 8 * 8 * points, 16 * points};
    host::CallResult first;
    for (size_t i = 0; i < recordings.size(); ++i) {
        const Recording& r = recordings[i];
        host::Array name = host::makeString(r.path);
        host::Array two = host::makeDouble(2);
        {
            host::CallResult axisTwo = host::call(5, {name.get(), two.get()});
            if (axisTwo.errored || !axisTwo.printed.empty() || !axisTwo.outputs[2])
                fail(results, r.plan.label + ": time axis 2 does not load cleanly: " + axisTwo.error + axisTwo.printed);
        }
        host::CallResult load = host::call(5, {name.get()});
        std::string problem = checkFullLoad(load, r.plan.points);
        if (!problem.empty()) {
            fail(results, r.plan.label + ": full load: " + problem);
            return;
        }
        if (i == 0) {
            first = std::move(load);
            continue;
        }
        bool same = host::text(first.outputs[0].get()) == host::text(load.outputs[0].get()) &&
                    host::text(first.outputs[1].get()) == host::text(load.outputs[1].get());
        for (int k = 0; k < 3; ++k)
            same = same && std::memcmp(host::bytes(first.outputs[k + 2].get()), host::bytes(load.outputs[k + 2].get()),
                                       bytes[k]) == 0;
        if (!same) fail(results, recordings[0].plan.label + " and " + r.plan.label + " load differently");
    }
}

void measureNative(const Config& config, const Recording& r1, Results& results) {
    const std::string points = std::to_string(r1.plan.points);
    for (int round = 0; round < config.warmups + config.runs; ++round) {
        const bool timed = round >= config.warmups;
        std::cerr << "qelbor_bench: native round " << round + 1 << " of " << config.warmups + config.runs
                  << (timed ? "" : " (warm-up)") << "\n";
        Child one = runChild({config.self, "load", r1.path}, {"QELBOR_THREADS=1"});
        Child all = runChild({config.self, "load", r1.path});
        Child floor = runChild({config.self, "floor", r1.path, points});
        if (one.status != 0 || one.lines.size() != 1 || all.status != 0 || all.lines.size() != 1) {
            fail(results, "a full load through our host failed");
            return;
        }
        if (floor.status != 0 || floor.lines.size() != 1) {
            fail(results, "the native floor failed");
            return;
        }
        if (floor.lines[0].size() != 5 || std::stoll(floor.lines[0][3]) != r1.size) fail(results, "the native floor read another size than the file's");
        if (!timed) continue;
        results.loadOne.push_back(std::stod(one.lines[0][1]));
        results.peakOne.push_back(std::stod(one.lines[0][2]));
        results.loadDefault.push_back(std::stod(all.lines[0][1]));
        results.peakDefault.push_back(std::stod(all.lines[0][2]));
        results.touch.push_back(std::stod(floor.lines[0][1]));
        results.read.push_back(std::stod(floor.lines[0][2]));
        results.touchHuge.push_back(std::stod(floor.lines[0][4]));
    }
}

Child runOctave(const Config& config, const std::string& code, const cpu_set_t* cpus = nullptr) {
    std::string path = "addpath(" + quoteOctave(config.scriptDir) + ", " + quoteOctave(config.mexDir);
    struct stat info;
    if (stat(config.floorDir.c_str(), &info) == 0) path += ", " + quoteOctave(config.floorDir);
    path += "); ";
    return runChild({config.octave, "--quiet", "--norc", "--no-history", "--no-window-system", "--eval", path + code}, {},
                    cpus);
}

void collectOctave(const Child& child, const std::string& what, std::vector<double>* seconds, std::vector<double>* peaks,
                   Results& results) {
    for (const std::vector<std::string>& w : child.lines) {
        if (w.size() >= 1 && w[0] == "note" && w.size() >= 2 && w[1] == "peak-not-resettable") results.peakResettable = false;
        if (w.size() < 4 || w[0] != what || w[1] != "run") continue;
        seconds->push_back(std::stod(w[2]));
        if (peaks) peaks->push_back(std::stod(w[3]));
    }
}

void measureOctave(const Config& config, const std::vector<Recording>& recordings, Results& results) {
    if (!executable(config.octave)) {
        fail(results, "Octave is needed (octave-cli; run scripts/install-deps.sh as root): '" + config.octave + "'");
        return;
    }
    if (access((config.mexDir + "/Qelbor.mex").c_str(), R_OK) != 0) {
        fail(results, "no Qelbor.mex in " + config.mexDir + " (target qelbor_octave)");
        return;
    }
    const Recording& r1 = recordings[0];
    const std::string counts = std::to_string(r1.plan.points) + ", " + std::to_string(config.runs) + ", " +
                               std::to_string(config.warmups);
    results.haveFloorMex = access((config.floorDir + "/qelbor_floor.mex").c_str(), R_OK) == 0;
    if (!results.haveFloorMex)
        results.notes.push_back("the Octave floor MEX was not built (" + config.floorDir +
                                "/qelbor_floor.mex, target qelbor_floor_mex): its row is n/a");

    // Group 1: Qelbor.mex against the floor MEX, round by round.
    std::cerr << "qelbor_bench: Octave, Qelbor.mex" << (results.haveFloorMex ? " and the floor MEX" : "") << "\n";
    Child floor = runOctave(config, "bench_octave('floor', " + quoteOctave(r1.path) + ", " + counts + ", " +
                                        (results.haveFloorMex ? "true" : "false") + ")");
    if (floor.status != 0) fail(results, "the Octave group of Qelbor.mex and its floor failed");
    collectOctave(floor, "qelbor", &results.octQelbor, &results.octPeakQelbor, results);
    collectOctave(floor, "floor", &results.octFloor, nullptr, results);

    // Group 2: the fread loader, first checked against Qelbor.mex bit for bit
    // (in a smoke run on R1 and R2: in M-code R3's many blocks take half a minute).
    const size_t checks = config.smoke ? std::min<size_t>(recordings.size(), 2) : 1;
    std::string checked = "{";
    for (size_t i = 0; i < checks; ++i)
        checked += (i ? ", " : "") + quoteOctave(recordings[i].path);
    checked += "}";
    std::cerr << "qelbor_bench: Octave, the fread loader against Qelbor.mex\n";
    Child fread = runOctave(config, "bench_octave('fread', " + quoteOctave(r1.path) + ", " + counts + ", " + checked + ")");
    if (fread.status != 0) fail(results, "the Octave group of the fread loader failed (or its check)");
    size_t same = 0;
    for (const std::vector<std::string>& w : fread.lines)
        if (w.size() >= 1 && w[0] == "same") ++same;
    if (fread.status == 0 && same != checks)
        fail(results, "the fread loader was not checked against Qelbor.mex");
    collectOctave(fread, "fread", &results.octFread, nullptr, results);
    collectOctave(fread, "qelbor", &results.octQelborPaired, nullptr, results);
}

void measureWindows(const Config& config, const std::vector<Recording>& recordings, Results& results) {
    std::cerr << "qelbor_bench: windows of " << kWindowPoints << " points\n";
    std::vector<std::string> args = {config.self, "windows", "--benchmark_enable_random_interleaving=true"};
    if (config.smoke) {
        args.push_back("--benchmark_repetitions=1");
        args.push_back("--benchmark_min_time=0.001");
    } else {
        args.push_back("--benchmark_repetitions=" + std::to_string(std::max(15, config.runs)));
        args.push_back("--benchmark_min_time=0.2");
        args.push_back("--benchmark_min_warmup_time=0.2");
        args.push_back("--benchmark_display_aggregates_only=true");
    }
    for (const Recording& r : recordings) {
        args.push_back(r.plan.label);
        args.push_back(r.path);
        args.push_back(std::to_string(r.plan.points));
    }
    Child child = runChild(args);
    if (child.status != 0) fail(results, "the window benchmark failed");
    for (const std::vector<std::string>& w : child.lines)
        if (w.size() >= 4 && w[0] == "window") results.window[w[1] + "/" + w[2]] = std::stod(w[3]);
}

std::string octaveCell(const std::vector<Recording>& recordings) {
    std::string cell = "{";
    for (size_t i = 0; i < recordings.size(); ++i) cell += (i ? ", " : "") + quoteOctave(recordings[i].path);
    return cell + "}";
}

// The lines "QBENCH <tag...> <k> <seconds>" of a round, into per[k - 1][what];
// `skip` words come before what is measured.
void collectLoops(const Child& child, size_t skip, std::vector<std::map<std::string, std::vector<double>>>& per) {
    for (const std::vector<std::string>& w : child.lines) {
        if (w.size() != skip + 3) continue;
        const size_t k = std::strtoul(w[skip + 1].c_str(), nullptr, 10);
        if (k < 1 || k > per.size()) continue;
        per[k - 1][w[skip]].push_back(w[skip + 2] == "n/a" ? NAN : std::stod(w[skip + 2]));
    }
}

// Rounds of Octave processes, each reading every recording a window at a
// time twice (the first read of the file in that process, then again) and
// loading it whole once.
void measureLoops(const Config& config, const std::vector<Recording>& recordings, Results& results) {
    results.octaveLoops.assign(recordings.size(), {});
    // Without Octave or the module the Octave group has failed already.
    if (!executable(config.octave) || access((config.mexDir + "/Qelbor.mex").c_str(), R_OK) != 0) return;
    const std::string code = "bench_octave('loops', " + octaveCell(recordings) + ", " +
                             std::to_string(recordings[0].plan.points) + ", " + std::to_string(kLoopPoints) + ")";
    for (int round = 0; round < config.warmups + config.runs; ++round) {
        std::cerr << "qelbor_bench: Octave, loops of " << grouped(kLoopPoints) << "-point windows, round " << round + 1
                  << " of " << config.warmups + config.runs << (round < config.warmups ? " (warm-up)" : "") << "\n";
        Child child = runOctave(config, code);
        if (child.status != 0) {
            fail(results, "the Octave loops of windows failed");
            return;
        }
        if (round >= config.warmups) collectLoops(child, 0, results.octaveLoops);
    }
}

// The same in Python, through the package the build made.
void measurePython(const Config& config, const std::vector<Recording>& recordings, Results& results) {
    results.pythonLoops.assign(recordings.size(), {});
    results.havePython = executable(config.python) && access((config.pythonPath + "/qelbor/__init__.py").c_str(), R_OK) == 0;
    if (!results.havePython) {
        results.notes.push_back("the Python package was not built (" + config.pythonPath +
                                ", target _qelbor) or there is no " + config.python + ": its rows are n/a");
        return;
    }
    std::vector<std::string> args = {config.python, config.scriptDir + "/bench_python.py", std::to_string(kLoopPoints),
                                     std::to_string(recordings[0].plan.points)};
    for (const Recording& r : recordings) args.push_back(r.path);
    for (int round = 0; round < config.warmups + config.runs; ++round) {
        std::cerr << "qelbor_bench: Python, windows of " << grouped(kLoopPoints) << " points, round " << round + 1
                  << " of " << config.warmups + config.runs << (round < config.warmups ? " (warm-up)" : "") << "\n";
        Child child = runChild(args, {"PYTHONPATH=" + config.pythonPath});
        if (child.status != 0) {
            fail(results, "the Python loops of windows failed");
            return;
        }
        if (round >= config.warmups) collectLoops(child, 1, results.pythonLoops);
    }
}

// The lines "QBENCH turn <config> <seconds>" and "QBENCH started <n>" of a
// process in which configurations took turns, into the group's results.
void collectTurns(const Child& child, const std::string& group, Results& results) {
    std::map<std::string, std::vector<double>>& turns = results.turns[group];
    for (const std::vector<std::string>& w : child.lines) {
        if (w.size() == 3 && w[0] == "turn") turns[w[1]].push_back(w[2] == "n/a" ? NAN : std::stod(w[2]));
        if (w.size() == 2 && w[0] == "started") results.started[group] = std::stoi(w[1]);
    }
}

std::string joined(const std::vector<std::string>& items, const std::string& between, const std::string& quote = "") {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : between) + quote + item + quote;
    return out;
}

// Rounds of configurations taking turns cost a few seconds each: more of
// them steady the medians on a noisy machine.
int turnRounds(const Config& config) { return config.smoke ? config.runs : std::max(config.runs, 9); }

// Each configuration once: on 2 cores the free cores are one thread.
std::vector<std::string> distinct(std::vector<std::string> configs) {
    for (size_t i = 1; i < configs.size(); ++i)
        if (std::find(configs.begin(), configs.begin() + i, configs[i]) != configs.begin() + i)
            configs.erase(configs.begin() + i--);
    return configs;
}

void octaveTurns(const Config& config, const Recording& r, const std::string& group,
                 std::vector<std::string> configs, Results& results, const cpu_set_t* cpus = nullptr) {
    configs = distinct(configs);
    std::cerr << "qelbor_bench: Octave, " << group << " (" << r.plan.label << "): " << joined(configs, ", ") << " in turns\n";
    const std::string code = "bench_octave('turns', " + quoteOctave(r.path) + ", " + std::to_string(r.plan.points) + ", " +
                             std::to_string(turnRounds(config)) + ", " + std::to_string(config.warmups) + ", " +
                             std::to_string(kLoopPoints) + ", {" + joined(configs, ", ", "'") + "})";
    const CpuTimes start = cpuTimes();
    Child child = runOctave(config, code, cpus);
    results.others[group] = othersCores(start, cpuTimes());
    if (child.status != 0) fail(results, "the Octave group " + group + " failed");
    collectTurns(child, group, results);
}

void pythonTurns(const Config& config, const Recording& r, const std::string& group, std::vector<std::string> configs,
                 Results& results) {
    configs = distinct(configs);
    std::cerr << "qelbor_bench: Python, " << group << " (" << r.plan.label << "): " << joined(configs, ", ") << " in turns\n";
    std::vector<std::string> args = {config.python, config.scriptDir + "/bench_python.py", "turns",
                                     std::to_string(kLoopPoints), std::to_string(r.plan.points), r.path,
                                     std::to_string(turnRounds(config)), std::to_string(config.warmups)};
    args.insert(args.end(), configs.begin(), configs.end());
    const CpuTimes start = cpuTimes();
    Child child = runChild(args, {"PYTHONPATH=" + config.pythonPath});
    results.others[group] = othersCores(start, cpuTimes());
    if (child.status != 0) fail(results, "the Python group " + group + " failed");
    collectTurns(child, group, results);
}

// The configurations that take turns within one process: loops of windows
// against a steady full load on every recording; on R1, the loop at the
// default threads against one thread, quiet, then with half the usable
// cores kept busy by processes of ours (and against QELBOR_THREADS = the
// cores left free), and under an affinity mask of 4 CPUs against
// QELBOR_THREADS=4; in Python, an open recording's reads and xarray on
// dask's threads, quiet and busy.
void measureTurns(const Config& config, const std::vector<Recording>& recordings, Results& results) {
    const Recording& r1 = recordings[0];
    // A smoke run keeps one core busy: it goes through the same paths.
    results.busy = config.smoke ? std::min(1, results.cores - 1) : results.cores / 2;
    const std::string free = std::to_string(results.cores - results.busy);
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_ZERO(&results.mask);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) CPU_SET(0, &mine);
    for (int c = 0; c < CPU_SETSIZE && results.maskCpus < 4; ++c)
        if (CPU_ISSET(c, &mine)) {
            CPU_SET(c, &results.mask);
            ++results.maskCpus;
        }
    const bool octave = executable(config.octave) && access((config.mexDir + "/Qelbor.mex").c_str(), R_OK) == 0;
    if (octave) {
        for (const Recording& r : recordings) octaveTurns(config, r, "steady " + r.plan.label, {"default", "full"}, results);
        octaveTurns(config, r1, "octave quiet", {"default", "1"}, results);
        octaveTurns(config, r1, "octave mask", {"default", std::to_string(results.maskCpus)}, results, &results.mask);
    }
    if (results.havePython)
        pythonTurns(config, r1, "python quiet",
                    {"open:default", "open:1", "dask:default", "dask:1", "memory:default", "memory:1"}, results);
    if (!octave && !results.havePython) return;
    BusyCores busy(config.self, results.busy);
    std::cerr << "qelbor_bench: " << busy.started() << " busy processes of ours started\n";
    if (busy.started() != results.busy) fail(results, "the busy processes could not all be started");
    if (octave) octaveTurns(config, r1, "octave busy", {"default", "1", free}, results);
    if (results.havePython)
        pythonTurns(config, r1, "python busy",
                    {"open:default", "open:1", "open:" + free, "dask:default", "dask:1", "dask:" + free}, results);
    results.loadBusy = loadAverage();
}

std::vector<double> sums(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] + b[i]);
    return out;
}

void printReport(const Config& config, const std::vector<Recording>& recordings, const Results& results) {
    const uint64_t outputs = outputBytesFor(recordings[0].plan.points);
    const double outputsMiB = outputs / kMiB;
    printHeading("Qelbor benchmark", " (smoke: small recordings, each measurement once)", config);
    for (const Recording& r : recordings)
        std::printf("  %s: %s, %s bytes, %s points of axis 1 in %u blocks (%u data blocks in all)\n", r.plan.label.c_str(),
                    r.path.c_str(), grouped(static_cast<uint64_t>(r.size)).c_str(), grouped(r.plan.points).c_str(),
                    r.plan.blocks, bench::plannedBlocks(r.plan));
    std::printf("  outputs of a full load: %s bytes (%.0f MiB)\n", grouped(outputs).c_str(), outputsMiB);
    std::printf("  %s; busy groups: %d processes of ours\n", usableCoresText(results.cores).c_str(), results.busy);
    const double total = results.cpuEnd.total - results.cpuStart.total;
    std::printf("  load average (1 min): %s at the start, %s at the end of the busy groups, %s at the end; CPU time stolen "
                "by the host: %s%%; processes other than ours kept %s cores busy on average\n",
                results.loadStart.c_str(), results.loadBusy.empty() ? "n/a" : results.loadBusy.c_str(),
                results.loadEnd.c_str(),
                fixed(total > 0 ? 100 * (results.cpuEnd.stolen - results.cpuStart.stolen) / total : NAN, 1).c_str(),
                fixed(othersCores(results.cpuStart, results.cpuEnd), 1).c_str());

    printMediansHeading();
    std::printf("  (a) our host, full load, QELBOR_THREADS=1     %10s s%s\n", fixed(median(results.loadOne), 3).c_str(),
                peakText(results.peakOne).c_str());
    std::printf("  (a) our host, full load, default              %10s s%s\n", fixed(median(results.loadDefault), 3).c_str(),
                peakText(results.peakDefault).c_str());
    std::printf("  (b) Octave, Qelbor.mex                        %10s s%s\n", fixed(median(results.octQelbor), 3).c_str(),
                peakText(results.octPeakQelbor).c_str());
    std::printf("  (b) Octave, Qelbor.mex, in the fread group    %10s s\n", fixed(median(results.octQelborPaired), 3).c_str());
    std::printf("  (c) Octave, fread loader                      %10s s\n", fixed(median(results.octFread), 3).c_str());
    std::printf("  (d) native: touch the outputs, %2d threads     %10s s\n", results.cores, fixed(median(results.touch), 3).c_str());
    std::printf("  (d) native: the same, asking for huge pages   %10s s\n", fixed(median(results.touchHuge), 3).c_str());
    std::printf("  (d) native: read the file once                %10s s\n", fixed(median(results.read), 3).c_str());
    std::printf("  (d) Octave: floor MEX                         %10s s\n", fixed(median(results.octFloor), 3).c_str());
    for (const Recording& r : recordings)
        for (const char* position : {"start", "middle", "end"}) {
            auto it = results.window.find(r.plan.label + "/" + position);
            std::printf("  (e) %s, %s-point window at the %-6s       %10s ms\n", r.plan.label.c_str(),
                        grouped(kWindowPoints).c_str(), position,
                        fixed(it == results.window.end() ? NAN : it->second * 1e3, 3).c_str());
        }
    for (size_t i = 0; i < recordings.size(); ++i) {
        auto value = [&](const std::vector<std::map<std::string, std::vector<double>>>& per, const char* what) {
            if (i >= per.size()) return std::string("n/a");
            auto it = per[i].find(what);
            return fixed(it == per[i].end() ? NAN : median(it->second), 3);
        };
        const std::string label = recordings[i].plan.label;
        std::printf("  (g) Octave %s, %s-point windows: loop 1 %s s, loop 2 %s s, full load %s s\n", label.c_str(),
                    grouped(kLoopPoints).c_str(), value(results.octaveLoops, "loop1").c_str(),
                    value(results.octaveLoops, "loop2").c_str(), value(results.octaveLoops, "full").c_str());
        std::printf("  (h) Python %s: read per window %s s, windows() %s s, open read per window %s s, full %s s\n",
                    label.c_str(), value(results.pythonLoops, "read").c_str(), value(results.pythonLoops, "windows").c_str(),
                    value(results.pythonLoops, "open").c_str(), value(results.pythonLoops, "full").c_str());
    }
    for (const auto& group : results.turns) {
        std::string shown;
        for (const auto& config : group.second)
            shown += (shown.empty() ? "" : ", ") + config.first + " " + fixed(median(config.second), 3) + " s";
        auto others = results.others.find(group.first);
        std::printf("  (i) %s, in turns: %s; other processes: %s cores\n", group.first.c_str(), shown.c_str(),
                    fixed(others == results.others.end() ? NAN : others->second, 1).c_str());
    }
    std::printf("  Peak: the highest resident memory during a call, less what was resident just before it.\n");

    Table table;
    // Goals in as few decimals as they need.
    auto ratioRow = [&](const std::string& target, double value, bool atMost, double goal, const std::string& note = "") {
        const int decimals = goal >= 10 ? 0 : std::fabs(goal * 10 - std::round(goal * 10)) < 1e-9 ? 1 : 2;
        table.ratio(target, value, atMost, goal, decimals, note);
    };
    ratioRow("Octave: Qelbor.mex / floor MEX  (b/d)", pairedRatio(results.octQelbor, results.octFloor), true, 1.5);
    const double freadGoal = results.cores >= kManyCores ? 10 : 5;
    ratioRow("Octave: fread loader / Qelbor.mex  (c/b)", pairedRatio(results.octFread, results.octQelborPaired), false,
             freadGoal);
    // The floor touches the output bytes as our host makes them, in huge
    // pages where the system offers them, and reads the file once.
    ratioRow("Native: default / floor, touch + read  (a/d)",
             pairedRatio(results.loadDefault, sums(results.touchHuge, results.read)), true, 2);
    table.info("Native: default / floor in plain pages  (info)",
               pairedRatio(results.loadDefault, sums(results.touch, results.read)));
    const double threadRatio = pairedRatio(results.loadOne, results.loadDefault);
    ratioRow("Native: QELBOR_THREADS=1 / default  (a1/a)", threadRatio, false, 5,
             std::isnan(threadRatio) ? "" : fewCoresNote(results.cores));
    for (const Recording& r : recordings) {
        auto start = results.window.find(r.plan.label + "/start");
        auto end = results.window.find(r.plan.label + "/end");
        double value = start == results.window.end() || end == results.window.end() ? NAN : end->second / start->second;
        ratioRow("Windows " + r.plan.label + ": end / start  (e)", value, true, 1.3);
    }
    // Loops of windows against a full load in the same process, round by round.
    auto loopRatio = [](const std::vector<std::map<std::string, std::vector<double>>>& per, size_t i, const char* what) {
        if (i >= per.size()) return double(NAN);
        auto a = per[i].find(what);
        auto b = per[i].find("full");
        return a == per[i].end() || b == per[i].end() ? double(NAN) : pairedRatio(a->second, b->second);
    };
    for (size_t i = 0; i < recordings.size(); ++i) {
        const std::string label = recordings[i].plan.label;
        table.info("Octave " + label + ": loop of windows / full load, first loop  (g, info)",
                   loopRatio(results.octaveLoops, i, "loop1"));
        ratioRow("Octave " + label + ": loop of windows / full load, second loop  (g)",
                 loopRatio(results.octaveLoops, i, "loop2"), true, 2);
    }
    for (size_t i = 0; i < recordings.size(); ++i) {
        const std::string label = recordings[i].plan.label;
        ratioRow("Python " + label + ": qelbor.read per window / full  (h)", loopRatio(results.pythonLoops, i, "read"),
                 true, 2.5);
        ratioRow("Python " + label + ": windows() / full  (h)", loopRatio(results.pythonLoops, i, "windows"), true, 2);
        // Until qelbor.open exists the rounds report n/a here, and so does the row.
        ratioRow("Python " + label + ": open recording's read per window / full  (h)",
                 loopRatio(results.pythonLoops, i, "open"), true, 2);
    }
    // Configurations that took turns in one process: the median of the
    // per-round ratios of two of them.
    auto turnRatio = [&](const std::string& group, const std::string& a, const std::string& b) {
        auto g = results.turns.find(group);
        if (g == results.turns.end()) return double(NAN);
        auto x = g->second.find(a), y = g->second.find(b);
        return x == g->second.end() || y == g->second.end() ? double(NAN) : pairedRatio(x->second, y->second);
    };
    for (const Recording& r : recordings)
        ratioRow("Octave " + r.plan.label + ": loop of windows / steady full load  (i)",
                 turnRatio("steady " + r.plan.label, "default", "full"), true, 1.2);
    const double scaled = std::max(1.5, 0.25 * results.cores);
    const std::string free = std::to_string(results.cores - results.busy);
    const std::string masked = std::to_string(results.maskCpus);
    const std::string busyText = std::to_string(results.busy) + " of " + std::to_string(results.cores) + " cores busy";
    // The loops of windows, Octave's and an open recording's reads in Python;
    // and xarray on dask's threads (where one thread is one worker decoding
    // on one thread, and the free cores as many workers of one), whose
    // scaling is dask's and xarray's as much as ours: its rows are shown
    // beside the same computation on chunks that need no decoding.
    struct Loop {
        std::string name, quiet, busy, defaults, one, freeCores;
        bool target;
    };
    const std::vector<Loop> loops = {
        {"Octave R1 loop", "octave quiet", "octave busy", "default", "1", free, true},
        {"Python R1 open recording's read loop", "python quiet", "python busy", "open:default", "open:1", "open:" + free,
         true},
        {"Python R1 xarray on dask's threads", "python quiet", "python busy", "dask:default", "dask:1", "dask:" + free,
         false},
    };
    auto loopRow = [&](const Loop& l, const std::string& what, double value, bool atMost, double goal) {
        if (l.target)
            ratioRow(l.name + ", " + what + "  (i)", value, atMost, goal);
        else
            table.info(l.name + ", " + what + "  (i, info)", value);
    };
    for (const Loop& l : loops)
        loopRow(l, "quiet: one thread / default", turnRatio(l.quiet, l.one, l.defaults), false, scaled);
    table.info("Python R1 xarray on dask's threads, chunks in memory, quiet: one worker / default  (i, info)",
               turnRatio("python quiet", "memory:1", "memory:default"));
    table.info("Python R1 xarray on dask's threads, quiet: default / chunks in memory  (i, info)",
               turnRatio("python quiet", "dask:default", "memory:default"));
    for (const Loop& l : loops) {
        loopRow(l, busyText + ": default / one thread", turnRatio(l.busy, l.defaults, l.one), true, 0.5);
        loopRow(l, busyText + ": default / " + free + " free cores", turnRatio(l.busy, l.defaults, l.freeCores), true, 1.2);
    }
    auto started = results.started.find("octave mask");
    const double decoding = started == results.started.end() ? NAN : started->second + 1;
    table.rows.push_back({"Octave R1 loop, CPUs " + cpuList(results.mask) + ": decoding threads (the caller and those started)",
                    fixed(decoding, 0), "<= " + masked, verdict(decoding, true, results.maskCpus)});
    ratioRow("Octave R1 loop, CPUs " + cpuList(results.mask) + ": default / QELBOR_THREADS=" + masked + "  (i)",
             turnRatio("octave mask", "default", masked), true, 1.15);
    auto memoryRow = [&](const std::string& target, const std::vector<double>& peaks) {
        const double peak = largest(peaks);
        const double over = (peak - outputs) / kMiB;
        table.rows.push_back({target, fixed(peak / outputs, 3) + " (" + (over >= 0 ? "+" : "") + fixed(over, 0) + " MiB)",
                        "<= +" + fixed(kMemorySlackMiB, 0) + " MiB", verdict(over, true, kMemorySlackMiB)});
    };
    memoryRow("Memory (a) QELBOR_THREADS=1: peak / outputs  (f)", results.peakOne);
    memoryRow("Memory (a) default: peak / outputs  (f)", results.peakDefault);
    memoryRow("Memory (b) Octave: peak / outputs  (f)", results.octPeakQelbor);

    std::vector<std::string> notes = results.notes;
    if (!results.peakResettable)
        notes.insert(notes.begin(), "Octave's peak could not be reset per call; (b)'s peak is the group's");
    table.print("Targets", notes, results.failures);
}

int run(int argc, char** argv, bool measure) {
    Config config;
    if (int status = parseOptions(argc, argv, 5, "bench/smoke-recordings", &config)) return status;
    Results results;
    results.cores = usableCores();
    results.loadStart = loadAverage();
    results.cpuStart = cpuTimes();
    std::vector<Recording> recordings = writeRecordings(config, results);
    if (recordings.empty() || !measure) return results.failures.empty() ? 0 : 1;
    checkRecordings(recordings, results);
    if (results.failures.empty()) {
        measureNative(config, recordings[0], results);
        measureOctave(config, recordings, results);
        measureWindows(config, recordings, results);
        measureLoops(config, recordings, results);
        measurePython(config, recordings, results);
        measureTurns(config, recordings, results);
    }
    results.loadEnd = loadAverage();
    results.cpuEnd = cpuTimes();
    printReport(config, recordings, results);
    return results.failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Caught, so that the busy processes are stopped on the way out.
    if (mode == "run" || mode == "write") {
        try {
            return run(argc, argv, mode == "run");
        } catch (const std::exception& e) {
            std::cerr << "qelbor_bench: " << e.what() << "\n";
            return 1;
        }
    }
    if (mode == "load" && argc == 3) return childLoad(argv[2]);
    if (mode == "floor" && argc == 4) return childFloor(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (mode == "windows") return childWindows(argc, argv);
    if (mode == "busy" && argc == 3) return childBusy(static_cast<pid_t>(std::atol(argv[2])));
    std::cerr << "usage: qelbor_bench run [--smoke] [--runs N] [--warmups N] | write [--smoke]\n";
    return 2;
}
