// The three host operations the readers call: memory, and printing a
// message. A MEX build takes them from its host's mex.h; every other build
// links whoever serves them (the doors' own small layer, or the test host).
#ifndef QELBOR_RECORDING_OPERATIONS_H
#define QELBOR_RECORDING_OPERATIONS_H

#if defined(MATLAB_MEX_FILE) || defined(MEX_DEBUG) || defined(QELBOR_REAL_MEX)
#include <mex.h>
#else
#include <cstddef>

extern "C" {
void* mxMalloc(size_t size);
void mxFree(void* pointer);
int mexPrintf(const char* format, ...);
}
#endif

#endif
