// The numeric inputs of the MEX entry points, read as Qelbor reads them.
#ifndef QELBOR_GATEWAY_ARGUMENTS_H
#define QELBOR_GATEWAY_ARGUMENTS_H

#include <cmath>
#include <cstdint>

#include "mex_api.h"
#include "../recording/recording.h"

inline const double kTwoTo31 = 2147483648.0;
inline const double kLimit = static_cast<double>(kPointLimit);

// The first element of a real numeric or logical input, read as its own class.
// False for an empty, complex or non-numeric input.
inline bool scalarArgument(const mxArray* input, double* value) {
    if (mxIsComplex(input) || mxGetNumberOfElements(input) == 0) return false;
    if (!mxIsNumeric(input) && !mxIsLogical(input)) return false;
    if (mxIsSparse(input)) {
        // The data hold the stored values only: element 0 is the first of
        // them when row 0 of column 0 is stored, and 0 otherwise.
        const mwIndex* ir = mxGetIr(input);
        const mwIndex* jc = mxGetJc(input);
        if (!ir || !jc || jc[1] == 0 || ir[0] != 0) {
            *value = 0;
            return true;
        }
    }
    const void* data = mxGetData(input);
    if (!data) return false;
    switch (mxGetClassID(input)) {
    case mxDOUBLE_CLASS: *value = *static_cast<const double*>(data); break;
    case mxSINGLE_CLASS: *value = *static_cast<const float*>(data); break;
    case mxLOGICAL_CLASS: *value = *static_cast<const mxLogical*>(data) ? 1.0 : 0.0; break;
    case mxINT8_CLASS: *value = *static_cast<const int8_t*>(data); break;
    case mxUINT8_CLASS: *value = *static_cast<const uint8_t*>(data); break;
    case mxINT16_CLASS: *value = *static_cast<const int16_t*>(data); break;
    case mxUINT16_CLASS: *value = *static_cast<const uint16_t*>(data); break;
    case mxINT32_CLASS: *value = *static_cast<const int32_t*>(data); break;
    case mxUINT32_CLASS: *value = *static_cast<const uint32_t*>(data); break;
    case mxINT64_CLASS: *value = static_cast<double>(*static_cast<const int64_t*>(data)); break;
    case mxUINT64_CLASS: *value = static_cast<double>(*static_cast<const uint64_t*>(data)); break;
    default: return false;
    }
    return !std::isnan(*value);
}

// A count argument (first point, number of points): a non-negative value
// below 2^32, truncated toward zero.
inline uint32_t toCount(double value) {
    if (value < kTwoTo31) return static_cast<uint32_t>(value);
    return static_cast<uint32_t>(value - kTwoTo31) + 2147483648u;
}

#endif
