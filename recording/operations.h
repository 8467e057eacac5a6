// The three host operations the readers call: memory, and printing a
// message. Under names of our own, so that no door but a MEX defines the
// host's: a MEX serves them from its host's mex.h (gateway/operations.cpp),
// the doors that run outside any host from the C heap (reader/operations.cpp).
#ifndef QELBOR_RECORDING_OPERATIONS_H
#define QELBOR_RECORDING_OPERATIONS_H

#include <cstddef>

// Null when memory fails (MATLAB's mxMalloc ends the call instead).
void* hostAllocate(size_t size);
void hostFree(void* pointer);
void hostPrint(const char* text);

#endif
