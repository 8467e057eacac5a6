// QelborInfo(file): what Qelbor's readers find in a recording, without
// reading its samples, as a 1 x 2 struct array indexed by time axis. What the
// readers would print is raised instead, with Qelbor's own messages, so that
// a caller's try/catch sees every failure.
#include <cmath>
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

// A 1 x n row of the first n values.
mxArray* row(const double* values, size_t n) {
    mxArray* a = mxCreateDoubleMatrix(1, n, mxREAL);
    if (n) std::memcpy(mxGetPr(a), values, n * sizeof(double));
    return a;
}

const char* kFields[] = {"present",   "points",   "pointsReadable", "dataEndsEarly",
                         "samplePeriod", "zeroPoint", "firstTime",  "lastTime",
                         "analogChannels", "logicUnits", "probes", "channelMap"};
enum { kFieldCount = sizeof kFields / sizeof kFields[0] };

void setAxis(mxArray* out, mwIndex index, const AxisDescription* facts) {
    const ReadContext* c = &facts->context;
    const bool present = facts->read;
    const uint32_t points = present ? c->totalPoints : 0;
    const bool timed = present && points > 0;
    mxSetField(out, index, "present", logical(present));
    mxSetField(out, index, "points", scalar(points));
    mxSetField(out, index, "pointsReadable", scalar(present ? facts->pointsReadable : 0));
    mxSetField(out, index, "dataEndsEarly", logical(present && facts->pointsReadable < points));
    mxSetField(out, index, "samplePeriod", present ? scalar(c->samplePeriod) : empty());
    mxSetField(out, index, "zeroPoint", present ? scalar(static_cast<double>(c->zeroPoint)) : empty());
    mxSetField(out, index, "firstTime", timed ? scalar(pointTime(0, c->zeroPoint, c->samplePeriod)) : empty());
    mxSetField(out, index, "lastTime", timed ? scalar(pointTime(points - 1, c->zeroPoint, c->samplePeriod)) : empty());

    // [unit channel] of each analog column; NaN for one that no channel fills.
    const size_t columns = present && c->analogColumns > 0 ? static_cast<size_t>(c->analogColumns) : 0;
    mxArray* analog = mxCreateDoubleMatrix(columns, 2, mxREAL);
    double* pairs = mxGetPr(analog);
    for (size_t k = 0; k < columns; ++k) {
        const int32_t r = facts->columnRows[k];
        pairs[k] = r >= 0 ? facts->table[r].unit : NAN;
        pairs[columns + k] = r >= 0 ? facts->table[r].channel : NAN;
    }
    mxSetField(out, index, "analogChannels", analog);

    size_t units = 0;
    for (int32_t k = 0; present && k < c->entryCount; ++k)
        if (facts->table[k].kind == kChannelLogic) ++units;
    mxArray* logicUnits = mxCreateDoubleMatrix(1, units, mxREAL);
    double* unitValues = mxGetPr(logicUnits);
    for (int32_t k = 0, j = 0; present && k < c->entryCount; ++k)
        if (facts->table[k].kind == kChannelLogic) unitValues[j++] = facts->table[k].unit;
    mxSetField(out, index, "logicUnits", logicUnits);

    double probes[4];
    size_t probeCount = 0;
    for (int p = 0; present && p < 4; ++p)
        if (c->probeFlags[p] == '1') probes[probeCount++] = p;
    mxSetField(out, index, "probes", row(probes, probeCount));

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
    if (!readFileHeader(file, &infoOffset, &dataOffset)) fail(kMessageNotWave);
    const int64_t afterHeader = file->position;

    AxisDescription facts[2];
    for (int a = 0; a < 2; ++a) {
        said.count = 0;
        const bool ok = describeAxis(file, afterHeader, infoOffset, dataOffset, a + 1, &facts[a]);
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
