// Our own MEX host: the operations the module calls, under their usual names.
// Written for Qelbor's needs only; arrays are column-major and zero-filled.
// The test build puts host/ on the include path, so that the gateway's
// <mex.h> is this one there, as it is MATLAB's or Octave's in theirs.
#ifndef QELBOR_HOST_MEX_H
#define QELBOR_HOST_MEX_H

#include <cstddef>
#include <cstdint>

#define QELBOR_OWN_HOST 1

struct mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;
typedef uint16_t mxChar;
typedef bool mxLogical;

enum mxClassID {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
};

enum mxComplexity { mxREAL = 0, mxCOMPLEX = 1 };

extern "C" {
void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

void mexSetTrapFlag(int flag);
int mexAtExit(void (*handler)(void));
[[noreturn]] void mexErrMsgTxt(const char* message);
int mexPrintf(const char* format, ...);
void mexWarnMsgTxt(const char* message);

void* mxMalloc(size_t size);
void mxFree(void* pointer);

mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize columns, mxComplexity complexity);
mxArray* mxCreateNumericArray(mwSize dimensionCount, const mwSize* dimensions, mxClassID classId,
                              mxComplexity complexity);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateLogicalMatrix(mwSize rows, mwSize columns);
mxArray* mxCreateStructMatrix(mwSize rows, mwSize columns, int fieldCount, const char** fieldNames);
void mxSetField(mxArray* array, mwIndex index, const char* name, mxArray* value);
void mxDestroyArray(mxArray* array);

mxClassID mxGetClassID(const mxArray* array);
bool mxIsChar(const mxArray* array);
bool mxIsNumeric(const mxArray* array);
bool mxIsLogical(const mxArray* array);
bool mxIsComplex(const mxArray* array);
bool mxIsEmpty(const mxArray* array);
bool mxIsSparse(const mxArray* array);
mwIndex* mxGetIr(const mxArray* array);
mwIndex* mxGetJc(const mxArray* array);
size_t mxGetNumberOfElements(const mxArray* array);
size_t mxGetElementSize(const mxArray* array);
size_t mxGetM(const mxArray* array);
size_t mxGetN(const mxArray* array);
void mxSetM(mxArray* array, mwSize rows);
void mxSetN(mxArray* array, mwSize columns);
double* mxGetPr(const mxArray* array);
void* mxGetData(const mxArray* array);
int mxGetString(const mxArray* array, char* buffer, mwSize length);
mxChar* mxGetChars(const mxArray* array);

// Our host's own: false while fresh numeric arrays are poisoned rather than
// zeroed (CallOptions::poisonFreshArrays, or QELBOR_HOST_POISON=1).
bool qelborHostArraysZeroed(void);
}

// What the module asks of any host: whether its new numeric arrays are zero.
inline bool freshArraysZeroed() { return qelborHostArraysZeroed(); }

#endif
