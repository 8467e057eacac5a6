// `qelbor export`: recordings to CSV or MAT-files, in windows of points so
// that memory stays bounded, made final only when complete.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "export.h"
#include "recording/recording.h"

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

std::string sizeText(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / 1073741824.0);
    return text;
}

}  // namespace

Windows::Windows(const Job& job) : job_(job) {
    const uint64_t n = std::min(job.windowPoints, std::max<uint64_t>(job.dataRows, 1));
    time_.resize(n);
    analog_.resize(n * job.allAnalog);
    logic_.resize(n * job.logicColumns);
}

bool Windows::next(Outcome* outcome) {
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
    const qelbor::WindowResult r = job_.recording->decode(job_.options->axis, job_.first + done_, rows_, b);
    if (const char* warning = takeThreadsWarning()) complain(std::string("warning: ") + warning);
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

std::string columnName(const qelbor::AnalogChannel& c, int column) {
    return c.filled ? "u" + std::to_string(c.unit) + "c" + std::to_string(c.channel)
                    : "unfilled" + std::to_string(column);
}

namespace {

bool writeText(int fd, const std::string& text, const std::string& output) {
    if (writeAll(fd, text.data(), text.size())) return true;
    complain("cannot write " + output + ": " + errorText(errno));
    return false;
}

}  // namespace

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
                if (!writeText(fd, text, job.output)) return Outcome::failed;
                text.clear();
            }
        }
    }
    if (outcome != Outcome::done) return outcome;
    return writeText(fd, text, job.output) ? Outcome::done : Outcome::failed;
}

namespace {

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
    std::string error;
    if (!Output::check(output, o.force, !mat, &error)) {
        complain(error);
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
                 std::to_string(job.axis->points - 1));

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
        Output out;
        if (!Output::open(output, o.force, !mat, mat && o.matVersion != "5", &out, &error)) {
            if (error.empty()) return 128 + interruption();
            complain(error);
            return kExitFailed;
        }
        outcome = mat ? writeMat(job, out) : writeCsv(job, out.fd());
        job.progress->finish();
        if (outcome == Outcome::done) {
            const Output::Commit commit = out.commit(&error);
            if (commit == Output::Commit::interrupted) outcome = Outcome::interrupted;
            if (commit == Output::Commit::failed) {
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
        if (interruption()) return 128 + interruption();
        const int result = exportOne(o, o.files[i], outputs[i], mat);
        if (result > 128) return result;
        status = std::max(status, result);
    }
    return status;
}

}  // namespace cli
