// Reading an export's points a window at a time, so that memory stays
// bounded whatever the recording's size.
#include "point_windows.h"

#include <algorithm>
#include <system_error>


namespace cli {

namespace {

// Below this a thread of its own costs about what decoding the window does.
const uint64_t kAheadBytes = uint64_t(256) << 10;

}  // namespace

Windows::Windows(const Job& job) : job_(job) {
    columns_.allAnalog = false;
    columns_.analog = job.columns;
    const uint64_t n = std::min(job.windowPoints, std::max<uint64_t>(job.dataRows, 1));
    const uint64_t bytes = qelbor::windowSize(n, job.columns.size(), static_cast<uint64_t>(job.logicColumns)).bytes;
    decodeAhead_ = job.dataRows > n && bytes >= kAheadBytes;
    for (Slot& s : slots_) {
        s.time.resize(n);
        s.analog.resize(n * job.columns.size());
        s.logic.resize(n * job.logicColumns);
        if (!decodeAhead_) break;
    }
}

Windows::~Windows() {
    if (pending_.valid()) pending_.wait();
}

// Fills only the given slot, so it can run on the other thread while the sink reads the current
// one. `from` counts from the export's first row.
qelbor::WindowResult Windows::decode(int slot, uint64_t from, uint64_t rows) {
    Slot& s = slots_[slot];
    qelbor::WindowBuffers b;
    b.time = s.time.data();
    b.analog = s.analog.empty() ? nullptr : s.analog.data();
    b.logic = s.logic.empty() ? nullptr : s.logic.data();
    b.columns = &columns_;
    return job_.recording->decode(job_.options->axis, job_.first + from, rows, b);
}

bool Windows::next(Outcome* outcome) {
    if (done_ >= job_.dataRows) return false;
    if (interruption()) {
        *outcome = Outcome::interrupted;
        return false;
    }
    const uint64_t rows = std::min(job_.windowPoints, job_.dataRows - done_);
    const int slot = pending_.valid() ? 1 - current_ : current_;
    const qelbor::WindowResult r = pending_.valid() ? pending_.get() : decode(slot, done_, rows);
    if (const char* warning = qelbor::takeThreadsWarning()) complain(std::string("warning: ") + warning);
    // Every row written is one the file held: the rows planned are those it
    // held whole when opened, which a cut file's early end leaves whole.
    if (qelbor::noRowIsData(r.verdict)) {
        complain(job_.input + ": " + qelbor::readFailure(r).what());
        *outcome = Outcome::failed;
        return false;
    }
    if (r.rowsWithData < rows) {
        complain(job_.input + ": the file changed while it was read");
        *outcome = Outcome::failed;
        return false;
    }
    current_ = slot;
    start_ = done_;
    done_ += rows;
    rows_ = rows;
    job_.progress->advance(rows_);
    if (decodeAhead_ && done_ < job_.dataRows) {
        const int other = 1 - current_;
        const uint64_t from = done_, count = std::min(job_.windowPoints, job_.dataRows - done_);
        try {
            const WorkerSignals blocked;
            pending_ = std::async(std::launch::async, [this, other, from, count] { return decode(other, from, count); });
        } catch (const std::system_error&) {
            // No thread to be had: the next window is decoded when it is asked for.
        }
    }
    return true;
}

}  // namespace cli
