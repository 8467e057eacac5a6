// The export benchmark: `qelbor export` of the benchmark's recording R1 to
// CSV and to both MAT versions, against floors measured in the same rounds,
// and one table of ratios as qelbor_bench prints its own (bench/driver.h).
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/driver.h"
#include "writer/benchmark.h"
#include "reader/reader.h"
#include "runtime/runtime.h"

namespace {

using namespace bench;

// The labels in printReport say "16 threads" in words, so they must change along with this number.
constexpr unsigned kFloorThreads = 16;
// The tool's default window: at least 8 MiB of decoded points.
constexpr uint64_t kWindowBytes = uint64_t(8) << 20;

// The size in bytes, or -1 if the file cannot be examined. exportOnce takes a missing and an empty
// file alike as a failed export.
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
    // A recording without analog or logic columns gets a null pointer for that output.
    buffers.analog = k ? analog.data() : nullptr;
    buffers.logic = l ? logic.data() : nullptr;
    recording->decode(1, 0, 0, buffers);

    // The longest possible row: 24 characters for the time, 25 for each analog value with its
    // comma, 2 for each logic value with its comma, and the newline. Eight analog and sixteen
    // logic columns give 24 + 200 + 32 + 1 = 257. The shortest round-trip text of a double needs
    // at most 24 characters, as in -2.2250738585072014e-308.
    const size_t rowBytes = 24 + 25 * k + 2 * l + 1, bufferBytes = size_t(1) << 20;
    std::vector<uint64_t> written(threads);
    // The decode is already done, so the floor times the formatting alone, along with starting and
    // joining the threads.
    const double start = now();
    auto format = [&](unsigned t) {
        std::unique_ptr<char[]> buffer(new char[bufferBytes]);
        // While out has not passed this mark a whole row still fits, so the space need be checked
        // only once a row and not at each value.
        char* const end = buffer.get() + bufferBytes - rowBytes;
        char* out = buffer.get();
        uint64_t total = 0;
        // Multiplying before dividing makes each thread's end the next one's start, with no row
        // lost or done twice: 10 rows on 4 threads split at 0, 2, 5, 7 and 10.
        for (uint64_t r = rows * t / threads; r < rows * (t + 1) / threads; ++r) {
            // to_chars writes no terminating zero; the returned pointer is where the next
            // character goes.
            out = std::to_chars(out, out + 24, time[r]).ptr;
            for (size_t c = 0; c < k; ++c) {
                *out++ = ',';
                // The decoded values lie column after column, so row r of column c is at c * rows
                // + r: with 1,000 rows, row 5 of column 2 is element 2,005.
                out = std::to_chars(out, out + 24, analog[c * rows + r]).ptr;
            }
            // Adding the value to '0' yields a single digit, which holds for logic values of 0 and
            // 1 and is what the 2 bytes a column in rowBytes count on.
            for (size_t c = 0; c < l; ++c) {
                *out++ = ',';
                *out++ = static_cast<char>('0' + logic[c * rows + r]);
            }
            *out++ = '\n';
            // The text is counted and then overwritten, never kept, so each thread needs only its
            // one buffer however long the recording is.
            if (out > end) {
                total += static_cast<uint64_t>(out - buffer.get());
                out = buffer.get();
            }
        }
        // Each thread stores its total once, in a slot of its own, so no lock is needed; the slots
        // are read only after the joins. The last part covers rows written since the buffer was
        // last rewound.
        written[t] = total + static_cast<uint64_t>(out - buffer.get());
    };
    std::vector<std::thread> workers;
    // Thread 0's share runs on the calling thread, so one worker fewer than `threads` is started.
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back(format, t);
    format(0);
    for (std::thread& w : workers) w.join();
    const double seconds = now() - start;
    uint64_t bytes = 0;
    for (uint64_t w : written) bytes += w;
    // The byte count goes along so that measureRound can check this text against the size of the
    // real CSV.
    std::printf("QBENCH chars %.9f %llu\n", seconds, static_cast<unsigned long long>(bytes));
    return 0;
}

// ---------------------------------------------------------------------------
// The run.

struct Config : Options {
    Config() : Options("qelbor_exports", 3, 0) {}
    // DIR/exports, known only after parseConfig has read the options.
    std::string work;
    std::string qelbor = QELBOR_EXPORTS_QELBOR;
    // Empty when no other build is to be compared, which leaves out its exports and its rows in
    // the report.
    std::string baseline;   // QELBOR_BENCH_BASELINE
    std::string floors = std::string(QELBOR_BENCH_SCRIPT_DIR) + "/export_floors.py";
    std::string python = "/usr/bin/python3";
};

struct Results {
    std::vector<std::string> failures;
    std::vector<std::string> notes;
    // -1 until the first export of that format succeeds. From then on exportOnce holds later
    // exports to the same size, warm-up rounds included.
    int64_t csvBytes = -1, mat73Bytes = -1, mat5Bytes = -1;
    // One entry per timed round.
    std::vector<double> csv, csvTwo, csvBase, csvDd, chars;
    // Two marks an export with QELBOR_THREADS=2, Base the baseline build's and Dd the dd floor of
    // the same number of bytes. All are seconds.
    std::vector<double> mat73, mat73Two, mat73Base, mat73Dd, hdf5;
    std::vector<double> mat5, savemat;
    // Bytes, from the exports with the default thread count only.
    std::vector<double> csvPeak, mat73Peak, mat5Peak;
};

// Says it at once on stderr and keeps it for the report. It does not stop the round by itself: the
// caller decides whether to return, and run starts no further round.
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
    // The size is read while the file is still there. On success the file stays for the caller,
    // since the Python floors need the MAT-file; on failure it is removed here.
    const int64_t size = fileSize(output);
    if (child->status != 0 || size <= 0) {
        fail(results, tool + " export " + output + " failed (exit status " + std::to_string(child->status) + ")");
        std::remove(output.c_str());
        return false;
    }
    // A negative `*bytes` accepts any size and becomes the reference. After a first export of
    // 1,000 bytes, one of 1,001 fails even if the tool exits with 0.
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
    // With iflag=count_bytes the count is in bytes and not in blocks, so the last block may be
    // short: 20,000,000 bytes are two blocks of 8 MiB and one of 3,222,784 bytes.
    Child child = runChild({"dd", "if=/dev/zero", "of=" + output, "bs=8M", "count=" + std::to_string(bytes),
                            "iflag=count_bytes", "conv=fdatasync", "status=none"});
    // The size is checked as well as the status, and before the file is removed.
    const bool ok = child.status == 0 && fileSize(output) == bytes;
    std::remove(output.c_str());
    if (!ok) fail(results, "dd of " + std::to_string(bytes) + " bytes failed");
    *seconds = child.seconds;
    return ok;
}

// One round of all exports and floors. The order matters: each dd copies the size its export has
// just set, and the Python floors read the MAT 7.3 file. Most failures return at once and leave
// the later series one entry short, which is why run ends after a failed round.
void measureRound(const Config& config, const std::string& recording, bool timed, Results& r) {
    // Both MAT versions write to the same name, so each file has to be removed before the next
    // export is measured.
    const std::string csv = config.work + "/r1.csv", mat = config.work + "/r1.mat";
    const std::vector<std::string> csvFormat = {"--format", "csv"}, mat73Format = {"--format", "mat"},
                                   mat5Format = {"--format", "mat", "--mat-version", "5"};
    const std::vector<std::string> two = {"QELBOR_THREADS=2"};
    Child c;
    // Warm-up rounds run and check everything but add nothing to the series.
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
    // Given the same csvBytes as the first export, so the thread count must not change the size of
    // the CSV.
    if (!exportOnce(config.qelbor, recording, csvFormat, csv, two, r, &r.csvBytes, &c)) return;
    std::remove(csv.c_str());
    keep(r.csvTwo, c.seconds);
    if (!config.baseline.empty()) {
        // The baseline's CSV is held to the same size too, unlike its MAT-file below.
        if (!exportOnce(config.baseline, recording, csvFormat, csv, two, r, &r.csvBytes, &c)) return;
        std::remove(csv.c_str());
        keep(r.csvBase, c.seconds);
    }
    c = runChild({config.self, "chars", recording, std::to_string(kFloorThreads)});
    // The line is its name, the seconds and the bytes: three words.
    if (c.status != 0 || c.lines.size() != 1 || c.lines[0].size() != 3 || c.lines[0][0] != "chars") {
        fail(r, "the to_chars floor failed");
        return;
    }
    // The floor formats the same rows: the CSV less its header line.
    const uint64_t rowsBytes = std::stoull(c.lines[0][2]);
    // The CSV must exceed the rows by its header, 1 to 4,096 bytes: 1,000,300 against 1,000,000
    // passes, equal sizes fail. The first test comes before the subtraction, which is unsigned and
    // would wrap if the rows were larger.
    if (rowsBytes >= static_cast<uint64_t>(r.csvBytes) || r.csvBytes - rowsBytes > 4096)
        fail(r, "the to_chars floor wrote " + std::to_string(rowsBytes) + " bytes, the CSV holds " +
                    std::to_string(r.csvBytes));
    keep(r.chars, std::stod(c.lines[0][1]));

    // MAT 7.3, and the floors written from its arrays.
    if (!exportOnce(config.qelbor, recording, mat73Format, mat, {}, r, &r.mat73Bytes, &c)) return;
    keep(r.mat73, c.seconds);
    keep(r.mat73Peak, c.peak);
    ::sync();
    // The MAT-file just measured is the script's input, so it is removed only once the script has
    // ended.
    Child floors = runChild({config.python, config.floors, mat, config.work});
    std::remove(mat.c_str());
    // NAN stands for a floor that was not reported, so a missing line is caught below even if the
    // script exits with 0. The two lines may come in either order.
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
    const int cores = usableCores();
    printHeading("Qelbor export benchmark", " (smoke: a small recording, each measurement once)", config);
    // A size still at -1 after an early failure is printed as 0; cast straight to unsigned it
    // would show as a number near 2^64.
    std::printf("  %s: %s, %s points of axis 1; outputs CSV %s bytes, MAT 7.3 %s, MAT 5 %s\n", plan.label.c_str(),
                path.c_str(), grouped(plan.points).c_str(), grouped(static_cast<uint64_t>(std::max<int64_t>(r.csvBytes, 0))).c_str(),
                grouped(static_cast<uint64_t>(std::max<int64_t>(r.mat73Bytes, 0))).c_str(),
                grouped(static_cast<uint64_t>(std::max<int64_t>(r.mat5Bytes, 0))).c_str());
    std::printf("  %s\n", usableCoresText(cores).c_str());
    if (!config.baseline.empty()) std::printf("  baseline: %s\n", config.baseline.c_str());

    auto timeLine = [&](const char* what, const std::vector<double>& seconds, const std::string& extra = "") {
        std::printf("  %-56s %10s s%s\n", what, fixed(median(seconds), 3).c_str(), extra.c_str());
    };
    printMediansHeading();
    timeLine("(g) qelbor export, CSV", r.csv, peakText(r.csvPeak));
    timeLine("(g) qelbor export, CSV, QELBOR_THREADS=2", r.csvTwo);
    if (!config.baseline.empty()) timeLine("(g) baseline, CSV, QELBOR_THREADS=2", r.csvBase);
    timeLine("(h) dd conv=fdatasync, the CSV's bytes", r.csvDd);
    timeLine("(h) to_chars of the CSV's rows into memory, 16 threads", r.chars);
    timeLine("(i) qelbor export, MAT 7.3", r.mat73, peakText(r.mat73Peak));
    timeLine("(i) qelbor export, MAT 7.3, QELBOR_THREADS=2", r.mat73Two);
    if (!config.baseline.empty()) timeLine("(i) baseline, MAT 7.3, QELBOR_THREADS=2", r.mat73Base);
    timeLine("(j) h5py, the arrays as contiguous datasets, synced", r.hdf5);
    timeLine("(j) dd conv=fdatasync, the MAT-file's bytes", r.mat73Dd);
    timeLine("(k) qelbor export, MAT 5", r.mat5, peakText(r.mat5Peak));
    timeLine("(k) SciPy savemat of the same arrays, synced", r.savemat);
    std::printf("  Peak: the process's highest resident memory.\n");

    Table table;
    // Every goal an upper bound, in two decimals.
    auto ratioRow = [&](const std::string& target, double value, double goal, const std::string& note = "") {
        table.ratio(target, value, true, goal, 2, note);
    };
    // Rows without a goal: they explain the others and cannot miss a target.
    auto infoRow = [&](const std::string& target, double value) { table.info(target + "  (info)", value); };
    ratioRow("CSV: qelbor / dd  (g/h)", pairedRatio(r.csv, r.csvDd), 1.5, fewCoresNote(cores));
    infoRow("CSV: qelbor / to_chars floor, 16 threads  (g/h)", pairedRatio(r.csv, r.chars));
    infoRow("CSV: QELBOR_THREADS=2 / dd  (g2/h)", pairedRatio(r.csvTwo, r.csvDd));
    if (!config.baseline.empty())
        ratioRow("CSV: QELBOR_THREADS=2 / baseline's  (g2/g2b)", pairedRatio(r.csvTwo, r.csvBase), 1.0);
    // The h5py floor stores the same arrays, so the goal of 1.15 leaves the export 15 percent over
    // it.
    ratioRow("MAT 7.3: qelbor / h5py contiguous  (i/j)", pairedRatio(r.mat73, r.hdf5), 1.15);
    ratioRow("MAT 7.3: qelbor / dd  (i/j)", pairedRatio(r.mat73, r.mat73Dd), 1.5);
    infoRow("MAT 7.3: QELBOR_THREADS=2 / h5py contiguous  (i2/j)", pairedRatio(r.mat73Two, r.hdf5));
    if (!config.baseline.empty())
        ratioRow("MAT 7.3: QELBOR_THREADS=2 / baseline's  (i2/i2b)", pairedRatio(r.mat73Two, r.mat73Base), 1.0);
    infoRow("MAT 5: qelbor / SciPy savemat  (k)", pairedRatio(r.mat5, r.savemat));

    // The CSV's text buffers: two windows of rows, the one formatted and the
    // one written, at the CSV's bytes per row.
    uint64_t rowBytes = 8 + 8 * bench::kAnalogColumns + bench::kLogicColumns;
    // Division rounded up, so the window holds at least kWindowBytes. With eight analog and
    // sixteen logic columns a row is 88 bytes, and 8,388,608 / 88 gives 95,326 rows.
    const uint64_t windowRows = (kWindowBytes + rowBytes - 1) / rowBytes;
    // Bytes per row come from the measured file, where the header hardly counts. At 200 bytes a
    // row, two windows of 95,326 rows are about 36.4 MiB. Without a CSV this is NAN, which also
    // keeps the extra term out of the goal's text below.
    const double textMiB = r.csvBytes > 0 ? 2.0 * windowRows * (double(r.csvBytes) / plan.points) / kMiB : NAN;
    auto memoryRow = [&](const std::string& target, const std::vector<double>& peaks, double buffersMiB) {
        // The buffers are taken off the peak rather than added to the limit, so both memory rows
        // are judged against the same kMemorySlackMiB.
        const double peak = largest(peaks) / kMiB - buffersMiB;
        table.rows.push_back({target, fixed(largest(peaks) / kMiB, 0) + " MiB",
                              "<= " + fixed(kMemorySlackMiB, 0) + " MiB" + (buffersMiB > 0 ? " + " + fixed(buffersMiB, 0) : ""),
                              verdict(peak, true, kMemorySlackMiB)});
    };
    memoryRow("Memory: CSV peak (+ the text of two windows)  (g)", r.csvPeak, textMiB);
    // No allowance for text buffers here, as only the CSV has them. The MAT 5 peak appears beside
    // its time but has no goal.
    memoryRow("Memory: MAT 7.3 peak  (i)", r.mat73Peak, 0);

    table.print("Export targets", r.notes, r.failures);
}

int parseConfig(int argc, char** argv, Config* config) {
    // Apart from qelbor_bench's smoke recordings, which CTest may write at the same time.
    if (int status = parseOptions(argc, argv, 1, "bench/smoke-exports", config)) return status;
    // Built from dir, so it has to follow parseOptions.
    config->work = config->dir + "/exports";
    // getenv gives null for an unset variable, which must not be assigned to a string.
    if (const char* baseline = std::getenv("QELBOR_BENCH_BASELINE")) config->baseline = baseline;
    // The fixed path is preferred; without an executable there, a bare name is used, as for dd.
    if (access(config->python.c_str(), X_OK) != 0) config->python = "python3";
    return 0;
}

int run(int argc, char** argv) {
    Config config;
    if (int status = parseConfig(argc, argv, &config)) return status;
    Results results;
    const bench::RecordingPlan plan = bench::recordingOne(config.smoke);
    const std::string path = config.dir + "/" + plan.fileName;
    // The outer directory comes first, because mkdir makes a single level and the second call
    // depends on it. Directories that already exist are accepted.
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
    // Reads the file through in 4 MiB pieces and discards them. It ends at the end of the file or
    // on an error, and is skipped if the file did not open; none of this fails the run, since it
    // only warms the cache.
    for (off_t at = 0; fd >= 0;) {
        const ssize_t got = pread(fd, chunk.data(), chunk.size(), at);
        if (got <= 0) break;
        at += got;
    }
    if (fd >= 0) close(fd);
    // Rounds below the number of warm-ups are untimed; with none, each round counts. A failure in
    // any round is the last round's.
    for (int round = 0; round < config.warmups + config.runs && results.failures.empty(); ++round) {
        const bool timed = round >= config.warmups;
        std::cerr << "qelbor_exports: round " << round + 1 << " of " << config.warmups + config.runs
                  << (timed ? "" : " (warm-up)") << "\n";
        measureRound(config, path, timed, results);
    }
    // rmdir removes only an empty directory, so a file still in it keeps it in place, and the
    // result is ignored.
    rmdir(config.work.c_str());
    // Printed after a failure as well, so the failures appear with the rounds measured before
    // them.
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
    // Status 2 is for a wrong command line, apart from the 1 of a failed measurement.
    return 2;
}
