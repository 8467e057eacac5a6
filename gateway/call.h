// What the module's two MEX entry points share: the exported name, and the
// file of the call in progress.
#ifndef QELBOR_GATEWAY_CALL_H
#define QELBOR_GATEWAY_CALL_H

#include "../recording/recording.h"

#if defined(_WIN32)
#define QELBOR_EXPORT __declspec(dllexport)
#else
#define QELBOR_EXPORT __attribute__((visibility("default")))
#endif

// The file of the call in progress, closed: static, as it holds the read
// buffer, so the host's stack is spared. A host that ends a call on a failed
// allocation (MATLAB, Octave) leaves the previous call's file open; it is
// closed here at the latest, and at the latest when the host unloads the
// module.
RecordingFile* beginCall();

// Closes the call's file; for a call that ends through the host.
void closeCallFile();

#endif
