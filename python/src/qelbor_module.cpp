// The compiled part of the qelbor package: a recording opened once, and any
// window of it decoded into memory that NumPy then owns. The Python layer
// (qelbor/__init__.py) checks the arguments and turns the raw results into
// its dataclasses and exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "reader/describe.h"
#include "reader/reader.h"
#include "recording/recording.h"
#include "runtime/runtime.h"

namespace py = pybind11;

namespace {

// The raw form of qelbor::Error; qelbor/_errors.py maps it to the public classes.
PyObject* readerErrorType = nullptr;

py::str text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

void raiseReaderError(const qelbor::Error& e) {
    py::tuple args = py::make_tuple(e.kind(), text(e.moduleMessage()), text(e.what()), e.errorNumber(), e.offset());
    PyErr_SetObject(readerErrorType, args.ptr());
}

// Array memory: for a large read calloc'd, so that pages the decoder skips
// cost nothing and a large block comes straight from the system untouched;
// for a small one as malloc gives it, the decoder writing every element
// (kUnclearedOutputBytes).
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Memory = std::unique_ptr<unsigned char, FreeDeleter>;

Memory allocate(uint64_t bytes, bool cleared) {
    if (bytes == 0) return Memory();
    if (bytes > SIZE_MAX) return Memory();
    const size_t size = static_cast<size_t>(bytes);
    Memory m(static_cast<unsigned char*>(cleared ? std::calloc(size, 1) : std::malloc(size)));
    if (m) adviseHugePages(m.get(), static_cast<size_t>(bytes));
    return m;
}

// Hands the memory to NumPy: the array's base is a capsule that frees it.
py::array adopt(Memory memory, const py::dtype& type, uint64_t rows, uint64_t columns, bool matrix) {
    const py::ssize_t item = type.itemsize();
    const py::ssize_t n = static_cast<py::ssize_t>(rows), k = static_cast<py::ssize_t>(columns);
    std::vector<py::ssize_t> shape = matrix ? std::vector<py::ssize_t>{n, k} : std::vector<py::ssize_t>{n};
    std::vector<py::ssize_t> strides =
        matrix ? std::vector<py::ssize_t>{item, item * n} : std::vector<py::ssize_t>{item};
    if (!memory) return py::array(type, shape, strides);   // no elements
    void* data = memory.get();
    py::capsule owner(data, [](void* p) { std::free(p); });
    memory.release();
    return py::array(type, shape, strides, data, owner);
}

// Moves columns of `from` rows down to `to` rows, in place: the arrays stay
// column-major and hold only the rows read.
void compact(unsigned char* data, size_t item, uint64_t columns, uint64_t from, uint64_t to) {
    for (uint64_t c = 1; c < columns; ++c) std::memmove(data + c * to * item, data + c * from * item, to * item);
}

Memory shrink(Memory memory, uint64_t bytes) {
    if (!memory || bytes == 0) return Memory();
    void* smaller = std::realloc(memory.get(), static_cast<size_t>(bytes));
    if (!smaller) return memory;
    memory.release();
    return Memory(static_cast<unsigned char*>(smaller));
}

// The GIL released for a scope, as by py::gil_scoped_release, for threads
// that may take it back while the interpreter finalizes (daemon threads at
// exit). Python ends such a thread in PyEval_RestoreThread by pthread_exit,
// which unwinds its stack: at a noexcept destructor that aborts the process,
// and the frames above would run cleanups that touch Python objects without
// the GIL. So the unwinding stops in takeBack, where the thread sleeps for
// good: the process is exiting, and the thread holds no lock of ours.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;
    // Not noexcept: the unwinding must reach takeBack's cleanup, not a terminate.
    ~GilReleased() noexcept(false) { takeBack(state_); }

private:
    struct StopIfUnwound {
        bool armed = true;
        ~StopIfUnwound() {
            while (armed) std::this_thread::sleep_for(std::chrono::hours(24));
        }
    };
    static void takeBack(PyThreadState* state) {
        StopIfUnwound stop;
        PyEval_RestoreThread(state);
        stop.armed = false;
    }

    PyThreadState* state_;
};

// Tells the user once per process that the decode ignored QELBOR_THREADS,
// on Python's own standard error and with the GIL held: made before the GIL
// is released, so it speaks after it is taken back, whether the decode
// went through or not.
struct ThreadsWarning {
    ThreadsWarning() = default;
    ThreadsWarning(const ThreadsWarning&) = delete;
    ThreadsWarning& operator=(const ThreadsWarning&) = delete;
    ~ThreadsWarning() {
        if (const char* warning = takeThreadsWarning()) PySys_FormatStderr("qelbor: warning: %s\n", warning);
    }
};

class Reader {
public:
    explicit Reader(std::shared_ptr<const qelbor::Recording> r) : recording_(std::move(r)) {}

    // What the recording holds, as `qelbor info --json` writes it for one file.
    std::string infoJson() const { return qelbor::recordingJson(recording_->info()).dump(); }

    uint64_t layoutDigest() const { return recording_->info().layoutDigest; }

    // As `qelbor info` shows it, under the name given.
    py::bytes infoText(const py::bytes& name) const {
        return py::bytes(qelbor::recordingText(recording_->info(), std::string(name)));
    }

    // One axis's lines, as in infoText, each after `indent`.
    std::string axisText(int axis, const std::string& indent) const {
        if (axis != 1 && axis != 2) throw py::value_error("axis must be 1 or 2");
        return qelbor::axisText(recording_->info().axes[axis - 1], axis, indent);
    }

    // The module's checks for Qelbor(file, axis, first, count) that need the
    // file, and one of its own: an axis whose data section holds no point
    // that can be read.
    void check(int axis, uint64_t first, uint64_t count) const {
        recording_->shape(axis, first, count);
        const qelbor::AxisInfo& a = recording_->info().axes[axis - 1];
        if (a.pointsReadable == 0)
            throw qelbor::Error(qelbor::ErrorKind::noData, messageText(kMessageData),
                                "the data section holds no point of time axis " + std::to_string(axis) +
                                    " that can be read");
    }

    // The time of points [first, first + rows) by the module's rule, without
    // decoding a sample: an index of time costs no read of the data.
    py::array_t<double> times(int axis, uint64_t first, uint64_t rows) const {
        if (rows == 0) return py::array_t<double>(0);
        recording_->shape(axis, first, rows);   // the axis and the first point, checked as for a read
        py::array_t<double> out(static_cast<py::ssize_t>(rows));
        double* data = out.mutable_data();
        {
            GilReleased unlocked;
            recording_->times(axis, first, rows, data);
        }
        return out;
    }

    // Points [first, first + count) of the axis (count 0: to the end), cut to
    // the points that exist and then to those the file holds; only the analog
    // columns listed (None: all) and the logic columns when `logic`. Gives
    // (time, analog, logic, points read, points asked for that exist).
    py::tuple read(int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
                   bool withLogic) const {
        const qelbor::Recording& r = *recording_;
        qelbor::Columns columns;
        columns.allAnalog = !picked;
        if (picked) columns.analog = *picked;
        columns.logic = withLogic;
        qelbor::WindowShape shape;
        uint64_t wanted = 0, planned = 0;
        {
            GilReleased unlocked;
            check(axis, first, count);
            shape = r.shape(axis, first, count, &columns);
            const qelbor::AxisInfo& a = r.info().axes[axis - 1];
            wanted = std::min<uint64_t>(shape.rows, a.points - first);
            planned = first < a.pointsReadable ? std::min<uint64_t>(wanted, a.pointsReadable - first) : 0;
        }
        const uint64_t analogColumns = static_cast<uint64_t>(shape.analogColumns);
        const uint64_t logicColumns = static_cast<uint64_t>(shape.logicColumns);

        // The module's own limit: nothing larger than the machine's memory is made.
        uint64_t bytes = 0;
        if (!windowBytes(planned, analogColumns, logicColumns, &bytes) || bytes > machineMemoryBytes())
            throw qelbor::Error(qelbor::ErrorKind::memory, messageText(kMessageMemory),
                                "the arrays of " + std::to_string(planned) + " points (" + std::to_string(bytes) +
                                    " bytes) do not fit in this machine's memory");
        const bool cleared = bytes >= kUnclearedOutputBytes;
        Memory time = allocate(8 * planned, cleared);
        Memory analog = allocate(8 * planned * analogColumns, cleared);
        Memory logic = allocate(planned * logicColumns, cleared);
        if (planned > 0 && (!time || (analogColumns && !analog) || (logicColumns && !logic)))
            throw qelbor::Error(qelbor::ErrorKind::memory, messageText(kMessageMemory),
                                "out of memory for the arrays of " + std::to_string(planned) + " points (" +
                                    std::to_string(bytes) + " bytes)");

        uint64_t rows = planned;
        if (planned > 0) {
            qelbor::WindowBuffers out;
            out.time = reinterpret_cast<double*>(time.get());
            out.analog = reinterpret_cast<double*>(analog.get());
            out.logic = logic.get();
            out.zeroed = cleared;
            out.columns = &columns;
            ThreadsWarning warning;
            GilReleased unlocked;
            const qelbor::WindowResult result = r.decode(axis, first, planned, out);
            if (result.verdict == qelbor::Verdict::readFailed) throw qelbor::readFailure(result);
            // Cut since it was opened: only the whole points count.
            rows = std::min<uint64_t>(planned, result.rowsWithData);
            // Inside the data the file held when opened, a point that could
            // not be read whole is a read that failed, not an early end.
            const uint64_t readable = r.info().axes[axis - 1].pointsReadable;
            if (result.dataError && rows == planned && first + planned < readable)
                throw qelbor::Error(qelbor::ErrorKind::noData, messageText(kMessageData),
                                    "a read from the data section failed");
            if (rows < planned) {
                compact(analog.get(), 8, analogColumns, planned, rows);
                compact(logic.get(), 1, logicColumns, planned, rows);
                time = shrink(std::move(time), 8 * rows);
                analog = shrink(std::move(analog), 8 * rows * analogColumns);
                logic = shrink(std::move(logic), rows * logicColumns);
            }
        }
        return py::make_tuple(adopt(std::move(time), py::dtype::of<double>(), rows, 1, false),
                              adopt(std::move(analog), py::dtype::of<double>(), rows, analogColumns, true),
                              adopt(std::move(logic), py::dtype::of<uint8_t>(), rows, logicColumns, true), rows,
                              wanted);
    }

private:
    std::shared_ptr<const qelbor::Recording> recording_;
};

}  // namespace

PYBIND11_MODULE(_qelbor, m) {
    m.doc() = "The compiled part of qelbor: use the functions of the qelbor package instead.";
    m.attr("__version__") = QELBOR_VERSION;   // the project's, from CMake

    // The kind of a failure as a value: qelbor/_errors.py picks the class by it.
    py::enum_<qelbor::ErrorKind>(m, "ErrorKind")
        .value("cannotOpen", qelbor::ErrorKind::cannotOpen)
        .value("notWave", qelbor::ErrorKind::notWave)
        .value("notR4T0", qelbor::ErrorKind::notR4T0)
        .value("noSuchAxis", qelbor::ErrorKind::noSuchAxis)
        .value("noData", qelbor::ErrorKind::noData)
        .value("memory", qelbor::ErrorKind::memory)
        .value("badArgument", qelbor::ErrorKind::badArgument)
        .value("readFailed", qelbor::ErrorKind::readFailed);

    readerErrorType = PyErr_NewException("qelbor._qelbor.ReaderError", PyExc_Exception, nullptr);
    if (!readerErrorType) throw py::error_already_set();
    m.add_object("ReaderError", py::handle(readerErrorType));   // the module keeps a reference
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qelbor::Error& e) {
            raiseReaderError(e);
        }
    });

    py::class_<Reader>(m, "Reader", "An open recording; immutable, safe to use on several threads at once.")
        .def("info_json", &Reader::infoJson, "What the recording holds, as JSON; reads nothing more.")
        .def("layout_digest", &Reader::layoutDigest, "A digest of where the blocks lie, for a pickle's check.")
        .def("info_text", &Reader::infoText, py::arg("name"), "What the recording holds, as text under NAME.")
        .def("axis_text", &Reader::axisText, py::arg("axis"), py::arg("indent"), "One time axis, as text.")
        .def("check", &Reader::check, py::arg("axis"), py::arg("first"), py::arg("count"),
             "Raises what a read of these points would raise, without reading.")
        .def("times", &Reader::times, py::arg("axis"), py::arg("first"), py::arg("rows"),
             "The time of points [first, first + rows), by the module's rule; decodes nothing.")
        .def("read", &Reader::read, py::arg("axis"), py::arg("first"), py::arg("count"), py::arg("analog") = py::none(),
             py::arg("logic") = true,
             "Decodes points [first, first + count) (count 0: to the end) of the analog columns listed (None: all) "
             "and the logic columns when logic, with the GIL released.");

    m.def(
        "open",
        [](const py::bytes& path) {
            std::string name = path;
            std::shared_ptr<const qelbor::Recording> r;
            {
                GilReleased unlocked;
                r = qelbor::Recording::open(name);
            }
            return Reader(std::move(r));
        },
        py::arg("path"),
        "Opens a recording (a file name as bytes): reads its header, info section and block headers.");
}
