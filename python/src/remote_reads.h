// The reads of a recording from a Python source: read_at(offset, memoryview)
// called with the GIL for the call alone, and the open's policy of what it
// reads once, reads ahead, guesses and keeps.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reader/reader.h"
#include "recorded_reads.h"

namespace qelbor::binding {

namespace py = pybind11;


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
    // The open is done: nothing more is recorded, and what only the open
    // needed is given back.
    void openDone();
};

// The reads recorded by an earlier open (RecordedReads::serialized), for a
// reopen; ValueError when they are damaged.
std::shared_ptr<OpenReads> parseReads(const std::string& blob);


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

// The source a Python read_at(offset, memoryview) -> bytes read makes, of
// `size` bytes (-1: not known), through the open's reads; fetch(ranges),
// when not None, fetches the block headers guessed together.
qelbor::Source remoteSource(const py::object& readAt, int64_t size, const py::object& fetch,
                            std::shared_ptr<OpenReads> reads, std::shared_ptr<Prefetched> prefetched,
                            std::shared_ptr<Raised> raised);

}  // namespace qelbor::binding
