// MAT-files. Version 5 is matio's; version 7.3 is written with HDF5's own
// calls, laid out as matio and MATLAB lay it out. Here: what both versions
// store of the recording, and what the two libraries say when a call fails.
#include "mat.h"

#include <hdf5.h>
#include <matio.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "output.h"

namespace cli {

namespace {

std::string matioMessage;

void keepMatioMessage(int, char* message) { matioMessage = message ? message : ""; }

// HDF5 says why a call failed on its error stack: the system's reason
// where there is one ("errno = 28, ..."), else its own words.
std::string hdf5Reason;

herr_t readHdf5Error(unsigned, const H5E_error2_t* error, void* found) {
    bool& done = *static_cast<bool*>(found);
    if (done || !error->desc) return 0;
    const char* mark = std::strstr(error->desc, "errno = ");
    if (mark) {
        const int number = std::atoi(mark + 8);
        if (number > 0) {
            hdf5Reason = errorText(number);
            done = true;
            return 0;
        }
    }
    if (hdf5Reason.empty()) hdf5Reason = error->desc;
    return 0;
}

// Called by HDF5 whenever one of its calls fails, matio's included, while
// the stack still holds the whole story.
herr_t keepHdf5Reason(hid_t stack, void*) {
    if (!hdf5Reason.empty()) return 0;   // the first failure explains the rest
    bool found = false;
    H5Ewalk2(stack, H5E_WALK_UPWARD, readHdf5Error, &found);
    return 0;
}

}  // namespace

const char* const kMatVariableNames[kMatVariableCount] = {"time",       "analog",     "logic",
                                                          "channelMap", "probeFlags", "recording"};

std::vector<Label> labelsOf(const Job& job) {
    return {{variableName(kChannelMapVariable), 8, 16, job.axis->channelMap},
            {variableName(kProbeFlagsVariable), 1, 4, job.axis->probeFlags}};
}

std::vector<Fact> factsOf(const Job& job) {
    const qelbor::AxisInfo& a = *job.axis;
    const size_t k = job.columns.size();
    // [unit channel] of each column written; NaN for a column no channel fills.
    std::vector<double> channels(2 * k);
    for (size_t i = 0; i < k; ++i) {
        const qelbor::AnalogChannel& c = a.analogChannels[job.columns[i]];
        channels[i] = c.filled ? c.unit : std::nan("");
        channels[k + i] = c.filled ? c.channel : std::nan("");
    }
    return {{"axis", 1, 1, {static_cast<double>(job.options->axis)}},
            {"firstPoint", 1, 1, {static_cast<double>(job.first)}},
            {"samplePeriod", 1, 1, {a.samplePeriod}},
            {"zeroPoint", 1, 1, {static_cast<double>(a.zeroPoint)}},
            {"analogChannels", k, 2, channels},
            {"logicUnits", 1, a.logicUnits.size(), std::vector<double>(a.logicUnits.begin(), a.logicUnits.end())}};
}

void catchLibraryReasons() {
    // A file HDF5 could not close (a disk that filled while it was written)
    // is given up with the process, not retried in vain at exit.
    H5dont_atexit();
    Mat_LogInitFunc("qelbor", keepMatioMessage);
    H5Eset_auto2(H5E_DEFAULT, keepHdf5Reason, nullptr);
    matioMessage.clear();
    hdf5Reason.clear();
}

void forgetMatioMessage() { matioMessage.clear(); }

void setHdf5Reason(const std::string& reason) { hdf5Reason = reason; }

std::string withReason(const std::string& what) {
    const std::string& reason = !hdf5Reason.empty() ? hdf5Reason : matioMessage;
    return reason.empty() ? what : what + ": " + reason;
}

}  // namespace cli
