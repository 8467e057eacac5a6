#include "remote_reads.h"

#include <algorithm>

#include "gil.h"

namespace qelbor::binding {

namespace {

const size_t kHeaderReadBytes = 128;
const int kLeastGuesses = 2;
const int kMostGuesses = 64;
const int64_t kSmallBlockBytes = 4096;
bool smallBlock(int64_t stride) { return stride > 0 && stride <= kSmallBlockBytes; }
const size_t kReadAheadBytes = size_t(1) << 16;
const size_t kRecordedReadBytes = size_t(1) << 16;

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

using Key = std::pair<int64_t, size_t>;

// One read of the reader from a Python source, by the first step that has
// its bytes: the ranges a decode fetched beforehand, the open's recorded
// reads, a header guessed or read ahead, a fetch of the header with the
// guessed ones after it, a read ahead of small blocks, and the read alone.
class RemoteRead {
public:
    RemoteRead(std::shared_ptr<Held> source, std::shared_ptr<Held> fetcher, int64_t size,
               std::shared_ptr<OpenReads> reads, std::shared_ptr<Prefetched> prefetched,
               std::shared_ptr<Raised> raised)
        : source_(std::move(source)), fetcher_(std::move(fetcher)), size_(size), reads_(std::move(reads)),
          prefetched_(std::move(prefetched)), raised_(std::move(raised)) {}

    size_t operator()(int64_t offset, void* destination, size_t count, int* errorNumber) const {
        if (const size_t n = prefetched_->take(offset, destination, count)) return n;
        const Key key{offset, count};
        size_t n = 0;
        if (recorded(key, destination, &n)) return n;
        Plan plan;
        if (count <= kHeaderReadBytes && headerAtHand(key, destination, &n, &plan)) return n;
        if (plan.stride > 0 && fetchWithGuesses(key, destination, plan)) return count;
        if (plan.readAhead && readAhead(key, destination, errorNumber)) return count;
        return readAlone(key, destination, errorNumber);
    }

private:
    // What a header's read that nothing held does beyond itself.
    struct Plan {
        bool readAhead = false;
        int64_t stride = 0;   // of the guesses to fetch with this read; 0: none
        int guesses = 0;
    };

    bool recorded(const Key& key, void* destination, size_t* n) const {
        std::lock_guard<std::mutex> lock(reads_->lock);
        std::string found;
        if (!reads_->reads.find(key, &found)) return false;
        *n = std::min(found.size(), key.second);
        std::memcpy(destination, found.data(), *n);
        return true;
    }

    // A header read that a guess or the read ahead holds; otherwise the plan
    // for its read, the guesses of a stride that no longer holds dropped.
    bool headerAtHand(const Key& key, void* destination, size_t* n, Plan* plan) const {
        const auto [offset, count] = key;
        std::lock_guard<std::mutex> lock(reads_->lock);
        OpenReads& reads = *reads_;
        auto guess = reads.guessed.find(key);
        if (guess != reads.guessed.end()) {
            std::memcpy(destination, guess->second.data(), guess->second.size());
            *n = guess->second.size();
            reads.reads.add(key, guess->second.data(), *n);
            reads.guessed.erase(guess);
            ++reads.hits;
            reads.moveTo(offset);
            return true;
        }
        const int64_t aheadEnd = reads.aheadAt + static_cast<int64_t>(reads.ahead.size());
        if (reads.aheadAt >= 0 && offset >= reads.aheadAt && offset + static_cast<int64_t>(count) <= aheadEnd) {
            std::memcpy(destination, reads.ahead.data() + (offset - reads.aheadAt), count);
            if (reads.recording) reads.reads.add(key, static_cast<const char*>(destination), count);
            reads.moveTo(offset);
            *n = count;
            return true;
        }
        const int64_t previous = reads.lastStride;
        const int64_t distance = reads.moveTo(offset);
        plan->readAhead = reads.recording && smallBlock(distance) && smallBlock(previous);
        if (fetcher_ && reads.recording && distance > kSmallBlockBytes && distance == previous && size_ > 0) {
            plan->stride = distance;
            plan->guesses = std::min(std::max(2 * reads.hits, kLeastGuesses), kMostGuesses);
        }
        reads.guessed.clear();
        reads.hits = 0;
        return false;
    }

    // The header and the guessed ones after it in one fetch; false on a
    // failure, or a read the file's end cuts: the read alone says which.
    bool fetchWithGuesses(const Key& key, void* destination, const Plan& plan) const {
        const auto [offset, count] = key;
        std::vector<Key> ranges = {key};
        for (int g = 1; g <= plan.guesses; ++g) {
            const int64_t at = offset + g * plan.stride;
            if (at > size_ - static_cast<int64_t>(count)) break;
            ranges.emplace_back(at, count);
        }
        std::vector<std::string> got;
        if (ranges.size() < 2 || !callFetch(*fetcher_, ranges, &got, *raised_) || got[0].size() != count) return false;
        std::memcpy(destination, got[0].data(), count);
        std::lock_guard<std::mutex> lock(reads_->lock);
        reads_->reads.add(key, got[0].data(), count);
        for (size_t i = 1; i < ranges.size(); ++i)
            if (got[i].size() == count) reads_->guessed[ranges[i]] = std::move(got[i]);
        return true;
    }

    // The header of a small block with the blocks after it; false near the
    // end, or on a failure: the read alone then says which.
    bool readAhead(const Key& key, void* destination, int* errorNumber) const {
        const auto [offset, count] = key;
        // What is kept reads on from the last piece's end: the points between, once.
        int64_t from = offset;
        {
            std::lock_guard<std::mutex> lock(reads_->lock);
            const int64_t aheadEnd = reads_->aheadAt + static_cast<int64_t>(reads_->ahead.size());
            if (reads_->keepAhead && reads_->aheadAt >= 0 && offset >= aheadEnd && offset - aheadEnd < kSmallBlockBytes)
                from = aheadEnd;
        }
        const size_t skip = static_cast<size_t>(offset - from);
        std::string ahead(kReadAheadBytes, '\0');
        const size_t got = readThroughRecent(from, &ahead[0], ahead.size(), errorNumber);
        if (*errorNumber == 0 && got >= skip + count) {
            ahead.resize(got);
            std::memcpy(destination, ahead.data() + skip, count);
            std::lock_guard<std::mutex> lock(reads_->lock);
            reads_->reads.add(key, ahead.data() + skip, count);
            reads_->keep(reads_->aheadAt, std::move(reads_->ahead));
            reads_->aheadAt = from;
            reads_->ahead = std::move(ahead);
            return true;
        }
        *errorNumber = 0;
        return false;
    }

    size_t readAlone(const Key& key, void* destination, int* errorNumber) const {
        const auto [offset, count] = key;
        const size_t got = readThroughRecent(offset, static_cast<char*>(destination), count, errorNumber);
        std::lock_guard<std::mutex> lock(reads_->lock);
        if (reads_->recording && *errorNumber == 0 && count <= kRecordedReadBytes)
            reads_->reads.add(key, static_cast<const char*>(destination), got);
        return *errorNumber == 0 ? got : 0;
    }

    // A larger read of the open: what the recent ones hold, and the rest fetched.
    size_t readThroughRecent(int64_t offset, char* out, size_t count, int* errorNumber) const {
        size_t known = 0;
        {
            std::lock_guard<std::mutex> lock(reads_->lock);
            if (reads_->recording) known = reads_->fromRecent(offset, out, count);
        }
        if (known == count) return count;
        const size_t more =
            callSource(*source_, *raised_, offset + static_cast<int64_t>(known), out + known, count - known, errorNumber);
        if (*errorNumber != 0) return 0;
        std::lock_guard<std::mutex> lock(reads_->lock);
        if (reads_->recording && count > kHeaderReadBytes && count <= kRecordedReadBytes)
            reads_->keepRecent(offset + static_cast<int64_t>(known), std::string(out + known, more));
        return known + more;
    }

    std::shared_ptr<Held> source_;
    std::shared_ptr<Held> fetcher_;   // null: no fetch of guesses
    int64_t size_;
    std::shared_ptr<OpenReads> reads_;
    std::shared_ptr<Prefetched> prefetched_;
    std::shared_ptr<Raised> raised_;
};

}  // namespace

void OpenReads::openDone() {
    std::lock_guard<std::mutex> held(lock);
    recording = false;
    keep(aheadAt, std::move(ahead));
    std::string().swap(ahead);
    aheadAt = -1;
    guessed.clear();
    std::vector<std::pair<int64_t, std::string>>().swap(recent);
    reads.clearCache();
}

std::shared_ptr<OpenReads> parseReads(const std::string& blob) {
    auto reads = std::make_shared<OpenReads>();
    if (!blob.empty() && !reads->reads.parse(blob)) throw py::value_error("the recorded reads are damaged");
    return reads;
}

qelbor::Source remoteSource(const py::object& readAt, int64_t size, const py::object& fetch,
                            std::shared_ptr<OpenReads> reads, std::shared_ptr<Prefetched> prefetched,
                            std::shared_ptr<Raised> raised) {
    qelbor::Source source;
    source.size = size;
    source.readAt = RemoteRead(std::make_shared<Held>(readAt), fetch.is_none() ? nullptr : std::make_shared<Held>(fetch),
                               size, std::move(reads), std::move(prefetched), std::move(raised));
    return source;
}

}  // namespace qelbor::binding
