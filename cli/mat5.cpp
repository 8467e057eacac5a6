// MAT-files of version 5, written by matio one whole variable at a time.
// matio does not report every failed write, so it writes into memory, from
// where our own checked writes copy it.
#include <fcntl.h>
#include <matio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mat.h"
#include "mat5.h"
#include "sink.h"

namespace cli {

namespace {

// Frees the matio variable; data that was handed over without a copy stays with its owner.
struct VarDeleter {
    void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using Var = std::unique_ptr<matvar_t, VarDeleter>;

// A variable over the caller's data (not copied unless `copy`).
Var variable(const char* name, matio_classes cls, matio_types type, size_t rows, size_t columns, const void* data,
             bool copy = false) {
    // Without `copy` the variable only points at `data`, which must therefore outlive it, or at
    // least the put() that writes it. The const_cast is there because matio takes a plain void
    // pointer.
    size_t dims[2] = {rows, columns};
    return Var(Mat_VarCreate(name, cls, type, 2, dims, const_cast<void*>(data), copy ? 0 : MAT_F_DONT_COPY_DATA));
}

Var doubles(const char* name, size_t rows, size_t columns, const double* data, bool copy = false) {
    return variable(name, MAT_C_DOUBLE, MAT_T_DOUBLE, rows, columns, data, copy);
}

Var emptyDouble(const char* name) { return variable(name, MAT_C_DOUBLE, MAT_T_DOUBLE, 0, 0, nullptr); }

// A null `var`, one that matio could not create, is reported here as a failed write, so callers
// can pass what variable() returns without a test of their own.
bool put(const Job& job, mat_t* mat, const Var& var) {
    forgetMatioMessage();
    if (!var || Mat_VarWrite(mat, var.get(), MAT_COMPRESSION_NONE) != 0) {
        complain(withReason("cannot write " + job.output));
        return false;
    }
    return true;
}

bool closeMat(const Job& job, mat_t* mat) {
    forgetMatioMessage();
    if (Mat_Close(mat) != 0) {
        complain(withReason("cannot write " + job.output));
        return false;
    }
    return true;
}

// The channel map, the probe flags and the recording's facts, alike in both versions.
bool writeLabels(const Job& job, mat_t* mat) {
    for (const Label& l : labelsOf(job))
        if (!put(job, mat, variable(l.name, MAT_C_CHAR, MAT_T_UINT8, l.rows, l.columns, l.text.data()))) return false;

    // `facts` must stay alive until the struct is created, as `names` holds only pointers taken
    // from it.
    const std::vector<Fact> facts = factsOf(job);
    std::vector<const char*> names;
    for (const Fact& f : facts) names.push_back(f.name);
    size_t dims[2] = {1, 1};
    Var recording(Mat_VarCreateStruct(variableName(kRecordingVariable), 2, dims, names.data(),
                                      static_cast<unsigned>(names.size())));
    if (!recording) return put(job, mat, recording);
    for (const Fact& f : facts) {
        // A fact without elements is stored as 0 x 0 whatever its shape: with no analog columns,
        // analogChannels is 0 x 2 in the list but 0 x 0 in the file. release() passes the field to
        // the struct, which frees it along with itself.
        Var value = f.values.empty() ? emptyDouble(f.name) : doubles(f.name, f.rows, f.columns, f.values.data(), true);
        Mat_VarSetStructFieldByName(recording.get(), f.name, 0, value.release());
    }
    return put(job, mat, recording);
}

// matio writes into memory, from where each finished variable is copied
// with our own checked writes and the memory given back.
class Mat5Spool {
public:
    // matio opens files by name, and an unnamed memory file can be reached only through
    // /proc/self/fd. Where that directory is not accessible the spool is given up, and fd_ = -1
    // makes path() and drain() work on the output directly.
    Mat5Spool() {
        fd_ = ::memfd_create("qelbor-mat5", MFD_CLOEXEC);
        if (fd_ >= 0 && ::access("/proc/self/fd", X_OK) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Mat5Spool() {
        if (fd_ >= 0) ::close(fd_);
    }
    Mat5Spool(const Mat5Spool&) = delete;
    Mat5Spool& operator=(const Mat5Spool&) = delete;
    // Where matio writes: the spool, or the output itself without one.
    std::string path(const Output& output) const {
        return fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : output.libraryPath();
    }
    // Copies what matio has written since the last drain.
    bool drain(const Job& job, const Output& output) {
        // Without a spool matio has written to the output itself, and there is nothing to copy.
        if (fd_ < 0) return true;
        // matio's own stream is out of reach here, so every open output stream is flushed. errno
        // is cleared first so that a failure that sets none is reported as EIO and not with an
        // older reason.
        errno = 0;
        if (std::fflush(nullptr) != 0) return fail(job, errno ? errno : EIO);
        struct stat info;
        if (::fstat(fd_, &info) != 0) return fail(job, errno);
        // The size of the spool marks how far matio has got. Bytes below copied_ are never read
        // again, so a drain may come only after a variable is complete, when matio no longer goes
        // back to change it.
        const uint64_t end = static_cast<uint64_t>(info.st_size);
        std::vector<unsigned char> buffer(size_t(1) << 20);
        // Copies at most 1 MiB a round: 2.5 MiB of new data takes three rounds when each read is
        // full. A read of 0 bytes before `end` means the spool is shorter than fstat said, and
        // counts as an error.
        for (uint64_t at = copied_; at < end;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
            const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
            if (n <= 0) return fail(job, n < 0 ? errno : EIO);
            if (!writeAll(output.fd(), buffer.data(), static_cast<size_t>(n))) return fail(job, errno);
            at += static_cast<uint64_t>(n);
        }
        // Gives the copied pages back to the system. KEEP_SIZE leaves the length as it is, so
        // matio's offsets and the next drain's `end` stay right. The result is not checked because
        // a failure costs memory, not data.
        if (end > copied_)
            ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(copied_),
                        static_cast<off_t>(end - copied_));
        copied_ = end;
        return true;
    }

private:
    static bool fail(const Job& job, int number) {
        complain("cannot write " + job.output + ": " + errorText(number));
        return false;
    }
    int fd_ = -1;
    uint64_t copied_ = 0;
};

// matio writes a version 5 variable only whole: time, read at once, then
// analog and logic, each gathered in memory in turn from a pass of its own
// over the windows, so that only one of them is held at a time.
class Mat5Sink : public Sink {
public:
    explicit Mat5Sink(const Job& job) : job_(job), k_(job.columns.size()), logic_(static_cast<size_t>(job.logicColumns)) {}
    // mat_ is still set only if end() has not run. This body runs before spool_ is destroyed, so
    // matio closes its file while the descriptor it was opened through still exists.
    ~Mat5Sink() override {
        if (mat_) Mat_Close(mat_);
    }
    Mat5Sink(const Mat5Sink&) = delete;
    Mat5Sink& operator=(const Mat5Sink&) = delete;

    // Must agree with nextVariable(), which stops once for each variable that has columns: 3
    // analog columns and no logic make one pass, neither makes none.
    int passes() const override { return (k_ ? 1 : 0) + (logic_ ? 1 : 0); }

    Outcome begin(const Output& output) override {
        output_ = &output;
        catchLibraryReasons();
        mat_ = Mat_CreateVer(spool_.path(output).c_str(), nullptr, MAT_FT_MAT5);
        if (!mat_) {
            complain(withReason("cannot write " + job_.output));
            return Outcome::failed;
        }
        {
            // The block ends the life of `time` before nextVariable() makes room for the analog
            // data; for 10 million points that is 80 MB.
            std::vector<double> time(job_.dataRows);
            job_.recording->times(job_.options->axis, job_.first, job_.dataRows, time.data());
            if (!put(job_, mat_, doubles(variableName(kTimeVariable), job_.dataRows, 1, time.data()))) return Outcome::failed;
        }
        if (!spool_.drain(job_, output)) return Outcome::failed;
        return nextVariable();
    }

    Outcome window(const Windows& windows) override {
        const uint64_t rows = job_.dataRows;
        if (variable_ == kAnalog) {
            // The variable is column-major over all dataRows, while a window's columns are only
            // windows.rows() long, so each column is copied separately. With 1000 data rows, a
            // window of 100 rows from row 200 puts column 2 into elements 2200 to 2299.
            for (size_t i = 0; i < k_; ++i)
                std::memcpy(analog_.data() + i * rows + windows.start(), windows.analogColumn(static_cast<int>(i)),
                            windows.rows() * sizeof(double));
        } else {
            for (size_t c = 0; c < logic_; ++c)
                std::memcpy(bits_.data() + c * rows + windows.start(), windows.logicColumn(static_cast<int>(c)),
                            windows.rows());
        }
        return Outcome::done;
    }

    Outcome endPass() override {
        const bool written =
            variable_ == kAnalog
                ? put(job_, mat_, doubles(variableName(kAnalogVariable), job_.dataRows, k_, analog_.data()))
                : put(job_, mat_, variable(variableName(kLogicVariable), MAT_C_UINT8, MAT_T_UINT8, job_.dataRows,
                                           logic_, bits_.data()));
        // Swapping with an empty vector frees the storage, which clear() would keep. It comes
        // before the drain and before nextVariable() allocates, so two variables' buffers are not
        // held together.
        std::vector<double>().swap(analog_);
        std::vector<uint8_t>().swap(bits_);
        if (!written || !spool_.drain(job_, *output_)) return Outcome::failed;
        ++variable_;
        return nextVariable();
    }

    // Closes the file whatever the outcome, but adds the labels and facts only to an export that
    // is done so far. A null mat_ means that begin() could not create the file, and the outcome
    // passes through.
    Outcome end(Outcome outcome) override {
        if (!mat_) return outcome;
        if (outcome == Outcome::done && !writeLabels(job_, mat_)) outcome = Outcome::failed;
        mat_t* mat = mat_;
        // Cleared before the close so that the destructor does not close the same handle again.
        mat_ = nullptr;
        if (!closeMat(job_, mat)) return Outcome::failed;
        if (outcome != Outcome::done) return outcome;
        // The last drain has to follow the close, which may still write out what was buffered.
        return spool_.drain(job_, *output_) ? Outcome::done : Outcome::failed;
    }

    bool saysOutOfMemory() override {
        complain(job_.output + ": not enough memory to hold a variable of a version 5 MAT-file (--mat-version 7.3 "
                               "writes in windows)");
        return true;
    }

private:
    // The order is that of the variables in the file and of the passes; variable_ only moves
    // forward, up to kNone.
    enum { kAnalog, kLogic, kNone };

    // Writes the empty variables up to the next one that the windows fill,
    // and makes room for that one.
    Outcome nextVariable() {
        // With no analog columns and 4 of logic, this writes an empty analog, moves on and stops
        // at kLogic with dataRows x 4 bytes of room. A variable that is to be filled leaves the
        // loop without the increment; endPass() does that once it is written.
        for (; variable_ != kNone; ++variable_) {
            if (variable_ == kAnalog && k_) {
                analog_.resize(job_.dataRows * k_);
                return Outcome::done;
            }
            if (variable_ == kLogic && logic_) {
                bits_.resize(job_.dataRows * logic_);
                return Outcome::done;
            }
            if (!put(job_, mat_, emptyDouble(variableName(variable_ == kAnalog ? kAnalogVariable : kLogicVariable))) ||
                !spool_.drain(job_, *output_))
                return Outcome::failed;
        }
        return Outcome::done;
    }

    const Job& job_;
    const size_t k_, logic_;
    // Set by begin() and used until end(), so the caller's Output must last that long, as the job
    // must for job_.
    const Output* output_ = nullptr;
    Mat5Spool spool_;
    mat_t* mat_ = nullptr;
    int variable_ = kAnalog;   // the one the windows fill now
    std::vector<double> analog_;
    std::vector<uint8_t> bits_;
};

}  // namespace

// Checks the sizes of all three data variables before a sink exists, so a recording that does not
// fit is refused before matio writes anything.
std::unique_ptr<Sink> mat5Sink(const Job& job) {
    const struct {
        std::string name;
        uint64_t bytesEach, columns;
    } variables[] = {{variableName(kTimeVariable), 8, 1},
                     {variableName(kAnalogVariable), 8, job.columns.size()},
                     {variableName(kLogicVariable), 1, static_cast<uint64_t>(job.logicColumns)}};
    // The smallest limit of the three variables, so that the number of points advised suits them
    // all and not just the one named in the message.
    uint64_t mostRows = UINT64_MAX;
    for (const auto& v : variables)
        mostRows = std::min(mostRows, mat5MostRows(v.name.size(), v.bytesEach, v.columns));
    for (const auto& v : variables) {
        // Measured with dataRows, the rows that are really written, not with the possibly larger
        // number the range asks for.
        const uint64_t bytes = mat5MatrixBytes(v.name.size(), v.bytesEach, job.dataRows, v.columns);
        if (bytes > kMat5LongestElement) {
            complain(job.output + ": the variable " + v.name + " would take " + std::to_string(bytes) +
                     " bytes, and a version 5 MAT-file holds at most " + std::to_string(kMat5LongestElement) +
                     " a variable: use --mat-version 7.3, or at most " + std::to_string(mostRows) +
                     " points (--first, --count)" + (v.name == variableName(kAnalogVariable) ? " or fewer channels (--channel)" : ""));
            return nullptr;
        }
    }
    return std::make_unique<Mat5Sink>(job);
}

}  // namespace cli
