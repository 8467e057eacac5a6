// How large a variable of a version 5 MAT-file can be. Each variable is one
// element whose tag gives its length, everything after the tag's 8 bytes, in
// 32 bits that its readers and matio take as signed: matio writes a longer
// element as garbage.
#ifndef QELBOR_CLI_MAT5_H
#define QELBOR_CLI_MAT5_H

#include <cstdint>

namespace cli {

constexpr uint64_t kMat5LongestElement = 0x7FFFFFFF;

constexpr uint64_t mat5Padded(uint64_t bytes) { return (bytes + 7) / 8 * 8; }

// What a matrix element holds besides its data, as matio writes it
// uncompressed: the array flags and the dimensions (16 bytes each), the name
// (8 bytes up to 4 characters, else a tag and the text padded to 8) and the
// data's tag.
constexpr uint64_t mat5MatrixOverhead(uint64_t nameLength) {
    return 16 + 16 + (nameLength <= 4 ? 8 : 8 + mat5Padded(nameLength)) + 8;
}

// The length in the tag of a rows x columns variable of `bytesEach` bytes
// an element.
constexpr uint64_t mat5MatrixBytes(uint64_t nameLength, uint64_t bytesEach, uint64_t rows, uint64_t columns) {
    return mat5MatrixOverhead(nameLength) + mat5Padded(rows * columns * bytesEach);
}

// The most rows such a variable can have (UINT64_MAX for one without columns).
constexpr uint64_t mat5MostRows(uint64_t nameLength, uint64_t bytesEach, uint64_t columns) {
    return columns == 0 || bytesEach == 0
               ? UINT64_MAX
               : (kMat5LongestElement - mat5MatrixOverhead(nameLength)) / 8 * 8 / (bytesEach * columns);
}

}  // namespace cli

#endif
