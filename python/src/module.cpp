// The compiled part of the qelbor package: a recording opened once, and any
// window of it decoded into memory that NumPy then owns. The Python layer
// (qelbor/__init__.py) checks the arguments and turns the raw results into
// its dataclasses and exceptions. This file binds; python_reader.h holds the
// reader, remote_reads.h the reads of a Python source, array_memory.h the
// arrays' memory.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "python_reader.h"
#include "reader/describe.h"
#include "reader/reader.h"

namespace py = pybind11;
using qelbor::binding::EnvelopeResult;
using qelbor::binding::ReadResult;
using qelbor::binding::Reader;

namespace {

// The raw form of qelbor::Error; qelbor/_errors.py maps it to the public classes.
PyObject* readerErrorType = nullptr;

// Decodes with "replace", so bytes that are not valid UTF-8 become U+FFFD instead of raising a
// second error while the first is being reported. The decoder returns a new reference, which the
// py::str takes over without counting it again.
py::str text(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// Sets Python's error indicator and returns; it throws nothing for the failure itself. A tuple
// given to PyErr_SetObject is spread into the constructor's arguments, so the exception's `args`
// holds these five values in this order, and Python code that unpacks them depends on both the
// order and the count.
void raiseReaderError(const qelbor::Error& e) {
    py::tuple args = py::make_tuple(e.kind(), text(e.moduleMessage()), text(e.what()), e.errorNumber(), e.offset());
    PyErr_SetObject(readerErrorType, args.ptr());
}

// Publishes the failure kinds and the ReaderError type, then installs the translator that turns a
// qelbor::Error leaving a bound function into that exception. A kind missing from the enum list
// would make the cast of e.kind() yield a value without a name in Python.
void bindErrors(py::module_& m) {
    // The kind of a failure as a value: qelbor/_errors.py picks the class by it.
    py::enum_<qelbor::ErrorKind>(m, "ErrorKind")
        .value("cannotOpen", qelbor::ErrorKind::cannotOpen)
        .value("notWave", qelbor::ErrorKind::notWave)
        .value("notR4T0", qelbor::ErrorKind::notR4T0)
        .value("noSuchAxis", qelbor::ErrorKind::noSuchAxis)
        .value("noData", qelbor::ErrorKind::noData)
        .value("memory", qelbor::ErrorKind::memory)
        .value("badArgument", qelbor::ErrorKind::badArgument)
        .value("readFailed", qelbor::ErrorKind::readFailed)
        .value("changed", qelbor::ErrorKind::changed);

    // The reference returned here stays with the static pointer and is not given up, so the type
    // outlives even a deletion of the module's attribute; the translator may need it at any later
    // call.
    readerErrorType = PyErr_NewException("qelbor._qelbor.ReaderError", PyExc_Exception, nullptr);
    if (!readerErrorType) throw py::error_already_set();
    m.add_object("ReaderError", py::handle(readerErrorType));   // the module keeps a reference
    // Only qelbor::Error is caught. Whatever else the rethrow raises leaves this function, and
    // pybind11 then tries its other translators, so standard exceptions and Python errors keep
    // their usual mapping.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qelbor::Error& e) {
            raiseReaderError(e);
        }
    });
}

// The description, typed: qelbor/_results.py makes its dataclasses of it.
void bindDescription(py::module_& m) {
    // Read-only properties over the C++ fields. A field that is a standard container is converted
    // by pybind11/stl.h on each access, so editing the list Python receives does not alter the
    // description.
    py::class_<qelbor::AnalogChannel>(m, "AnalogChannel", "One analog output column.")
        .def_readonly("unit", &qelbor::AnalogChannel::unit)
        .def_readonly("channel", &qelbor::AnalogChannel::channel)
        .def_readonly("filled", &qelbor::AnalogChannel::filled, "False for a column no channel fills.");
    // In channel_map, unit 2 with channel 3 is the character at 2 + 8 * 3 = 26. The 128 cells make
    // room for units 0 to 7 and channels 0 to 15.
    py::class_<qelbor::AxisInfo>(m, "AxisInfo", "What one time axis holds.")
        .def_readonly("present", &qelbor::AxisInfo::present)
        .def_readonly("points", &qelbor::AxisInfo::points)
        .def_readonly("points_readable", &qelbor::AxisInfo::pointsReadable)
        .def_readonly("data_ends_early", &qelbor::AxisInfo::dataEndsEarly)
        .def_readonly("sample_period", &qelbor::AxisInfo::samplePeriod)
        .def_readonly("zero_point", &qelbor::AxisInfo::zeroPoint)
        .def_readonly("first_time", &qelbor::AxisInfo::firstTime)
        .def_readonly("last_time", &qelbor::AxisInfo::lastTime)
        .def_readonly("analog_channels", &qelbor::AxisInfo::analogChannels)
        .def_readonly("logic_units", &qelbor::AxisInfo::logicUnits)
        .def_readonly("probes", &qelbor::AxisInfo::probes, "The logic probes in use, as numbers 0 to 3.")
        .def_readonly("channel_map", &qelbor::AxisInfo::channelMap, "128 '0'/'1', cell unit + 8 * channel.");
    py::class_<qelbor::RecordingInfo>(m, "RecordingInfo", "What a recording holds, without its samples.")
        .def_readonly("path", &qelbor::RecordingInfo::path)
        .def_readonly("file_size", &qelbor::RecordingInfo::fileSize)
        .def_readonly("axes", &qelbor::RecordingInfo::axes);
}

// Binds the two result types before Reader, whose methods return them, so that the signatures
// pybind11 writes into the docstrings name the Python types.
void bindReader(py::module_& m) {
    py::class_<ReadResult>(m, "ReadResult", "The points a Reader.read decoded.")
        .def_readonly("time", &ReadResult::time, "The time of each point read.")
        .def_readonly("analog", &ReadResult::analog, "The analog columns, a column a channel.")
        .def_readonly("logic", &ReadResult::logic, "The logic columns.")
        .def_readonly("points_read", &ReadResult::pointsRead, "The rows of the arrays.")
        .def_readonly("points_wanted", &ReadResult::pointsWanted,
                      "The points asked for that exist: more than points_read where the data ends early.");
    // Pixel i holds the points from edges[i] up to but not including edges[i + 1], so edges has
    // one entry more than time. Edges 0, 4, 8, 10 would mean three pixels of 4, 4 and 2 points.
    py::class_<EnvelopeResult>(m, "EnvelopeResult", "The pixels a Reader.envelope reduced.")
        .def_readonly("edges", &EnvelopeResult::edges, "The first point of each pixel, and the end of the last.")
        .def_readonly("time", &EnvelopeResult::time, "The time of each pixel's first point.")
        .def_readonly("first", &EnvelopeResult::first)
        .def_readonly("last", &EnvelopeResult::last)
        .def_readonly("min", &EnvelopeResult::min)
        .def_readonly("max", &EnvelopeResult::max)
        .def_readonly("logic_min", &EnvelopeResult::logicMin)
        .def_readonly("logic_max", &EnvelopeResult::logicMax)
        .def_readonly("points_read", &EnvelopeResult::pointsRead, "The points the pixels hold.")
        .def_readonly("points_wanted", &EnvelopeResult::pointsWanted, "The points asked for that exist.");
    // No py::init is bound, so calling Reader() from Python raises a TypeError; readers come from
    // the module's open functions. With reference_internal, the object info() returns can refer to
    // memory inside the Reader, and it keeps that Reader alive for as long as it lives itself.
    py::class_<Reader>(m, "Reader", "An open recording; immutable, safe to use on several threads at once.")
        .def("info", &Reader::info, py::return_value_policy::reference_internal,
             "What the recording holds (a RecordingInfo); reads nothing more.")
        .def("open_reads", &Reader::openReads, "The reads the open made, for a reopen elsewhere to be given.")
        .def("take_read_ahead", &Reader::takeReadAhead,
             "What an open with keep_read_ahead read ahead, as [(offset, bytes), ...], handed over once.")
        .def("layout_digest", &Reader::layoutDigest, "A digest of where the blocks lie, for a pickle's check.")
        .def("info_text", &Reader::infoText, py::arg("name"), "What the recording holds, as text under NAME.")
        .def("axis_text", &Reader::axisText, py::arg("axis"), py::arg("indent"), "One time axis, as text.")
        .def("check", &Reader::check, py::arg("axis"), py::arg("first"), py::arg("count"),
             "Raises what a read of these points would raise, without reading.")
        .def("times", &Reader::times, py::arg("axis"), py::arg("first"), py::arg("rows"),
             "The time of points [first, first + rows), by the module's rule; decodes nothing.")
        .def("window_ranges", &Reader::windowRanges, py::arg("axis"), py::arg("first"), py::arg("count"),
             "The (offset, size) byte ranges a decode of the window reads, those close together merged.")
        .def(
            "read",
            [](const Reader& self, int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
               bool withLogic, const py::list& fetched) {
                // The read runs as a closure inside raisingFromSource, which wraps the whole call.
                // The closure is good for one call: it moves `picked` out, and a second run would
                // find a list that is present but emptied, not None. The default for `fetched` is
                // one list made at import and shared by the calls that omit it, so it must not be
                // modified.
                return self.raisingFromSource(
                    [&] { return self.read(axis, first, count, std::move(picked), withLogic, fetched); });
            },
            py::arg("axis"), py::arg("first"), py::arg("count"), py::arg("analog") = py::none(),
            py::arg("logic") = true, py::arg("fetched") = py::list(),
            "Decodes points [first, first + count) (count 0: to the end) of the analog columns listed (None: all) "
            "and the logic columns when logic, with the GIL released.")
        .def(
            "envelope",
            [](const Reader& self, int axis, uint64_t first, uint64_t count, uint64_t width,
               std::optional<std::vector<int>> picked, bool withLogic, const py::list& fetched) {
                // Wrapped as in read, with the same single-use closure and the same shared default
                // list.
                return self.raisingFromSource([&] {
                    return self.envelope(axis, first, count, width, std::move(picked), withLogic, fetched);
                });
            },
            py::arg("axis"), py::arg("first"), py::arg("count"), py::arg("width"), py::arg("analog") = py::none(),
            py::arg("logic") = true, py::arg("fetched") = py::list(),
            "The envelope of the points read() would decode, in WIDTH pixel columns (fewer: one a point), "
            "with the GIL released.")
        .def("envelope_decodes_whole", &Reader::envelopeDecodesWhole, py::arg("axis"), py::arg("first"),
             py::arg("count"), py::arg("analog") = py::none(), py::arg("logic") = true,
             "Whether envelope() of the window decodes every point of it: its bytes are worth fetching first.");
}

// Binds the ways to open a recording, the constants and the naming helpers. The path is taken as
// bytes so that a file name that is not valid UTF-8 reaches the opener unchanged.
void bindFunctions(py::module_& m) {
    m.def(
        "open", [](const py::bytes& path) { return qelbor::binding::openPath(std::string(path)); }, py::arg("path"),
        "Opens a recording (a file name as bytes): reads its header, info section and block headers.");
    // The constants are copied into Python ints at import; assigning to the attribute from Python
    // does not change what the reader uses.
    m.attr("HEADER_BYTES") = static_cast<int>(qelbor::kHeaderBytes);
    // The format's facts and the columns' names, from the one place each is kept.
    m.attr("POINT_LIMIT") = py::int_(qelbor::kPointLimit);
    m.attr("LOGIC_COLUMNS_PER_UNIT") = static_cast<int>(qelbor::kLogicColumnsPerUnit);
    m.attr("PROBES_PER_UNIT") = static_cast<int>(qelbor::kProbesPerUnit);
    m.def(
        "analog_column_name",
        [](py::object unit, py::object channel, int column) {
            // `unit` decides alone: when it is None, `channel` is not looked at and the name rests
            // on `column`, as in "unfilled3". With a unit given, `channel` must convert to int as
            // well, and None there raises.
            qelbor::AnalogChannel c;
            c.filled = !unit.is_none();
            if (c.filled) {
                c.unit = unit.cast<int>();
                c.channel = channel.cast<int>();
            }
            return qelbor::analogColumnName(c, column);
        },
        py::arg("unit"), py::arg("channel"), py::arg("column"),
        "The name of analog column `column` (\"u0c1\"; \"unfilled3\" when unit is None), as the CSV's header gives it.");
    m.def("logic_column_name", &qelbor::logicColumnName, py::arg("column"),
          "The name of logic column `column` (\"logic0_p2b3\"), as the CSV's header gives it.");
    // Runs the real open on the bytes in memory and judges by how it ends, so the answer cannot
    // drift from what the readers accept.
    m.def(
        "is_recording",
        [](const py::bytes& head) {
            // What the readers say of these bytes as a file's first bytes.
            const std::string bytes = head;
            // The source claims to be exactly as long as the bytes given, so to the open it looks
            // like a file that stops there.
            qelbor::Source source;
            source.size = static_cast<int64_t>(bytes.size());
            // Copies what is there and returns how much: with 64 bytes, a request for 16 at offset
            // 60 gives 4. The test for an offset at or past the end must come first, or the
            // unsigned subtraction below would wrap. `bytes` is captured by reference, which holds
            // because the opened recording is dropped before it goes out of scope.
            source.readAt = [&bytes](int64_t offset, void* out, size_t count, int*) -> size_t {
                if (offset >= static_cast<int64_t>(bytes.size())) return 0;
                const size_t n = std::min(count, bytes.size() - static_cast<size_t>(offset));
                std::memcpy(out, bytes.data() + offset, n);
                return n;
            };
            try {
                qelbor::Recording::open(std::move(source), "");
            } catch (const qelbor::Error& e) {
                // Only these two kinds deny that it is a recording. Other failures are expected
                // from a mere head, whose remaining data is absent, and count as yes.
                return e.kind() != qelbor::ErrorKind::notWave && e.kind() != qelbor::ErrorKind::notR4T0;
            }
            return true;
        },
        py::arg("head"), "Whether these first bytes of a file are a recording's header, as the readers see it.");
    // Bound directly, without a lambda. Its object defaults, like those above, are created once at
    // import; bytes and None cannot change, so sharing them between calls does no harm.
    m.def("open_source", &qelbor::binding::openSource, py::arg("source"), py::arg("size"), py::arg("name"),
          py::arg("recorded") = py::bytes(), py::arg("fetch") = py::none(), py::arg("keep_read_ahead") = false,
          "Opens a recording from a buffer, or from read_at(offset, memoryview) -> bytes read (of a source of "
          "SIZE bytes, -1 when not known), with the reads of an earlier open of it (open_reads) given again; "
          "fetch(ranges) -> [(offset, bytes), ...] fetches the block headers it guesses together; with "
          "keep_read_ahead, what it reads ahead is kept for take_read_ahead.");
}

}  // namespace

// Runs once when Python first imports _qelbor. A C++ exception or Python error thrown while
// binding makes the import fail with an ImportError.
PYBIND11_MODULE(_qelbor, m) {
    m.doc() = "The compiled part of qelbor: use the functions of the qelbor package instead.";
    m.attr("__version__") = QELBOR_VERSION;   // the project's, from CMake
    // Errors come first, so the exception type and its translator exist before anything that can
    // fail is bound. The description types precede Reader, whose info() returns one of them.
    bindErrors(m);
    bindDescription(m);
    bindReader(m);
    bindFunctions(m);
}
