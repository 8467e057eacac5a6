// Opening the file a call names, as Qelbor and QelborInfo both do.
#ifndef QELBOR_FILE_NAME_H
#define QELBOR_FILE_NAME_H

#include "mex_api.h"
#include "../recording/recording.h"

// The name the char array `name` holds, as UTF-8 from mxMalloc (the caller
// frees it); null for a name that names no file (one holding a NUL) or
// when memory fails.
char* fileNameText(const mxArray* name);

// Opens the file the char array `name` names, or ends the call with
// "Can't open file.": a name holding a NUL names no file.
void openNamedFile(RecordingFile* file, const mxArray* name);

#endif
