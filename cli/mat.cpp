// MAT-files. Version 5 is matio's; version 7.3 is written with HDF5's own
// calls, laid out as matio and MATLAB lay it out, its data variables as
// fixed-size contiguous datasets filled window by window. matio does not
// report every failed write, so it writes version 5 into memory, from
// where our own checked writes copy it.
#include <fcntl.h>
#include <hdf5.h>
#include <matio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "export.h"

namespace cli {

namespace {

std::string matioMessage;

void keepMatioMessage(int, char* message) { matioMessage = message ? message : ""; }

// HDF5 says why a call failed on its error stack: the system's reason
// where there is one ("errno = 28, ..."), else its own words.
std::string hdf5Reason;

herr_t readHdf5Error(unsigned, const H5E_error2_t* error, void* found) {
    bool& done = *static_cast<bool*>(found);
    if (done || !error->desc) return 0;
    const char* mark = std::strstr(error->desc, "errno = ");
    if (mark) {
        const int number = std::atoi(mark + 8);
        if (number > 0) {
            hdf5Reason = errorText(number);
            done = true;
            return 0;
        }
    }
    if (hdf5Reason.empty()) hdf5Reason = error->desc;
    return 0;
}

// Called by HDF5 whenever one of its calls fails, matio's included, while
// the stack still holds the whole story.
herr_t keepHdf5Reason(hid_t stack, void*) {
    if (!hdf5Reason.empty()) return 0;   // the first failure explains the rest
    bool found = false;
    H5Ewalk2(stack, H5E_WALK_UPWARD, readHdf5Error, &found);
    return 0;
}

std::string withReason(const std::string& what) {
    const std::string& reason = !hdf5Reason.empty() ? hdf5Reason : matioMessage;
    return reason.empty() ? what : what + ": " + reason;
}

// ---------------------------------------------------------------------------
// matio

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

bool put(const Job& job, mat_t* mat, const Var& var) {
    matioMessage.clear();
    if (!var || Mat_VarWrite(mat, var.get(), MAT_COMPRESSION_NONE) != 0) {
        complain(withReason("cannot write " + job.output));
        return false;
    }
    return true;
}

bool closeMat(const Job& job, mat_t* mat) {
    matioMessage.clear();
    if (Mat_Close(mat) != 0) {
        complain(withReason("cannot write " + job.output));
        return false;
    }
    return true;
}

// The fields of the struct `recording`, alike in both versions.
const char* kFactNames[] = {"axis", "firstPoint", "samplePeriod", "zeroPoint", "analogChannels", "logicUnits"};

struct Facts {
    double axis, first, samplePeriod, zero;
    std::vector<double> channels;   // columns x 2: [unit channel], NaN for a column no channel fills
    std::vector<double> units;
    std::string probes;             // "1010": Qelbor's probe flags
};

Facts factsOf(const Job& job) {
    const qelbor::AxisInfo& a = *job.axis;
    Facts f{static_cast<double>(job.options->axis), static_cast<double>(job.first), a.samplePeriod,
            static_cast<double>(a.zeroPoint), std::vector<double>(2 * job.columns.size()),
            std::vector<double>(a.logicUnits.begin(), a.logicUnits.end()), ""};
    for (size_t i = 0; i < job.columns.size(); ++i) {
        const qelbor::AnalogChannel& c = a.analogChannels[job.columns[i]];
        f.channels[i] = c.filled ? c.unit : std::nan("");
        f.channels[job.columns.size() + i] = c.filled ? c.channel : std::nan("");
    }
    for (int p = 0; p < 4; ++p) f.probes += a.probes[p] ? '1' : '0';
    return f;
}

// The channel map, the probe flags and the recording's facts, alike in both versions.
bool writeLabels(const Job& job, mat_t* mat) {
    Facts f = factsOf(job);
    if (!put(job, mat, variable("channelMap", MAT_C_CHAR, MAT_T_UINT8, 8, 16, job.axis->channelMap.data())) ||
        !put(job, mat, variable("probeFlags", MAT_C_CHAR, MAT_T_UINT8, 1, 4, f.probes.data())))
        return false;

    size_t dims[2] = {1, 1};
    Var facts(Mat_VarCreateStruct("recording", 2, dims, kFactNames, 6));
    if (!facts) return put(job, mat, facts);
    matvar_t* values[] = {
        doubles("axis", 1, 1, &f.axis, true).release(),
        doubles("firstPoint", 1, 1, &f.first, true).release(),
        doubles("samplePeriod", 1, 1, &f.samplePeriod, true).release(),
        doubles("zeroPoint", 1, 1, &f.zero, true).release(),
        f.channels.empty() ? emptyDouble("analogChannels").release()
                           : doubles("analogChannels", job.columns.size(), 2, f.channels.data(), true).release(),
        f.units.empty() ? emptyDouble("logicUnits").release()
                        : doubles("logicUnits", 1, f.units.size(), f.units.data(), true).release(),
    };
    for (int i = 0; i < 6; ++i) Mat_VarSetStructFieldByName(facts.get(), kFactNames[i], 0, values[i]);
    return put(job, mat, facts);
}

// ---------------------------------------------------------------------------
// Version 7.3: HDF5

// An HDF5 identifier closed on every path out.
class Hid {
public:
    Hid() = default;
    Hid(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
    Hid(Hid&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = -1; }
    Hid& operator=(Hid&& other) noexcept {
        std::swap(id_, other.id_);
        std::swap(close_, other.close_);
        return *this;
    }
    ~Hid() { close(); }
    Hid(const Hid&) = delete;
    Hid& operator=(const Hid&) = delete;
    explicit operator bool() const { return id_ >= 0; }
    hid_t get() const { return id_; }
    bool close() {
        const hid_t id = id_;
        id_ = -1;
        return id < 0 || close_(id) >= 0;
    }

private:
    hid_t id_ = -1;
    herr_t (*close_)(hid_t) = nullptr;
};

// One of the data variables: MATLAB's rows x columns, column-major, is
// HDF5's columns x rows.
struct Dataset {
    Hid set;
    hid_t memoryType;
    uint64_t columns;
};

bool createDataset(hid_t file, const char* name, const char* matlabClass, hid_t fileType, hid_t memoryType,
                   uint64_t rows, uint64_t columns, Dataset* out) {
    const hsize_t dims[2] = {columns, rows};
    Hid space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    Hid create(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space || !create || H5Pset_layout(create.get(), H5D_CONTIGUOUS) < 0 ||
        H5Pset_fill_time(create.get(), H5D_FILL_TIME_NEVER) < 0)
        return false;
    out->set = Hid(H5Dcreate2(file, name, fileType, space.get(), H5P_DEFAULT, create.get(), H5P_DEFAULT), H5Dclose);
    out->memoryType = memoryType;
    out->columns = columns;
    if (!out->set) return false;
    Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
    Hid scalar(H5Screate(H5S_SCALAR), H5Sclose);
    if (!type || !scalar || H5Tset_size(type.get(), std::strlen(matlabClass)) < 0) return false;
    Hid attribute(H5Acreate2(out->set.get(), "MATLAB_class", type.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT),
                  H5Aclose);
    return attribute && H5Awrite(attribute.get(), type.get(), matlabClass) >= 0 && attribute.close();
}

// Rows [start, start + rows) of every column, from `data` (column-major).
bool writeRows(const Dataset& d, uint64_t start, uint64_t rows, const void* data) {
    const hsize_t offset[2] = {0, start}, count[2] = {d.columns, rows};
    Hid memory(H5Screate_simple(2, count, nullptr), H5Sclose);
    Hid file(H5Dget_space(d.set.get()), H5Sclose);
    return memory && file && H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, offset, nullptr, count, nullptr) >= 0 &&
           H5Dwrite(d.set.get(), d.memoryType, memory.get(), file.get(), H5P_DEFAULT, data) >= 0;
}

bool attributeText(hid_t object, const char* name, const char* text) {
    Hid type(H5Tcopy(H5T_C_S1), H5Tclose);
    Hid scalar(H5Screate(H5S_SCALAR), H5Sclose);
    if (!type || !scalar || H5Tset_size(type.get(), std::strlen(text)) < 0) return false;
    Hid attribute(H5Acreate2(object, name, type.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return attribute && H5Awrite(attribute.get(), type.get(), text) >= 0 && attribute.close();
}

bool attributeNumber(hid_t object, const char* name, hid_t type, const void* value) {
    Hid scalar(H5Screate(H5S_SCALAR), H5Sclose);
    Hid attribute(scalar ? H5Acreate2(object, name, type, scalar.get(), H5P_DEFAULT, H5P_DEFAULT) : -1, H5Aclose);
    return attribute && H5Awrite(attribute.get(), type, value) >= 0 && attribute.close();
}

// A whole small variable: rows x columns of `data`, column-major; an empty
// one is, as MATLAB writes it, its two dimensions marked MATLAB_empty.
bool smallVariable(hid_t parent, const char* name, const char* matlabClass, hid_t fileType, hid_t memoryType,
                   uint64_t rows, uint64_t columns, const void* data) {
    const bool empty = rows == 0 || columns == 0;
    const uint64_t dimensions[2] = {rows, columns};
    const hsize_t emptyShape[1] = {2}, shape[2] = {columns, rows};
    Hid space(empty ? H5Screate_simple(1, emptyShape, nullptr) : H5Screate_simple(2, shape, nullptr), H5Sclose);
    if (!space) return false;
    Hid set(H5Dcreate2(parent, name, empty ? H5T_STD_U64LE : fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT,
                       H5P_DEFAULT),
            H5Dclose);
    if (!set || H5Dwrite(set.get(), empty ? H5T_NATIVE_UINT64 : memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                         empty ? static_cast<const void*>(dimensions) : data) < 0 ||
        !attributeText(set.get(), "MATLAB_class", matlabClass))
        return false;
    const unsigned one = 1;
    const int decodeAsText = 2;
    if (empty && !attributeNumber(set.get(), "MATLAB_empty", H5T_NATIVE_UINT, &one)) return false;
    if (!empty && !std::strcmp(matlabClass, "char") &&
        !attributeNumber(set.get(), "MATLAB_int_decode", H5T_NATIVE_INT, &decodeAsText))
        return false;
    return set.close();
}

bool doublesVariable(hid_t parent, const char* name, uint64_t rows, uint64_t columns, const double* data) {
    return smallVariable(parent, name, "double", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, rows, columns, data);
}

bool charVariable(hid_t parent, const char* name, uint64_t rows, uint64_t columns, const std::string& text) {
    std::vector<uint16_t> codes(text.begin(), text.end());
    return smallVariable(parent, name, "char", H5T_STD_U16LE, H5T_NATIVE_UINT16, rows, columns, codes.data());
}

// The channel map, the probe flags and the recording's facts, as
// writeLabels gives them to version 5.
bool writeLabels73(const Job& job, hid_t file) {
    const Facts f = factsOf(job);
    if (!charVariable(file, "channelMap", 8, 16, job.axis->channelMap) || !charVariable(file, "probeFlags", 1, 4, f.probes))
        return false;

    Hid group(H5Gcreate2(file, "recording", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group || !attributeText(group.get(), "MATLAB_class", "struct")) return false;
    hvl_t names[6];
    for (int i = 0; i < 6; ++i) names[i] = {std::strlen(kFactNames[i]), const_cast<char*>(kFactNames[i])};
    Hid letter(H5Tcopy(H5T_C_S1), H5Tclose);
    Hid list(letter ? H5Tvlen_create(letter.get()) : -1, H5Tclose);
    const hsize_t count[1] = {6};
    Hid space(H5Screate_simple(1, count, nullptr), H5Sclose);
    Hid attribute(list && space ? H5Acreate2(group.get(), "MATLAB_fields", list.get(), space.get(), H5P_DEFAULT,
                                             H5P_DEFAULT)
                                : -1,
                  H5Aclose);
    if (!attribute || H5Awrite(attribute.get(), list.get(), names) < 0 || !attribute.close()) return false;

    const hid_t g = group.get();
    return doublesVariable(g, "axis", 1, 1, &f.axis) && doublesVariable(g, "firstPoint", 1, 1, &f.first) &&
           doublesVariable(g, "samplePeriod", 1, 1, &f.samplePeriod) && doublesVariable(g, "zeroPoint", 1, 1, &f.zero) &&
           doublesVariable(g, "analogChannels", job.columns.size(), 2, f.channels.data()) &&
           doublesVariable(g, "logicUnits", 1, f.units.size(), f.units.data()) && group.close();
}

// The MAT-file header in the 512-byte user block, which HDF5 leaves alone:
// 116 bytes of text, 8 of subsystem offset, the version 0x0200, "IM".
bool writeHeader73(int fd) {
    char header[128];
    std::memset(header, ' ', sizeof header);
    char date[64] = "";
    struct utsname system;
    const char* machine = ::uname(&system) == 0 ? system.machine : "unknown";
    const time_t now = std::time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &local);
    const int n = std::snprintf(header, 117, "MATLAB 7.3 MAT-file, Platform: %s-linux, Created on: %s by qelbor %s HDF5 schema 1.00 .",
                                machine, date, QELBOR_VERSION);
    if (n >= 0 && n < 116) header[n] = ' ';
    header[116] = ' ';
    header[124] = 0x00;
    header[125] = 0x02;
    header[126] = 'I';
    header[127] = 'M';
    return ::pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

Outcome writeData73(const Job& job, hid_t file) {
    const uint64_t k = job.columns.size(), logic = static_cast<uint64_t>(job.logicColumns);
    Dataset time, analog, bits;
    if (!createDataset(file, "time", "double", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, job.dataRows, 1, &time) ||
        (k && !createDataset(file, "analog", "double", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, job.dataRows, k, &analog)) ||
        (logic && !createDataset(file, "logic", "uint8", H5T_STD_U8LE, H5T_NATIVE_UINT8, job.dataRows, logic, &bits)))
        return Outcome::failed;
    Windows windows(job);
    Outcome outcome = Outcome::done;
    std::vector<double> picked;
    const bool allColumns = static_cast<int>(k) == job.allAnalog;
    while (windows.next(&outcome)) {
        const uint64_t rows = windows.rows();
        const double* values = k ? windows.analogColumn(0) : nullptr;
        if (k && !allColumns) {
            picked.resize(rows * k);
            for (size_t i = 0; i < k; ++i)
                std::memcpy(picked.data() + i * rows, windows.analogColumn(job.columns[i]), rows * sizeof(double));
            values = picked.data();
        }
        if (!writeRows(time, windows.start(), rows, windows.time()) ||
            (k && !writeRows(analog, windows.start(), rows, values)) ||
            (logic && !writeRows(bits, windows.start(), rows, windows.logic())))
            return Outcome::failed;
    }
    if (outcome != Outcome::done) return outcome;
    return time.set.close() && analog.set.close() && bits.set.close() ? Outcome::done : Outcome::failed;
}

Outcome writeVariables73(const Job& job, hid_t file) {
    const uint64_t k = job.columns.size(), logic = static_cast<uint64_t>(job.logicColumns);
    if (job.dataRows > 0) {
        const Outcome outcome = writeData73(job, file);
        if (outcome != Outcome::done) return outcome;
    } else if (!doublesVariable(file, "time", 0, 1, nullptr)) {
        return Outcome::failed;
    }
    // Empty: 0 x columns without rows, 0 x 0 without columns.
    if ((job.dataRows == 0 || k == 0) && !doublesVariable(file, "analog", 0, k, nullptr)) return Outcome::failed;
    if ((job.dataRows == 0 || logic == 0) &&
        !smallVariable(file, "logic", logic ? "uint8" : "double", H5T_STD_U8LE, H5T_NATIVE_UINT8, 0, logic, nullptr))
        return Outcome::failed;
    return writeLabels73(job, file) ? Outcome::done : Outcome::failed;
}

// Every call checked, every identifier closed on every path. On a failure
// the file is emptied before it is closed: HDF5's closing flush, which
// cannot be skipped, then finds room on a full disk, and the library does
// not try again, in vain, at exit.
Outcome writeMat73(const Job& job, const Output& output) {
    // A disk without room for the data fails here, before HDF5 holds a file
    // it could not close.
    const uint64_t needed = job.dataRows * (8 * (1 + job.columns.size()) + static_cast<uint64_t>(job.logicColumns)) +
                            (uint64_t(64) << 10);
    struct statvfs disk;
    if (::fstatvfs(output.fd(), &disk) == 0) {
        const uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail, size = disk.f_frsize;
        const uint64_t room = size && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
        if (room < needed) {
            complain("cannot write " + job.output + ": " + errorText(ENOSPC) + " (it needs " +
                     std::to_string(needed / 1048576 + 1) + " MiB)");
            return Outcome::failed;
        }
    }
    Hid create(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
    if (!create || H5Pset_userblock(create.get(), 512) < 0) {
        complain(withReason("cannot write " + job.output));
        return Outcome::failed;
    }
    Hid file(H5Fcreate(output.libraryPath().c_str(), H5F_ACC_TRUNC, create.get(), H5P_DEFAULT), H5Fclose);
    Outcome outcome = file ? writeVariables73(job, file.get()) : Outcome::failed;
    if (outcome == Outcome::done && H5Fflush(file.get(), H5F_SCOPE_LOCAL) < 0) outcome = Outcome::failed;
    // HDF5 wrote through a descriptor of its own: that one is synced too.
    void* handle = nullptr;
    if (outcome == Outcome::done && H5Fget_vfd_handle(file.get(), H5P_DEFAULT, &handle) >= 0 && handle &&
        ::fsync(*static_cast<int*>(handle)) != 0) {
        hdf5Reason = errorText(errno);
        outcome = Outcome::failed;
    }
    if (outcome == Outcome::failed) complain(withReason("cannot write " + job.output));
    // A failure of its own is of no use: the file goes anyway.
    if (outcome != Outcome::done) (void)!::ftruncate(output.fd(), 0);
    if (!file.close() && outcome == Outcome::done) {
        complain(withReason("cannot write " + job.output));
        outcome = Outcome::failed;
    }
    if (outcome == Outcome::done && !writeHeader73(output.fd())) {
        complain("cannot write " + job.output + ": " + errorText(errno));
        outcome = Outcome::failed;
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// Version 5

// matio writes into memory, from where each finished variable is copied
// with our own checked writes and the memory given back.
class Mat5Spool {
public:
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
    // Where matio writes: the spool, or the output itself without one.
    std::string path(const Output& output) const {
        return fd_ >= 0 ? "/proc/self/fd/" + std::to_string(fd_) : output.libraryPath();
    }
    // Copies what matio has written since the last drain.
    bool drain(const Job& job, const Output& output) {
        if (fd_ < 0) return true;
        errno = 0;
        if (std::fflush(nullptr) != 0) return fail(job, errno ? errno : EIO);
        struct stat info;
        if (::fstat(fd_, &info) != 0) return fail(job, errno);
        const uint64_t end = static_cast<uint64_t>(info.st_size);
        std::vector<unsigned char> buffer(size_t(1) << 20);
        for (uint64_t at = copied_; at < end;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), end - at));
            const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
            if (n <= 0) return fail(job, n < 0 ? errno : EIO);
            if (!writeAll(output.fd(), buffer.data(), static_cast<size_t>(n))) return fail(job, errno);
            at += static_cast<uint64_t>(n);
        }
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

// matio writes a version 5 variable only whole, so each is gathered in
// memory in turn, from windows decoded again for each.
Outcome writeMat5Variables(const Job& job, mat_t* mat, Mat5Spool& spool, const Output& output) {
    const uint64_t rows = job.dataRows;
    const size_t k = job.columns.size();
    const size_t logic = static_cast<size_t>(job.logicColumns);
    try {
        {
            std::vector<double> time(rows);
            job.recording->times(job.options->axis, job.first, rows, time.data());
            if (!put(job, mat, doubles("time", rows, 1, time.data()))) return Outcome::failed;
        }
        if (!spool.drain(job, output)) return Outcome::failed;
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
        if (!spool.drain(job, output)) return Outcome::failed;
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
        if (!spool.drain(job, output)) return Outcome::failed;
    } catch (const std::bad_alloc&) {
        complain(job.output + ": not enough memory to hold a variable of a version 5 MAT-file (--mat-version 7.3 "
                              "writes in windows)");
        return Outcome::failed;
    }
    return writeLabels(job, mat) ? Outcome::done : Outcome::failed;
}

Outcome writeMat5(const Job& job, const Output& output) {
    Mat5Spool spool;
    mat_t* mat = Mat_CreateVer(spool.path(output).c_str(), nullptr, MAT_FT_MAT5);
    if (!mat) {
        complain(withReason("cannot write " + job.output));
        return Outcome::failed;
    }
    const Outcome outcome = writeMat5Variables(job, mat, spool, output);
    if (!closeMat(job, mat)) return Outcome::failed;
    if (outcome != Outcome::done) return outcome;
    return spool.drain(job, output) ? Outcome::done : Outcome::failed;
}

}  // namespace

Outcome writeMat(const Job& job, const Output& output) {
    // A file HDF5 could not close (a disk that filled while it was written)
    // is given up with the process, not retried in vain at exit.
    H5dont_atexit();
    Mat_LogInitFunc("qelbor", keepMatioMessage);
    H5Eset_auto2(H5E_DEFAULT, keepHdf5Reason, nullptr);
    matioMessage.clear();
    hdf5Reason.clear();
    return job.options->matVersion == "5" ? writeMat5(job, output) : writeMat73(job, output);
}

}  // namespace cli
