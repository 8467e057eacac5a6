// The MEX entry point: arguments, the file, the readers in their order, and
// the two ways a failure reaches the user.
#include <cmath>
#include <cstring>

#include "call.h"
#include "file_name.h"
#include "mex_api.h"
#include "outputs.h"
#include "../recording/operations.h"
#include "../runtime/runtime.h"

namespace {

const double kTwoTo31 = 2147483648.0;
const double kLimit = static_cast<double>(kPointLimit);

// The first element of a real numeric or logical input, read as its own class.
// False for an empty, complex or non-numeric input.
bool scalarArgument(const mxArray* input, double* value) {
    if (mxIsComplex(input) || mxGetNumberOfElements(input) == 0) return false;
    if (!mxIsNumeric(input) && !mxIsLogical(input)) return false;
    if (mxIsSparse(input)) {
        // The data hold the stored values only: element 0 is the first of
        // them when row 0 of column 0 is stored, and 0 otherwise.
        const mwIndex* ir = mxGetIr(input);
        const mwIndex* jc = mxGetJc(input);
        if (!ir || !jc || jc[1] == 0 || ir[0] != 0) {
            *value = 0;
            return true;
        }
    }
    const void* data = mxGetData(input);
    if (!data) return false;
    switch (mxGetClassID(input)) {
    case mxDOUBLE_CLASS: *value = *static_cast<const double*>(data); break;
    case mxSINGLE_CLASS: *value = *static_cast<const float*>(data); break;
    case mxLOGICAL_CLASS: *value = *static_cast<const mxLogical*>(data) ? 1.0 : 0.0; break;
    case mxINT8_CLASS: *value = *static_cast<const int8_t*>(data); break;
    case mxUINT8_CLASS: *value = *static_cast<const uint8_t*>(data); break;
    case mxINT16_CLASS: *value = *static_cast<const int16_t*>(data); break;
    case mxUINT16_CLASS: *value = *static_cast<const uint16_t*>(data); break;
    case mxINT32_CLASS: *value = *static_cast<const int32_t*>(data); break;
    case mxUINT32_CLASS: *value = *static_cast<const uint32_t*>(data); break;
    case mxINT64_CLASS: *value = static_cast<double>(*static_cast<const int64_t*>(data)); break;
    case mxUINT64_CLASS: *value = static_cast<double>(*static_cast<const uint64_t*>(data)); break;
    default: return false;
    }
    return !std::isnan(*value);
}

// A count argument (first point, number of points): a non-negative value
// below 2^32, truncated toward zero.
uint32_t toCount(double value) {
    if (value < kTwoTo31) return static_cast<uint32_t>(value);
    return static_cast<uint32_t>(value - kTwoTo31) + 2147483648u;
}

void readArguments(ReadContext* context, int nrhs, const mxArray* prhs[]) {
    double value = 0;
    if (nrhs == 4) {
        if (!scalarArgument(prhs[3], &value) || value <= 0 || value >= kLimit)
            mexErrMsgTxt(messageText(kMessageNumber));
        context->pointCount = toCount(value);
    }
    if (nrhs >= 3) {
        if (!scalarArgument(prhs[2], &value) || value < 0 || value >= kLimit)
            mexErrMsgTxt(messageText(kMessagePoint));
        context->startPoint = toCount(value);
    }
    if (nrhs >= 2) {
        if (!scalarArgument(prhs[1], &value) || value < 1 || value > 2) mexErrMsgTxt(messageText(kMessageTimeAxisArgument));
        context->timeAxis = static_cast<int32_t>(value);
    }
    if (!mxIsChar(prhs[0])) mexErrMsgTxt(messageText(kMessageFile));
}

void readRecording(ReadContext* context, mxArray* plhs[], RecordingFile* file) {
    int32_t infoOffset = 0;
    int32_t dataOffset = 0;
    if (!readFileHeader(file, &infoOffset, &dataOffset)) return;
    fileSeek(file, infoOffset);
    ChannelEntry* table = readTimeAxis(context, file);
    if (table) {
        readChannelSettings(context, table, file);
        fileSeek(file, dataOffset);
        const bool read = readWaveform(context, table, plhs, file);
        // Here, on the calling thread, as the host allows: never from a worker.
        if (const char* warning = takeThreadsWarning()) mexWarnMsgTxt(warning);
        if (!read) sayMessage(kMessageData);
    }
    hostFree(table);
}

}  // namespace

extern "C" QELBOR_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
#if QELBOR_HAS_TRAP_FLAG
    mexSetTrapFlag(0);
#endif
    RecordingFile* file = beginCall();
    ReadContext context;
    resetContext(&context);
    if (nlhs != 5 || nrhs < 1 || nrhs > 4) mexErrMsgTxt(messageText(kMessageParameter));
    readArguments(&context, nrhs, prhs);

    openNamedFile(file, prhs[0]);
    readRecording(&context, plhs, file);
    fileClose(file);
}
