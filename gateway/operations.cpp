// The readers' host operations in a MEX: the host's memory (which the host
// frees itself when a call ends in an error) and its printing.
#include "mex_api.h"
#include "../recording/operations.h"

void* hostAllocate(size_t size) { return mxMalloc(size); }

void hostFree(void* pointer) { mxFree(pointer); }

void hostPrint(const char* text) { mexPrintf("%s", text); }
