// Arithmetic on sizes and file positions that says when it does not fit,
// instead of wrapping: every size is checked before it is allocated or used.
#ifndef QELBOR_RUNTIME_CHECKED_H
#define QELBOR_RUNTIME_CHECKED_H

#include <cstdint>

inline bool checkedMultiply(uint64_t a, uint64_t b, uint64_t* product) {
    if (b != 0 && a > UINT64_MAX / b) return false;
    *product = a * b;
    return true;
}

inline bool checkedAdd(uint64_t a, uint64_t b, uint64_t* sum) {
    if (a > UINT64_MAX - b) return false;
    *sum = a + b;
    return true;
}

// A file position moved by `delta`: false when it would overflow or fall
// before the start of the file.
inline bool checkedMove(int64_t* position, int64_t delta) {
    if (delta > 0 && *position > INT64_MAX - delta) return false;
    if (delta < 0 && *position < INT64_MIN - delta) return false;
    *position += delta;
    return *position >= 0;
}

#endif
