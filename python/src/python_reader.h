// The reader the package holds: one open recording, from a path, a buffer
// or a Python source, and the windows it decodes into NumPy's arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "reader/reader.h"
#include "remote_reads.h"

namespace qelbor::binding {

namespace py = pybind11;

// A window read: its arrays hold the points read, and `pointsWanted` the
// points asked for that exist.
struct ReadResult {
    py::array time, analog, logic;
    uint64_t pointsRead = 0, pointsWanted = 0;
};

// An envelope of a window: arrays of the pixels that hold the file's
// points, (pixels, columns) in Fortran order; `pointsRead` points of the
// `pointsWanted` asked for that exist.
struct EnvelopeResult {
    py::array edges, time, first, last, min, max, logicMin, logicMax;
    uint64_t pointsRead = 0, pointsWanted = 0;
};

class Reader {
public:
    explicit Reader(std::shared_ptr<const qelbor::Recording> r, std::shared_ptr<OpenReads> reads = nullptr,
                    std::shared_ptr<Prefetched> prefetched = nullptr, std::shared_ptr<Raised> raised = nullptr);

    // A read during which its source raised raises that instead.
    void raiseFromSource() const;
    // f(), but what the source raised meanwhile is raised in place of its
    // result or its error.
    template <class F>
    auto raisingFromSource(F&& f) const -> decltype(f()) {
        try {
            auto got = f();
            raiseFromSource();
            return got;
        } catch (const qelbor::Error&) {
            raiseFromSource();
            throw;
        }
    }

    // What to fetch for a decode of the window, as (offset, size) ranges.
    std::vector<std::pair<uint64_t, uint64_t>> windowRanges(int axis, uint64_t first, uint64_t count) const;
    // The reads the open made, for a reopen (parseReads reads them).
    py::bytes openReads() const;
    // What the open read ahead, as (offset, bytes), handed over once.
    py::list takeReadAhead() const;
    // What the recording holds, as the reader describes it.
    const qelbor::RecordingInfo& info() const { return recording_->info(); }
    uint64_t layoutDigest() const { return recording_->layoutDigest(); }
    // As `qelbor info` shows it, under the name given.
    py::bytes infoText(const py::bytes& name) const;
    // One axis's lines, as in infoText, each after `indent`.
    std::string axisText(int axis, const std::string& indent) const;
    // The module's checks for Qelbor(file, axis, first, count) that need the
    // file, and one of its own: an axis whose data section holds no point
    // that can be read.
    void check(int axis, uint64_t first, uint64_t count) const;
    // The time of points [first, first + rows) by the module's rule, without
    // decoding a sample: an index of time costs no read of the data.
    py::array_t<double> times(int axis, uint64_t first, uint64_t rows) const;
    // Points [first, first + count) of the axis (count 0: to the end), cut to
    // the points that exist and then to those the file holds; only the analog
    // columns listed (None: all) and the logic columns when `withLogic`. The
    // decode finds its points in `fetched`, (offset, bytes) fetched beforehand.
    ReadResult read(int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
                    bool withLogic, const py::list& fetched) const;

    // The envelope of the window read() would decode, in `width` pixel
    // columns, or one a point where the window holds fewer points.
    EnvelopeResult envelope(int axis, uint64_t first, uint64_t count, uint64_t width,
                            std::optional<std::vector<int>> picked, bool withLogic, const py::list& fetched) const;
    // Whether that envelope decodes every point of its window, whose bytes
    // are then worth fetching beforehand.
    bool envelopeDecodesWhole(int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
                              bool withLogic) const;

private:
    using Ranges = std::vector<std::tuple<int64_t, const char*, size_t>>;
    // What read() and envelope() decode of a window: its columns, its shape,
    // its rows on the axis and those the file holds, checked as for a read.
    struct Planned {
        qelbor::Columns columns;
        qelbor::WindowShape shape;
        uint64_t wanted = 0, planned = 0;
    };
    Planned plan(int axis, uint64_t first, uint64_t count, std::optional<std::vector<int>> picked,
                 bool withLogic) const;
    int decodeThreads(const Ranges& fetched, int axis, uint64_t first, uint64_t count) const;

    std::shared_ptr<const qelbor::Recording> recording_;
    std::shared_ptr<OpenReads> reads_;
    std::shared_ptr<Prefetched> prefetched_;
    std::shared_ptr<Raised> raised_;
};

// Opens a recording (its file name), with the GIL released.
Reader openPath(const std::string& path);

// A recording from a Python source: a buffer (bytes, memoryview, ...) read
// in place, or a callable read_at(offset, memoryview) -> bytes read.
Reader openSource(const py::object& source, int64_t size, const std::string& name, const py::bytes& recorded,
                  const py::object& fetch, bool keepReadAhead);

}  // namespace qelbor::binding
