/*
 * Opens a recording from a path, a Python buffer or a Python callable and decodes windows of it
 * into NumPy arrays. Both openers run the parsing with the GIL released and wrap the result in a
 * Reader, which shares its recording, reads, prefetched ranges and kept exception through shared
 * pointers. A decode first registers the bytes the caller fetched, then lets plan() check and cut
 * the window, and then works without the GIL; the Python arrays are built after the GIL is back.
 * An exception the source raised during a decode stays in the shared Raised until
 * raiseFromSource() throws it, so callers go through that after read() or envelope().
 */
#include "python_reader.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "array_memory.h"
#include "gil.h"
#include "reader/describe.h"

namespace qelbor::binding {

namespace {

// A block header and its point record lie between the points of two blocks.
const uint64_t kMergedGapBytes = 256;

// Bytes fetched beforehand, (offset, bytes) each, as (offset, data, size):
// `kept` holds the bytes objects while the ranges point into them.
std::vector<std::tuple<int64_t, const char*, size_t>> fetchedRanges(const py::list& fetched,
                                                                    std::vector<py::bytes>* kept) {
    // The ranges are raw pointers into the bytes objects, with no copy of the data. Moving a
    // py::bytes into `kept` moves the reference and not the buffer, so the pointers stay valid for
    // as long as `kept` lives.
    std::vector<std::tuple<int64_t, const char*, size_t>> ranges;
    for (const py::handle& item : fetched) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::bytes data = pair[1].cast<py::bytes>();
        char* bytes = nullptr;
        Py_ssize_t length = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) != 0) throw py::error_already_set();
        ranges.emplace_back(pair[0].cast<int64_t>(), bytes, static_cast<size_t>(length));
        kept->push_back(std::move(data));
    }
    return ranges;
}

// A decode's fetched ranges among the reader's prefetched ones while it runs.
class Registered {
public:
    Registered(Prefetched* to, const std::vector<std::tuple<int64_t, const char*, size_t>>& ranges)
        : to_(to), count_(ranges.size()) {
        for (const auto& r : ranges) pointers_.push_back(std::get<1>(r));
        // A recording opened from a path has no Prefetched, so `to_` may be null and registering
        // then does nothing.
        if (!to_ || ranges.empty()) return;
        std::lock_guard<std::mutex> held(to_->lock);
        to_->ranges.insert(to_->ranges.end(), ranges.begin(), ranges.end());
    }
    // A copy would take the ranges out when it is destroyed, while the decode still needs them.
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    ~Registered() {
        if (!to_ || count_ == 0) return;
        std::lock_guard<std::mutex> held(to_->lock);
        // Ours went in together; others may have come and gone since.
        for (auto it = to_->ranges.begin(); it != to_->ranges.end();) it = mine(*it) ? to_->ranges.erase(it) : it + 1;
    }

private:
    // Ranges are known by their data pointer, since positions in the shared vector shift when
    // other decodes insert or erase theirs.
    bool mine(const std::tuple<int64_t, const char*, size_t>& r) const {
        return std::find(pointers_.begin(), pointers_.end(), std::get<1>(r)) != pointers_.end();
    }

    Prefetched* to_;
    size_t count_;
    std::vector<const char*> pointers_;
};

// Bytes in memory, read without the GIL: the buffer is held until the last reference goes.
struct HeldBuffer {
    Py_buffer view;
    explicit HeldBuffer(const py::object& o) {
        // PyBUF_SIMPLE asks for one contiguous run of bytes, and an object that cannot give it
        // raises here. The destructor does not run after a throwing constructor, so a view that
        // was never filled is not released.
        if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        // The last shared reference may go on a thread that does not hold the GIL, and releasing a
        // buffer needs it.
        py::gil_scoped_acquire gil;
        PyBuffer_Release(&view);
    }
};

qelbor::Source bufferSource(const py::object& source) {
    auto buffer = std::make_shared<HeldBuffer>(source);
    qelbor::Source bytes;
    bytes.size = static_cast<int64_t>(buffer->view.len);
    // The lambda holds a share of the buffer, so the memory lives as long as any copy of the
    // source. Reads are cut at the end: with 100 bytes, 20 asked for at offset 90 give 10, and at
    // offset 100 give 0.
    bytes.readAt = [buffer](int64_t offset, void* destination, size_t count, int*) -> size_t {
        const int64_t length = static_cast<int64_t>(buffer->view.len);
        if (offset >= length) return 0;
        const size_t n = std::min<size_t>(count, static_cast<size_t>(length - offset));
        std::memcpy(destination, static_cast<const unsigned char*>(buffer->view.buf) + offset, n);
        return n;
    };
    return bytes;
}

}  // namespace

Reader::Reader(std::shared_ptr<const qelbor::Recording> r, std::shared_ptr<OpenReads> reads,
               std::shared_ptr<Prefetched> prefetched, std::shared_ptr<Raised> raised)
    : recording_(std::move(r)), reads_(std::move(reads)), prefetched_(std::move(prefetched)),
      raised_(std::move(raised)) {}

// Call this with the GIL held, since it may throw a Python exception. A Reader over a path or a
// buffer has no `raised_` and so nothing to raise.
void Reader::raiseFromSource() const {
    if (raised_) raised_->raiseKept();
}

// decodeThreads() compares the fetched bytes with these same ranges, merged gaps included, so
// leaving out the bytes of a gap makes it choose one thread.
std::vector<std::pair<uint64_t, uint64_t>> Reader::windowRanges(int axis, uint64_t first, uint64_t count) const {
    return recording_->windowRanges(axis, first, count, kMergedGapBytes);
}

py::bytes Reader::openReads() const {
    if (!reads_) return py::bytes();
    std::lock_guard<std::mutex> held(reads_->lock);
    return py::bytes(reads_->reads.serialized());
}

py::list Reader::takeReadAhead() const {
    py::list out;
    if (!reads_) return out;
    std::vector<std::pair<int64_t, std::string>> kept;
    {
        std::lock_guard<std::mutex> held(reads_->lock);
        // The swap empties the shared list under the lock, which makes a second call return an
        // empty list, and the Python objects are then built with the lock free.
        kept.swap(reads_->kept);
    }
    for (auto& [offset, bytes] : kept) {
        out.append(py::make_tuple(offset, py::bytes(bytes)));
        // Each string is freed once Python has its copy, so the whole read-ahead is not held twice
        // at the end.
        std::string().swap(bytes);
    }
    return out;
}

py::bytes Reader::infoText(const py::bytes& name) const {
    return py::bytes(qelbor::recordingText(recording_->info(), std::string(name)));
}

std::string Reader::axisText(int axis, const std::string& indent) const {
    // Checked here because `axis - 1` indexes the axes below.
    if (axis != 1 && axis != 2) throw py::value_error("axis must be 1 or 2");
    return qelbor::axisText(recording_->info().axes[axis - 1], axis, indent);
}

void Reader::check(int axis, uint64_t first, uint64_t count) const {
    // Called for the errors it throws, its result being dropped. It has to come before `axes[axis
    // - 1]`, which relies on a valid axis.
    recording_->shape(axis, first, count);
    const qelbor::AxisInfo& a = recording_->info().axes[axis - 1];
    if (a.pointsReadable == 0)
        throw qelbor::moduleError(qelbor::ErrorKind::noData, "the data section holds no point of time axis " + std::to_string(axis) +
                                " that can be read");
}

py::array_t<double> Reader::times(int axis, uint64_t first, uint64_t rows) const {
    // Zero rows mean an empty array here, unlike the `count` of a read, where 0 means to the end.
    // The answer comes before the axis is checked.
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

// Resolves a request into what can be decoded. With 1000 points on the axis of which 900 are
// readable, 500 points from 800 give `wanted` 200 and `planned` 100. `planned` may be 0, which
// callers test before they decode.
Reader::Planned Reader::plan(int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
                             bool withLogic) const {
    Planned window;
    // No list at all means every analog column, while an empty list means none of them.
    window.columns.allAnalog = !picked;
    if (picked) window.columns.analog = std::move(*picked);
    window.columns.logic = withLogic;
    GilReleased unlocked;
    check(axis, first, count);
    window.shape = recording_->shape(axis, first, count, &window.columns);
    const qelbor::Recording::Rows rows = recording_->rows(axis, first, count);
    window.wanted = rows.onAxis;
    window.planned = rows.readable;
    return window;
}

bool Reader::envelopeDecodesWhole(int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
                                  bool withLogic) const {
    const Planned window = plan(axis, first, count, std::move(picked), withLogic);
    // The recording is asked about the resolved `planned` rather than `count`, which may be 0 for
    // "to the end".
    return window.planned > 0 && recording_->envelopeDecodesWhole(axis, first, window.planned, &window.columns);
}

ReadResult Reader::read(int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
                        bool withLogic, const py::list& fetched) const {
    // Declared before `registered`, so destroyed after it: the ranges leave the shared list before
    // the bytes they point into are dropped.
    std::vector<py::bytes> kept;
    const Ranges mine = fetchedRanges(fetched, &kept);
    Registered registered(prefetched_.get(), mine);
    const qelbor::Recording& r = *recording_;
    const Planned window = plan(axis, first, count, std::move(picked), withLogic);
    const qelbor::Columns& columns = window.columns;
    const qelbor::WindowShape& shape = window.shape;
    const uint64_t wanted = window.wanted, planned = window.planned;
    const uint64_t analogColumns = static_cast<uint64_t>(shape.analogColumns);
    const uint64_t logicColumns = static_cast<uint64_t>(shape.logicColumns);

    const qelbor::WindowSize size = qelbor::windowSize(planned, analogColumns, logicColumns);
    const uint64_t bytes = size.bytes;
    if (!size.fits)
        throw qelbor::moduleError(qelbor::ErrorKind::memory, "the arrays of " + std::to_string(planned) + " points (" + std::to_string(bytes) +
                                " bytes) do not fit in this machine's memory");
    // Time and analog take 8 bytes a value and logic 1, so 1000 points with 2 analog and 4 logic
    // columns need 8000 + 16000 + 4000 = 28000 bytes.
    WindowArrays arrays = allocateWindow(planned, analogColumns, logicColumns);
    if (!complete(arrays, planned, analogColumns, logicColumns))
        throw qelbor::moduleError(qelbor::ErrorKind::memory, "out of memory for the arrays of " + std::to_string(planned) + " points (" +
                                std::to_string(bytes) + " bytes)");

    uint64_t rows = planned;
    if (planned > 0) {
        qelbor::WindowBuffers out;
        out.time = reinterpret_cast<double*>(arrays.time.get());
        out.analog = reinterpret_cast<double*>(arrays.analog.get());
        out.logic = arrays.logic.get();
        out.zeroed = arrays.cleared;
        out.columns = &columns;
        // Declared before the GIL is released, so that its destructor runs once the GIL is held
        // again, also when the decode throws.
        ThreadsWarning warning;
        GilReleased unlocked;
        const qelbor::WindowResult result = r.decode(axis, first, planned, out, decodeThreads(mine, axis, first, count));
        if (qelbor::noRowIsData(result.verdict))
            throw qelbor::readFailure(result);
        // The rows planned are those the file held whole when opened.
        rows = std::min<uint64_t>(planned, result.rowsWithData);
        // Columns were laid out `planned` values apart, but adopt() is told `rows` alone. If 600
        // of 1000 points arrived, the second column must move from element 1000 to element 600.
        if (rows < planned) cutRows(&arrays, analogColumns, logicColumns, planned, rows);
    }
    ReadResult got;
    got.time = adopt(std::move(arrays.time), py::dtype::of<double>(), rows, 1, false);
    got.analog = adopt(std::move(arrays.analog), py::dtype::of<double>(), rows, analogColumns, true);
    got.logic = adopt(std::move(arrays.logic), py::dtype::of<uint8_t>(), rows, logicColumns, true);
    got.pointsRead = rows;
    got.pointsWanted = wanted;
    return got;
}

namespace {

// Pixels [0, pixels) of one column after another, `width` a column in `from`.
template <class T>
py::array pixelColumns(const std::vector<T>& from, uint64_t width, uint64_t pixels, int columns) {
    // The source strides by `width` and the result by `pixels`. With width 5 and 3 pixels, the
    // second column is read from element 5 and written from element 3.
    py::array_t<T, py::array::f_style> out({static_cast<py::ssize_t>(pixels), static_cast<py::ssize_t>(columns)});
    T* to = out.mutable_data();
    for (int c = 0; c < columns; ++c)
        std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(c * width), pixels, to + c * pixels);
    return std::move(out);
}

}  // namespace

EnvelopeResult Reader::envelope(int axis, uint64_t first, uint64_t count, uint64_t width,
                                std::optional<std::vector<int>> picked, bool withLogic,
                                const py::list& fetched) const {
    std::vector<py::bytes> kept;
    const Ranges mine = fetchedRanges(fetched, &kept);
    Registered registered(prefetched_.get(), mine);
    const qelbor::Recording& r = *recording_;
    const Planned window = plan(axis, first, count, std::move(picked), withLogic);
    const qelbor::Columns& columns = window.columns;
    const qelbor::WindowShape& shape = window.shape;
    const uint64_t wanted = window.wanted, planned = window.planned;
    EnvelopeResult got;
    got.pointsWanted = wanted;
    qelbor::Envelope e;
    if (planned > 0) {
        ThreadsWarning warning;
        GilReleased unlocked;
        // A window with fewer points than `width` gets one pixel a point: 10 points asked for at
        // width 800 make 10 pixels.
        e = r.envelope(axis, first, planned, std::min(width, planned), &columns, qelbor::SummaryUse::automatic,
                       decodeThreads(mine, axis, first, planned));
        if (qelbor::noRowIsData(e.result.verdict))
            throw qelbor::readFailure(e.result);
    }
    // Only the pixels that hold points that arrived; the last ends at the last of them.
    const uint64_t pixels = planned > 0 ? e.pixelsWithData : 0;
    got.pointsRead = pixels > 0 ? std::min<uint64_t>(planned, e.result.rowsWithData) : 0;
    // One more edge than pixels, so pixel k covers [edges[k], edges[k + 1]). With `first` 100 and
    // 50 points read, the last edge is 150; without any pixel the array holds `first` alone.
    py::array_t<int64_t> edges(static_cast<py::ssize_t>(pixels + 1));
    py::array_t<double> times(static_cast<py::ssize_t>(pixels));
    for (uint64_t k = 0; k < pixels; ++k) edges.mutable_data()[k] = static_cast<int64_t>(e.edges[k]);
    edges.mutable_data()[pixels] = static_cast<int64_t>(first + got.pointsRead);
    // Pixel starts are not consecutive points, so each time is asked for singly.
    for (uint64_t k = 0; k < pixels; ++k) r.times(axis, e.edges[k], 1, times.mutable_data() + k);
    got.edges = std::move(edges);
    got.time = std::move(times);
    got.first = pixelColumns(e.first, e.width, pixels, shape.analogColumns);
    got.last = pixelColumns(e.last, e.width, pixels, shape.analogColumns);
    got.min = pixelColumns(e.min, e.width, pixels, shape.analogColumns);
    got.max = pixelColumns(e.max, e.width, pixels, shape.analogColumns);
    got.logicMin = pixelColumns(e.logicMin, e.width, pixels, shape.logicColumns);
    got.logicMax = pixelColumns(e.logicMax, e.width, pixels, shape.logicColumns);
    return got;
}

// A Python source is called on the calling thread alone, where Ctrl-C
// reaches it and which the interpreter's exit may stop: the decoder's own
// threads, which the process joins at exit, share only the windows whose
// bytes were all fetched beforehand (0: as many as the decode wants).
int Reader::decodeThreads(const Ranges& fetched, int axis, uint64_t first, uint64_t count) const {
    // Without `raised_` the source is a path or a buffer, whose reads call no Python.
    if (!raised_) return 0;
    std::vector<std::pair<uint64_t, uint64_t>> have;   // [from, to)
    for (const auto& [at, data, size] : fetched) have.emplace_back(at, static_cast<uint64_t>(at) + size);
    std::sort(have.begin(), have.end());
    std::vector<std::pair<uint64_t, uint64_t>> wanted = windowRanges(axis, first, count);
    std::sort(wanted.begin(), wanted.end());
    size_t next = 0;
    for (const auto& [offset, size] : wanted) {
        // Walks each wanted range along the fetched ones that cover it. For [100, 150), fetched
        // [90, 120) and [120, 160) move `from` to 120 and then 160, which covers it; were the
        // second to start at 125, the gap at 120 would return 1.
        for (uint64_t from = offset; from < offset + size; from = have[next].second) {
            while (next < have.size() && have[next].second <= from) ++next;
            if (next == have.size() || have[next].first > from) return 1;
        }
    }
    return 0;
}

Reader openPath(const std::string& path) {
    std::shared_ptr<const qelbor::Recording> r;
    {
        GilReleased unlocked;
        r = qelbor::Recording::open(path);
    }
    return Reader(std::move(r));
}

Reader openSource(const py::object& source, int64_t size, const std::string& name, const py::bytes& recorded,
                  const py::object& fetch, bool keepReadAhead) {
    std::shared_ptr<OpenReads> reads = parseReads(recorded);
    reads->keepAhead = keepReadAhead;
    auto prefetched = std::make_shared<Prefetched>();
    auto raised = std::make_shared<Raised>();
    const bool inMemory = PyObject_CheckBuffer(source.ptr());
    // A buffer brings its own length, so `size` and `fetch` matter for a callable source alone.
    qelbor::Source bytes = inMemory ? bufferSource(source) : remoteSource(source, size, fetch, reads, prefetched, raised);
    std::shared_ptr<const qelbor::Recording> r;
    try {
        GilReleased unlocked;
        r = qelbor::Recording::open(std::move(bytes), name);
    } catch (const qelbor::Error&) {
        // The GIL is back by now, as unwinding has left the try block. The source's own exception,
        // if one was kept, replaces the reader's error that followed from it.
        raised->raiseKept();
        throw;
    }
    // An open can succeed although the source raised on the way, so the kept exception is looked
    // for here too.
    raised->raiseKept();
    reads->openDone();
    return Reader(std::move(r), std::move(reads), std::move(prefetched), inMemory ? nullptr : std::move(raised));
}

}  // namespace qelbor::binding
