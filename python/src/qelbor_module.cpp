// The compiled part of the qelbor package: a recording opened once, and any
// window of it decoded into memory that NumPy then owns. The Python layer
// (qelbor/__init__.py) checks the arguments and turns the raw results into
// its dataclasses and exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "reader/describe.h"
#include "reader/reader.h"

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

// Array memory: a large array calloc'd, so that pages the decoder skips
// cost nothing and the block comes straight from the system untouched; a
// smaller one as malloc gives it, the decoder writing every element
// (clearedBySystem).
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Memory = std::unique_ptr<unsigned char, FreeDeleter>;

Memory allocate(uint64_t bytes, bool cleared) {
    if (bytes == 0) return Memory();
    if (bytes > SIZE_MAX) return Memory();
    const size_t size = static_cast<size_t>(bytes);
    Memory m(static_cast<unsigned char*>(cleared ? std::calloc(size, 1) : std::malloc(size)));
    if (m) qelbor::adviseHugePages(m.get(), static_cast<size_t>(bytes));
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

// Disarmed at the end of a scope that Python may end by unwinding the
// thread's stack as the interpreter exits: the thread sleeps there for good.
struct StopIfUnwound {
    bool armed = true;
    ~StopIfUnwound() {
        while (armed) std::this_thread::sleep_for(std::chrono::hours(24));
    }
};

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
        if (const char* warning = qelbor::takeThreadsWarning()) PySys_FormatStderr("qelbor: warning: %s\n", warning);
    }
};

// The reads an open made, kept small: block headers differ from the one
// before in a few bytes, so each is kept as its runs of bytes that differ
// from the previous read's (every 32nd whole, where a lookup starts).
// Reads that come out of offset order are kept as they are.
class RecordedReads {
public:
    using Key = std::pair<int64_t, size_t>;

    // Copies the bytes of the read `key` to `out`; false when none was recorded.
    bool find(const Key& key, std::string* out) const {
        auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, const Key& k) { return e.key() < k; });
        if (it != entries_.end() && it->key() == key) {
            const size_t i = static_cast<size_t>(it - entries_.begin());
            size_t from = i - i % kWholeEvery;
            if (cachedIndex_ != kNone && cachedIndex_ <= i && cachedIndex_ >= from) from = cachedIndex_ + 1;
            else cached_.clear();
            for (size_t k = from; k <= i; ++k) decode(entries_[k].at, &cached_);
            cachedIndex_ = i;
            *out = cached_;
            return true;
        }
        auto stray = strays_.find(key);
        if (stray == strays_.end()) return false;
        *out = stray->second;
        return true;
    }

    void add(const Key& key, const char* data, size_t got) {
        if (!entries_.empty() && !(entries_.back().key() < key)) {
            std::string ignored;
            if (!find(key, &ignored)) strays_[key] = std::string(data, got);
            return;
        }
        if (entries_.size() % kWholeEvery == 0) last_.clear();
        entries_.push_back({key.first, codes_.size(), static_cast<uint32_t>(key.second)});
        encode(data, got);
        last_.assign(data, got);
    }

    // For a reopen elsewhere: the entries' offsets (from the one before),
    // sizes and code lengths, the codes as kept, then the strays whole.
    std::string serialized() const {
        std::string out;
        auto put = [&out](uint64_t v) {
            for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
            out.push_back(static_cast<char>(v));
        };
        put(entries_.size());
        int64_t offset = 0;
        for (size_t i = 0; i < entries_.size(); ++i) {
            const uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].at : codes_.size();
            put(static_cast<uint64_t>(entries_[i].offset - offset));
            put(entries_[i].count);
            put(end - entries_[i].at);
            offset = entries_[i].offset;
        }
        out += codes_;
        put(strays_.size());
        for (const auto& [key, bytes] : strays_) {
            put(static_cast<uint64_t>(key.first));
            put(key.second);
            put(bytes.size());
            out += bytes;
        }
        return out;
    }

    // What serialized() wrote; false when it is damaged.
    bool parse(const std::string& blob) {
        size_t at = 0;
        auto take = [&](uint64_t* v) {
            *v = 0;
            for (int shift = 0; shift < 64; shift += 7) {
                if (at >= blob.size()) return false;
                const unsigned char c = static_cast<unsigned char>(blob[at++]);
                *v |= static_cast<uint64_t>(c & 0x7f) << shift;
                if (!(c & 0x80)) return true;
            }
            return false;
        };
        uint64_t n = 0;
        if (!take(&n) || n > blob.size()) return false;
        std::vector<uint64_t> lengths;
        uint64_t offset = 0, total = 0;
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t delta = 0, count = 0, length = 0;
            if (!take(&delta) || !take(&count) || !take(&length) || count > UINT32_MAX || length > blob.size() ||
                delta > static_cast<uint64_t>(INT64_MAX) - offset || (i > 0 && delta == 0 && count <= entries_.back().count))
                return false;
            offset += delta;
            entries_.push_back({static_cast<int64_t>(offset), total, static_cast<uint32_t>(count)});
            lengths.push_back(length);
            total += length;
        }
        if (blob.size() - at < total) return false;
        codes_ = blob.substr(at, total);
        at += total;
        // Each code must decode within its own bytes to at most its size.
        for (size_t i = 0; i < entries_.size(); ++i)
            if (!checked(entries_[i].at, entries_[i].at + lengths[i], entries_[i].count)) return false;
        uint64_t strays = 0;
        if (!take(&strays)) return false;
        for (uint64_t i = 0; i < strays; ++i) {
            uint64_t where = 0, count = 0, got = 0;
            if (!take(&where) || !take(&count) || !take(&got) || where > static_cast<uint64_t>(INT64_MAX) ||
                got > count || blob.size() - at < got)
                return false;
            strays_[{static_cast<int64_t>(where), static_cast<size_t>(count)}] = blob.substr(at, got);
            at += got;
        }
        // The next read added is coded against the last one's bytes.
        if (!entries_.empty() && !find(entries_.back().key(), &last_)) return false;
        return at == blob.size();
    }

    void clearCache() const {
        std::string().swap(cached_);
        cachedIndex_ = kNone;
    }

private:
    struct Entry {
        int64_t offset;
        uint64_t at;   // in codes_
        uint32_t count;
        Key key() const { return {offset, count}; }
    };
    static const size_t kWholeEvery = 32;
    static const size_t kNone = SIZE_MAX;

    void putNumber(uint64_t v) {
        for (; v >= 0x80; v >>= 7) codes_.push_back(static_cast<char>(0x80 | (v & 0x7f)));
        codes_.push_back(static_cast<char>(v));
    }
    uint64_t takeNumber(uint64_t* at) const {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char c = static_cast<unsigned char>(codes_[(*at)++]);
            v |= static_cast<uint64_t>(c & 0x7f) << shift;
            if (!(c & 0x80)) return v;
        }
    }
    // The size, then (bytes alike, bytes that differ, those bytes XOR the previous) until the end.
    void encode(const char* data, size_t got) {
        putNumber(got);
        auto previous = [&](size_t k) { return k < last_.size() ? last_[k] : '\0'; };
        size_t k = 0;
        while (k < got) {
            size_t alike = 0;
            while (k + alike < got && data[k + alike] == previous(k + alike)) ++alike;
            size_t differ = 0;
            while (k + alike + differ < got && data[k + alike + differ] != previous(k + alike + differ)) ++differ;
            putNumber(alike);
            putNumber(differ);
            for (size_t d = 0; d < differ; ++d) codes_.push_back(static_cast<char>(data[k + alike + d] ^ previous(k + alike + d)));
            k += alike + differ;
        }
    }
    // Whether codes_[from, to) is one read's code of at most `count` bytes.
    bool checked(uint64_t from, uint64_t to, size_t count) const {
        uint64_t at = from;
        auto take = [&](uint64_t* v) {
            *v = 0;
            for (int shift = 0; shift < 64; shift += 7) {
                if (at >= to) return false;
                const unsigned char c = static_cast<unsigned char>(codes_[at++]);
                *v |= static_cast<uint64_t>(c & 0x7f) << shift;
                if (!(c & 0x80)) return true;
            }
            return false;
        };
        uint64_t got = 0, k = 0;
        if (!take(&got) || got > count) return false;
        while (k < got) {
            uint64_t alike = 0, differ = 0;
            if (!take(&alike) || !take(&differ) || alike > got - k || differ > got - k - alike || differ > to - at)
                return false;
            k += alike + differ;
            at += differ;
        }
        return at == to;
    }
    // Turns the previous read's bytes into this one's.
    void decode(uint64_t at, std::string* bytes) const {
        const size_t got = static_cast<size_t>(takeNumber(&at));
        bytes->resize(got, '\0');
        size_t k = 0;
        while (k < got) {
            k += static_cast<size_t>(takeNumber(&at));
            const size_t differ = static_cast<size_t>(takeNumber(&at));
            for (size_t d = 0; d < differ; ++d, ++k) (*bytes)[k] = static_cast<char>((*bytes)[k] ^ codes_[at++]);
        }
    }

    std::vector<Entry> entries_;   // in (offset, size) order
    std::string codes_;
    std::string last_;
    std::map<Key, std::string> strays_;
    mutable std::string cached_;   // the bytes of entries_[cachedIndex_]: the walks look up in order
    mutable size_t cachedIndex_ = kNone;
};

// The reads an open made, by offset and size: a reopen elsewhere (a dask
// worker of a recording behind HTTP) is given them and fetches none of the
// headers again, and the second axis's walk finds the first's.
struct OpenReads {
    std::mutex lock;
    RecordedReads reads;
    bool recording = true;   // until the open is done
    // The walk reads a block header at a time: where blocks are small, the
    // next ones are fetched with it, in one read. Two small ones in a row
    // say so; one alone (a block of the other axis between large ones)
    // would have the read fetch the points of the large one after it.
    int64_t lastHeader = -1;
    int64_t lastStride = 0;   // from the header before lastHeader to it; 0: none
    // The distance from the last header to the one at `offset` (0: none
    // before it), which becomes the last.
    int64_t moveTo(int64_t offset) {
        lastStride = lastHeader >= 0 && offset > lastHeader ? offset - lastHeader : 0;
        lastHeader = offset;
        return lastStride;
    }
    int64_t aheadAt = -1;
    std::string ahead;
    // A read of the whole that follows the open (qelbor.read of a URL) is
    // given what the open read ahead, rather than fetch it again.
    bool keepAhead = false;
    std::vector<std::pair<int64_t, std::string>> kept;
    uint64_t keptBytes = 0;
    // Up to an eighth of the machine's memory: the read's arrays are larger
    // than the file, and it is refused before it decodes when they do not fit.
    void keep(int64_t at, std::string bytes) {
        if (!keepAhead || bytes.empty()) return;
        keptBytes += bytes.size();
        if (keptBytes > qelbor::machineMemory() / 8) {
            keepAhead = false;
            return;
        }
        kept.emplace_back(at, std::move(bytes));
    }
    // Where large blocks lie at one distance (the last two headers' equal to
    // the two before), the next headers are guessed at that distance and
    // fetched with the one asked for, in one batch of requests that the place
    // makes at once: a guess that the walk meets is its read, and the rest
    // are dropped. The guesses grow with the hits.
    std::map<std::pair<int64_t, size_t>, std::string> guessed;
    int hits = 0;   // guesses met since the last header that none had
    // The open's larger reads overlap (the header's 64 KiB, then the info
    // section's from inside it): the bytes of the last few, so that each
    // byte is fetched once.
    std::vector<std::pair<int64_t, std::string>> recent;
    // Copies what the recent reads hold from `offset` on; the bytes copied.
    size_t fromRecent(int64_t offset, char* destination, size_t count) const {
        size_t done = 0;
        for (bool found = true; found && done < count;) {
            found = false;
            for (const auto& [at, bytes] : recent) {
                const int64_t here = offset + static_cast<int64_t>(done);
                if (here < at || here >= at + static_cast<int64_t>(bytes.size())) continue;
                const size_t n = std::min(count - done, bytes.size() - static_cast<size_t>(here - at));
                std::memcpy(destination + done, bytes.data() + (here - at), n);
                done += n;
                found = true;
            }
        }
        return done;
    }
    void keepRecent(int64_t offset, std::string bytes) {
        if (bytes.empty()) return;
        if (recent.size() == kRecentReads) recent.erase(recent.begin());
        recent.emplace_back(offset, std::move(bytes));
    }
    static const size_t kRecentReads = 4;
};
const size_t kHeaderReadBytes = 128;
const int kLeastGuesses = 2;
const int kMostGuesses = 64;
const int64_t kSmallBlockBytes = 4096;
bool smallBlock(int64_t stride) { return stride > 0 && stride <= kSmallBlockBytes; }
const size_t kReadAheadBytes = size_t(1) << 16;
const size_t kRecordedReadBytes = size_t(1) << 16;
// A block header and its point record lie between the points of two blocks.
const uint64_t kMergedGapBytes = 256;

// The bytes a decode fetched beforehand in a few large reads, which its
// reads of the points find here: (offset, data, size) while it runs.
struct Prefetched {
    std::mutex lock;
    std::vector<std::tuple<int64_t, const char*, size_t>> ranges;
    // Copies what a range holds of [offset, offset + count); 0 when none starts it.
    size_t take(int64_t offset, void* destination, size_t count) {
        std::lock_guard<std::mutex> held(lock);
        for (const auto& [at, data, size] : ranges) {
            if (offset < at || offset >= at + static_cast<int64_t>(size)) continue;
            const size_t n = std::min(count, size - static_cast<size_t>(offset - at));
            std::memcpy(destination, data + (offset - at), n);
            return n;
        }
        return 0;
    }
};

// A Python object that C++ may drop on any thread: it takes the GIL to.
struct Held {
    py::object object;
    explicit Held(py::object o) : object(std::move(o)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        py::gil_scoped_acquire gil;
        object = py::object();
    }
};

// What a Python source raised that is no error of the system (Ctrl-C's
// KeyboardInterrupt, SystemExit, a file object that gives no count of
// bytes): kept until the open or the decode is back, then raised as it was
// raised. Until then every read of the source fails at once, so that the
// reader stops without calling Python again.
struct Raised {
    std::mutex lock;
    std::optional<py::error_already_set> error;
    std::atomic<bool> held{false};

    void keep(const py::error_already_set& e) {
        std::lock_guard<std::mutex> guard(lock);
        if (!error) error = e;
        held = true;
    }
    // With the GIL: raises what was kept, if anything.
    void raiseKept() {
        std::optional<py::error_already_set> e;
        {
            std::lock_guard<std::mutex> guard(lock);
            e.swap(error);
            held = false;
        }
        if (e) throw *e;
    }
};
// The failure of a read that a kept exception cut short.
const int kRaisedError = ECANCELED;

bool interpreterEnding() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

// A read of a Python source: read_at(offset, memoryview) -> bytes read. The
// GIL is taken for the call alone; an OSError's errno is the failure, and
// any other exception is kept in `raised`. Once the interpreter ends, a
// thread that wants the GIL is ended by Python, which unwinds its stack:
// the unwinding stops here, where the thread sleeps for good, and no
// reference is dropped on the way (the C API alone, no wrappers).
size_t callSource(const Held& source, Raised& raised, int64_t offset, void* destination, size_t count,
                  int* errorNumber) {
    if (raised.held || interpreterEnding()) {
        *errorNumber = kRaisedError;
        return 0;
    }
    StopIfUnwound stop;
    const PyGILState_STATE gil = PyGILState_Ensure();
    size_t n = 0;
    PyObject* view = PyMemoryView_FromMemory(static_cast<char*>(destination), static_cast<Py_ssize_t>(count),
                                             PyBUF_WRITE);
    PyObject* got = view ? PyObject_CallFunction(source.object.ptr(), "LO", static_cast<long long>(offset), view)
                         : nullptr;
    std::optional<py::error_already_set> failed;
    if (!got) failed.emplace();
    if (view) {
        // The memory is the reader's again: a view kept can no longer reach it.
        PyObject* released = PyObject_CallMethod(view, "release", nullptr);
        if (!released) {
            Py_CLEAR(got);
            if (failed) PyErr_Clear();
            else failed.emplace();
        }
        Py_XDECREF(released);
        Py_DECREF(view);
    }
    if (got) {
        n = PyLong_AsSize_t(got);
        Py_DECREF(got);
        if (PyErr_Occurred() || n > count) {
            PyErr_Clear();
            n = 0;
            *errorNumber = EIO;
        }
    } else {
        int number = 0;
        if (failed->matches(PyExc_OSError)) {
            PyObject* code = PyObject_GetAttrString(failed->value().ptr(), "errno");
            if (code && PyLong_Check(code)) number = static_cast<int>(PyLong_AsLong(code));
            Py_XDECREF(code);
            PyErr_Clear();
        }
        if (number > 0) {
            *errorNumber = number;
        } else {
            raised.keep(*failed);
            *errorNumber = kRaisedError;
        }
    }
    failed.reset();
    PyGILState_Release(gil);
    stop.armed = false;
    return n;
}

// The bytes of each (offset, size) of `ranges` through the place's
// fetch(ranges) -> [(offset, bytes), ...], with the GIL for the call alone;
// false when it fails or gives other ranges.
bool callFetch(const Held& fetch, const std::vector<std::pair<int64_t, size_t>>& ranges,
               std::vector<std::string>* out, Raised& raised) {
    if (raised.held || interpreterEnding()) return false;
    py::gil_scoped_acquire gil;
    try {
        py::list asked;
        for (const auto& [offset, size] : ranges) asked.append(py::make_tuple(offset, size));
        py::list got = fetch.object(asked);
        if (got.size() != ranges.size()) return false;
        out->clear();
        for (size_t i = 0; i < ranges.size(); ++i) {
            py::tuple pair = got[i].cast<py::tuple>();
            std::string data = pair[1].cast<std::string>();
            if (pair[0].cast<int64_t>() != ranges[i].first || data.size() > ranges[i].second) return false;
            out->push_back(std::move(data));
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) raised.keep(e);   // Ctrl-C, SystemExit: the read alone then fails
        return false;
    } catch (const py::cast_error&) {
        return false;
    }
}

// Bytes in memory, read without the GIL: the buffer is held until the last reference goes.
struct HeldBuffer {
    Py_buffer view;
    explicit HeldBuffer(const py::object& o) {
        if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        py::gil_scoped_acquire gil;
        PyBuffer_Release(&view);
    }
};

class Reader {
public:
    explicit Reader(std::shared_ptr<const qelbor::Recording> r, std::shared_ptr<OpenReads> reads = nullptr,
                    std::shared_ptr<Prefetched> prefetched = nullptr, std::shared_ptr<Raised> raised = nullptr)
        : recording_(std::move(r)), reads_(std::move(reads)), prefetched_(std::move(prefetched)),
          raised_(std::move(raised)) {}

    // A read during which its source raised raises that instead.
    void raiseFromSource() const {
        if (raised_) raised_->raiseKept();
    }

    // What to fetch for a decode of the window, as (offset, size) ranges.
    std::vector<std::pair<uint64_t, uint64_t>> windowRanges(int axis, uint64_t first, uint64_t count) const {
        return recording_->windowRanges(axis, first, count, kMergedGapBytes);
    }

    // The reads the open made, for a reopen (parseReads reads them).
    py::bytes openReads() const {
        if (!reads_) return py::bytes();
        std::lock_guard<std::mutex> held(reads_->lock);
        return py::bytes(reads_->reads.serialized());
    }

    // What the open read ahead, as (offset, bytes), handed over once.
    py::list takeReadAhead() const {
        py::list out;
        if (!reads_) return out;
        std::vector<std::pair<int64_t, std::string>> kept;
        {
            std::lock_guard<std::mutex> held(reads_->lock);
            kept.swap(reads_->kept);
        }
        for (auto& [offset, bytes] : kept) {
            out.append(py::make_tuple(offset, py::bytes(bytes)));
            std::string().swap(bytes);
        }
        return out;
    }

    // What the recording holds, as the reader describes it.
    const qelbor::RecordingInfo& info() const { return recording_->info(); }

    uint64_t layoutDigest() const { return recording_->layoutDigest(); }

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
            throw qelbor::moduleError(qelbor::ErrorKind::noData, "the data section holds no point of time axis " + std::to_string(axis) +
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
                   bool withLogic, const py::list& fetched) const {
        // Bytes fetched beforehand, (offset, bytes) each: the decode finds its points there.
        std::vector<py::bytes> kept;
        std::vector<std::tuple<int64_t, const char*, size_t>> mine;
        for (const py::handle& item : fetched) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::bytes data = pair[1].cast<py::bytes>();
            char* bytes = nullptr;
            Py_ssize_t length = 0;
            if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &length) != 0) throw py::error_already_set();
            mine.emplace_back(pair[0].cast<int64_t>(), bytes, static_cast<size_t>(length));
            kept.push_back(std::move(data));
        }
        struct Registered {
            Prefetched* to;
            size_t count;
            Registered(Prefetched* p, const std::vector<std::tuple<int64_t, const char*, size_t>>& ranges)
                : to(p), count(ranges.size()) {
                if (!to || ranges.empty()) return;
                std::lock_guard<std::mutex> held(to->lock);
                to->ranges.insert(to->ranges.end(), ranges.begin(), ranges.end());
            }
            ~Registered() {
                if (!to || count == 0) return;
                std::lock_guard<std::mutex> held(to->lock);
                // Ours went in together; others may have come and gone since.
                for (auto it = to->ranges.begin(); it != to->ranges.end();) it = mine(*it) ? to->ranges.erase(it) : it + 1;
            }
            std::vector<const char*> pointers;
            bool mine(const std::tuple<int64_t, const char*, size_t>& r) const {
                return std::find(pointers.begin(), pointers.end(), std::get<1>(r)) != pointers.end();
            }
        } registered(prefetched_.get(), mine);
        for (const auto& r : mine) registered.pointers.push_back(std::get<1>(r));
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
            const qelbor::Recording::Rows rows = r.rows(axis, first, count);
            wanted = rows.onAxis;
            planned = rows.readable;
        }
        const uint64_t analogColumns = static_cast<uint64_t>(shape.analogColumns);
        const uint64_t logicColumns = static_cast<uint64_t>(shape.logicColumns);

        const qelbor::WindowSize size = qelbor::windowSize(planned, analogColumns, logicColumns);
        const uint64_t bytes = size.bytes;
        if (!size.fits)
            throw qelbor::moduleError(qelbor::ErrorKind::memory, "the arrays of " + std::to_string(planned) + " points (" + std::to_string(bytes) +
                                    " bytes) do not fit in this machine's memory");
        const uint64_t timeBytes = 8 * planned, analogBytes = 8 * planned * analogColumns,
                       logicBytes = planned * logicColumns;
        const bool timeCleared = qelbor::clearedBySystem(timeBytes), analogCleared = qelbor::clearedBySystem(analogBytes),
                   logicCleared = qelbor::clearedBySystem(logicBytes);
        Memory time = allocate(timeBytes, timeCleared);
        Memory analog = allocate(analogBytes, analogCleared);
        Memory logic = allocate(logicBytes, logicCleared);
        const bool cleared = timeCleared && (analogBytes == 0 || analogCleared) && (logicBytes == 0 || logicCleared);
        if (planned > 0 && (!time || (analogColumns && !analog) || (logicColumns && !logic)))
            throw qelbor::moduleError(qelbor::ErrorKind::memory, "out of memory for the arrays of " + std::to_string(planned) + " points (" +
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
            const qelbor::WindowResult result =
                r.decode(axis, first, planned, out, decodeThreads(mine, axis, first, count));
            if (result.verdict == qelbor::Verdict::readFailed || result.verdict == qelbor::Verdict::changed)
                throw qelbor::readFailure(result);
            // The rows planned are those the file held whole when opened.
            rows = std::min<uint64_t>(planned, result.rowsWithData);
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
    // A Python source is called on the calling thread alone, where Ctrl-C
    // reaches it and which the interpreter's exit may stop: the decoder's own
    // threads, which the process joins at exit, share only the windows whose
    // bytes were all fetched beforehand (0: as many as the decode wants).
    int decodeThreads(const std::vector<std::tuple<int64_t, const char*, size_t>>& fetched, int axis, uint64_t first,
                      uint64_t count) const {
        if (!raised_) return 0;
        std::vector<std::pair<uint64_t, uint64_t>> have;   // [from, to)
        for (const auto& [at, data, size] : fetched) have.emplace_back(at, static_cast<uint64_t>(at) + size);
        std::sort(have.begin(), have.end());
        std::vector<std::pair<uint64_t, uint64_t>> wanted = windowRanges(axis, first, count);
        std::sort(wanted.begin(), wanted.end());
        size_t next = 0;
        for (const auto& [offset, size] : wanted) {
            for (uint64_t from = offset; from < offset + size; from = have[next].second) {
                while (next < have.size() && have[next].second <= from) ++next;
                if (next == have.size() || have[next].first > from) return 1;
            }
        }
        return 0;
    }

    std::shared_ptr<const qelbor::Recording> recording_;
    std::shared_ptr<OpenReads> reads_;
    std::shared_ptr<Prefetched> prefetched_;
    std::shared_ptr<Raised> raised_;
};

std::shared_ptr<OpenReads> parseReads(const std::string& blob) {
    auto reads = std::make_shared<OpenReads>();
    if (!blob.empty() && !reads->reads.parse(blob)) throw py::value_error("the recorded reads are damaged");
    return reads;
}

// A recording from a Python source: a buffer (bytes, memoryview, ...) read
// in place, or a callable read_at(offset, memoryview) -> bytes read.
Reader openSource(const py::object& source, int64_t size, const std::string& name, const py::bytes& recorded,
                  const py::object& fetch, bool keepReadAhead) {
    std::shared_ptr<OpenReads> reads = parseReads(recorded);
    reads->keepAhead = keepReadAhead;
    auto prefetched = std::make_shared<Prefetched>();
    auto raised = std::make_shared<Raised>();
    qelbor::Source bytes;
    const bool inMemory = PyObject_CheckBuffer(source.ptr());
    if (inMemory) {
        auto buffer = std::make_shared<HeldBuffer>(source);
        bytes.size = static_cast<int64_t>(buffer->view.len);
        bytes.readAt = [buffer](int64_t offset, void* destination, size_t count, int*) -> size_t {
            const int64_t length = static_cast<int64_t>(buffer->view.len);
            if (offset >= length) return 0;
            const size_t n = std::min<size_t>(count, static_cast<size_t>(length - offset));
            std::memcpy(destination, static_cast<const unsigned char*>(buffer->view.buf) + offset, n);
            return n;
        };
    } else {
        auto held = std::make_shared<Held>(source);
        std::shared_ptr<Held> fetcher = fetch.is_none() ? nullptr : std::make_shared<Held>(fetch);
        bytes.size = size;
        // A larger read of the open: what the recent ones hold, and the rest fetched.
        auto readOnce = [held, raised, reads](int64_t offset, char* out, size_t count, int* errorNumber) -> size_t {
            size_t known = 0;
            {
                std::lock_guard<std::mutex> lock(reads->lock);
                if (reads->recording) known = reads->fromRecent(offset, out, count);
            }
            if (known == count) return count;
            const size_t more =
                callSource(*held, *raised, offset + static_cast<int64_t>(known), out + known, count - known, errorNumber);
            if (*errorNumber != 0) return 0;
            std::lock_guard<std::mutex> lock(reads->lock);
            if (reads->recording && count > kHeaderReadBytes && count <= kRecordedReadBytes)
                reads->keepRecent(offset + static_cast<int64_t>(known), std::string(out + known, more));
            return known + more;
        };
        bytes.readAt = [held, fetcher, size, reads, prefetched, raised, readOnce](int64_t offset, void* destination,
                                                                                  size_t count, int* errorNumber) -> size_t {
            if (const size_t n = prefetched->take(offset, destination, count)) return n;
            const std::pair<int64_t, size_t> key{offset, count};
            {
                std::lock_guard<std::mutex> lock(reads->lock);
                std::string found;
                if (reads->reads.find(key, &found)) {
                    std::memcpy(destination, found.data(), std::min(found.size(), count));
                    return std::min(found.size(), count);
                }
            }
            bool readAhead = false;
            int64_t stride = 0;   // of the guesses to fetch with this read; 0: none
            int guesses = 0;
            if (count <= kHeaderReadBytes) {
                std::lock_guard<std::mutex> lock(reads->lock);
                auto guess = reads->guessed.find(key);
                if (guess != reads->guessed.end()) {
                    std::memcpy(destination, guess->second.data(), guess->second.size());
                    const size_t n = guess->second.size();
                    reads->reads.add(key, guess->second.data(), n);
                    reads->guessed.erase(guess);
                    ++reads->hits;
                    reads->moveTo(offset);
                    return n;
                }
                const int64_t aheadEnd = reads->aheadAt + static_cast<int64_t>(reads->ahead.size());
                if (reads->aheadAt >= 0 && offset >= reads->aheadAt && offset + static_cast<int64_t>(count) <= aheadEnd) {
                    std::memcpy(destination, reads->ahead.data() + (offset - reads->aheadAt), count);
                    if (reads->recording) reads->reads.add(key, static_cast<const char*>(destination), count);
                    reads->moveTo(offset);
                    return count;
                }
                const int64_t previous = reads->lastStride;
                const int64_t distance = reads->moveTo(offset);
                readAhead = reads->recording && smallBlock(distance) && smallBlock(previous);
                if (fetcher && reads->recording && distance > kSmallBlockBytes && distance == previous && size > 0) {
                    stride = distance;
                    guesses = std::min(std::max(2 * reads->hits, kLeastGuesses), kMostGuesses);
                }
                reads->guessed.clear();
                reads->hits = 0;
            }
            if (stride > 0) {
                std::vector<std::pair<int64_t, size_t>> ranges = {{offset, count}};
                for (int g = 1; g <= guesses; ++g) {
                    const int64_t at = offset + g * stride;
                    if (at > size - static_cast<int64_t>(count)) break;
                    ranges.emplace_back(at, count);
                }
                std::vector<std::string> got;
                if (ranges.size() > 1 && callFetch(*fetcher, ranges, &got, *raised) && got[0].size() == count) {
                    std::memcpy(destination, got[0].data(), count);
                    std::lock_guard<std::mutex> lock(reads->lock);
                    reads->reads.add(key, got[0].data(), count);
                    for (size_t i = 1; i < ranges.size(); ++i)
                        if (got[i].size() == count) reads->guessed[ranges[i]] = std::move(got[i]);
                    return count;
                }
                // A failure, or a read the file's end cuts: the read alone says which.
            }
            if (readAhead) {
                // What is kept reads on from the last piece's end: the points between, once.
                int64_t from = offset;
                {
                    std::lock_guard<std::mutex> lock(reads->lock);
                    const int64_t aheadEnd = reads->aheadAt + static_cast<int64_t>(reads->ahead.size());
                    if (reads->keepAhead && reads->aheadAt >= 0 && offset >= aheadEnd &&
                        offset - aheadEnd < kSmallBlockBytes)
                        from = aheadEnd;
                }
                const size_t skip = static_cast<size_t>(offset - from);
                std::string ahead(kReadAheadBytes, '\0');
                const size_t got = readOnce(from, &ahead[0], ahead.size(), errorNumber);
                if (*errorNumber == 0 && got >= skip + count) {
                    ahead.resize(got);
                    std::memcpy(destination, ahead.data() + skip, count);
                    std::lock_guard<std::mutex> lock(reads->lock);
                    reads->reads.add(key, ahead.data() + skip, count);
                    reads->keep(reads->aheadAt, std::move(reads->ahead));
                    reads->aheadAt = from;
                    reads->ahead = std::move(ahead);
                    return count;
                }
                // Near the end, or a failure: the read itself says which.
                *errorNumber = 0;
            }
            const size_t got = readOnce(offset, static_cast<char*>(destination), count, errorNumber);
            std::lock_guard<std::mutex> lock(reads->lock);
            if (reads->recording && *errorNumber == 0 && count <= kRecordedReadBytes)
                reads->reads.add(key, static_cast<const char*>(destination), got);
            return *errorNumber == 0 ? got : 0;
        };
    }
    std::shared_ptr<const qelbor::Recording> r;
    try {
        GilReleased unlocked;
        r = qelbor::Recording::open(std::move(bytes), name);
    } catch (const qelbor::Error&) {
        raised->raiseKept();
        throw;
    }
    raised->raiseKept();
    {
        std::lock_guard<std::mutex> lock(reads->lock);
        reads->recording = false;
        reads->keep(reads->aheadAt, std::move(reads->ahead));
        std::string().swap(reads->ahead);
        reads->aheadAt = -1;
        reads->guessed.clear();
        std::vector<std::pair<int64_t, std::string>>().swap(reads->recent);
        reads->reads.clearCache();
    }
    return Reader(std::move(r), std::move(reads), std::move(prefetched), inMemory ? nullptr : std::move(raised));
}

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
        .value("readFailed", qelbor::ErrorKind::readFailed)
        .value("changed", qelbor::ErrorKind::changed);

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

    // The description, typed: qelbor/_results.py makes its dataclasses of it.
    py::class_<qelbor::AnalogChannel>(m, "AnalogChannel", "One analog output column.")
        .def_readonly("unit", &qelbor::AnalogChannel::unit)
        .def_readonly("channel", &qelbor::AnalogChannel::channel)
        .def_readonly("filled", &qelbor::AnalogChannel::filled, "False for a column no channel fills.");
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
                try {
                    py::tuple got = self.read(axis, first, count, std::move(picked), withLogic, fetched);
                    self.raiseFromSource();
                    return got;
                } catch (const qelbor::Error&) {
                    self.raiseFromSource();
                    throw;
                }
            },
            py::arg("axis"), py::arg("first"), py::arg("count"), py::arg("analog") = py::none(),
             py::arg("logic") = true, py::arg("fetched") = py::list(),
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
    m.attr("HEADER_BYTES") = static_cast<int>(qelbor::kHeaderBytes);
    // The format's facts and the columns' names, from the one place each is kept.
    m.attr("POINT_LIMIT") = py::int_(qelbor::kPointLimit);
    m.attr("LOGIC_COLUMNS_PER_UNIT") = static_cast<int>(qelbor::kLogicColumnsPerUnit);
    m.attr("PROBES_PER_UNIT") = static_cast<int>(qelbor::kProbesPerUnit);
    m.def(
        "analog_column_name",
        [](py::object unit, py::object channel, int column) {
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
    m.def(
        "is_recording",
        [](const py::bytes& head) {
            // What the readers say of these bytes as a file's first bytes.
            const std::string bytes = head;
            qelbor::Source source;
            source.size = static_cast<int64_t>(bytes.size());
            source.readAt = [&bytes](int64_t offset, void* out, size_t count, int*) -> size_t {
                if (offset >= static_cast<int64_t>(bytes.size())) return 0;
                const size_t n = std::min(count, bytes.size() - static_cast<size_t>(offset));
                std::memcpy(out, bytes.data() + offset, n);
                return n;
            };
            try {
                qelbor::Recording::open(std::move(source), "");
            } catch (const qelbor::Error& e) {
                return e.kind() != qelbor::ErrorKind::notWave && e.kind() != qelbor::ErrorKind::notR4T0;
            }
            return true;
        },
        py::arg("head"), "Whether these first bytes of a file are a recording's header, as the readers see it.");
    m.def("open_source", &openSource, py::arg("source"), py::arg("size"), py::arg("name"),
          py::arg("recorded") = py::bytes(), py::arg("fetch") = py::none(), py::arg("keep_read_ahead") = false,
          "Opens a recording from a buffer, or from read_at(offset, memoryview) -> bytes read (of a source of "
          "SIZE bytes, -1 when not known), with the reads of an earlier open of it (open_reads) given again; "
          "fetch(ranges) -> [(offset, bytes), ...] fetches the block headers it guesses together; with "
          "keep_read_ahead, what it reads ahead is kept for take_read_ahead.");
}
