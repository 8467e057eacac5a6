// The outputs through the public API: MATLAB, and our own host. Both return
// them without a copy; MATLAB's are zero when made, our host's are not while
// it poisons them (freshArraysZeroed).
#include "outputs.h"

#include <cstring>

extern "C" bool makeOutputs(const ReadContext* context, mxArray* outputs[], WaveformBuffers* buffers) {
    const mwSize rows = context->pointCount;
    makeLabelOutputs(context, outputs);
    outputs[2] = mxCreateDoubleMatrix(rows, 1, mxREAL);
    outputs[3] = context->analogColumns > 0
                     ? mxCreateDoubleMatrix(rows, static_cast<mwSize>(context->analogColumns), mxREAL)
                     : mxCreateDoubleMatrix(0, 0, mxREAL);
    if (context->logicProbes > 0) {
        mwSize dims[2] = {rows, static_cast<mwSize>(logicColumnsOf(context))};
        outputs[4] = mxCreateNumericArray(2, dims, mxUINT8_CLASS, mxREAL);
    } else {
        outputs[4] = mxCreateDoubleMatrix(0, 0, mxREAL);
    }
    buffers->zeroed = freshArraysZeroed();
    bool made = true;
    for (int i = 0; i < 5; ++i) made = made && outputs[i];
    if (!made) {
        // What was made goes back as it is when every output is made: zero.
        for (int i = 2; i < 5; ++i)
            if (outputs[i] && !buffers->zeroed && mxGetData(outputs[i]))
                std::memset(mxGetData(outputs[i]), 0, mxGetNumberOfElements(outputs[i]) * mxGetElementSize(outputs[i]));
        return false;
    }
    buffers->time = mxGetPr(outputs[2]);
    buffers->analog = context->analogColumns > 0 ? mxGetPr(outputs[3]) : nullptr;
    buffers->logic = context->logicProbes > 0 ? static_cast<uint8_t*>(mxGetData(outputs[4])) : nullptr;
    return true;
}
