/*
 * Implements the MEX functions against plain heap memory and runs an entry point as a host would.
 * Arrays built by newArray and blocks from mxMalloc are recorded in a per-thread call state while
 * a call is active; outside one the same functions work without counting or recording. callEntry
 * resets that state, activates it, runs the entry and turns a thrown CallError into an error
 * result. It then hands over the requested outputs, frees what is still recorded and resets the
 * state again. The exit handler lives outside that state, so it survives from call to call.
 */
#include "mex.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "host_call.h"
#include "runtime/runtime.h"

namespace {

// Zero-filled element storage. calloc, as a real host does, so that large
// outputs cost no extra pass over their memory.
class Storage {
public:
    Storage() = default;
    // The class owns a raw block, so a copy would free it twice. This also keeps mxArray from
    // being copied.
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() { std::free(data_); }
    // Zeroed unless `poisoned`, when every byte is about to be overwritten:
    // calloc would touch each fresh page twice.
    bool allocate(size_t size, bool poisoned = false) {
        // The old block goes first and its contents are not kept. makeSparse relies on this second
        // use to replace the dense storage newArray made.
        std::free(data_);
        // An empty array still gets one byte, so that a null pointer can only mean failure; size_
        // stays 0 and empty() stays true.
        const size_t bytes = size == 0 ? 1 : size;
        data_ = static_cast<unsigned char*>(poisoned ? std::malloc(bytes) : std::calloc(bytes, 1));
        size_ = data_ ? size : 0;
        if (data_) adviseHugePages(data_, size);
        return data_ != nullptr;
    }
    unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    unsigned char& operator[](size_t i) { return data_[i]; }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

// One array of any class. The element count is the product of dims and is not tied to the storage
// size: a sparse array stores fewer values than it has elements, and cell and struct arrays have
// no element storage.
struct mxArray {
    mxClassID classId = mxDOUBLE_CLASS;
    std::vector<size_t> dims;
    bool complex = false;
    Storage real;
    Storage imaginary;
    bool sparse = false;      // real holds the stored values, column by column
    std::vector<mwIndex> ir;  // row of each stored value
    // The values of column c are at positions jc[c] up to, not including, jc[c + 1]; two equal
    // neighbours mean an empty column.
    std::vector<mwIndex> jc;  // columns + 1 offsets into ir
    // A struct array: its field names, and per element a value for each
    // (field k of element i at i * names + k), which it owns.
    std::vector<std::string> fieldNames;
    // Null until mxSetField gives the slot a value.
    std::vector<mxArray*> fieldValues;
    // Deletes nested structs to any depth. A value held here must therefore not also be in the
    // list of created arrays, or it would be deleted twice.
    ~mxArray() {
        for (mxArray* value : fieldValues) delete value;
    }
};

namespace {

// Removes one entry by moving the last one into its place, so the list keeps no order. An item
// that is not listed, such as one made outside a call, changes nothing.
template <typename T>
void forget(std::vector<T>& list, T item) {
    for (size_t i = list.size(); i-- > 0;)
        if (list[i] == item) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
}

// Carries an error from deep inside the entry back to callEntry, unwinding the stack on the way.
// It does not derive from std::exception, so a handler for that type does not stop it.
struct CallError {
    std::string message;
};

// The state of the call in progress, one per thread: calls on different
// threads are independent, calls on one thread do not nest.
struct CallState {
    // Set only while callEntry runs the entry. Building inputs before a call thus uses up no
    // allocation numbers and is not affected by the failure switches.
    bool active = false;
    std::string printed;
    std::string warnings;
    // Kept as lists, cleared but not freed between calls: a call adds a few
    // and frees most in the order it made them, and under the sanitizers
    // every allocation of the host's own costs as much as the module's.
    std::vector<void*> blocks;
    std::vector<mxArray*> created;
    size_t allocations = 0;
    size_t arraysAsked = 0;
    host::CallOptions options;
};

thread_local CallState state;

// Empties the two lists but frees nothing they point to, so callEntry must release the leftovers
// first. The lists are moved out and back because assigning a new CallState would drop their
// capacity.
void resetState() {
    std::vector<void*> blocks = std::move(state.blocks);
    std::vector<mxArray*> created = std::move(state.created);
    blocks.clear();
    created.clear();
    state = CallState();
    state.blocks = std::move(blocks);
    state.created = std::move(created);
}

// What the module registered with mexAtExit; kept across calls, as a host
// keeps it while the module stays loaded.
void (*exitHandler)(void) = nullptr;

// Bytes per element; 0 for cell, struct, function handle and unknown classes, whose arrays get no
// element storage.
size_t elementSize(mxClassID classId) {
    switch (classId) {
    case mxDOUBLE_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS: return 8;
    case mxSINGLE_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: return 4;
    case mxCHAR_CLASS: case mxINT16_CLASS: case mxUINT16_CLASS: return 2;
    case mxLOGICAL_CLASS: case mxINT8_CLASS: case mxUINT8_CLASS: return 1;
    default: return 0;
    }
}

// Relies on the order of mxClassID: the classes from double to uint64 must stay adjacent, with
// logical and char outside that range.
bool isNumericClass(mxClassID classId) {
    return classId >= mxDOUBLE_CLASS && classId <= mxUINT64_CLASS;
}

const unsigned char kPoison = 0xA5;

// One allocation of the call: false when the test switch says this one fails.
bool allocationAllowed() {
    if (!state.active) return true;
    // Counted before the comparison, so numbering starts at 1. With failAllocationAt = 2 the first
    // request passes, the second fails and the third passes again.
    ++state.allocations;
    if (state.options.failAllocationAt == 0 || state.allocations != state.options.failAllocationAt) return true;
    if (state.options.failureEndsCall) throw CallError{"Out of memory.\n"};
    return false;
}

// All arrays are made here. Null means that a size overflowed, a test switch or limit refused the
// request, or memory ran out. The request is counted in arraysAsked before any check, but in
// allocations only once the element count is known to fit.
mxArray* newArray(mxClassID classId, std::vector<size_t> dims, bool complex) {
    if (state.active) ++state.arraysAsked;
    size_t count = 1;
    for (size_t d : dims) {
        // Tests before multiplying, since the product itself would wrap. With a 64-bit size_t,
        // 2^33 by 2^31 is refused because 2^33 exceeds max / 2^31, which is 2^33 - 1. A zero
        // dimension skips the division.
        if (d != 0 && count > std::numeric_limits<size_t>::max() / d) return nullptr;
        count *= d;
    }
    if (!allocationAllowed()) return nullptr;
    // Comes after the allocation was counted, so an array refused for its size still uses up a
    // number that failAllocationAt can refer to.
    if (state.active && state.options.maxArrayElements != 0 && count > state.options.maxArrayElements)
        return nullptr;
    size_t size = elementSize(classId);
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
    auto* array = new (std::nothrow) mxArray;
    if (!array) return nullptr;
    array->classId = classId;
    array->dims = std::move(dims);
    array->complex = complex;
    // Takes the answer the module itself gets from qelborHostArraysZeroed, so the two cannot
    // disagree. Char, cell and struct arrays are zeroed in either case.
    const bool poisoned = !qelborHostArraysZeroed() && (isNumericClass(classId) || classId == mxLOGICAL_CLASS);
    if (!array->real.allocate(count * size, poisoned) ||
        (complex && !array->imaginary.allocate(count * size, poisoned))) {
        delete array;
        return nullptr;
    }
    if (poisoned) {
        std::memset(array->real.data(), kPoison, array->real.size());
        if (complex) std::memset(array->imaginary.data(), kPoison, array->imaginary.size());
    }
    // Recorded so that callEntry frees it unless it becomes an output, a field value or is
    // destroyed earlier. An array made outside a call belongs to whoever asked for it.
    if (state.active) state.created.push_back(array);
    return array;
}

// Worked out from dims each time, so it follows mxSetM and mxSetN at once. For a sparse array it
// is rows times columns, not the number of stored values.
size_t elementCount(const mxArray* array) {
    size_t count = 1;
    for (size_t d : array->dims) count *= d;
    return count;
}

// Encodes one 16-bit code unit, for which three bytes are enough. 0xE9 becomes C3 A9, and 0x20AC
// becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

template <typename T>
void storeAs(mxArray* array, double value) {
    T v = static_cast<T>(value);
    std::memcpy(array->real.data(), &v, sizeof v);
}

// MATLAB's conversion of a double to an integer class: round, saturate, NaN to 0.
template <typename T>
T saturate(double value) {
    // NaN must be caught first: it fails both comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(value)) return 0;
    // Halves round away from zero. For uint8, 2.5 gives 3, 300 gives 255 and -3 gives 0.
    double r = std::round(value);
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
}

}  // namespace

extern "C" {

// True outside a call whatever the options say, because poisoning applies only while a call is
// active.
bool qelborHostArraysZeroed(void) { return !(state.active && state.options.poisonFreshArrays); }

void mexSetTrapFlag(int) {}

int mexAtExit(void (*handler)(void)) {
    // There is one slot: a later registration replaces the earlier one, and null leaves
    // unloadModule nothing to run.
    exitHandler = handler;
    return 0;
}

void mexErrMsgTxt(const char* message) {
    // Leaves by exception, so it never returns to the module. A null message becomes an empty
    // text, and the call still counts as errored.
    throw CallError{message ? message : ""};
}

int mexPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy and the original is left
    // for the real pass.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
        // vsnprintf needs room for its terminating zero, which the resize then drops: "%d" with 42
        // measures 2, formats into 3 bytes and keeps "42". An empty or failed format (length 0 or
        // less) skips all this.
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
        if (state.active) state.printed += text;
        else std::fputs(text.c_str(), stdout);
    }
    va_end(args);
    return length;
}

void mexWarnMsgTxt(const char* message) {
    const std::string line = std::string(message ? message : "") + "\n";
    if (state.active) state.warnings += line;
    else std::fputs(("Warning: " + line).c_str(), stderr);
}

void* mxMalloc(size_t size) {
    if (!allocationAllowed()) return nullptr;
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block && state.active) state.blocks.push_back(block);
    return block;
}

void mxFree(void* pointer) {
    if (!pointer) return;
    // The block leaves the list before it is freed; otherwise callEntry would count it as live and
    // free it again.
    forget(state.blocks, pointer);
    std::free(pointer);
}

mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize columns, mxComplexity complexity) {
    return newArray(mxDOUBLE_CLASS, {rows, columns}, complexity == mxCOMPLEX);
}

mxArray* mxCreateNumericArray(mwSize dimensionCount, const mwSize* dimensions, mxClassID classId,
                              mxComplexity complexity) {
    // Refused before newArray, so such a request raises neither arraysAsked nor allocations.
    if (!isNumericClass(classId) && classId != mxLOGICAL_CLASS) return nullptr;
    // Padded below to at least two dimensions: {5} becomes 5 x 1, and no dimensions at all becomes
    // 0 x 1.
    std::vector<size_t> dims(dimensions, dimensions + dimensionCount);
    while (dims.size() < 2) dims.push_back(dims.empty() ? 0 : 1);
    return newArray(classId, std::move(dims), complexity == mxCOMPLEX);
}

mxArray* mxCreateString(const char* text) {
    size_t length = std::strlen(text);
    // An empty text makes a 0 x 0 array, whereas makeString makes a 1 x 0 one.
    mxArray* array = newArray(mxCHAR_CLASS, {length == 0 ? size_t(0) : size_t(1), length}, false);
    if (!array) return nullptr;
    for (size_t i = 0; i < length; ++i) {
        // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xE9
        // is stored as 0x00E9, not 0xFFE9.
        mxChar c = static_cast<unsigned char>(text[i]);
        std::memcpy(array->real.data() + 2 * i, &c, 2);
    }
    return array;
}

mxArray* mxCreateLogicalMatrix(mwSize rows, mwSize columns) {
    return newArray(mxLOGICAL_CLASS, {rows, columns}, false);
}

mxArray* mxCreateStructMatrix(mwSize rows, mwSize columns, int fieldCount, const char** fieldNames) {
    mxArray* array = newArray(mxSTRUCT_CLASS, {rows, columns}, false);
    if (!array) return nullptr;
    for (int k = 0; k < fieldCount; ++k) array->fieldNames.push_back(fieldNames[k]);
    // newArray has already checked that rows * columns does not overflow.
    array->fieldValues.assign(rows * columns * static_cast<size_t>(fieldCount), nullptr);
    return array;
}

void mxSetField(mxArray* array, mwIndex index, const char* name, mxArray* value) {
    const auto& names = array->fieldNames;
    const size_t k = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    // With an unknown name or an index past the end, the struct does not take the value; one made
    // in this call stays recorded and is freed when the call ends.
    if (k == names.size() || index >= elementCount(array)) return;
    // As MATLAB: the value is the struct's now, and one it held is not freed.
    array->fieldValues[index * names.size() + k] = value;
    // The struct's destructor deletes the value from now on, so the call's list must let go of it.
    if (value) forget(state.created, value);
}

void mxDestroyArray(mxArray* array) {
    if (!array) return;
    // Also works for arrays made outside a call, which the list does not hold. An array already
    // set as a field must not come here while its struct lives, since the struct deletes it too.
    forget(state.created, array);
    delete array;
}

mxClassID mxGetClassID(const mxArray* array) { return array->classId; }
bool mxIsChar(const mxArray* array) { return array->classId == mxCHAR_CLASS; }
bool mxIsNumeric(const mxArray* array) { return isNumericClass(array->classId); }
bool mxIsLogical(const mxArray* array) { return array->classId == mxLOGICAL_CLASS; }
bool mxIsComplex(const mxArray* array) { return array->complex; }
bool mxIsEmpty(const mxArray* array) { return elementCount(array) == 0; }
bool mxIsSparse(const mxArray* array) { return array->sparse; }
mwIndex* mxGetIr(const mxArray* array) { return array->sparse ? const_cast<mwIndex*>(array->ir.data()) : nullptr; }
mwIndex* mxGetJc(const mxArray* array) { return array->sparse ? const_cast<mwIndex*>(array->jc.data()) : nullptr; }
size_t mxGetNumberOfElements(const mxArray* array) { return elementCount(array); }
size_t mxGetElementSize(const mxArray* array) { return elementSize(array->classId); }
size_t mxGetM(const mxArray* array) { return array->dims.empty() ? 0 : array->dims[0]; }

// Multiplies all dimensions after the first, so a 2 x 3 x 4 array has 12 columns.
size_t mxGetN(const mxArray* array) {
    size_t n = 1;
    for (size_t i = 1; i < array->dims.size(); ++i) n *= array->dims[i];
    return array->dims.size() < 2 ? 0 : n;
}

// Changes the shape only, never the storage, so the new element count must fit what was allocated.
// Dimensions after the first are kept.
void mxSetM(mxArray* array, mwSize rows) {
    if (array->dims.size() < 2) array->dims.resize(2, 0);
    array->dims[0] = rows;
}

void mxSetN(mxArray* array, mwSize columns) {
    // Drops dimensions past the second, matching the way mxGetN folds them: setting 12 on 2 x 3 x
    // 4 gives 2 x 12 with the same count.
    array->dims.resize(2, 0);
    array->dims[1] = columns;
}

// Null for an empty array as well as for another class, so null alone does not tell the two apart.
double* mxGetPr(const mxArray* array) {
    if (array->classId != mxDOUBLE_CLASS || array->real.empty()) return nullptr;
    return reinterpret_cast<double*>(array->real.data());
}

void* mxGetData(const mxArray* array) {
    if (array->real.empty()) return nullptr;
    return array->real.data();
}

// Returns 0 only if the whole text fitted. The buffer is terminated in every case except length 0,
// when it is not touched.
int mxGetString(const mxArray* array, char* buffer, mwSize length) {
    if (length == 0) return 1;
    if (array->classId != mxCHAR_CLASS) {
        buffer[0] = '\0';
        return 1;
    }
    std::string text;
    size_t count = elementCount(array);
    for (size_t i = 0; i < count; ++i) {
        mxChar c;
        std::memcpy(&c, array->real.data() + 2 * i, 2);
        appendUtf8(text, c);
    }
    // length includes the terminator: "abcdef" with length 4 yields "abc" and returns 1. The cut
    // counts bytes, so it can fall inside a multi-byte character.
    size_t copied = text.size() < length - 1 ? text.size() : length - 1;
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    return copied == text.size() ? 0 : 1;
}

mxChar* mxGetChars(const mxArray* array) {
    if (array->classId != mxCHAR_CLASS || array->real.empty()) return nullptr;
    return reinterpret_cast<mxChar*>(array->real.data());
}

}  // extern "C"

namespace host {

bool poisonByDefault() {
    const char* setting = std::getenv("QELBOR_HOST_POISON");
    return setting && std::strcmp(setting, "1") == 0;
}

Array makeString(const std::string& text) {
    std::vector<mxChar> chars(text.begin(), text.end());
    // Rewrites each unit from the unsigned byte, because the range constructor above sign-extends
    // where char is signed. Bytes are not decoded: a two-byte UTF-8 character becomes two units.
    for (size_t i = 0; i < text.size(); ++i) chars[i] = static_cast<unsigned char>(text[i]);
    return makeChars(chars);
}

Array makeChars(const std::vector<mxChar>& chars) {
    Array array(newArray(mxCHAR_CLASS, {1, chars.size()}, false));
    if (!chars.empty()) std::memcpy(array->real.data(), chars.data(), 2 * chars.size());
    return array;
}

Array makeDouble(double value) { return makeNumeric(mxDOUBLE_CLASS, value); }

Array makeNumeric(mxClassID classId, double value) {
    Array array(newArray(classId, {1, 1}, false));
    switch (classId) {
    case mxDOUBLE_CLASS: storeAs<double>(array.get(), value); break;
    case mxSINGLE_CLASS: storeAs<float>(array.get(), value); break;
    case mxLOGICAL_CLASS: array->real[0] = value != 0; break;
    case mxINT8_CLASS: storeAs<int8_t>(array.get(), saturate<int8_t>(value)); break;
    case mxUINT8_CLASS: storeAs<uint8_t>(array.get(), saturate<uint8_t>(value)); break;
    case mxINT16_CLASS: storeAs<int16_t>(array.get(), saturate<int16_t>(value)); break;
    case mxUINT16_CLASS: storeAs<uint16_t>(array.get(), saturate<uint16_t>(value)); break;
    case mxINT32_CLASS: storeAs<int32_t>(array.get(), saturate<int32_t>(value)); break;
    case mxUINT32_CLASS: storeAs<uint32_t>(array.get(), saturate<uint32_t>(value)); break;
    case mxINT64_CLASS: storeAs<int64_t>(array.get(), saturate<int64_t>(value)); break;
    case mxUINT64_CLASS: storeAs<uint64_t>(array.get(), saturate<uint64_t>(value)); break;
    default: break;
    }
    return array;
}

Array makeComplex(double real, double imaginary) {
    Array array(newArray(mxDOUBLE_CLASS, {1, 1}, true));
    std::memcpy(array->real.data(), &real, 8);
    std::memcpy(array->imaginary.data(), &imaginary, 8);
    return array;
}

Array makeEmpty(mxClassID classId) { return Array(newArray(classId, {0, 0}, false)); }

Array makeOfClass(mxClassID classId) { return Array(newArray(classId, {1, 1}, false)); }

Array makeDoubleMatrix(size_t rows, size_t columns, const std::vector<double>& values) {
    Array array(newArray(mxDOUBLE_CLASS, {rows, columns}, false));
    // Values fill column by column: 1 to 6 in a 2 x 3 matrix put 1, 3, 5 in the first row. Surplus
    // values are ignored, and missing ones leave zeros when built outside a call.
    std::memcpy(array->real.data(), values.data(), 8 * std::min(values.size(), rows * columns));
    return array;
}

Array makeSparse(size_t rows, size_t columns, std::vector<SparseElement> elements, bool logical) {
    // The offsets built below assume that the values of a column lie together, in column order;
    // within a column they are ordered by row. Elements at the same position are all kept. Each
    // column index must be below columns.
    std::sort(elements.begin(), elements.end(), [](const SparseElement& a, const SparseElement& b) {
        return a.column != b.column ? a.column < b.column : a.row < b.row;
    });
    Array array(newArray(logical ? mxLOGICAL_CLASS : mxDOUBLE_CLASS, {rows, columns}, false));
    array->sparse = true;
    // Replaces the full-size storage from newArray with room for just the stored values.
    array->real.allocate(elements.size() * (logical ? 1 : 8));
    array->jc.assign(columns + 1, 0);
    for (size_t i = 0; i < elements.size(); ++i) {
        if (logical) array->real[i] = elements[i].value != 0;
        else std::memcpy(array->real.data() + 8 * i, &elements[i].value, 8);
        array->ir.push_back(elements[i].row);
        // Counts each column one place to the right, so that the running sum below turns counts
        // into start offsets. Elements in columns 0, 0 and 2 of 3 give 0 2 0 1, then 0 2 2 3.
        ++array->jc[elements[i].column + 1];
    }
    for (size_t c = 0; c < columns; ++c) array->jc[c + 1] += array->jc[c];
    return array;
}

CallResult call(int nlhs, const std::vector<const mxArray*>& inputs, const CallOptions& options) {
    return callEntry(mexFunction, nlhs, inputs, options);
}

CallResult callEntry(MexEntry entry, int nlhs, const std::vector<const mxArray*>& inputs,
                     const CallOptions& options) {
    CallResult result;
    resetState();
    state.active = true;
    state.options = options;
    // There is a slot even when no output is requested, since a MEX function may still assign
    // plhs[0]. Such an array is not returned but freed with the leftovers.
    std::vector<mxArray*> slots(static_cast<size_t>(nlhs > 0 ? nlhs : 1), nullptr);
    // The entry takes a pointer to non-const elements, which the const vector cannot supply.
    std::vector<const mxArray*> in(inputs);
    try {
        entry(nlhs, slots.data(), static_cast<int>(in.size()), in.empty() ? nullptr : in.data());
    } catch (const CallError& error) {
        result.errored = true;
        result.error = error.message;
    }
    state.active = false;
    // Like MATLAB: outputs go to the caller, everything else the call left is freed.
    for (int i = 0; i < nlhs; ++i) {
        mxArray* slot = slots[static_cast<size_t>(i)];
        // An output leaves the list so that the loop below does not delete it. After an error
        // nothing is handed over: the slots come back null and their arrays are freed as
        // leftovers.
        if (slot && !result.errored) forget(state.created, slot);
        else slot = nullptr;
        result.outputs.emplace_back(slot);
    }
    // Deletes directly, because mxDestroyArray would change the list during the loop.
    for (mxArray* leftover : state.created) delete leftover;
    // Taken before the blocks are freed, so it shows what the module failed to release; leftover
    // arrays are not part of this number.
    result.liveBlocks = state.blocks.size();
    for (void* block : state.blocks) std::free(block);
    // The texts and counters must be taken out before resetState wipes them.
    result.printed = std::move(state.printed);
    result.warnings = std::move(state.warnings);
    result.allocations = state.allocations;
    result.arraysAsked = state.arraysAsked;
    resetState();
    return result;
}

void unloadModule() {
    // Runs after calls have ended, so what the handler prints through mexPrintf goes to stdout and
    // not into a result.
    if (exitHandler) exitHandler();
}

std::vector<size_t> dimensions(const mxArray* array) { return array->dims; }

// The struct keeps ownership, so the pointer is good only while the struct lives and the field is
// not destroyed. Null also means a field that exists but was never set.
const mxArray* field(const mxArray* array, size_t index, const std::string& name) {
    const auto& names = array->fieldNames;
    const size_t k = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    if (array->classId != mxSTRUCT_CLASS || k == names.size() || index >= elementCount(array)) return nullptr;
    return array->fieldValues[index * names.size() + k];
}

const double* doubles(const mxArray* array) {
    return array->classId == mxDOUBLE_CLASS && !array->real.empty()
               ? reinterpret_cast<const double*>(array->real.data())
               : nullptr;
}

// Makes no class check. For an array without elements the pointer is not null, but there is
// nothing to read behind it.
const uint8_t* bytes(const mxArray* array) { return array->real.data(); }

std::string text(const mxArray* array) {
    std::string out;
    // Bounded by the storage too, because dims may promise more elements than are stored.
    size_t count = std::min(elementCount(array), array->real.size() / 2);
    for (size_t i = 0; i < count; ++i) {
        mxChar c;
        std::memcpy(&c, array->real.data() + 2 * i, 2);
        // Keeps the low byte of each unit, which undoes makeString exactly; 0x20AC would come out
        // as the byte AC, where mxGetString writes three UTF-8 bytes.
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace host
