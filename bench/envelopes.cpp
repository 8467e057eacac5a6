// The envelope benchmark: envelopes of the benchmark's recording of 27,000
// blocks (R3) against a full decode of it on all threads, measured in the
// same rounds, quiet and with half the cores kept busy, and one table of
// ratios as qelbor_bench prints its own (bench/driver.h).
//
//   qelbor_envelopes run [--smoke] [--runs N] [--warmups N]
//
// and, as its own children:
//
//   qelbor_envelopes decode FILE      a full decode of axis 1 into fresh outputs
//   qelbor_envelopes envelope FILE    the first envelope of the whole axis (the summary built),
//                                     then 200 random zooms and pans at 2,000 pixels
//   qelbor_envelopes busy PARENT      keeps a core busy until killed or its parent ends
//
// Each child opens the recording itself: its peak is the process's own.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/driver.h"
#include "writer/benchmark.h"
#include "reader/reader.h"
#include "runtime/runtime.h"

namespace {

using namespace bench;

// Every envelope here is asked for this many pixels, and it is also the smallest zoom window in
// points, so the deepest zoom has about one point for each pixel.
constexpr uint64_t kWidth = 2000;
constexpr int kZooms = 200;

int childDecode(const std::string& path) {
    auto r = qelbor::Recording::open(path);
    const qelbor::WindowShape s = r->shape(1, 0, 0);
    // The clock starts before the outputs are allocated, so the cost of fresh memory counts as
    // part of the decode. Opening the recording and asking for its shape stay outside it.
    const double start = now();
    // Plain new[] leaves the elements uninitialised, where a vector or make_unique would write
    // zeros first and add that pass to the measured time.
    std::unique_ptr<double[]> time(new double[s.rows]), analog(new double[s.rows * s.analogColumns]);
    std::unique_ptr<uint8_t[]> logic(new uint8_t[s.rows * s.logicColumns]);
    qelbor::WindowBuffers out;
    out.time = time.get();
    out.analog = analog.get();
    out.logic = logic.get();
    const qelbor::WindowResult result = r->decode(1, 0, 0, out);
    const double seconds = now() - start;
    // The exit status is how a bad verdict reaches measureRound, which then records a failure and
    // keeps no time.
    if (result.verdict != qelbor::Verdict::ok) return 1;
    std::printf("QBENCH decode %.9f\n", seconds);
    return 0;
}

int childEnvelope(const std::string& path) {
    auto r = qelbor::Recording::open(path);
    // Axes count from 1 in the calls and from 0 in this list, so axes[0] is the axis that
    // envelope(1, ...) reads.
    const qelbor::AxisInfo& axis = r->info().axes[0];
    const uint64_t points = axis.pointsReadable;
    // Bytes a full decode would fill: 8 a point for time, 8 for each analog channel and 16 for
    // each logic unit. Eight channels and one unit make 8 + 64 + 16 = 88 bytes a point.
    const uint64_t outputs = points * (8 + 8 * axis.analogChannels.size() + 16 * axis.logicUnits.size());
    const double before = statusBytes("VmRSS");
    double start = now();
    const qelbor::Envelope whole = r->envelope(1, 0, 0, kWidth);
    const double first = now() - start;
    // VmHWM is the highest resident size of the whole process so far, so it is read before the
    // zooms can raise it. Taking off the size from before the call leaves what the first envelope
    // added.
    const double peak = statusBytes("VmHWM") - before;
    // A summary of zero bytes would mean that the first envelope did not build it, and would leave
    // the ratio of outputs to summary without a divisor.
    if (whole.result.verdict != qelbor::Verdict::ok || r->summaryBytes() == 0) return 1;

    // Zooms and pans: windows of 2,000 points to the whole axis, spread
    // evenly over the scales, anywhere on it.
    std::mt19937_64 random(36);
    std::vector<double> seconds;
    for (int i = 0; i < kZooms; ++i) {
        // Drawn evenly in the logarithm, so each doubling of the window is equally likely. On an
        // axis of 2,000,000 points half the windows would be shorter than about 63,246 points, the
        // geometric mean of the two ends. The distribution needs its lower bound not above its
        // upper, so the axis must hold at least kWidth points.
        const double scale =
            std::uniform_real_distribution<double>(std::log(double(kWidth)), std::log(double(points)))(random);
        // exp(log(points)) may round to just above points. Without the limit, points - count on
        // the next line would wrap to a huge unsigned number.
        const uint64_t count = std::min<uint64_t>(points, static_cast<uint64_t>(std::exp(scale)));
        // Both bounds are inclusive: a window can end on the last point, and one as long as the
        // axis can only start at 0.
        const uint64_t at = std::uniform_int_distribution<uint64_t>(0, points - count)(random);
        start = now();
        const qelbor::Envelope e = r->envelope(1, at, count, kWidth);
        seconds.push_back(now() - start);
        if (e.result.verdict != qelbor::Verdict::ok) return 1;
    }
    std::sort(seconds.begin(), seconds.end());
    // The nearest-rank percentile of the sorted times: of 200, rank 190, which is index 189 and
    // leaves ten slower zooms above it.
    const double p95 = seconds[static_cast<size_t>(std::ceil(0.95 * seconds.size())) - 1];
    // measureRound reads these six numbers by position, so their order and count must change in
    // both places together.
    std::printf("QBENCH envelope %.9f %.0f %llu %llu %.9f %.9f\n", first, peak,
                static_cast<unsigned long long>(r->summaryBytes()), static_cast<unsigned long long>(outputs), p95,
                median(seconds));
    return 0;
}

int childBusy(pid_t parent) {
    // The death signal is asked for first and the parent checked after. A parent that ended before
    // this call sends no signal, but then getppid no longer gives its id; checking first would
    // leave a gap between the two.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 1;
    // The volatile counter makes each pass an access the compiler has to keep, so the endless loop
    // really occupies a core.
    for (volatile uint64_t spin = 0;; spin = spin + 1) {
    }
}

// Busy processes of ours, stopped by their ids.
struct Busy {
    std::vector<pid_t> ids;
    Busy(const std::string& self, int count) {
        // Taken before the fork, while getpid still names the process that the children must
        // watch.
        const std::string parent = std::to_string(getpid());
        std::fflush(nullptr);
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                execl(self.c_str(), self.c_str(), "busy", parent.c_str(), static_cast<char*>(nullptr));
                // Reached only if execl fails. _exit ends the copy at once; returning would let it
                // carry on with the benchmark as a second parent.
                _exit(127);
            }
            // A failed fork gives -1, which must not enter the list: kill(-1, SIGKILL) would go to
            // every process this one may signal.
            if (pid > 0) ids.push_back(pid);
        }
    }
    ~Busy() {
        for (pid_t pid : ids) {
            kill(pid, SIGKILL);
            // Waiting until each child is gone, and again if a signal interrupts the wait, means
            // the cores are released before the next quiet measurement and no zombies remain.
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // A copy would kill and wait for the same ids a second time, when they may already belong to
    // other processes.
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
};

// measureRound appends to all seven or to none, so one index is the same round in each and their
// ratios can be taken round by round. Times are in seconds; peak, summary and outputs are in
// bytes.
struct Series {
    std::vector<double> decode, first, peak, summary, outputs, p95, medianZoom;
};

struct Results {
    Series quiet, busy;
    // One entry is enough to end the loop in run and to make the exit status 1.
    std::vector<std::string> failures;
};

void measureRound(const Options& options, const std::string& path, bool timed, Series& s, Results& r) {
    Child decode = runChild({options.self, "decode", path});
    Child envelope = runChild({options.self, "envelope", path});
    // An envelope line is its name and six numbers, hence seven words. The count of lines is
    // tested before lines[0] is touched.
    if (decode.status != 0 || decode.lines.size() != 1 || envelope.status != 0 || envelope.lines.size() != 1 ||
        envelope.lines[0].size() != 7) {
        r.failures.push_back("a decode or an envelope of " + path + " failed");
        return;
    }
    // A warm-up round has to succeed like the others, but its numbers are dropped.
    if (!timed) return;
    const std::vector<std::string>& e = envelope.lines[0];
    s.decode.push_back(std::stod(decode.lines[0][1]));
    s.first.push_back(std::stod(e[1]));
    s.peak.push_back(std::stod(e[2]));
    s.summary.push_back(std::stod(e[3]));
    s.outputs.push_back(std::stod(e[4]));
    s.p95.push_back(std::stod(e[5]));
    s.medianZoom.push_back(std::stod(e[6]));
}

void printReport(const Options& options, const RecordingPlan& plan, const Results& r, int busyCores) {
    const int cores = usableCores();
    printHeading("Qelbor envelope benchmark", " (smoke: a small recording, each measurement once)", options);
    std::printf("  %s: %s points of axis 1 in %s blocks; envelopes of %llu pixels\n", plan.label.c_str(),
                grouped(plan.points).c_str(), grouped(plan.blocks).c_str(), static_cast<unsigned long long>(kWidth));
    std::printf("  %s; busy: %d of them kept busy\n", usableCoresText(cores).c_str(), busyCores);
    printMediansHeading();
    auto line = [](const std::string& what, const std::vector<double>& seconds) {
        std::printf("  %-56s %10s s\n", what.c_str(), fixed(median(seconds), 4).c_str());
    };
    for (const auto& part : {std::make_pair("quiet", &r.quiet), std::make_pair("busy", &r.busy)}) {
        const std::string name = part.first;
        line("(a) full decode, all threads, " + name, part.second->decode);
        line("(b) first envelope of the axis, summary built, " + name, part.second->first);
        line("(c) zooms and pans: 95th percentile, " + name, part.second->p95);
        line("(c) zooms and pans: median, " + name, part.second->medianZoom);
    }
    // Sizes and memory are reported from the quiet rounds alone; the busy ones serve the time
    // ratios.
    const double summaryMiB = largest(r.quiet.summary) / kMiB;
    std::printf("  summary %s MiB of outputs %s MiB\n", fixed(summaryMiB, 1).c_str(),
                fixed(largest(r.quiet.outputs) / kMiB, 0).c_str());

    Table table;
    for (const auto& part : {std::make_pair("quiet", &r.quiet), std::make_pair("busy", &r.busy)}) {
        const std::string name = part.first;
        table.ratio("First envelope / full decode, " + name + "  (b/a)",
                    pairedRatio(part.second->first, part.second->decode), true, 1.5, 2);
        // Here larger is better: a full decode of 2 s against a 95th percentile of 0.01 s gives
        // 200, above the goal of 100.
        table.ratio("Full decode / zoom p95, " + name + "  (a/c)", pairedRatio(part.second->decode, part.second->p95),
                    false, 100, 0);
    }
    table.ratio("Outputs / summary", pairedRatio(r.quiet.outputs, r.quiet.summary), false, 64, 0);
    const double peakMiB = largest(r.quiet.peak) / kMiB;
    // The summary's size is taken off the peak before the comparison with 64 MiB: a peak of 100
    // MiB with a summary of 50 MiB is judged as 50.
    table.rows.push_back({"Memory: first envelope's peak  (b)", fixed(peakMiB, 0) + " MiB",
                          "<= 64 MiB + " + fixed(summaryMiB, 0), verdict(peakMiB - summaryMiB, true, 64)});
    table.print("Envelope targets", {}, r.failures);
}

int run(int argc, char** argv) {
    Options options("qelbor_envelopes", 3, 1);
    // Apart from the other drivers' smoke recordings, which CTest may write at the same time.
    if (int status = parseOptions(argc, argv, 1, "bench/smoke-envelopes", &options)) return status;
    const RecordingPlan plan = recordingThree(options.smoke);
    const std::string path = options.dir + "/" + plan.fileName;
    // A directory left by an earlier run is fine. mkdir makes one level only, so the parent
    // directory must exist.
    if (mkdir(options.dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::cerr << "qelbor_envelopes: cannot make " << options.dir << "\n";
        return 1;
    }
    std::cerr << "qelbor_envelopes: " << plan.label << " " << path << " ... " << std::flush;
    bool reused = false;
    const std::string problem = ensureRecording(plan, path, &reused);
    std::cerr << (problem.empty() ? (reused ? "reused" : "written") : problem) << "\n";
    if (!problem.empty()) return 1;
    Results results;
    // Half the usable cores, rounded down but at least one: 7 cores give 3, and a single core
    // gives 1.
    const int busyCores = std::max(1, usableCores() / 2);
    // Warm-ups come first: with 1 warm-up and 3 runs, round 0 is untimed and rounds 1 to 3 are
    // kept. The first failure ends the loop.
    for (int round = 0; round < options.warmups + options.runs && results.failures.empty(); ++round) {
        const bool timed = round >= options.warmups;
        std::cerr << "qelbor_envelopes: round " << round + 1 << " of " << options.warmups + options.runs
                  << (timed ? "" : " (warm-up)") << "\n";
        measureRound(options, path, timed, results.quiet, results);
        // Started only after the quiet measurement, and destroyed at the end of the loop body, so
        // its processes are gone before the next round's quiet half.
        Busy busy(options.self, busyCores);
        measureRound(options, path, timed, results.busy, results);
    }
    // The report is printed after a failure too, with the failures in it and whatever rounds were
    // kept.
    printReport(options, plan, results, busyCores);
    return results.failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "run") return run(argc, argv);
        if (mode == "decode" && argc == 3) return childDecode(argv[2]);
        if (mode == "envelope" && argc == 3) return childEnvelope(argv[2]);
    } catch (const qelbor::Error& e) {
        std::cerr << mode << ": " << e.what() << "\n";
        return 1;
    }
    // Outside the try block, since a busy child opens no recording.
    if (mode == "busy" && argc == 3) return childBusy(static_cast<pid_t>(std::atol(argv[2])));
    std::cerr << "usage: qelbor_envelopes run [--smoke] [--runs N] [--warmups N]\n";
    return 2;
}
