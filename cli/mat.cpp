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

const char* kFactNames[6] = {"axis", "firstPoint", "samplePeriod", "zeroPoint", "analogChannels", "logicUnits"};

Facts factsOf(const Job& job) {
    const qelbor::AxisInfo& a = *job.axis;
    Facts f{static_cast<double>(job.options->axis), static_cast<double>(job.first), a.samplePeriod,
            static_cast<double>(a.zeroPoint), std::vector<double>(2 * job.columns.size()),
            std::vector<double>(a.logicUnits.begin(), a.logicUnits.end()), ""};
    for (size_t i = 0; i < job.columns.size(); ++i) {
        const qelbor::AnalogChannel& c = a.analogChannels[job.columns[i]];
        f.channels[i] = c.filled ? c.unit : std::nan("");
        f.channels[job.columns.size() + i] = c.filled ? c.channel : std::nan("");
    }
    for (int p = 0; p < 4; ++p) f.probes += a.probes[p] ? '1' : '0';
    return f;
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
