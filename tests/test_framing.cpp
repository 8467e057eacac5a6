// Little-endian fields, rounding, decimal-exponent numbers, tagged headers
// and block bodies.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

namespace {

TEST(Framing, FieldsAtOddOffsetsWithTheSignBitSet) {
    // The fields start one byte in, so an aligned read would be caught.
    const unsigned char bytes[] = {0x99, 0x01, 0x02, 0xFE, 0xFF, 0xFF, 0xFF, 0x80};
    EXPECT_EQ(readU16le(bytes + 1), 513);
    EXPECT_EQ(readU16le(bytes + 6), 0x80FF);
    EXPECT_EQ(readI32le(bytes + 3), -2);
    EXPECT_EQ(readU32le(bytes + 3), 4294967294u);
    EXPECT_EQ(readI32le(bytes + 4), static_cast<int32_t>(0x80FFFFFF));
}

TEST(Framing, RoundUp16AtItsBoundaries) {
    const struct { int32_t n, expected; } cases[] = {
        {0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {48, 48}, {65535, 65536},
        // Signed rule: a negative remainder adds more than 16.
        {-1, 16}, {-16, -16}, {-17, 0},
        // The sum wraps in 32 bits.
        {INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(roundUp16(c.n), c.expected) << c.n;
}

TEST(Framing, DecimalExponentNumbers) {
    const struct { writer::Bytes bytes; bool d5; double expected; } cases[] = {
        {{0xFB, 0xFF, 0xFF, 0xFF, 0xFD}, true, -5 * 1e-3},   // -0.005
        {{0x19, 0x00, 0xFA}, false, 25 * 1e-6},             // 0.000025
        {{0xFF, 0xFF, 0x02}, false, 6553500.0},                              // mantissa unsigned
        {{0x00, 0x00, 0x00, 0x80, 0x01}, true, -21474836480.0},
        {{0x07, 0x00, 0x00, 0x00, 0x80}, true, 7 * 1e-128},
        {{0x01, 0x00, 0x17}, false, 0x1.52d02c7e14af7p+76},   // 10^23 as glibc's pow rounds it
        {{0x03, 0x00, 0x7F}, false, 3 * 1e127},
    };
    for (const auto& c : cases) {
        double got = c.d5 ? readD5(c.bytes.data()) : readD3(c.bytes.data());
        EXPECT_EQ(got, c.expected);
    }
    // The power first, then one product: not a division by 10^3.
    EXPECT_EQ(readD5(cases[0].bytes.data()), -5.0 * 0.001);
#if defined(__GLIBC__)
    // Every power is the one glibc's pow gives, so that Linux keeps its
    // results and every other system has them too.
    for (int e = -128; e <= 127; ++e) EXPECT_EQ(powerOfTen(e), std::pow(10.0, e)) << "10^" << e;
#endif
}

TEST(Framing, TaggedHeaderShortReadAndMismatchStillMoving) {
    writer::Bytes contents = writer::filled(40);
    writer::putText(contents, 0, "LWBBWDAT");
    support::OpenRecording f(contents);
    unsigned char buffer[32];
    EXPECT_FALSE(readTaggedHeader(buffer, 32, "LWBBWINF", f.file()));
    EXPECT_EQ(f.file()->position, 32);
    ASSERT_TRUE(fileSeek(f.file(), 0));
    EXPECT_TRUE(readTaggedHeader(buffer, 32, "LWBBWDAT", f.file()));
    EXPECT_FALSE(readTaggedHeader(buffer, 16, "LWBBWDAT", f.file()));   // 8 bytes left
    EXPECT_EQ(f.file()->position, 40);
}

TEST(Framing, BlockBodySizesAndShortReadsLeaveNothingAllocated) {
    support::OpenRecording f(writer::filled(1000));
    const struct { int32_t end, start; const char* result; } cases[] = {
        {1024, 0, "null"},   // the file has 1000 bytes
        {1000, 0, "body"},
        {16, 16, "null"},    // length 1..16: empty body
        {0, 16, "null"},     // length 0: negative body
        {32, 16, "body"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fileSeek(f.file(), 0));
        host::CallResult r = support::runInHost([&] {
            unsigned char* body = readBlockBody(c.end, c.start, f.file());
            mexPrintf(body ? "body" : "null");
            mxFree(body);
        });
        EXPECT_EQ(r.printed, c.result) << c.end << " " << c.start;
        EXPECT_EQ(r.liveBlocks, 0u);
        EXPECT_EQ(r.allocations, c.end - c.start > 0 ? 1u : 0u);
    }
}

TEST(Framing, BodyFieldRefusesEverythingOutside) {
    unsigned char data[10] = {};
    BlockBody body = {data, 10};
    const struct { int64_t index, count; bool inside; } cases[] = {
        {0, 10, true}, {9, 1, true}, {10, 0, true}, {9, 2, false}, {10, 1, false},
        {-1, 1, false}, {0, 11, false}, {INT64_MAX, 1, false}, {1, INT64_MAX, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bodyField(&body, c.index, c.count) != nullptr, c.inside) << c.index << "+" << c.count;
}

}  // namespace
