// MAT-files of version 7.3, written with HDF5's own calls and laid out as
// matio and MATLAB lay them out: the data variables are fixed-size
// contiguous datasets, filled window by window.
#include <hdf5.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "mat.h"
#include "sink.h"

namespace cli {

namespace {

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
    for (const Label& l : labelsOf(job))
        if (!charVariable(file, l.name, l.rows, l.columns, l.text)) return false;

    Hid group(H5Gcreate2(file, variableName(kRecordingVariable), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group || !attributeText(group.get(), "MATLAB_class", "struct")) return false;
    const std::vector<Fact> facts = factsOf(job);
    std::vector<hvl_t> names;
    for (const Fact& f : facts) names.push_back({std::strlen(f.name), const_cast<char*>(f.name)});
    Hid letter(H5Tcopy(H5T_C_S1), H5Tclose);
    Hid list(letter ? H5Tvlen_create(letter.get()) : -1, H5Tclose);
    const hsize_t count[1] = {names.size()};
    Hid space(H5Screate_simple(1, count, nullptr), H5Sclose);
    Hid attribute(list && space ? H5Acreate2(group.get(), "MATLAB_fields", list.get(), space.get(), H5P_DEFAULT,
                                             H5P_DEFAULT)
                                : -1,
                  H5Aclose);
    if (!attribute || H5Awrite(attribute.get(), list.get(), names.data()) < 0 || !attribute.close()) return false;

    for (const Fact& f : facts)
        if (!doublesVariable(group.get(), f.name, f.rows, f.columns, f.values.data())) return false;
    return group.close();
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

// Every call checked, every identifier closed on every path. On a failure
// the file is emptied before it is closed: HDF5's closing flush, which
// cannot be skipped, then finds room on a full disk, and the library does
// not try again, in vain, at exit.
class Mat73Sink : public Sink {
public:
    explicit Mat73Sink(const Job& job)
        : job_(job), k_(job.columns.size()), logic_(static_cast<uint64_t>(job.logicColumns)) {}

    Outcome begin(const Output& output) override {
        output_ = &output;
        catchLibraryReasons();
        // A disk without room for the data fails here, before HDF5 holds a
        // file it could not close.
        const uint64_t needed = job_.dataRows * (8 * (1 + k_) + logic_) + (uint64_t(64) << 10);
        struct statvfs disk;
        if (::fstatvfs(output.fd(), &disk) == 0) {
            const uint64_t blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail, size = disk.f_frsize;
            const uint64_t room = size && blocks > UINT64_MAX / size ? UINT64_MAX : blocks * size;
            if (room < needed) {
                complain("cannot write " + job_.output + ": " + errorText(ENOSPC) + " (it needs " +
                         std::to_string(needed / 1048576 + 1) + " MiB)");
                return Outcome::failed;
            }
        }
        Hid create(H5Pcreate(H5P_FILE_CREATE), H5Pclose);
        if (!create || H5Pset_userblock(create.get(), 512) < 0) {
            complain(withReason("cannot write " + job_.output));
            return Outcome::failed;
        }
        file_ = Hid(H5Fcreate(output.libraryPath().c_str(), H5F_ACC_TRUNC, create.get(), H5P_DEFAULT), H5Fclose);
        created_ = true;
        if (!file_) return failedHere();
        if (job_.dataRows == 0) return Outcome::done;
        const hid_t file = file_.get();
        return createDataset(file, variableName(kTimeVariable), "double", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE,
                             job_.dataRows, 1, &time_) &&
                       (!k_ || createDataset(file, variableName(kAnalogVariable), "double", H5T_IEEE_F64LE,
                                             H5T_NATIVE_DOUBLE, job_.dataRows, k_, &analog_)) &&
                       (!logic_ || createDataset(file, variableName(kLogicVariable), "uint8", H5T_STD_U8LE,
                                                 H5T_NATIVE_UINT8, job_.dataRows, logic_, &bits_))
                   ? Outcome::done
                   : failedHere();
    }

    Outcome window(const Windows& windows) override {
        const uint64_t rows = windows.rows();
        const double* values = k_ ? windows.analogColumn(0) : nullptr;
        if (!writeRows(time_, windows.start(), rows, windows.time()) ||
            (k_ && !writeRows(analog_, windows.start(), rows, values)) ||
            (logic_ && !writeRows(bits_, windows.start(), rows, windows.logic())))
            return failedHere();
        return Outcome::done;
    }

    Outcome end(Outcome outcome) override {
        if (!created_) return outcome;
        // A failure of the windows (a read) was said where it happened.
        const bool saidAlready = outcome == Outcome::failed && !failedHere_;
        if (outcome == Outcome::done) outcome = writeTheRest();
        // The data variables are closed before the file is flushed or emptied.
        time_.set.close();
        analog_.set.close();
        bits_.set.close();
        if (outcome == Outcome::done && H5Fflush(file_.get(), H5F_SCOPE_LOCAL) < 0) outcome = Outcome::failed;
        // HDF5 wrote through a descriptor of its own: that one is synced too.
        void* handle = nullptr;
        if (outcome == Outcome::done && H5Fget_vfd_handle(file_.get(), H5P_DEFAULT, &handle) >= 0 && handle &&
            ::fsync(*static_cast<int*>(handle)) != 0) {
            setHdf5Reason(errorText(errno));
            outcome = Outcome::failed;
        }
        if (outcome == Outcome::failed && !saidAlready) complain(withReason("cannot write " + job_.output));
        // A failure of its own is of no use: the file goes anyway.
        if (outcome != Outcome::done) (void)!::ftruncate(output_->fd(), 0);
        if (!file_.close() && outcome == Outcome::done) {
            complain(withReason("cannot write " + job_.output));
            outcome = Outcome::failed;
        }
        if (outcome == Outcome::done && !writeHeader73(output_->fd())) {
            complain("cannot write " + job_.output + ": " + errorText(errno));
            outcome = Outcome::failed;
        }
        return outcome;
    }

private:
    // The data variables completed, or written empty (0 x columns without
    // rows, 0 x 0 without columns), and the labels.
    Outcome writeTheRest() {
        const hid_t file = file_.get();
        if (job_.dataRows > 0) {
            if (!(time_.set.close() && analog_.set.close() && bits_.set.close())) return Outcome::failed;
        } else if (!doublesVariable(file, variableName(kTimeVariable), 0, 1, nullptr)) {
            return Outcome::failed;
        }
        if ((job_.dataRows == 0 || k_ == 0) && !doublesVariable(file, variableName(kAnalogVariable), 0, k_, nullptr))
            return Outcome::failed;
        if ((job_.dataRows == 0 || logic_ == 0) &&
            !smallVariable(file, variableName(kLogicVariable), logic_ ? "uint8" : "double", H5T_STD_U8LE,
                           H5T_NATIVE_UINT8, 0, logic_, nullptr))
            return Outcome::failed;
        return writeLabels73(job_, file) ? Outcome::done : Outcome::failed;
    }

    const Job& job_;
    const uint64_t k_, logic_;
    const Output* output_ = nullptr;
    bool created_ = false;   // H5Fcreate was called: end() closes up
    bool failedHere_ = false;   // a write of this sink failed, which end() reports

    Outcome failedHere() {
        failedHere_ = true;
        return Outcome::failed;
    }
    Hid file_;
    Dataset time_, analog_, bits_;
};

}  // namespace

std::unique_ptr<Sink> mat73Sink(const Job& job) { return std::make_unique<Mat73Sink>(job); }

}  // namespace cli
