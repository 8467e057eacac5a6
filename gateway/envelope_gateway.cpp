// QelborEnvelope(file, axis, first, count, width): the envelope of a window
// in `width` pixel columns, from the reader interface. C++ inside; every
// qelbor::Error is caught here and raised through the host, after the
// recording is closed, so that nothing of the call outlives it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "call.h"
#include "file_name.h"
#include "mex_api.h"
#include "../reader/reader.h"
#include "../recording/index.h"
#include "../runtime/runtime.h"

namespace {

// Kept between calls, as the block index is: freed when the host unloads the module.
void atUnload() {
    stopDecodeThreads();
    qelbor::releaseKeptSummaries();
    releaseBlockIndex();
}

struct Request {
    int axis = 1;
    uint64_t first = 0, count = 0, width = 0;
    std::string path;
};

// Qelbor's rules and order: the highest-numbered bad input is named.
void readArguments(int nrhs, const mxArray* prhs[], Request* r) {
    double value = 0;
    if (!scalarArgument(prhs[4], &value) || value < 1 || value >= kLimit) mexErrMsgTxt(messageText(kMessageWidth));
    r->width = toCount(value);
    if (!scalarArgument(prhs[3], &value) || value < 0 || value >= kLimit) mexErrMsgTxt(messageText(kMessageNumber));
    r->count = toCount(value);
    if (!scalarArgument(prhs[2], &value) || value < 0 || value >= kLimit) mexErrMsgTxt(messageText(kMessagePoint));
    r->first = toCount(value);
    if (!scalarArgument(prhs[1], &value) || value < 1 || value > 2) mexErrMsgTxt(messageText(kMessageTimeAxisArgument));
    r->axis = static_cast<int>(value);
    if (!mxIsChar(prhs[0])) mexErrMsgTxt(messageText(kMessageFile));
    (void)nrhs;
    char* name = fileNameText(prhs[0]);
    if (!name) mexErrMsgTxt(messageText(kMessageCannotOpen));
    r->path = name;
    mxFree(name);
}

// What the call raises for an Error: the module's message where it has one.
std::string raised(const qelbor::Error& e) {
    if (e.kind() == qelbor::ErrorKind::readFailed) {
        char text[256];
        std::snprintf(text, sizeof text, messageText(kMessageReadFailed), static_cast<unsigned long long>(e.offset()),
                      std::strerror(e.errorNumber()));
        return text;
    }
    if (!e.moduleMessage().empty()) return e.moduleMessage();
    std::string text = e.what();
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".\n";
}

// The envelope, or the text to raise; the recording is closed on return.
bool envelopeOf(const Request& r, qelbor::Envelope* e, std::string* error) {
    try {
        const std::shared_ptr<const qelbor::Recording> recording = qelbor::Recording::open(r.path);
        *e = recording->envelope(r.axis, r.first, r.count, r.width);
        if (qelbor::noRowIsData(e->result.verdict))
            throw qelbor::readFailure(e->result);
        return true;
    } catch (const qelbor::Error& failure) {
        *error = raised(failure);
    } catch (const std::bad_alloc&) {
        *error = messageText(kMessageMemory);
    }
    return false;
}

// Null where the host could not make it.
mxArray* doubles(size_t rows, size_t columns, const std::vector<double>& values) {
    if (columns == 0) return mxCreateDoubleMatrix(0, 0, mxREAL);
    mxArray* a = mxCreateDoubleMatrix(rows, columns, mxREAL);
    if (a && !values.empty()) std::memcpy(mxGetPr(a), values.data(), values.size() * sizeof(double));
    return a;
}

// uint8 as Qelbor's logic; 0 x 0 double where there is no logic unit.
mxArray* bits(size_t rows, size_t columns, const std::vector<uint8_t>& values) {
    if (columns == 0) return mxCreateDoubleMatrix(0, 0, mxREAL);
    const mwSize dims[2] = {static_cast<mwSize>(rows), static_cast<mwSize>(columns)};
    mxArray* a = mxCreateNumericArray(2, dims, mxUINT8_CLASS, mxREAL);
    if (a && !values.empty()) std::memcpy(mxGetData(a), values.data(), values.size());
    return a;
}

// The outputs asked for, all or none.
bool makeOutputs(int nlhs, mxArray* plhs[], const qelbor::Envelope& e) {
    const size_t W = static_cast<size_t>(e.width);
    const size_t A = static_cast<size_t>(e.analogColumns), L = static_cast<size_t>(e.logicColumns);
    const int wanted = nlhs > 1 ? nlhs : 1;
    mxArray* made[7] = {};
    made[0] = mxCreateDoubleMatrix(W + 1, 1, mxREAL);
    if (made[0])
        for (size_t k = 0; k <= W; ++k) mxGetPr(made[0])[k] = static_cast<double>(e.edges[k]);
    const std::vector<double>* analog[] = {&e.min, &e.max, &e.first, &e.last};
    for (int o = 1; o < wanted && o < 5; ++o) made[o] = doubles(W, A, *analog[o - 1]);
    if (wanted > 5) made[5] = bits(W, L, e.logicMin);
    if (wanted > 6) made[6] = bits(W, L, e.logicMax);
    bool all = true;
    for (int o = 0; o < wanted; ++o) all = all && made[o];
    for (int o = 0; o < wanted; ++o) {
        if (all) plhs[o] = made[o];
        else if (made[o]) mxDestroyArray(made[o]);
    }
    return all;
}

}  // namespace

extern "C" QELBOR_EXPORT void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    // Unloading the module gives it fresh statics, so this runs again after a reload.
    static bool exitHandlerSet = false;
    if (!exitHandlerSet) {
        mexAtExit(atUnload);
        exitHandlerSet = true;
    }
    if (nrhs != 5 || nlhs > 7) mexErrMsgTxt(messageText(kMessageParameter));
    Request request;
    readArguments(nrhs, prhs, &request);

    static char text[512];
    {
        qelbor::Envelope e;
        std::string error;
        const bool ok = envelopeOf(request, &e, &error);
        // Here, on the calling thread, as the host allows: never from a worker.
        if (const char* warning = qelbor::takeThreadsWarning()) mexWarnMsgTxt(warning);
        if (ok && makeOutputs(nlhs, plhs, e)) {
            if (e.result.dataError) mexPrintf("%s", messageText(kMessageData));
            return;
        }
        if (ok) error = messageText(kMessageMemory);
        std::snprintf(text, sizeof text, "%s", error.c_str());
    }
    mexErrMsgTxt(text);
}
