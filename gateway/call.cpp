#include "call.h"

#include "mex_api.h"

namespace {

RecordingFile* callFile() {
    static RecordingFile file;
    return &file;
}

// The host is about to unload the module: nothing of it may keep running.
void atUnload() {
    closeCallFile();
    stopDecodeThreads();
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
