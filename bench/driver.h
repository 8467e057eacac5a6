// What the benchmark's two drivers, qelbor_bench and qelbor_exports, share:
// their options, the children they run, the medians and ratios of their
// rounds, and the report they print.
#ifndef QELBOR_BENCH_DRIVER_H
#define QELBOR_BENCH_DRIVER_H

#include <sched.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr double kMiB = 1024.0 * 1024.0;
// What a peak may hold beyond the memory its outputs need.
constexpr double kMemorySlackMiB = 64;

// Seconds on the steady clock.
double now();

double median(std::vector<double> values);   // NaN when empty
double largest(const std::vector<double>& values);   // NaN when empty
// The median of the per-round ratios a[i] / b[i] that are numbers.
double pairedRatio(const std::vector<double>& a, const std::vector<double>& b);

std::string fixed(double value, int decimals);   // "n/a" for NaN
std::string grouped(uint64_t value);   // 29,824,448
std::vector<std::string> words(const std::string& line);

// The options of `PROGRAM run [--smoke] [--runs N] [--warmups N]`.
struct Options {
    Options(const char* program, int runs, int warmups) : program(program), runs(runs), warmups(warmups) {}
    const char* program;
    bool smoke = false;
    int runs, warmups;
    std::string dir;    // where the recordings are kept
    std::string self;   // this program, for the children that are its own
};

// Reads argv[2] on into `options`. A smoke run is one run without warm-up,
// its recordings in `smokeDir` below the build; any other needs at least
// `leastRuns`, its recordings in QELBOR_BENCH_DIR (by default the build's
// recordings/). 0, or the exit status after saying why.
int parseOptions(int argc, char** argv, int leastRuns, const std::string& smokeDir, Options* options);

struct Child {
    int status = -1;        // exit status, 128 + signal when killed
    double seconds = NAN;   // from its start to its end
    double peak = NAN;      // its highest resident memory, in bytes
    std::vector<std::vector<std::string>> lines;   // the QBENCH lines, words after the tag
};

// Runs `args` (a program on PATH where it has no slash) with QELBOR_THREADS
// and our host's poison switch removed from the environment and `env` added
// in place of what it names; under the affinity mask `cpus` when given.
// Standard output's QBENCH lines are kept, the rest passed on to standard
// error.
Child runChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const cpu_set_t* cpus = nullptr);

double cpuSeconds(const struct rusage& usage);
// The CPU seconds of every child runChild has waited for.
double endedChildSeconds();
// A field of /proc/self/status in bytes (VmRSS, VmHWM); -1 when absent.
double statusBytes(const char* field);

// The report's first line: `title`, `smokeNote` in a smoke run, the
// hardware threads and the rounds.
void printHeading(const char* title, const char* smokeNote, const Options& options);
// "usable cores (...): N" of `cores`, from usableCores(): what the targets
// that count cores take.
std::string usableCoresText(int cores);
// The heading of the medians; and after a median, the largest of `peaks`
// ("   peak 17 MiB"), empty when there are none.
void printMediansHeading();
std::string peakText(const std::vector<double>& peaks);

// Targets that need many cores are not judged on fewer usable cores than
// this; fewCoresNote gives "n/a (< 8 threads)" for them there, else "".
constexpr int kManyCores = 8;
std::string fewCoresNote(int cores);

// The table of targets.
struct Row {
    std::string target, ratio, goal, verdict;
};

// "met" or "NOT met" as `value` is at most (or at least) `goal`; "n/a" for NaN.
std::string verdict(double value, bool atMost, double goal);

struct Table {
    std::vector<Row> rows;
    // A ratio against its goal, the goal shown with `decimals`; `note`, when
    // given, stands in place of the verdict.
    void ratio(const std::string& target, double value, bool atMost, double goal, int decimals,
               const std::string& note = "");
    // A ratio with no goal: `target` says "info".
    void info(const std::string& target, double value);
    // The table, headed "`name`: ratios from this run ...", then `notes`
    // and the checks that failed.
    void print(const std::string& name, const std::vector<std::string>& notes,
               const std::vector<std::string>& failures) const;
};

}  // namespace bench

#endif
