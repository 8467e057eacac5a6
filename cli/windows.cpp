// Reading an export's points a window at a time, so that memory stays
// bounded whatever the recording's size.
#include "windows.h"

#include <algorithm>

#include "recording/recording.h"

namespace cli {

// Sizes the buffers once for the largest window, then next() decodes successive rows into them,
// overwriting the previous window. done_ carries the position between calls and moves only after a
// full decode.
Windows::Windows(const Job& job) : job_(job) {
    const uint64_t n = std::min(job.windowPoints, std::max<uint64_t>(job.dataRows, 1));
    time_.resize(n);
    analog_.resize(n * job.allAnalog);
    logic_.resize(n * job.logicColumns);
}

bool Windows::next(Outcome* outcome) {
    if (done_ >= job_.dataRows) return false;
    if (interruption()) {
        *outcome = Outcome::interrupted;
        return false;
    }
    // The last window may be shorter: 10000 rows in windows of 4096 give 4096, 4096 and 1808.
    // Columns lie rows_ elements apart, so their spacing shrinks with it.
    rows_ = std::min(job_.windowPoints, job_.dataRows - done_);
    qelbor::WindowBuffers b;
    b.time = time_.data();
    b.analog = analog_.empty() ? nullptr : analog_.data();
    b.logic = logic_.empty() ? nullptr : logic_.data();
    const qelbor::WindowResult r = job_.recording->decode(job_.options->axis, job_.first + done_, rows_, b);
    if (const char* warning = takeThreadsWarning()) complain(std::string("warning: ") + warning);
    if (r.rowsWithData < rows_) {
        complain(job_.input + ": the file changed while it was read");
        *outcome = Outcome::failed;
        return false;
    }
    start_ = done_;
    done_ += rows_;
    job_.progress->advance(rows_);
    return true;
}

}  // namespace cli
