// The buffered file the readers share.
#include <gtest/gtest.h>

#include "support.h"

namespace {

// Byte i is i * 7 + i / 256, cut to eight bits. The second term shifts the pattern by one in each
// page of 256, so data from a neighbouring page cannot pass for the right ones: byte 0 is 0 and
// byte 256 is 1.
writer::Bytes counting(size_t size) {
    writer::Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 256);
    return out;
}

TEST(File, ReadsAcrossBufferRefillsExactly) {
    const size_t size = 3 * kFileBufferSize + 123;
    writer::Bytes contents = counting(size);
    support::OpenRecording f(contents);
    std::vector<uint8_t> got(size);
    // Odd-sized pieces so that reads straddle every refill.
    size_t done = 0;
    // Piece sizes run 1, 4, 13, 40, 121 and on, never above 9973, and the last one is cut to what
    // is left.
    for (size_t piece = 1; done < size; piece = piece * 3 % 9973 + 1) {
        size_t n = std::min(piece, size - done);
        ASSERT_TRUE(fileRead(f.file(), got.data() + done, n));
        done += n;
    }
    EXPECT_EQ(got, contents);
    EXPECT_EQ(f.file()->position, static_cast<int64_t>(size));
}

TEST(File, ShortReadFailsAndAdvancesByWhatWasRead) {
    support::OpenRecording f(counting(10));
    uint8_t buffer[8];
    ASSERT_TRUE(fileSeek(f.file(), 4));
    // Six bytes are left and eight are asked for: the position must end at 4 + 6 = 10, not stay at
    // 4.
    EXPECT_FALSE(fileRead(f.file(), buffer, 8));
    EXPECT_EQ(f.file()->position, 10);
    EXPECT_FALSE(fileRead(f.file(), buffer, 1));
}

TEST(File, NegativeTargetsFailAndKeepThePosition) {
    support::OpenRecording f(counting(100));
    ASSERT_TRUE(fileSeek(f.file(), 50));
    EXPECT_FALSE(fileSeek(f.file(), -1));
    EXPECT_EQ(f.file()->position, 50);
    // 50 - 51 is -1, one byte before the start.
    EXPECT_FALSE(fileMove(f.file(), -51));
    EXPECT_EQ(f.file()->position, 50);
    EXPECT_TRUE(fileMove(f.file(), -50));
    EXPECT_EQ(f.file()->position, 0);
}

TEST(File, MovePastTheEndSucceedsAndTheNextReadFails) {
    support::OpenRecording f(counting(100));
    uint8_t b;
    EXPECT_TRUE(fileMove(f.file(), 1000));
    EXPECT_FALSE(fileRead(f.file(), &b, 1));
    // Back inside the file, reading works again.
    ASSERT_TRUE(fileSeek(f.file(), 99));
    EXPECT_TRUE(fileRead(f.file(), &b, 1));
    EXPECT_EQ(b, counting(100)[99]);
}

TEST(File, PositionsBeyond32Bits) {
    support::OpenRecording f(counting(16));
    const int64_t far = (int64_t(1) << 33) + 5;
    EXPECT_TRUE(fileSeek(f.file(), far));
    EXPECT_EQ(f.file()->position, far);
    EXPECT_TRUE(fileMove(f.file(), far));
    EXPECT_EQ(f.file()->position, 2 * far);
    // The sum would pass INT64_MAX, so the move must be refused and not wrap to a negative
    // position.
    EXPECT_FALSE(fileMove(f.file(), INT64_MAX));
    EXPECT_EQ(f.file()->position, 2 * far);
}

}  // namespace
