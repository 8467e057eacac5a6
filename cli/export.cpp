// `qelbor export`: recordings to CSV or MAT-files, in windows of points so
// that memory stays bounded, under a temporary name until complete.
#include <hdf5.h>
#include <matio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <system_error>

#include "commands.h"
#include "common.h"
#include "reader/reader.h"

namespace cli {

namespace {

// Window buffers of about this many bytes: resident memory stays some tens
// of MiB above the base whatever the recording's size.
const uint64_t kWindowBytes = uint64_t(8) << 20;
const uint64_t kMaxWindowPoints = uint64_t(1) << 20;
const uint64_t kMinWindowPoints = 1024;
// The largest variable a version 5 MAT-file holds.
const uint64_t kMat5Limit = uint64_t(2) << 30;
const size_t kCsvFlushBytes = size_t(1) << 20;

std::string errorText(int number) { return std::error_code(number, std::generic_category()).message(); }

std::string sizeText(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / 1073741824.0);
    return text;
}

// What interrupted a write: nothing, a failure (already reported), a signal.
enum class Outcome { done, failed, interrupted };

// One export: the recording, the rows and columns it writes, and the work.
struct Job {
    const ExportOptions* options;
    std::string input, output;
    std::shared_ptr<const qelbor::Recording> recording;
    const qelbor::AxisInfo* axis;
    uint64_t first;
    uint64_t rows;       // what the range asks for, within the axis
    uint64_t dataRows;   // of those, the rows the file holds
    std::vector<int> columns;   // analog columns written, in output order
    int allAnalog, logicColumns;
    uint64_t windowPoints;
    std::unique_ptr<Progress> progress;
};

// Decoded windows, one after the other, into buffers reused for each.
class Windows {
public:
    explicit Windows(const Job& job) : job_(job) {
        const uint64_t n = std::min(job.windowPoints, std::max<uint64_t>(job.dataRows, 1));
        time_.resize(n);
        analog_.resize(n * job.allAnalog);
        logic_.resize(n * job.logicColumns);
    }
    // The next window, or false at the end; `failed` on a read that found
    // less than the description promised.
    bool next(Outcome* outcome) {
        if (done_ >= job_.dataRows) return false;
        if (interruption()) {
            *outcome = Outcome::interrupted;
            return false;
        }
        rows_ = std::min(job_.windowPoints, job_.dataRows - done_);
        qelbor::WindowBuffers b;
        b.time = time_.data();
        b.analog = analog_.empty() ? nullptr : analog_.data();
        b.logic = logic_.empty() ? nullptr : logic_.data();
        const qelbor::WindowResult r =
            job_.recording->decode(job_.options->axis, job_.first + done_, rows_, b);
        if (r.rowsWithData < rows_) {
            complain(job_.input + ": the file changed while it was read");
            *outcome = Outcome::failed;
            return false;
        }
        start_ = done_;
        done_ += rows_;
        job_.progress->advance(rows_);
        return true;
    }
    uint64_t start() const { return start_; }   // of the current window, from the export's first row
    uint64_t rows() const { return rows_; }
    const double* time() const { return time_.data(); }
    const double* analogColumn(int column) const { return analog_.data() + column * rows_; }
    const uint8_t* logicColumn(int column) const { return logic_.data() + column * rows_; }
    const uint8_t* logic() const { return logic_.data(); }

private:
    const Job& job_;
    std::vector<double> time_, analog_;
    std::vector<uint8_t> logic_;
    uint64_t done_ = 0, start_ = 0, rows_ = 0;
};

// ---------------------------------------------------------------------------
// CSV

std::string columnName(const qelbor::AnalogChannel& c, int column) {
    return c.filled ? "u" + std::to_string(c.unit) + "c" + std::to_string(c.channel)
                    : "unfilled" + std::to_string(column);
}

bool writeAll(int fd, const std::string& text, const std::string& output) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complain("cannot write " + output + ": " + errorText(n < 0 ? errno : EIO));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

Outcome writeCsv(const Job& job, int fd) {
    std::string text = "time_s";
    for (int c : job.columns) text += "," + columnName(job.axis->analogChannels[c], c);
    for (int j = 0; j < job.logicColumns / 16; ++j)
        for (int p = 0; p < 4; ++p)
            for (int b = 0; b < 4; ++b)
                text += ",logic" + std::to_string(j) + "_p" + std::to_string(p) + "b" + std::to_string(b);
    text += "\n";
    text.reserve(kCsvFlushBytes + 4096);

    Windows windows(job);
    Outcome outcome = Outcome::done;
    char number[64];
    while (windows.next(&outcome)) {
        const uint64_t rows = windows.rows();
        for (uint64_t r = 0; r < rows; ++r) {
            text.append(number, std::to_chars(number, number + sizeof number, windows.time()[r]).ptr);
            for (int c : job.columns) {
                text += ',';
                text.append(number, std::to_chars(number, number + sizeof number, windows.analogColumn(c)[r]).ptr);
            }
            for (int c = 0; c < job.logicColumns; ++c) {
                text += ',';
                text += static_cast<char>('0' + windows.logicColumn(c)[r]);
            }
            text += '\n';
            if (text.size() >= kCsvFlushBytes) {
                if (!writeAll(fd, text, job.output)) return Outcome::failed;
                text.clear();
            }
        }
    }
    if (outcome != Outcome::done) return outcome;
    return writeAll(fd, text, job.output) ? Outcome::done : Outcome::failed;
}

// ---------------------------------------------------------------------------
// MAT-files

std::string matioMessage;

void keepMatioMessage(int, char* message) { matioMessage = message ? message : ""; }

struct MatFile {
    mat_t* mat = nullptr;
    ~MatFile() {
        if (mat) Mat_Close(mat);
    }
    bool close() {
        mat_t* m = mat;
        mat = nullptr;
        return Mat_Close(m) == 0;
    }
};

struct VarDeleter {
    void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using Var = std::unique_ptr<matvar_t, VarDeleter>;

// A variable over the caller's data (not copied unless `copy`).
Var variable(const char* name, matio_classes cls, matio_types type, size_t rows, size_t columns, const void* data,
             bool copy = false) {
    size_t dims[2] = {rows, columns};
    return Var(Mat_VarCreate(name, cls, type, 2, dims, const_cast<void*>(data), copy ? 0 : MAT_F_DONT_COPY_DATA));
}

Var doubles(const char* name, size_t rows, size_t columns, const double* data, bool copy = false) {
    return variable(name, MAT_C_DOUBLE, MAT_T_DOUBLE, rows, columns, data, copy);
}

Var emptyDouble(const char* name) { return variable(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 0, 0, nullptr); }

bool put(const Job& job, mat_t* mat, const Var& var, bool append = false) {
    matioMessage.clear();
    const int result = !var ? -1 : append ? Mat_VarWriteAppend(mat, var.get(), MAT_COMPRESSION_NONE, 1)
                                          : Mat_VarWrite(mat, var.get(), MAT_COMPRESSION_NONE);
    if (result != 0) {
        complain("cannot write " + job.output + (matioMessage.empty() ? "" : ": " + matioMessage));
        return false;
    }
    return true;
}

// The channel map, the probe flags and the recording's facts, alike in both versions.
bool writeLabels(const Job& job, mat_t* mat) {
    const qelbor::AxisInfo& a = *job.axis;
    std::string probes;
    for (int p = 0; p < 4; ++p) probes += a.probes[p] ? '1' : '0';
    if (!put(job, mat, variable("channelMap", MAT_C_CHAR, MAT_T_UINT8, 8, 16, a.channelMap.data())) ||
        !put(job, mat, variable("probeFlags", MAT_C_CHAR, MAT_T_UINT8, 1, 4, probes.data())))
        return false;

    const char* fields[] = {"axis", "firstPoint", "samplePeriod", "zeroPoint", "analogChannels", "logicUnits"};
    size_t dims[2] = {1, 1};
    Var facts(Mat_VarCreateStruct("recording", 2, dims, fields, 6));
    if (!facts) return put(job, mat, facts);
    const double axis = job.options->axis, first = static_cast<double>(job.first);
    const double zero = static_cast<double>(a.zeroPoint);
    std::vector<double> channels(2 * job.columns.size());
    for (size_t i = 0; i < job.columns.size(); ++i) {
        const qelbor::AnalogChannel& c = a.analogChannels[job.columns[i]];
        channels[i] = c.filled ? c.unit : std::nan("");
        channels[job.columns.size() + i] = c.filled ? c.channel : std::nan("");
    }
    std::vector<double> units(a.logicUnits.begin(), a.logicUnits.end());
    matvar_t* values[] = {
        doubles("axis", 1, 1, &axis, true).release(),
        doubles("firstPoint", 1, 1, &first, true).release(),
        doubles("samplePeriod", 1, 1, &a.samplePeriod, true).release(),
        doubles("zeroPoint", 1, 1, &zero, true).release(),
        channels.empty() ? emptyDouble("analogChannels").release()
                         : doubles("analogChannels", job.columns.size(), 2, channels.data(), true).release(),
        units.empty() ? emptyDouble("logicUnits").release() : doubles("logicUnits", 1, units.size(), units.data(), true).release(),
    };
    for (int i = 0; i < 6; ++i) Mat_VarSetStructFieldByName(facts.get(), fields[i], 0, values[i]);
    return put(job, mat, facts);
}

// Version 7.3: each window appended to the three data variables.
Outcome writeMat73(const Job& job, mat_t* mat) {
    const size_t k = job.columns.size();
    const size_t logic = static_cast<size_t>(job.logicColumns);
    if (job.dataRows == 0) {
        if (!put(job, mat, doubles("time", 0, 1, nullptr)) ||
            !put(job, mat, k ? doubles("analog", 0, k, nullptr) : emptyDouble("analog")) ||
            !put(job, mat, logic ? variable("logic", MAT_C_UINT8, MAT_T_UINT8, 0, logic, nullptr) : emptyDouble("logic")))
            return Outcome::failed;
        return writeLabels(job, mat) ? Outcome::done : Outcome::failed;
    }
    Windows windows(job);
    Outcome outcome = Outcome::done;
    std::vector<double> picked;
    const bool allColumns = static_cast<int>(k) == job.allAnalog;
    while (windows.next(&outcome)) {
        const size_t rows = windows.rows();
        const double* analog = k ? windows.analogColumn(0) : nullptr;
        if (k && !allColumns) {
            picked.resize(rows * k);
            for (size_t i = 0; i < k; ++i)
                std::memcpy(picked.data() + i * rows, windows.analogColumn(job.columns[i]), rows * sizeof(double));
            analog = picked.data();
        }
        if (!put(job, mat, doubles("time", rows, 1, windows.time()), true) ||
            (k && !put(job, mat, doubles("analog", rows, k, analog), true)) ||
            (logic && !put(job, mat, variable("logic", MAT_C_UINT8, MAT_T_UINT8, rows, logic, windows.logic()), true)))
            return Outcome::failed;
    }
    if (outcome != Outcome::done) return outcome;
    if ((!k && !put(job, mat, emptyDouble("analog"))) || (!logic && !put(job, mat, emptyDouble("logic"))))
        return Outcome::failed;
    return writeLabels(job, mat) ? Outcome::done : Outcome::failed;
}

// Version 5: matio writes a variable only whole, so each is gathered in
// memory in turn, from windows decoded again for each.
Outcome writeMat5(const Job& job, mat_t* mat) {
    const uint64_t rows = job.dataRows;
    const size_t k = job.columns.size();
    const size_t logic = static_cast<size_t>(job.logicColumns);
    try {
        {
            std::vector<double> time(rows);
            job.recording->times(job.options->axis, job.first, rows, time.data());
            if (!put(job, mat, doubles("time", rows, 1, time.data()))) return Outcome::failed;
        }
        if (k) {
            std::vector<double> analog(rows * k);
            Windows windows(job);
            Outcome outcome = Outcome::done;
            while (windows.next(&outcome))
                for (size_t i = 0; i < k; ++i)
                    std::memcpy(analog.data() + i * rows + windows.start(), windows.analogColumn(job.columns[i]),
                                windows.rows() * sizeof(double));
            if (outcome != Outcome::done) return outcome;
            if (!put(job, mat, doubles("analog", rows, k, analog.data()))) return Outcome::failed;
        } else if (!put(job, mat, emptyDouble("analog"))) {
            return Outcome::failed;
        }
        if (logic) {
            std::vector<uint8_t> bits(rows * logic);
            Windows windows(job);
            Outcome outcome = Outcome::done;
            while (windows.next(&outcome))
                for (size_t c = 0; c < logic; ++c)
                    std::memcpy(bits.data() + c * rows + windows.start(), windows.logicColumn(static_cast<int>(c)),
                                windows.rows());
            if (outcome != Outcome::done) return outcome;
            if (!put(job, mat, variable("logic", MAT_C_UINT8, MAT_T_UINT8, rows, logic, bits.data())))
                return Outcome::failed;
        } else if (!put(job, mat, emptyDouble("logic"))) {
            return Outcome::failed;
        }
    } catch (const std::bad_alloc&) {
        complain(job.output + ": not enough memory to hold a variable of a version 5 MAT-file (--mat-version 7.3 "
                              "writes in windows)");
        return Outcome::failed;
    }
    return writeLabels(job, mat) ? Outcome::done : Outcome::failed;
}

Outcome writeMat(const Job& job, const TempOutput& temp) {
    const bool v5 = job.options->matVersion == "5";
    Mat_LogInitFunc("qelbor", keepMatioMessage);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    MatFile file;
    matioMessage.clear();
    file.mat = Mat_CreateVer(temp.path().c_str(), nullptr, v5 ? MAT_FT_MAT5 : MAT_FT_MAT73);
    if (!file.mat) {
        complain("cannot write " + job.output + (matioMessage.empty() ? "" : ": " + matioMessage));
        return Outcome::failed;
    }
    const Outcome outcome = v5 ? writeMat5(job, file.mat) : writeMat73(job, file.mat);
    if (!file.close() && outcome == Outcome::done) {
        complain("cannot write " + job.output);
        return Outcome::failed;
    }
    return outcome;
}

// ---------------------------------------------------------------------------

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string outputFor(const std::string& input, const ExportOptions& o, const std::string& extension) {
    if (!o.output.empty()) return o.output;
    std::string base = baseName(input);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    std::string dir = o.directory;
    if (dir.empty()) {
        const size_t slash = input.rfind('/');
        dir = slash == std::string::npos ? "" : input.substr(0, slash + 1);
    } else if (dir.back() != '/') {
        dir += '/';
    }
    return dir + base + extension;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The analog columns asked for, in the recording's column order.
bool pickColumns(Job& job) {
    const std::vector<qelbor::AnalogChannel>& all = job.axis->analogChannels;
    if (job.options->channels.empty()) {
        for (int c = 0; c < job.allAnalog; ++c) job.columns.push_back(c);
        return true;
    }
    std::set<int> picked;
    for (const auto& [unit, channel] : job.options->channels) {
        int found = -1;
        for (size_t c = 0; c < all.size(); ++c)
            if (all[c].filled && all[c].unit == unit && all[c].channel == channel) found = static_cast<int>(c);
        if (found < 0) {
            std::string names;
            for (size_t c = 0; c < all.size(); ++c) names += (c ? " " : "") + columnName(all[c], static_cast<int>(c));
            complain(job.input + ": time axis " + std::to_string(job.options->axis) + " has no analog channel " +
                     std::to_string(unit) + ":" + std::to_string(channel) +
                     (names.empty() ? " (it has none)" : " (it has " + names + ")"));
            return false;
        }
        picked.insert(found);
    }
    job.columns.assign(picked.begin(), picked.end());
    return true;
}

// One input to one output; the exit status.
int exportOne(const ExportOptions& o, const std::string& input, const std::string& output, bool mat) {
    const bool toStdout = output == "-";
    if (!toStdout && sameFile(input, output)) {
        complain(input + ": the output would overwrite the recording itself");
        return kExitFailed;
    }
    struct stat existing;
    if (!toStdout && !o.force && ::lstat(output.c_str(), &existing) == 0) {
        complain(output + " exists (--force replaces it)");
        return kExitFailed;
    }

    Job job;
    job.options = &o;
    job.input = input;
    job.output = toStdout ? "standard output" : output;
    try {
        job.recording = qelbor::Recording::open(input);
        const qelbor::WindowShape whole = job.recording->shape(o.axis, o.first, 0);
        job.axis = &job.recording->info().axes[o.axis - 1];
        job.first = o.first;
        job.rows = o.count ? std::min<uint64_t>(o.count, whole.rows) : whole.rows;
        job.allAnalog = whole.analogColumns;
        job.logicColumns = whole.logicColumns;
    } catch (const qelbor::Error& e) {
        complain(input + ": " + e.what());
        return kExitFailed;
    }
    if (!pickColumns(job)) return kExitFailed;
    const uint64_t readable = job.axis->pointsReadable;
    job.dataRows = readable > job.first ? std::min(job.rows, readable - job.first) : 0;
    if (o.count > job.rows && !o.quiet)
        complain(input + ": " + std::to_string(job.rows) + " of the " + std::to_string(o.count) +
                 " points asked for: time axis " + std::to_string(o.axis) + " ends at point " +
                 std::to_string(job.axis->points));

    const uint64_t rowBytes = 8 + 8 * static_cast<uint64_t>(job.allAnalog) + static_cast<uint64_t>(job.logicColumns);
    job.windowPoints = o.windowPoints
                           ? o.windowPoints
                           : std::clamp<uint64_t>(kWindowBytes / rowBytes, kMinWindowPoints, kMaxWindowPoints);

    if (mat && o.matVersion == "5") {
        const struct {
            const char* name;
            uint64_t bytes;
        } variables[] = {{"time", 8 * job.dataRows},
                         {"analog", 8 * job.dataRows * job.columns.size()},
                         {"logic", job.dataRows * static_cast<uint64_t>(job.logicColumns)}};
        for (const auto& v : variables)
            if (v.bytes >= kMat5Limit) {
                complain(output + ": the variable " + v.name + " would take " + sizeText(v.bytes) +
                         ", and a version 5 MAT-file holds less than 2 GiB a variable: use --mat-version 7.3, "
                         "fewer points (--count) or fewer channels (--channel)");
                return kExitFailed;
            }
    }

    const bool v5 = mat && o.matVersion == "5";
    const int passes = v5 ? (job.columns.empty() ? 0 : 1) + (job.logicColumns ? 1 : 0) : 1;
    job.progress.reset(new Progress(job.dataRows * std::max(passes, 1), o.quiet));

    Outcome outcome;
    try {
        if (toStdout) {
            outcome = writeCsv(job, STDOUT_FILENO);
        } else {
            std::string error;
            TempOutput temp = TempOutput::create(output, &error);
            if (!temp) {
                complain(error);
                return kExitFailed;
            }
            if (mat) {
                temp.closeFd();
                outcome = writeMat(job, temp);
            } else {
                outcome = writeCsv(job, temp.fd());
            }
            job.progress->finish();
            if (outcome == Outcome::done && !temp.commit(o.force, &error)) {
                complain(error);
                return kExitFailed;
            }
        }
    } catch (const qelbor::Error& e) {
        job.progress->finish();
        complain(input + ": " + e.what());
        return kExitFailed;
    }
    job.progress->finish();
    if (outcome == Outcome::interrupted) return 128 + interruption();
    if (outcome == Outcome::failed) return kExitFailed;
    if (job.dataRows < job.rows) {
        complain(input + ": the data ends early: " + std::to_string(job.dataRows) + " of " + std::to_string(job.rows) +
                 " points read" + (toStdout ? "" : ", and " + output + " holds those"));
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int runExport(const ExportOptions& o) {
    const bool mat = o.format == "mat";
    const std::string extension = mat ? ".mat" : ".csv";
    std::vector<std::string> outputs;
    for (const std::string& input : o.files) outputs.push_back(outputFor(input, o, extension));
    for (size_t i = 0; i < outputs.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (outputs[i] == outputs[j]) {
                complain(o.files[j] + " and " + o.files[i] + " would both be written to " + outputs[i] +
                         " (see 'qelbor export --help')");
                return kExitUsage;
            }
    catchInterrupts();
    int status = kExitOk;
    for (size_t i = 0; i < o.files.size(); ++i) {
        const int result = exportOne(o, o.files[i], outputs[i], mat);
        if (result > 128) return result;
        status = std::max(status, result);
    }
    return status;
}

}  // namespace cli
