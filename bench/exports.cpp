// The export benchmark: `qelbor export` of the benchmark's recording R1 to
// CSV and to both MAT versions, against floors measured in the same rounds,
// and one table of ratios in the style of qelbor_bench's.
//
//   qelbor_exports run [--smoke] [--runs N] [--warmups N]
//
// and, as its own child:
//
//   qelbor_exports chars FILE THREADS      the rows of FILE as CSV text, by to_chars, into memory
//
// Each export and each floor runs in a process of its own; its time is from
// the start of that process to its end, its peak the process's highest
// resident memory. Outputs go to DIR/exports and each is removed once
// measured. QELBOR_BENCH_BASELINE=QELBOR adds the same exports by another
// build of the tool with QELBOR_THREADS=2, to compare against.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/recordings.h"
#include "reader/reader.h"

extern char** environ;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr unsigned kFloorThreads = 16;
constexpr double kMemorySlackMiB = 64;
// The tool's default window: at least 8 MiB of decoded points.
constexpr uint64_t kWindowBytes = uint64_t(8) << 20;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

unsigned hardwareThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double largest(const std::vector<double>& values) {
    return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

// Median of the per-round ratios a[i] / b[i].
double pairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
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

int64_t fileSize(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

// ---------------------------------------------------------------------------
// The child: the CSV text of every row, formatted on `threads` threads, each
// into a buffer of its own that is reused as it fills.

int childChars(const std::string& path, unsigned threads) {
    const std::shared_ptr<const qelbor::Recording> recording = qelbor::Recording::open(path);
    const qelbor::WindowShape shape = recording->shape(1, 0, 0);
    const uint64_t rows = shape.rows;
    const size_t k = static_cast<size_t>(shape.analogColumns), l = static_cast<size_t>(shape.logicColumns);
    std::vector<double> time(rows), analog(rows * k);
    std::vector<uint8_t> logic(rows * l);
    qelbor::WindowBuffers buffers;
    buffers.time = time.data();
    buffers.analog = k ? analog.data() : nullptr;
    buffers.logic = l ? logic.data() : nullptr;
    recording->decode(1, 0, 0, buffers);

    const size_t rowBytes = 24 + 25 * k + 2 * l + 1, bufferBytes = size_t(1) << 20;
    std::vector<uint64_t> written(threads);
    const double start = now();
    auto format = [&](unsigned t) {
        std::unique_ptr<char[]> buffer(new char[bufferBytes]);
        char* const end = buffer.get() + bufferBytes - rowBytes;
        char* out = buffer.get();
        uint64_t total = 0;
        for (uint64_t r = rows * t / threads; r < rows * (t + 1) / threads; ++r) {
            out = std::to_chars(out, out + 24, time[r]).ptr;
            for (size_t c = 0; c < k; ++c) {
                *out++ = ',';
                out = std::to_chars(out, out + 24, analog[c * rows + r]).ptr;
            }
            for (size_t c = 0; c < l; ++c) {
                *out++ = ',';
                *out++ = static_cast<char>('0' + logic[c * rows + r]);
            }
            *out++ = '\n';
            if (out > end) {
                total += static_cast<uint64_t>(out - buffer.get());
                out = buffer.get();
            }
        }
        written[t] = total + static_cast<uint64_t>(out - buffer.get());
    };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(format, t);
    format(0);
    for (std::thread& w : workers) w.join();
    const double seconds = now() - start;
    uint64_t bytes = 0;
    for (uint64_t w : written) bytes += w;
    std::printf("QBENCH chars %.9f %llu\n", seconds, static_cast<unsigned long long>(bytes));
    return 0;
}

// ---------------------------------------------------------------------------
// Running children.

struct Child {
    int status = -1;   // exit status, 128 + signal when killed
    double seconds = NAN;
    double peak = NAN;   // the highest resident memory, in bytes
    std::vector<std::vector<std::string>> lines;   // the QBENCH lines, words after the tag
};

// Runs `args` (a program on PATH where it has no slash) with QELBOR_THREADS
// removed from the environment and `env` added; stdout's QBENCH lines are
// kept, the rest passed on to stderr.
Child runChild(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("QELBOR_THREADS=", 0) == 0) continue;
        environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    Child child;
    int out[2];
    if (pipe(out) != 0) return child;
    std::fflush(nullptr);
    const double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        environ = envp.data();
        execvp(argv[0], argv.data());
        std::perror(argv[0]);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (got > 0) text.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    close(out[0]);
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return child;
    child.seconds = now() - start;
    child.peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = words(line);
        if (!w.empty() && w[0] == "QBENCH") child.lines.emplace_back(w.begin() + 1, w.end());
        else std::cerr << line << "\n";
    }
    return child;
}

// ---------------------------------------------------------------------------
// The run.

struct Config {
    bool smoke = false;
    int runs = 3;
    int warmups = 0;
    std::string dir, work, self;
    std::string qelbor = QELBOR_EXPORTS_QELBOR;
    std::string baseline;   // QELBOR_BENCH_BASELINE
    std::string floors = std::string(QELBOR_BENCH_SCRIPT_DIR) + "/export_floors.py";
    std::string python = "/usr/bin/python3";
};

struct Results {
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    int64_t csvBytes = -1, mat73Bytes = -1, mat5Bytes = -1;
    // One entry per timed round.
    std::vector<double> csv, csvTwo, csvBase, csvDd, chars;
    std::vector<double> mat73, mat73Two, mat73Base, mat73Dd, hdf5;
    std::vector<double> mat5, savemat;
    std::vector<double> csvPeak, mat73Peak, mat5Peak;
};

void fail(Results& results, const std::string& what) {
    std::cerr << "qelbor_exports: CHECK FAILED: " << what << "\n";
    results.failures.push_back(what);
}

// One export; its file's size in `*bytes` (checked to be the same every
// time). False after saying why.
bool exportOnce(const std::string& tool, const std::string& recording,
                const std::vector<std::string>& format, const std::string& output, const std::vector<std::string>& env,
                Results& results, int64_t* bytes, Child* child) {
    std::vector<std::string> args = {tool, "export", "-q", "--force", "-o", output};
    args.insert(args.end(), format.begin(), format.end());
    args.push_back(recording);
    ::sync();   // nobody's dirty pages but its own are written while it runs
    *child = runChild(args, env);
    const int64_t size = fileSize(output);
    if (child->status != 0 || size <= 0) {
        fail(results, tool + " export " + output + " failed (exit status " + std::to_string(child->status) + ")");
        std::remove(output.c_str());
        return false;
    }
    if (*bytes >= 0 && size != *bytes) {
        fail(results, output + " holds " + std::to_string(size) + " bytes, once " + std::to_string(*bytes));
        std::remove(output.c_str());
        return false;
    }
    *bytes = size;
    return true;
}

// dd of `bytes` zeros, synced before it ends, as the disk's own floor.
bool ddOnce(const Config& config, int64_t bytes, Results& results, double* seconds) {
    const std::string output = config.work + "/dd.out";
    ::sync();
    Child child = runChild({"dd", "if=/dev/zero", "of=" + output, "bs=8M", "count=" + std::to_string(bytes),
                            "iflag=count_bytes", "conv=fdatasync", "status=none"});
    const bool ok = child.status == 0 && fileSize(output) == bytes;
    std::remove(output.c_str());
    if (!ok) fail(results, "dd of " + std::to_string(bytes) + " bytes failed");
    *seconds = child.seconds;
    return ok;
}

void measureRound(const Config& config, const std::string& recording, bool timed, Results& r) {
    const std::string csv = config.work + "/r1.csv", mat = config.work + "/r1.mat";
    const std::vector<std::string> csvFormat = {"--format", "csv"}, mat73Format = {"--format", "mat"},
                                   mat5Format = {"--format", "mat", "--mat-version", "5"};
    const std::vector<std::string> two = {"QELBOR_THREADS=2"};
    Child c;
    auto keep = [&](std::vector<double>& into, double value) {
        if (timed) into.push_back(value);
    };

    // CSV.
    if (!exportOnce(config.qelbor, recording, csvFormat, csv, {}, r, &r.csvBytes, &c)) return;
    std::remove(csv.c_str());
    keep(r.csv, c.seconds);
    keep(r.csvPeak, c.peak);
    double seconds = 0;
    if (!ddOnce(config, r.csvBytes, r, &seconds)) return;
    keep(r.csvDd, seconds);
    if (!exportOnce(config.qelbor, recording, csvFormat, csv, two, r, &r.csvBytes, &c)) return;
    std::remove(csv.c_str());
    keep(r.csvTwo, c.seconds);
    if (!config.baseline.empty()) {
        if (!exportOnce(config.baseline, recording, csvFormat, csv, two, r, &r.csvBytes, &c)) return;
        std::remove(csv.c_str());
        keep(r.csvBase, c.seconds);
    }
    c = runChild({config.self, "chars", recording, std::to_string(kFloorThreads)});
    if (c.status != 0 || c.lines.size() != 1 || c.lines[0].size() != 3 || c.lines[0][0] != "chars") {
        fail(r, "the to_chars floor failed");
        return;
    }
    // The floor formats the same rows: the CSV less its header line.
    const uint64_t rowsBytes = std::stoull(c.lines[0][2]);
    if (rowsBytes >= static_cast<uint64_t>(r.csvBytes) || r.csvBytes - rowsBytes > 4096)
        fail(r, "the to_chars floor wrote " + std::to_string(rowsBytes) + " bytes, the CSV holds " +
                    std::to_string(r.csvBytes));
    keep(r.chars, std::stod(c.lines[0][1]));

    // MAT 7.3, and the floors written from its arrays.
    if (!exportOnce(config.qelbor, recording, mat73Format, mat, {}, r, &r.mat73Bytes, &c)) return;
    keep(r.mat73, c.seconds);
    keep(r.mat73Peak, c.peak);
    ::sync();
    Child floors = runChild({config.python, config.floors, mat, config.work});
    std::remove(mat.c_str());
    double hdf5 = NAN, savemat = NAN;
    for (const std::vector<std::string>& w : floors.lines) {
        if (w.size() == 3 && w[0] == "hdf5") hdf5 = std::stod(w[1]);
        if (w.size() == 3 && w[0] == "savemat") savemat = std::stod(w[1]);
    }
    if (floors.status != 0 || std::isnan(hdf5) || std::isnan(savemat)) {
        fail(r, "the Python floors failed (" + config.floors + ")");
        return;
    }
    keep(r.hdf5, hdf5);
    keep(r.savemat, savemat);
    if (!ddOnce(config, r.mat73Bytes, r, &seconds)) return;
    keep(r.mat73Dd, seconds);
    if (!exportOnce(config.qelbor, recording, mat73Format, mat, two, r, &r.mat73Bytes, &c)) return;
    std::remove(mat.c_str());
    keep(r.mat73Two, c.seconds);
    if (!config.baseline.empty()) {
        // Another build may lay the file out otherwise: its size is its own.
        int64_t size = -1;
        if (!exportOnce(config.baseline, recording, mat73Format, mat, two, r, &size, &c)) return;
        std::remove(mat.c_str());
        keep(r.mat73Base, c.seconds);
    }

    // MAT 5.
    if (!exportOnce(config.qelbor, recording, mat5Format, mat, {}, r, &r.mat5Bytes, &c)) return;
    std::remove(mat.c_str());
    keep(r.mat5, c.seconds);
    keep(r.mat5Peak, c.peak);
}

void printReport(const Config& config, const bench::RecordingPlan& plan, const std::string& path, const Results& r) {
    const unsigned threads = hardwareThreads();
    std::printf("\nQelbor export benchmark%s: %u hardware threads; medians of %d run%s after %d warm-up%s\n",
                config.smoke ? " (smoke: a small recording, each measurement once)" : "", threads, config.runs,
                config.runs == 1 ? "" : "s", config.warmups, config.warmups == 1 ? "" : "s");
    std::printf("  %s: %s, %s points of axis 1; outputs CSV %s bytes, MAT 7.3 %s, MAT 5 %s\n", plan.label.c_str(),
                path.c_str(), grouped(plan.points).c_str(), grouped(static_cast<uint64_t>(std::max<int64_t>(r.csvBytes, 0))).c_str(),
                grouped(static_cast<uint64_t>(std::max<int64_t>(r.mat73Bytes, 0))).c_str(),
                grouped(static_cast<uint64_t>(std::max<int64_t>(r.mat5Bytes, 0))).c_str());
    if (!config.baseline.empty()) std::printf("  baseline: %s\n", config.baseline.c_str());

    auto peakLine = [&](const std::vector<double>& peaks) {
        double p = largest(peaks);
        return std::isnan(p) ? std::string("") : "   peak " + fixed(p / kMiB, 0) + " MiB";
    };
    auto timeLine = [&](const char* what, const std::vector<double>& seconds, const std::string& extra = "") {
        std::printf("  %-56s %10s s%s\n", what, fixed(median(seconds), 3).c_str(), extra.c_str());
    };
    std::printf("\nMedians (for orientation only: the machine is shared; the ratios below are what counts)\n");
    timeLine("(g) qelbor export, CSV", r.csv, peakLine(r.csvPeak));
    timeLine("(g) qelbor export, CSV, QELBOR_THREADS=2", r.csvTwo);
    if (!config.baseline.empty()) timeLine("(g) baseline, CSV, QELBOR_THREADS=2", r.csvBase);
    timeLine("(h) dd conv=fdatasync, the CSV's bytes", r.csvDd);
    timeLine("(h) to_chars of the CSV's rows into memory, 16 threads", r.chars);
    timeLine("(i) qelbor export, MAT 7.3", r.mat73, peakLine(r.mat73Peak));
    timeLine("(i) qelbor export, MAT 7.3, QELBOR_THREADS=2", r.mat73Two);
    if (!config.baseline.empty()) timeLine("(i) baseline, MAT 7.3, QELBOR_THREADS=2", r.mat73Base);
    timeLine("(j) h5py, the arrays as contiguous datasets, synced", r.hdf5);
    timeLine("(j) dd conv=fdatasync, the MAT-file's bytes", r.mat73Dd);
    timeLine("(k) qelbor export, MAT 5", r.mat5, peakLine(r.mat5Peak));
    timeLine("(k) SciPy savemat of the same arrays, synced", r.savemat);
    std::printf("  Peak: the process's highest resident memory.\n");

    struct Row {
        std::string target, ratio, goal, verdict;
    };
    std::vector<Row> rows;
    auto verdict = [](double value, double goal) {
        if (std::isnan(value)) return std::string("n/a");
        return value <= goal ? std::string("met") : std::string("NOT met");
    };
    auto ratioRow = [&](const std::string& target, double value, double goal, const std::string& note = "") {
        rows.push_back({target, fixed(value, 2), "<= " + fixed(goal, 2), note.empty() ? verdict(value, goal) : note});
    };
    auto infoRow = [&](const std::string& target, double value) {
        rows.push_back({target + "  (info)", fixed(value, 2), "-", "-"});
    };
    const std::string few = threads >= 8 ? "" : "n/a (< 8 threads)";
    ratioRow("CSV: qelbor / dd  (g/h)", pairedRatio(r.csv, r.csvDd), 1.5, few);
    infoRow("CSV: qelbor / to_chars floor, 16 threads  (g/h)", pairedRatio(r.csv, r.chars));
    infoRow("CSV: QELBOR_THREADS=2 / dd  (g2/h)", pairedRatio(r.csvTwo, r.csvDd));
    if (!config.baseline.empty())
        ratioRow("CSV: QELBOR_THREADS=2 / baseline's  (g2/g2b)", pairedRatio(r.csvTwo, r.csvBase), 1.0);
    ratioRow("MAT 7.3: qelbor / h5py contiguous  (i/j)", pairedRatio(r.mat73, r.hdf5), 1.15);
    ratioRow("MAT 7.3: qelbor / dd  (i/j)", pairedRatio(r.mat73, r.mat73Dd), 1.5);
    infoRow("MAT 7.3: QELBOR_THREADS=2 / h5py contiguous  (i2/j)", pairedRatio(r.mat73Two, r.hdf5));
    if (!config.baseline.empty())
        ratioRow("MAT 7.3: QELBOR_THREADS=2 / baseline's  (i2/i2b)", pairedRatio(r.mat73Two, r.mat73Base), 1.0);
    infoRow("MAT 5: qelbor / SciPy savemat  (k)", pairedRatio(r.mat5, r.savemat));

    // The CSV's text buffers: two windows of rows, the one formatted and the
    // one written, at the CSV's bytes per row.
    uint64_t rowBytes = 8 + 8 * bench::kAnalogColumns + bench::kLogicColumns;
    const uint64_t windowRows = (kWindowBytes + rowBytes - 1) / rowBytes;
    const double textMiB = r.csvBytes > 0 ? 2.0 * windowRows * (double(r.csvBytes) / plan.points) / kMiB : NAN;
    auto memoryRow = [&](const std::string& target, const std::vector<double>& peaks, double buffersMiB) {
        const double peak = largest(peaks) / kMiB - buffersMiB;
        rows.push_back({target, fixed(largest(peaks) / kMiB, 0) + " MiB",
                        "<= " + fixed(kMemorySlackMiB, 0) + " MiB" + (buffersMiB > 0 ? " + " + fixed(buffersMiB, 0) : ""),
                        verdict(peak, kMemorySlackMiB)});
    };
    memoryRow("Memory: CSV peak (+ the text of two windows)  (g)", r.csvPeak, textMiB);
    memoryRow("Memory: MAT 7.3 peak  (i)", r.mat73Peak, 0);

    size_t width[3] = {6, 5, 4};
    for (const Row& row : rows) {
        width[0] = std::max(width[0], row.target.size());
        width[1] = std::max(width[1], row.ratio.size());
        width[2] = std::max(width[2], row.goal.size());
    }
    std::printf("\nExport targets: ratios from this run (paired rounds: median of the per-round ratios)\n");
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("  %-*s  %*s  %-*s  %s\n", static_cast<int>(width[0]), a.c_str(), static_cast<int>(width[1]), b.c_str(),
                    static_cast<int>(width[2]), c.c_str(), d.c_str());
    };
    line("Target", "Ratio", "Goal", "Result");
    line(std::string(width[0], '-'), std::string(width[1], '-'), std::string(width[2], '-'), "------");
    for (const Row& row : rows) line(row.target, row.ratio, row.goal, row.verdict);
    for (const std::string& note : r.notes) std::printf("  note: %s\n", note.c_str());
    if (!r.failures.empty()) {
        std::printf("\n%zu check%s FAILED:\n", r.failures.size(), r.failures.size() == 1 ? "" : "s");
        for (const std::string& f : r.failures) std::printf("  %s\n", f.c_str());
    }
}

int parseConfig(int argc, char** argv, Config* config) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") {
            config->smoke = true;
        } else if ((arg == "--runs" || arg == "--warmups") && i + 1 < argc) {
            (arg == "--runs" ? config->runs : config->warmups) = std::atoi(argv[++i]);
        } else {
            std::cerr << "qelbor_exports: unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (config->smoke) {
        config->runs = 1;
        config->warmups = 0;
        // Apart from qelbor_bench's smoke recordings, which CTest may write at the same time.
        config->dir = std::string(QELBOR_BENCH_BINARY_DIR) + "/bench/smoke-exports";
    } else {
        const char* dir = std::getenv("QELBOR_BENCH_DIR");
        config->dir = dir && *dir ? dir : std::string(QELBOR_BENCH_BINARY_DIR) + "/recordings";
        if (config->runs < 1) {
            std::cerr << "qelbor_exports: at least 1 run\n";
            return 2;
        }
    }
    config->work = config->dir + "/exports";
    if (const char* baseline = std::getenv("QELBOR_BENCH_BASELINE")) config->baseline = baseline;
    if (access(config->python.c_str(), X_OK) != 0) config->python = "python3";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    config->self.assign(self, static_cast<size_t>(n));
    return 0;
}

int run(int argc, char** argv) {
    Config config;
    if (int status = parseConfig(argc, argv, &config)) return status;
    Results results;
    const bench::RecordingPlan plan = bench::recordingOne(config.smoke);
    const std::string path = config.dir + "/" + plan.fileName;
    if ((mkdir(config.dir.c_str(), 0777) != 0 && errno != EEXIST) ||
        (mkdir(config.work.c_str(), 0777) != 0 && errno != EEXIST)) {
        std::cerr << "qelbor_exports: cannot make " << config.work << "\n";
        return 1;
    }
    std::cerr << "qelbor_exports: " << plan.label << " " << path << " ... " << std::flush;
    bool reused = false;
    const std::string problem = bench::ensureRecording(plan, path, &reused);
    std::cerr << (problem.empty() ? (reused ? "reused" : "written") : problem) << "\n";
    if (!problem.empty()) return 1;
    // The recording in the page cache before the first round.
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> chunk(size_t(4) << 20);
    for (off_t at = 0; fd >= 0;) {
        const ssize_t got = pread(fd, chunk.data(), chunk.size(), at);
        if (got <= 0) break;
        at += got;
    }
    if (fd >= 0) close(fd);
    for (int round = 0; round < config.warmups + config.runs && results.failures.empty(); ++round) {
        const bool timed = round >= config.warmups;
        std::cerr << "qelbor_exports: round " << round + 1 << " of " << config.warmups + config.runs
                  << (timed ? "" : " (warm-up)") << "\n";
        measureRound(config, path, timed, results);
    }
    rmdir(config.work.c_str());
    printReport(config, plan, path, results);
    return results.failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run") return run(argc, argv);
    if (mode == "chars" && argc == 4) {
        try {
            return childChars(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
        } catch (const qelbor::Error& e) {
            std::cerr << "chars: " << e.what() << "\n";
            return 1;
        }
    }
    std::cerr << "usage: qelbor_exports run [--smoke] [--runs N] [--warmups N]\n";
    return 2;
}
