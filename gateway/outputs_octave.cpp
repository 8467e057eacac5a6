// The outputs in Octave. Arrays made by mxCreate* are copied by Octave when
// the call returns, which doubles the peak memory and costs a pass over every
// byte; arrays Octave makes itself (zeros) are filled on one thread. So a large
// output is zeroed memory from calloc, adopted by an Octave array without
// being touched, and handed over as an array Octave's MEX layer tracks: it
// goes back to the caller as it is and its pages are first touched by the
// decoder's threads. Zeroed memory keeps rows without data untouched, as in
// MATLAB; outputs below 64 MiB skip the clearing (makeOutputs), and those
// below 64 KiB are made the plain way, their copy cheap. Octave frees the
// memory with operator delete, which in glibc's C++ runtime is free().
//
// This knows Octave's internals, so it is used only with the Octave it was
// built for; any other falls back to zeros() through mexCallMATLAB.
#define QELBOR_OCTAVE_INTERNALS 1

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "outputs.h"
#include "../runtime/checked.h"
#include "../runtime/runtime.h"

#if OCTAVE_MAJOR_VERSION == 7 && defined(__GLIBC__)
#define QELBOR_OCTAVE_ADOPT 1
#else
#define QELBOR_OCTAVE_ADOPT 0
#endif

namespace {

// The running Octave is the one whose headers this was built with.
// QELBOR_OCTAVE_PUBLIC_ARRAYS=1 takes the fallback anyway, for its tests.
bool builtForThisOctave() {
    static int known = -1;
    if (known < 0) {
        known = 0;
        const char* fallback = std::getenv("QELBOR_OCTAVE_PUBLIC_ARRAYS");
        if (fallback && std::strcmp(fallback, "1") == 0) return false;
        mxArray* version = nullptr;
        if (mexCallMATLAB(1, &version, 0, nullptr, "OCTAVE_VERSION") == 0 && version) {
            char text[64];
            if (mxGetString(version, text, sizeof text) == 0 && std::strcmp(text, OCTAVE_VERSION) == 0) known = 1;
            mxDestroyArray(version);
        }
    }
    return known == 1;
}

#if QELBOR_OCTAVE_ADOPT
// An array the MEX layer tracks, sharing `value`'s memory: an mxArray made
// around an octave_value directly is never freed by Octave, so it is passed
// once through builtin(class, x), which returns x itself, and then deleted.
// One that comes back with other memory (a builtin of the user's) is not
// used.
mxArray* tracked(const octave_value& value, const char* className, const void* data) {
    mxArray* untracked = new mxArray(MX_HAS_INTERLEAVED_COMPLEX, value);
    mxArray* args[2] = {mxCreateString(className), untracked};
    mxArray* result = nullptr;
    const int status = mexCallMATLAB(1, &result, 2, args, "builtin");
    mxDestroyArray(args[0]);
    delete untracked;
    if (status != 0 || !result) return nullptr;
    if (mxGetData(result) != data) {
        mxDestroyArray(result);
        return nullptr;
    }
    return result;
}

template <typename T, typename OctaveArray>
mxArray* adopted(mwSize rows, mwSize columns, const char* className, bool cleared) {
    T* data = static_cast<T*>(cleared ? std::calloc(rows * columns, sizeof(T)) : std::malloc(rows * columns * sizeof(T)));
    if (!data) return nullptr;
    adviseHugePages(data, rows * columns * sizeof(T));
    // From here on Octave owns the memory.
    Array<T> array(data, dim_vector(static_cast<octave_idx_type>(rows), static_cast<octave_idx_type>(columns)));
    return tracked(octave_value(OctaveArray(array)), className, data);
}
#endif

// zeros(rows, columns[, 'uint8']) from Octave itself: public, tracked, and
// returned without a copy, but filled on one thread.
mxArray* zeros(mwSize rows, mwSize columns, bool bytes) {
    mxArray* args[3] = {mxCreateDoubleMatrix(1, 1, mxREAL), mxCreateDoubleMatrix(1, 1, mxREAL),
                        bytes ? mxCreateString("uint8") : nullptr};
    mxGetPr(args[0])[0] = static_cast<double>(rows);
    mxGetPr(args[1])[0] = static_cast<double>(columns);
    mxArray* result = nullptr;
    int status = mexCallMATLAB(1, &result, bytes ? 3 : 2, args, "zeros");
    for (mxArray* a : args) mxDestroyArray(a);
    return status == 0 ? result : nullptr;
}

// Below this size an output is made the plain way: Octave's copy of it on
// the way back costs less than handing over an adopted array.
const uint64_t kPlainOutputBytes = uint64_t(64) << 10;

// A data output of `rows` x `columns`, its memory cleared or as the
// allocator gives it. Arrays of fewer than two elements are made the plain
// way too: Octave turns a 1 x 1 array into a scalar of its own, which would
// not keep adopted memory.
mxArray* dataOutput(mwSize rows, mwSize columns, bool bytes, bool cleared) {
    const mwSize elements = rows * columns;
    const uint64_t size = static_cast<uint64_t>(elements) * (bytes ? 1 : sizeof(double));
    mxArray* made = nullptr;
    if (elements >= 2 && size >= kPlainOutputBytes && builtForThisOctave()) {
#if QELBOR_OCTAVE_ADOPT
        made = bytes ? adopted<octave_uint8, uint8NDArray>(rows, columns, "uint8", cleared)
                     : adopted<double, NDArray>(rows, columns, "double", cleared);
#else
        (void)cleared;
#endif
    }
    if (!made && elements >= 2 && size >= kPlainOutputBytes) made = zeros(rows, columns, bytes);
    if (made) return made;
    if (!bytes) return mxCreateDoubleMatrix(rows, columns, mxREAL);
    mwSize dims[2] = {rows, columns};
    return mxCreateNumericArray(2, dims, mxUINT8_CLASS, mxREAL);
}

// Whether an array of `rows` x `columns` elements of `item` bytes is
// cleared by the system: small ones skip the clearing, the decoder writing
// them whole. One too large to count is cleared.
bool clearedArray(mwSize rows, mwSize columns, uint64_t item) {
    uint64_t bytes = 0;
    return !checkedMultiply(static_cast<uint64_t>(rows), static_cast<uint64_t>(columns), &bytes) ||
           !checkedMultiply(bytes, item, &bytes) || clearedBySystem(bytes);
}

}  // namespace

extern "C" bool makeOutputs(const ReadContext* context, mxArray* outputs[], WaveformBuffers* buffers) {
    const mwSize rows = context->pointCount;
    const mwSize analogColumns = static_cast<mwSize>(context->analogColumns);
    const mwSize logicColumns = static_cast<mwSize>(logicColumnsOf(context));
    bool cleared[5] = {true, true, clearedArray(rows, 1, sizeof(double)), true, true};
    if (analogColumns > 0) cleared[3] = clearedArray(rows, analogColumns, sizeof(double));
    if (context->logicProbes > 0) cleared[4] = clearedArray(rows, logicColumns, 1);
    makeLabelOutputs(context, outputs);
    outputs[2] = dataOutput(rows, 1, false, cleared[2]);
    outputs[3] = analogColumns > 0 ? dataOutput(rows, analogColumns, false, cleared[3])
                                   : mxCreateDoubleMatrix(0, 0, mxREAL);
    outputs[4] = context->logicProbes > 0 ? dataOutput(rows, logicColumns, true, cleared[4])
                                          : mxCreateDoubleMatrix(0, 0, mxREAL);
    buffers->zeroed = cleared[2] && cleared[3] && cleared[4];
    bool made = true;
    for (int i = 0; i < 5; ++i) made = made && outputs[i];
    if (!made) {
        // What was made goes back as it is: zero.
        for (int i = 2; i < 5; ++i)
            if (!cleared[i] && outputs[i] && mxGetData(outputs[i]))
                std::memset(mxGetData(outputs[i]), 0, mxGetNumberOfElements(outputs[i]) * mxGetElementSize(outputs[i]));
        return false;
    }
    buffers->time = static_cast<double*>(mxGetData(outputs[2]));
    buffers->analog = context->analogColumns > 0 ? static_cast<double*>(mxGetData(outputs[3])) : nullptr;
    buffers->logic = context->logicProbes > 0 ? static_cast<uint8_t*>(mxGetData(outputs[4])) : nullptr;
    return rows == 0 || (buffers->time && (buffers->analog || context->analogColumns == 0) &&
                         (buffers->logic || context->logicProbes == 0));
}
