/*
 * Runs benchmark programs as child processes, times them and turns the figures into a printed
 * table of ratios against goals. Control starts in parseOptions, which settles the number of
 * rounds and the recordings directory; runChild then starts one program, reads its output to the
 * end, waits for it and returns a Child. Vectors of such figures go through median, largest or
 * pairedRatio, and the results become Table rows that stay in memory until print. A figure that
 * couldn't be had is NaN, which the formatting and verdict helpers show as "n/a". The one state
 * kept between calls is the running total of child CPU time.
 */
#include "bench/driver.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace bench {

// Only the difference of two readings means anything; the steady clock keeps it right when the
// wall clock is adjusted.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Taken by value, so sorting leaves the caller's round order alone, which pairedRatio depends on.
// An even count averages the middle two: {1, 2, 3, 10} gives 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double largest(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

// Divides within each round before taking the median, so a slow spell that hits both sides of a
// round largely cancels. {2, 9} over {1, 3} gives ratios 2 and 3, hence 2.5. Rounds beyond the
// shorter vector are ignored and 0/0 is dropped.
double pairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (!std::isnan(a[i] / b[i])) ratios.push_back(a[i] / b[i]);
    return median(ratios);
}

std::string fixed(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: for 1234567 that is at i =
        // 1 and i = 4, giving 1,234,567. Testing i first keeps 123 from becoming ",123".
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

int parseOptions(int argc, char** argv, int leastRuns, const std::string& smokeDir, Options* options) {
    // Options start at argv[2]. A --runs or --warmups without a value after it falls through to
    // the unknown-argument error.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            options->smoke = true;
        } else if ((arg == "--runs" || arg == "--warmups") && i + 1 < argc) {
            (arg == "--runs" ? options->runs : options->warmups) = std::atoi(argv[++i]);
        } else {
            std::cerr << options->program << ": unknown argument " << arg << "\n";
            return 2;
        }
    }
    // Applied after the loop, so --smoke overrides --runs and --warmups wherever they stand on the
    // command line.
    if (options->smoke) {
        options->runs = 1;
        options->warmups = 0;
        options->dir = std::string(QELBOR_BENCH_BINARY_DIR) + "/" + smokeDir;
    } else {
        const char* dir = std::getenv("QELBOR_BENCH_DIR");
        // An empty QELBOR_BENCH_DIR counts as unset.
        options->dir = dir && *dir ? dir : std::string(QELBOR_BENCH_BINARY_DIR) + "/recordings";
        if (options->runs < leastRuns) {
            std::cerr << options->program << ": at least " << leastRuns << " run" << (leastRuns == 1 ? "" : "s") << "\n";
            return 2;
        }
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    // readlink writes no terminating null, so the length has to come from its result.
    options->self.assign(self, static_cast<size_t>(n));
    return 0;
}

namespace {
double childSeconds = 0;
}

double cpuSeconds(const struct rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// The total only grows, so the difference of two readings is the CPU time of the children that
// ended between them.
double endedChildSeconds() { return childSeconds; }

Child runChild(const std::vector<std::string>& args, const std::vector<std::string>& env, const cpu_set_t* cpus) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("QELBOR_THREADS=", 0) == 0 || entry.rfind("QELBOR_HOST_POISON=", 0) == 0) continue;
        bool replaced = false;
        // Names are compared up to and including the '=', so an added A=1 replaces A=0 but leaves
        // AB=0. Entries of `env` must therefore have the form NAME=value.
        for (const std::string& added : env)
            replaced = replaced || entry.compare(0, added.find('=') + 1, added, 0, added.find('=') + 1) == 0;
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // These pointers borrow from `args` and `environment`, neither of which may change from here
    // until the exec. Both arrays need the closing null pointer.
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Child child;
    int out[2];
    if (pipe(out) != 0) return child;
    // Pending output goes out first, so it comes ahead of anything the child writes to the same
    // place.
    std::fflush(nullptr);
    const double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        if (cpus && sched_setaffinity(0, sizeof *cpus, cpus) != 0) _exit(126);
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        // execvp passes on `environ` and also looks up PATH there, so a PATH given in `env` steers
        // the search too. This is the child's own copy; the parent's is untouched.
        environ = envp.data();
        execvp(argv[0], argv.data());
        std::perror(argv[0]);
        // _exit skips the exit handlers and stdio buffers inherited from the parent. The parent
        // sees 127 as the status, or 126 when the affinity mask was refused.
        _exit(127);
    }
    // The parent must drop its write end, or the read below would never reach end of file.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // The pipe is drained before the wait: a child that filled it would block on writing while the
    // parent waited for its end. An interrupted read is retried.
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) text.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    close(out[0]);
    int status = 0;
    struct rusage usage;
    // After a failed fork or wait the child keeps status -1 and NaN figures, and adds nothing to
    // the CPU total.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return child;
    child.seconds = now() - start;
    // Linux reports ru_maxrss in KiB.
    child.peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
    childSeconds += cpuSeconds(usage);
    // A child killed by signal 9 gets status 137.
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        // "QBENCH a 1" is stored as {"a", "1"}. Other lines reach standard error only now, after
        // the child has ended.
        if (!w.empty() && w[0] == "QBENCH") child.lines.emplace_back(w.begin() + 1, w.end());
        else std::cerr << line << "\n";
    }
    return child;
}

void printHeading(const char* title, const char* smokeNote, const Options& options) {
    unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; 1 is printed then.
    std::printf("\n%s%s: %u hardware threads; medians of %d run%s after %d warm-up%s\n", title,
                options.smoke ? smokeNote : "", threads ? threads : 1, options.runs, options.runs == 1 ? "" : "s",
                options.warmups, options.warmups == 1 ? "" : "s");
}

std::string usableCoresText(int cores) {
    return "usable cores (the affinity mask, bounded by the cgroup's CPU quota): " + std::to_string(cores);
}

void printMediansHeading() {
    std::printf("\nMedians (for orientation only: the machine is shared; the ratios below are what counts)\n");
}

std::string peakText(const std::vector<double>& peaks) {
    const double p = largest(peaks);
    return std::isnan(p) ? std::string("") : "   peak " + fixed(p / kMiB, 0) + " MiB";
}

std::string verdict(double value, bool atMost, double goal) {
    if (std::isnan(value)) return "n/a";
    return (atMost ? value <= goal : value >= goal) ? "met" : "NOT met";
}

// The empty string makes Table::ratio fall back to the real verdict, so the result can be passed
// straight on as its `note`.
std::string fewCoresNote(int cores) {
    return cores >= kManyCores ? "" : "n/a (< " + std::to_string(kManyCores) + " threads)";
}

void Table::ratio(const std::string& target, double value, bool atMost, double goal, int decimals,
                  const std::string& note) {
    // The verdict uses the unrounded value: 1.004 against at most 1 prints as 1.00 and is still
    // "NOT met".
    rows.push_back({target, fixed(value, 2), std::string(atMost ? "<= " : ">= ") + fixed(goal, decimals),
                    note.empty() ? verdict(value, atMost, goal) : note});
}

void Table::info(const std::string& target, double value) { rows.push_back({target, fixed(value, 2), "-", "-"}); }

void Table::print(const std::string& name, const std::vector<std::string>& notes,
                  const std::vector<std::string>& failures) const {
    // Starts from the lengths of "Target", "Ratio" and "Goal", then widens to the longest cell.
    // The last column needs no width, as nothing follows it.
    size_t width[3] = {6, 5, 4};
    for (const Row& row : rows) {
        width[0] = std::max(width[0], row.target.size());
        width[1] = std::max(width[1], row.ratio.size());
        width[2] = std::max(width[2], row.goal.size());
    }
    std::printf("\n%s: ratios from this run (paired rounds: median of the per-round ratios)\n", name.c_str());
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("  %-*s  %*s  %-*s  %s\n", static_cast<int>(width[0]), a.c_str(), static_cast<int>(width[1]), b.c_str(),
                    static_cast<int>(width[2]), c.c_str(), d.c_str());
    };
    line("Target", "Ratio", "Goal", "Result");
    line(std::string(width[0], '-'), std::string(width[1], '-'), std::string(width[2], '-'), "------");
    for (const Row& row : rows) line(row.target, row.ratio, row.goal, row.verdict);
    for (const std::string& note : notes) std::printf("  note: %s\n", note.c_str());
    if (!failures.empty()) {
        std::printf("\n%zu check%s FAILED:\n", failures.size(), failures.size() == 1 ? "" : "s");
        for (const std::string& f : failures) std::printf("  %s\n", f.c_str());
    }
}

double statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the whole field name match, not just its beginning. atof then skips the
    // blanks and stops at the unit, so "VmHWM: 2048 kB" yields 2097152.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atof(line.c_str() + prefix.size()) * 1024.0;
    return -1;
}

}  // namespace bench
