// Little-endian fields, the 16-byte rounding, the decimal-exponent numbers,
// tagged headers and block bodies.
#include <cstring>

#include "operations.h"
#include "powers_of_ten.h"
#include "recording.h"

// The remainder keeps the sign of n, so 17 gives 32 and 32 stays, but -5 gives 16, not 0.
int32_t roundUp16(int32_t n) {
    // C remainder (sign of n), and a sum that wraps in 32 bits as the format's
    // writer computed it, without signed overflow here.
    int32_t remainder = n % 16;
    if (remainder == 0) return n;
    int64_t sum = static_cast<int64_t>(n) + 16 - remainder;
    // Near the top of the range the result turns negative: 2147483647 gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(sum)));
}


// An unsigned 16-bit mantissa, then a signed exponent byte: 19 00 FF is 25 times ten to the -1, or
// 2.5.
double readD3(const unsigned char* bytes) {
    return static_cast<double>(readU16le(bytes)) * powerOfTen(static_cast<int8_t>(bytes[2]));
}

double readD5(const unsigned char* bytes) {
    return static_cast<double>(readI32le(bytes)) * powerOfTen(static_cast<int8_t>(bytes[4]));
}

bool tagEquals(const unsigned char* bytes, const char* tag) {
    return std::memcmp(bytes, tag, kTagSize) == 0;
}

const unsigned char* bodyField(const BlockBody* body, int64_t index, int64_t count) {
    // Comparing with size - count avoids a sum that could overflow; count is checked first, so the
    // difference stays non-negative.
    if (index < 0 || count < 0 || count > body->size || index > body->size - count) return nullptr;
    return body->data + index;
}

// Failure sticks: after one field that does not fit, later takes give null too, so a caller can
// check ok once at the end.
const unsigned char* cursorTake(BodyCursor* cursor, int64_t count) {
    const unsigned char* field = cursor->ok ? bodyField(cursor->body, cursor->at, count) : nullptr;
    if (!field) {
        cursor->ok = false;
        return nullptr;
    }
    cursor->at += count;
    return field;
}

// The position moves past the header even when the tag differs; size must be at least kTagSize.
bool readTaggedHeader(unsigned char* buffer, size_t size, const char* tag, RecordingFile* file) {
    return fileRead(file, buffer, size) && tagEquals(buffer, tag);
}

// Reads from the current position; start and end give only the size. The caller frees the result
// with hostFree.
unsigned char* readBlockBody(int32_t end, int32_t start, RecordingFile* file) {
    int64_t size = static_cast<int64_t>(end) - start;
    if (size <= 0) return nullptr;
    unsigned char* body = static_cast<unsigned char*>(hostAllocate(static_cast<size_t>(size)));
    if (!body) return nullptr;
    if (!fileRead(file, body, static_cast<size_t>(size))) {
        hostFree(body);
        return nullptr;
    }
    return body;
}

bool readBlockHeader(unsigned char header[kBlockHeaderSize], RecordingFile* file) {
    return fileRead(file, header, kBlockHeaderSize);
}

uint16_t blockLength(const unsigned char header[kBlockHeaderSize]) { return readU16le(header + layout::kBlockLength); }

uint16_t blockParameterOffset(const unsigned char header[kBlockHeaderSize]) {
    return readU16le(header + layout::kBlockParameterBase);
}
