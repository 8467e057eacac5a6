#include "call.h"

#include "mex_api.h"

namespace {

RecordingFile* callFile() {
    static RecordingFile file;
    return &file;
}

}  // namespace

void closeCallFile() { fileClose(callFile()); }

RecordingFile* beginCall() {
    // Unloading the module gives it fresh statics, so this runs again after a reload.
    static bool exitHandlerSet = false;
    if (!exitHandlerSet) {
        mexAtExit(closeCallFile);
        exitHandlerSet = true;
    }
    RecordingFile* file = callFile();
    fileClose(file);
    return file;
}
