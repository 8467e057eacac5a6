// A fuzz input is a 4-byte argument prefix followed by the recording itself.
// The prefix comes first so that growing or shrinking the recording never
// changes the arguments the mutator had settled on.
//
//   byte 0  bits 0-1  inputs given, 1 to 4 (file name, axis, first point, count)
//           bit 2     time axis 2 instead of 1
//           bit 3     first point counted down from 2^32 - 1 (start past any total)
//           bit 4     count counted down from 2^32 - 1 (sums that wrap)
//           bits 5-7  decoding threads - 1 (1 to 8)
//   byte 1            first point (or its distance below 2^32 - 1)
//   bytes 2-3         count - 1, little-endian (or its distance below 2^32 - 1)
#ifndef QELBOR_FUZZ_ARGUMENTS_H
#define QELBOR_FUZZ_ARGUMENTS_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace fuzzargs {

constexpr size_t kPrefixSize = 4;

struct Arguments {
    int inputs = 1;
    double axis = 1;
    double first = 0;
    double count = 1;
    int threads = 1;
};

// A shorter input than the prefix is all recording, read with one input.
inline Arguments decode(const uint8_t* data, size_t size) {
    Arguments a;
    if (size < kPrefixSize) return a;
    const uint8_t mode = data[0];
    const uint32_t count = static_cast<uint32_t>(data[2] | (data[3] << 8));
    a.inputs = 1 + (mode & 3);
    a.axis = (mode & 4) ? 2 : 1;
    a.first = (mode & 8) ? 4294967295.0 - data[1] : data[1];
    a.count = (mode & 16) ? 4294967295.0 - count : 1.0 + count;
    a.threads = 1 + ((mode >> 5) & 7);
    return a;
}

// The prefix for a call with `inputs` inputs and small first point and count.
inline std::array<uint8_t, kPrefixSize> encode(int inputs, int axis, uint8_t first, uint16_t count) {
    const uint16_t stored = count == 0 ? 0 : static_cast<uint16_t>(count - 1);
    return {static_cast<uint8_t>((inputs - 1) | (axis == 2 ? 4 : 0)), first, static_cast<uint8_t>(stored),
            static_cast<uint8_t>(stored >> 8)};
}

}  // namespace fuzzargs

#endif
