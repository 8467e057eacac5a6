// Opening the file a call names, as Qelbor and QelborInfo both do.
#include "file_name.h"

// True when a code unit of the name is 0: no file has such a name, and the
// converted string would end there and name another file.
static bool nameHasNul(const mxArray* name, size_t characters) {
    if (characters == 0) return false;
    const mxChar* units = mxGetChars(name);
    if (!units) return true;
    for (size_t i = 0; i < characters; ++i)
        if (units[i] == 0) return true;
    return false;
}

char* fileNameText(const mxArray* name) {
    size_t characters = mxGetM(name) * mxGetN(name);
    if (nameHasNul(name, characters)) return nullptr;
    // A UTF-16 unit takes up to three bytes of UTF-8 (a pair, four).
    size_t length = 3 * characters + 1;
    char* buffer = static_cast<char*>(mxMalloc(length));
    if (!buffer) return nullptr;
    // A name that did not fit whole would open another file.
    if (mxGetString(name, buffer, static_cast<mwSize>(length)) != 0) {
        mxFree(buffer);
        return nullptr;
    }
    return buffer;
}

// Opens the named file, or ends the call.
void openNamedFile(RecordingFile* file, const mxArray* name) {
    char* buffer = fileNameText(name);
    bool opened = buffer && fileOpen(file, buffer);
    mxFree(buffer);
    if (!opened) mexErrMsgTxt(messageText(kMessageCannotOpen));
}
