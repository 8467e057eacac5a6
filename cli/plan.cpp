// Planning an export: what it reads, which columns it writes, and how many
// points it decodes at a time.
#include "plan.h"

#include <algorithm>
#include <set>

#include "reader/describe.h"

namespace cli {

namespace {

// Window buffers of about this many bytes: resident memory stays some tens
// of MiB above the base whatever the recording's size. It is also where the
// decoder starts to spread a window over its threads, so no default window
// falls short of it.
const uint64_t kWindowBytes = uint64_t(8) << 20;
const uint64_t kMaxWindowPoints = uint64_t(1) << 20;
const uint64_t kMinWindowPoints = 1024;

// The analog columns asked for, in the recording's column order.
bool pickColumns(Job& job) {
    const std::vector<qelbor::AnalogChannel>& all = job.axis->analogChannels;
    if (job.options->channels.empty()) {
        for (int c = 0; c < job.allAnalog; ++c) job.columns.push_back(c);
        return true;
    }
    std::set<int> picked;
    for (const auto& [unit, channel] : job.options->channels) {
        int found = -1;
        for (size_t c = 0; c < all.size(); ++c)
            if (all[c].filled && all[c].unit == unit && all[c].channel == channel) found = static_cast<int>(c);
        if (found < 0) {
            std::string names;
            for (size_t c = 0; c < all.size(); ++c) names += (c ? " " : "") + qelbor::analogColumnName(all[c], static_cast<int>(c));
            complain(job.input + ": time axis " + std::to_string(job.options->axis) + " has no analog channel " +
                     std::to_string(unit) + ":" + std::to_string(channel) +
                     (names.empty() ? " (it has none)" : " (it has " + names + ")"));
            return false;
        }
        picked.insert(found);
    }
    job.columns.assign(picked.begin(), picked.end());
    return true;
}

}  // namespace

bool planExport(const ExportOptions& o, const std::string& input, const std::string& output, Job* out) {
    Job& job = *out;
    job.options = &o;
    job.input = input;
    job.output = output == "-" ? "standard output" : output;
    try {
        job.recording = qelbor::Recording::open(input);
        const qelbor::WindowShape whole = job.recording->shape(o.axis, o.first, 0);
        job.axis = &job.recording->info().axes[o.axis - 1];
        job.first = o.first;
        const qelbor::Recording::Rows rows = job.recording->rows(o.axis, o.first, o.count);
        job.rows = rows.onAxis;
        job.dataRows = rows.readable;
        job.allAnalog = whole.analogColumns;
        job.logicColumns = whole.logicColumns;
    } catch (const qelbor::Error& e) {
        complain(input + ": " + e.what());
        return false;
    }
    if (!pickColumns(job)) return false;
    if (o.count > job.rows && !o.quiet)
        complain(input + ": " + std::to_string(job.rows) + " of the " + std::to_string(o.count) +
                 " points asked for: time axis " + std::to_string(o.axis) + " ends at point " +
                 std::to_string(job.axis->points - 1));

    const uint64_t rowBytes =
        qelbor::windowSize(1, static_cast<uint64_t>(job.allAnalog), static_cast<uint64_t>(job.logicColumns)).bytes;
    job.windowPoints = o.windowPoints
                           ? o.windowPoints
                           : std::clamp<uint64_t>((kWindowBytes + rowBytes - 1) / rowBytes, kMinWindowPoints,
                                                  kMaxWindowPoints);
    return true;
}

}  // namespace cli
