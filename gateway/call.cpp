#include "call.h"

#include "mex_api.h"
#include "../recording/index.h"
#include "../runtime/runtime.h"

namespace {

RecordingFile* callFile() {
    static RecordingFile file;
    return &file;
}

// The host unloads the module: nothing of it may keep running or outlive
// that, and the block index's memory is the C heap's, which the host does
// not free.
void atUnload() {
    closeCallFile();
    stopDecodeThreads();
    releaseBlockIndex();
}

}  // namespace

void closeCallFile() { fileClose(callFile()); }

RecordingFile* beginCall() {
    // Unloading the module gives it fresh statics, so this runs again after a reload.
    static bool exitHandlerSet = false;
    if (!exitHandlerSet) {
        mexAtExit(atUnload);
        exitHandlerSet = true;
    }
    RecordingFile* file = callFile();
    fileClose(file);
    return file;
}
