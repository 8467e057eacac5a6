// The MEX entry point: arguments, the file, the readers in their order, and
// the two ways a failure reaches the user.
#include <cstring>

#include "arguments.h"
#include "call.h"
#include "file_name.h"
#include "mex_api.h"
#include "outputs.h"
#include "../recording/operations.h"
#include "../runtime/runtime.h"

namespace {

// Inputs are checked from last to first, so the highest-numbered bad one is reported; mexErrMsgTxt
// does not return. An omitted input leaves its context field as resetContext set it.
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

// Failures found here are printed, not raised, so control comes back to the caller, which closes
// the file.
void readRecording(ReadContext* context, mxArray* plhs[], RecordingFile* file) {
    int32_t infoOffset = 0;
    int32_t dataOffset = 0;
    if (!readFileHeader(file, &infoOffset, &dataOffset)) return;
    fileSeek(file, infoOffset);
    ChannelEntry* table = readTimeAxis(context, file);
    if (table) {
        readChannelSettings(context, table, file);
        // readWaveform walks from the file's current position, so this seek must come right before
        // it.
        fileSeek(file, dataOffset);
        const bool read = readWaveform(context, table, plhs, file);
        // Here, on the calling thread, as the host allows: never from a worker.
        if (const char* warning = takeThreadsWarning()) mexWarnMsgTxt(warning);
        // Also follows a memory failure: readWaveform says that message itself, then returns
        // false, so both are printed.
        if (!read) sayMessage(kMessageData);
    }
    hostFree(table);
}

}  // namespace

extern "C" QELBOR_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
#if QELBOR_HAS_TRAP_FLAG
    // With the flag at 0, an error inside mexCallMATLAB ends the call rather than returning a
    // status.
    mexSetTrapFlag(0);
#endif
    RecordingFile* file = beginCall();
    ReadContext context;
    resetContext(&context);
    if (nlhs != 5 || nrhs < 1 || nrhs > 4) mexErrMsgTxt(messageText(kMessageParameter));
    readArguments(&context, nrhs, prhs);

    // Opened only once every argument has passed, so a rejected argument leaves no file open.
    openNamedFile(file, prhs[0]);
    readRecording(&context, plhs, file);
    fileClose(file);
}
