// QelborInfo through our host: the struct of both time axes says what the
// reader interface says of the same recording, and its failures are raised
// with Qelbor's messages, nothing left allocated and no file left open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "reader/reader.h"
#include "writer/recordings.h"
#include "support.h"

namespace {

// A null array, or one without doubles, gives NAN, which equals nothing, itself included. A
// missing or mistyped field therefore fails its EXPECT_EQ instead of passing for a zero.
double number(const mxArray* a) { return a && host::doubles(a) ? host::doubles(a)[0] : NAN; }

TEST(InfoGateway, EachAxisIsWhatTheReaderDescribes) {
    // The cut and damaged recordings keep points and pointsReadable apart: axis 1 declares 24
    // points in both, with 13 readable in the cut one and 16 in the damaged one. A gateway that
    // mixed up the two fields would pass on the rich recording alone.
    for (const writer::Bytes& bytes : {recordings::rich(), recordings::cut(), recordings::damaged()}) {
        const support::TempFile file(bytes);
        const auto recording = qelbor::Recording::open(file.path());
        host::Array name = host::makeString(file.path());
        // Counted with the reader's recording already open, so whatever that holds is in both
        // counts and a difference comes from the call alone.
        const int before = support::openFileCount();
        const host::CallResult r = host::call(1, {name.get()});
        EXPECT_EQ(support::openFileCount(), before);
        ASSERT_FALSE(r.errored) << r.error;
        EXPECT_EQ(r.liveBlocks, 0u);
        const mxArray* info = r.outputs[0].get();
        // Fatal on a mismatch, since the loop below indexes both elements of the struct array.
        ASSERT_EQ(host::dimensions(info), (std::vector<size_t>{1, 2}));
        for (int axis = 0; axis < 2; ++axis) {
            SCOPED_TRACE("axis " + std::to_string(axis + 1));
            const qelbor::AxisInfo& a = recording->info().axes[axis];
            EXPECT_EQ(host::bytes(host::field(info, axis, "present"))[0], a.present);
            EXPECT_EQ(number(host::field(info, axis, "points")), a.points);
            EXPECT_EQ(number(host::field(info, axis, "pointsReadable")), a.pointsReadable);
            // An absent axis still has its two point counts compared above; the fields below are
            // checked for a present axis only.
            if (!a.present) continue;
            // Compared exactly, with no tolerance: the gateway has to hand over the very double
            // the reader computed.
            EXPECT_EQ(number(host::field(info, axis, "samplePeriod")), a.samplePeriod);
            EXPECT_EQ(number(host::field(info, axis, "firstTime")), a.firstTime);
            EXPECT_EQ(number(host::field(info, axis, "lastTime")), a.lastTime);
            EXPECT_EQ(host::text(host::field(info, axis, "channelMap")).size(), a.channelMap.size());
            EXPECT_EQ(mxGetM(host::field(info, axis, "analogChannels")), a.analogChannels.size());
            // The reader's map is 128 flat characters indexed unit + 8 * channel, which in
            // column-major order is 8 rows by 16 columns: unit 2, channel 5 is character 42.
            EXPECT_EQ(host::dimensions(host::field(info, axis, "channelMap")), (std::vector<size_t>{8, 16}));
        }
    }
}

TEST(InfoGateway, FailuresAreRaisedWithQelborsMessages) {
    const support::TempFile notWave(writer::filled(2000));
    const support::TempFile shortFile(writer::filled(10));
    const struct {
        const char* what;
        std::string path;
        std::string error;
    } cases[] = {
        {"missing file", notWave.path() + ".missing", "Can't open file.\n"},
        {"shorter than a header", shortFile.path(), "Not Wave file.\n"},
    };
    for (const auto& c : cases) {
        host::Array name = host::makeString(c.path);
        const host::CallResult r = host::call(1, {name.get()});
        EXPECT_TRUE(r.errored) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.liveBlocks, 0u) << c.what;
    }
}

#if !defined(_WIN32)
// A disk that fails (tests/failing_reads.cpp) is no cut file and no other
// kind of file: QelborInfo raises where, as `qelbor info` exits 1.
TEST(InfoGateway, AReadTheSystemFailsIsRaisedNeverDescribedAsACutFile) {
    const writer::Bytes bytes = support::oneChannelRecording(12, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    const support::TempFile file(bytes);
    // Stays -1 unless a second tag is found; the assertion after the scan then stops the test
    // before a negative offset is used.
    int64_t secondBlock = -1;
    for (size_t i = 0, seen = 0; i + 8 <= bytes.size() && secondBlock < 0; ++i)
        if (std::memcmp(bytes.data() + i, "LXIIWBLK", 8) == 0 && ++seen == 2) secondBlock = static_cast<int64_t>(i);
    ASSERT_GT(secondBlock, 0);
    // Byte 0 fails the read of the file's start; the second block's header fails after the first
    // block has been found, where a cut file would simply end.
    for (const int64_t at : {int64_t(0), secondBlock}) {
        SCOPED_TRACE("failing at " + std::to_string(at));
        setenv("QELBOR_FAIL_FROM", std::to_string(at).c_str(), 1);
        // The end is exclusive, so the failing range is the 8 bytes from at, in the second case
        // exactly the block's tag.
        setenv("QELBOR_FAIL_TO", std::to_string(at + 8).c_str(), 1);
        setenv("QELBOR_FAIL_FILE", file.path().c_str(), 1);
        host::Array name = host::makeString(file.path());
        const host::CallResult r = host::call(1, {name.get()});
        unsetenv("QELBOR_FAIL_FILE");
        EXPECT_TRUE(r.errored);
        // A buffered read fails where it started, at or before the bytes.
        EXPECT_EQ(r.error.rfind("Can't read file at byte ", 0), 0u) << r.error;
        EXPECT_NE(r.error.find(": Input/output error.\n"), std::string::npos) << r.error;
        EXPECT_EQ(r.liveBlocks, 0u);
    }
}
#endif

}  // namespace
