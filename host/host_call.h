// The C++ side of our own host: make inputs, call mexFunction, look at what
// came back. Used by the tests, the command-line tool, the benchmarks and the
// fuzz target.
#ifndef QELBOR_HOST_CALL_H
#define QELBOR_HOST_CALL_H

#include <memory>
#include <string>
#include <vector>

#include "mex.h"

namespace host {

struct ArrayDeleter {
    void operator()(mxArray* array) const { mxDestroyArray(array); }
};
using Array = std::unique_ptr<mxArray, ArrayDeleter>;

// Inputs. Numeric values are converted to the class as MATLAB would store them.
Array makeString(const std::string& text);
Array makeChars(const std::vector<mxChar>& chars);   // 1 x n, any code units
Array makeDouble(double value);
Array makeNumeric(mxClassID classId, double value);
Array makeComplex(double real, double imaginary);
Array makeEmpty(mxClassID classId);
Array makeOfClass(mxClassID classId);   // 1 x 1 cell, struct or function handle
Array makeDoubleMatrix(size_t rows, size_t columns, const std::vector<double>& values);
struct SparseElement {
    size_t row, column;
    double value;
};
Array makeSparse(size_t rows, size_t columns, std::vector<SparseElement> elements, bool logical = false);

bool poisonByDefault();   // QELBOR_HOST_POISON=1

struct CallOptions {
    // Make the n-th allocation of the call (mxMalloc or an array creation,
    // counted from 1) fail; 0 never fails.
    size_t failAllocationAt = 0;
    // Refuse to create arrays of more elements than this; 0 sets no limit.
    size_t maxArrayElements = 0;
    // A failed allocation ends the call with an error, as MATLAB and Octave
    // do, instead of returning null.
    bool failureEndsCall = false;
    // Fill fresh numeric arrays with 0xA5 bytes instead of zeros, so that an
    // element the module forgets to write shows. On by default when the
    // environment sets QELBOR_HOST_POISON=1.
    bool poisonFreshArrays = poisonByDefault();
};

struct CallResult {
    bool errored = false;
    std::string error;       // the text given to mexErrMsgTxt
    std::string printed;     // everything mexPrintf printed
    std::string warnings;    // each text given to mexWarnMsgTxt, as a line of its own
    std::vector<Array> outputs;   // one per requested output; null when unassigned
    size_t liveBlocks = 0;   // mxMalloc blocks still live when the call returned
    size_t allocations = 0;  // allocations attempted during the call
    size_t arraysAsked = 0;  // array creations the call asked for, failed ones included
};

// Calls the module's mexFunction.
CallResult call(int nlhs, const std::vector<const mxArray*>& inputs, const CallOptions& options = {});

// Calls any function of the MEX signature the same way; for testing the host itself.
using MexEntry = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);
CallResult callEntry(MexEntry entry, int nlhs, const std::vector<const mxArray*>& inputs,
                     const CallOptions& options = {});

// Runs what the module registered with mexAtExit, as a host does when it
// unloads the module. Ours links the module in and cannot drop its statics,
// so the module stays registered and later calls work as before.
void unloadModule();

// Looking at arrays.
std::vector<size_t> dimensions(const mxArray* array);
const double* doubles(const mxArray* array);
const uint8_t* bytes(const mxArray* array);
std::string text(const mxArray* array);   // char array, column-major, as bytes
// The value of field `name` of element `index` of a struct array; null when none.
const mxArray* field(const mxArray* array, size_t index, const std::string& name);

}  // namespace host

#endif
