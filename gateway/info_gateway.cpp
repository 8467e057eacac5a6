// QelborInfo(file): what Qelbor's readers find in a recording, without
// reading its samples, as a 1 x 2 struct array indexed by time axis. What the
// readers would print is raised instead, with Qelbor's own messages, so that
// a caller's try/catch sees every failure.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "call.h"
#include "file_name.h"
#include "mex_api.h"
#include "../recording/description.h"

namespace {

// What the readers said in the step in progress: raised, never printed.
MessageReport said;

// Ends the call with what the readers said in this step, or with
// `fallback` where they said nothing (Qelbor stays silent there), after
// closing the file and putting the host's printing back.
void fail(Message fallback) {
    closeCallFile();
    listenForMessages(nullptr);
    static char text[kMaxReported * 32];
    text[0] = '\0';
    for (int i = 0; i < said.count; ++i) std::strncat(text, messageText(said.said[i]), sizeof text - std::strlen(text) - 1);
    mexErrMsgTxt(said.count ? text : messageText(fallback));
}

// Ends the call on a read the system failed: a disk or a network mount that
// fails is no cut file, and is not described as one.
void failRead(const ReadFault& fault) {
    closeCallFile();
    listenForMessages(nullptr);
    static char text[256];
    std::snprintf(text, sizeof text, messageText(kMessageReadFailed),
                  static_cast<unsigned long long>(fault.offset > 0 ? fault.offset : 0), std::strerror(fault.errorNumber));
    mexErrMsgTxt(text);
}

mxArray* scalar(double value) {
    mxArray* a = mxCreateDoubleMatrix(1, 1, mxREAL);
    *mxGetPr(a) = value;
    return a;
}

mxArray* empty() { return mxCreateDoubleMatrix(0, 0, mxREAL); }

mxArray* logical(bool value) {
    mxArray* a = mxCreateLogicalMatrix(1, 1);
    *static_cast<mxLogical*>(mxGetData(a)) = value;
    return a;
}

const char* kFields[] = {"present",   "points",   "pointsReadable", "dataEndsEarly",
                         "samplePeriod", "zeroPoint", "firstTime",  "lastTime",
                         "analogChannels", "logicUnits", "probes", "channelMap"};
enum { kFieldCount = sizeof kFields / sizeof kFields[0] };

// Each field as the description has it; [] where it does not apply.
void setAxis(mxArray* out, mwIndex index, const AxisDescription* d) {
    const ReadContext* c = &d->context;
    const bool present = d->read;
    mxSetField(out, index, "present", logical(present));
    mxSetField(out, index, "points", scalar(d->points));
    mxSetField(out, index, "pointsReadable", scalar(d->pointsReadable));
    mxSetField(out, index, "dataEndsEarly", logical(d->dataEndsEarly));
    mxSetField(out, index, "samplePeriod", present ? scalar(c->samplePeriod) : empty());
    mxSetField(out, index, "zeroPoint", present ? scalar(static_cast<double>(c->zeroPoint)) : empty());
    mxSetField(out, index, "firstTime", d->timed ? scalar(d->firstTime) : empty());
    mxSetField(out, index, "lastTime", d->timed ? scalar(d->lastTime) : empty());

    // [unit channel] of each analog column; NaN for one that no channel fills.
    const size_t columns = static_cast<size_t>(d->analogColumnCount);
    mxArray* analog = mxCreateDoubleMatrix(columns, 2, mxREAL);
    double* pairs = mxGetPr(analog);
    for (size_t k = 0; k < columns; ++k) {
        const AnalogColumnChannel& column = d->analogChannels[k];
        pairs[k] = column.filled ? column.unit : NAN;
        pairs[columns + k] = column.filled ? column.channel : NAN;
    }
    mxSetField(out, index, "analogChannels", analog);

    mxArray* logicUnits = mxCreateDoubleMatrix(1, static_cast<size_t>(d->logicUnitCount), mxREAL);
    for (int32_t j = 0; j < d->logicUnitCount; ++j) mxGetPr(logicUnits)[j] = d->logicUnits[j];
    mxSetField(out, index, "logicUnits", logicUnits);

    mxArray* probes = mxCreateDoubleMatrix(1, static_cast<size_t>(d->probeCount), mxREAL);
    for (int32_t p = 0; p < d->probeCount; ++p) mxGetPr(probes)[p] = d->probes[p];
    mxSetField(out, index, "probes", probes);

    mxArray* map = mxCreateString(present ? c->channelMap : "");
    if (present && map) {
        mxSetN(map, 16);
        mxSetM(map, 8);
    }
    mxSetField(out, index, "channelMap", map);
}

}  // namespace

extern "C" QELBOR_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    RecordingFile* file = beginCall();
    if (nrhs != 1 || nlhs > 1) mexErrMsgTxt(messageText(kMessageParameter));
    if (!mxIsChar(prhs[0])) mexErrMsgTxt(messageText(kMessageFile));
    openNamedFile(file, prhs[0]);

    // A host that ended the last call on a failed allocation left it listening.
    said.count = 0;
    listenForMessages(&said);
    int32_t infoOffset = 0, dataOffset = 0;
    // Shorter than a header, it cannot be a recorder file.
    const bool header = readFileHeader(file, &infoOffset, &dataOffset);
    if (file->fault.errorNumber != 0) failRead(file->fault);
    if (!header) fail(kMessageNotWave);
    const int64_t afterHeader = file->position;

    AxisDescription facts[2];
    for (int a = 0; a < 2; ++a) {
        said.count = 0;
        const bool ok = describeAxis(file, afterHeader, infoOffset, dataOffset, a + 1, &facts[a]);
        ReadFault fault = file->fault;
        noteReadFault(&fault, &facts[a].plan.fault);
        if (fault.errorNumber != 0) {
            for (int b = 0; b <= a; ++b) releaseAxisDescription(&facts[b]);
            failRead(fault);
        }
        if (!ok) {
            said.count = 0;
            fail(kMessageMemory);
        }
        // Without a first time axis there is none: no recording to describe.
        if (a == 0 && !facts[0].read) fail(kMessageNoTimeAxis);
    }
    listenForMessages(nullptr);
    closeCallFile();

    mxArray* out = mxCreateStructMatrix(1, 2, kFieldCount, kFields);
    for (int a = 0; a < 2; ++a) {
        setAxis(out, static_cast<mwIndex>(a), &facts[a]);
        releaseAxisDescription(&facts[a]);
    }
    plhs[0] = out;
}
