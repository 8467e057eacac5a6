// The 1024-byte file header: the four marks and the two section offsets.
#include <cstring>

#include "operations.h"
#include "recording.h"

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Base-16 text by strtol's rules, clamped to the signed 32-bit range. Written
// out rather than calling strtol so that neither the locale nor the width of
// long changes the result.
int32_t parseHexOffset(const char* text) {
    const char* p = text;
    while (isCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) p += 2;
    int64_t value = 0;
    const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
    for (int digit; (digit = hexDigit(*p)) >= 0; ++p) {
        value = value * 16 + digit;
        if (value > limit) value = limit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

int32_t offsetField(const unsigned char* header, int field) {
    char text[layout::kOffsetTextSize + 2];
    std::memset(text, 0, sizeof text);
    std::strncpy(text, reinterpret_cast<const char*>(header + field), layout::kOffsetTextSize);
    return parseHexOffset(text);
}

// Whether the header holds `mark` (its characters, not its terminator) at `at`.
bool marked(const unsigned char* header, int at, const char* mark) {
    return std::memcmp(header + at, mark, std::strlen(mark)) == 0;
}

}  // namespace

bool readFileHeader(RecordingFile* file, int32_t* infoOffset, int32_t* dataOffset) {
    using namespace layout;
    unsigned char* header = readBlockBody(kFileHeaderSize, 0, file);
    if (!header) return false;
    bool ok = false;
    if (!marked(header, kWaveMark, kWaveMarkText) || !marked(header, kWaveMarkSecond, kWaveMarkSecondText)) {
        sayMessage(kMessageNotWave);
    } else if (!marked(header, kModelMark, kModelMarkText) || !marked(header, kKindMark, kKindMarkText)) {
        sayMessage(kMessageNotR4T0);
    } else {
        *infoOffset = offsetField(header, kInfoOffsetText);
        *dataOffset = offsetField(header, kDataOffsetText);
        ok = true;
    }
    hostFree(header);
    return ok;
}
