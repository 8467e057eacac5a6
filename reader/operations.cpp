// The host operations the readers call, served for the doors that run
// outside any MEX host (the command-line tool, the Python extension):
// memory from the C heap, and no printing, since every message the readers
// say reaches these doors as a kind in a report (listenForMessages).
#include <cstdlib>

#include "recording/operations.h"

void* hostAllocate(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void hostFree(void* pointer) { std::free(pointer); }

void hostPrint(const char*) {}
