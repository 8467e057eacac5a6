// QelborEnvelope through our host: its outputs are the reader's envelope of
// the same window, and every failure, an allocation that fails among them,
// is raised with nothing left allocated and no file left open.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "reader/reader.h"
#include "writer/recordings.h"
#include "support.h"

namespace {

// The four numbers all travel as doubles, so a case can pass a fraction or a negative, such as a
// width of 0.5 or a count of -1. Their order is that of the call's arguments, with the path in
// front.
std::vector<host::Array> inputs(const std::string& path, double axis, double first, double count, double width) {
    std::vector<host::Array> in;
    in.push_back(host::makeString(path));
    for (double v : {axis, first, count, width}) in.push_back(host::makeDouble(v));
    return in;
}

// The pointers are borrowed: `in` still owns the arrays and has to outlive every call made with
// them.
std::vector<const mxArray*> raw(const std::vector<host::Array>& in) {
    std::vector<const mxArray*> out;
    for (const auto& a : in) out.push_back(a.get());
    return out;
}

// Bit for bit, NaN and the sign of zero included.
bool sameBits(const double* a, const std::vector<double>& b) {
    // The length comes from `b` alone, so the array's dimensions are compared separately before
    // this. With an empty `b` neither pointer is read.
    return b.empty() || std::memcmp(a, b.data(), b.size() * sizeof(double)) == 0;
}

TEST(EnvelopeGateway, OutputsAreTheReadersEnvelope) {
    const support::TempFile file(recordings::longRecording(300000));
    const auto recording = qelbor::Recording::open(file.path());
    // A count of 0 does not mean an empty window here, since a width of 2000 goes through with it.
    // Nine points at width 9 give one column per point, the largest width allowed, and width 1
    // folds the whole window into one.
    const struct {
        int axis;
        uint64_t first, count, width;
    } windows[] = {{1, 0, 0, 2000}, {1, 12345, 100000, 777}, {1, 5, 9, 9}, {1, 0, 0, 1}};
    for (const auto& w : windows) {
        SCOPED_TRACE("first " + std::to_string(w.first) + " width " + std::to_string(w.width));
        const qelbor::Envelope e = recording->envelope(w.axis, w.first, w.count, w.width);
        const auto in = inputs(file.path(), w.axis, double(w.first), double(w.count), double(w.width));
        // Counted while `recording` is still alive, so whatever it holds open is in both counts
        // and only the call's own files can make a difference.
        const int before = support::openFileCount();
        const host::CallResult r = host::call(7, raw(in));
        ASSERT_FALSE(r.errored) << r.error;
        EXPECT_EQ(support::openFileCount(), before);
        EXPECT_EQ(r.liveBlocks, 0u);
        EXPECT_EQ(r.printed, "");
        const size_t W = w.width;
        // The edges bound the columns on both sides, so there is one more of them than the width:
        // width 1 has two.
        EXPECT_EQ(host::dimensions(r.outputs[0].get()), (std::vector<size_t>{W + 1, 1}));
        for (size_t k = 0; k <= W; ++k) EXPECT_EQ(host::doubles(r.outputs[0].get())[k], double(e.edges[k]));
        const std::vector<double>* analog[] = {&e.min, &e.max, &e.first, &e.last};
        // Outputs 1 to 4 follow the order of `analog`. The message adds 2 because users count
        // outputs from 1, after the edges.
        for (int o = 0; o < 4; ++o) {
            EXPECT_EQ(host::dimensions(r.outputs[1 + o].get()), (std::vector<size_t>{W, size_t(e.analogColumns)}));
            EXPECT_TRUE(sameBits(host::doubles(r.outputs[1 + o].get()), *analog[o])) << "output " << 2 + o;
        }
        const std::vector<uint8_t>* logic[] = {&e.logicMin, &e.logicMax};
        for (int o = 0; o < 2; ++o) {
            const mxArray* a = r.outputs[5 + o].get();
            EXPECT_EQ(mxGetClassID(a), mxUINT8_CLASS);
            EXPECT_EQ(host::dimensions(a), (std::vector<size_t>{W, size_t(e.logicColumns)}));
            EXPECT_EQ(std::memcmp(host::bytes(a), logic[o]->data(), logic[o]->size()), 0);
        }
    }
}

TEST(EnvelopeGateway, FailuresAreRaisedWithNothingLeft) {
    const support::TempFile file(recordings::rich());
    const support::TempFile notWave(writer::filled(2000));
    // Each row spoils one thing in a call that is otherwise good, so the message can only come
    // from that. The last row's numbers are all valid alone, and the width is refused only against
    // the window: 5 columns for 4 points.
    const struct {
        std::string path;
        double axis, first, count, width;
        const char* error;
    } cases[] = {
        {file.path(), 1, 0, 0, 0.5, "Width parameter Error.\n"},
        {file.path(), 1, 0, -1, 1, "Number parameter Error.\n"},
        {file.path(), 1, -1, 0, 1, "Point parameter Error.\n"},
        {file.path(), 0, 0, 0, 1, "Time-axis Error.\n"},
        {file.path() + ".missing", 1, 0, 0, 1, "Can't open file.\n"},
        {notWave.path(), 1, 0, 0, 1, "Not Wave file.\n"},
        {file.path(), 1, 0, 4, 5, "The width must be from 1 to the window's 4 points, not 5.\n"},
    };
    for (const auto& c : cases) {
        const auto in = inputs(c.path, c.axis, c.first, c.count, c.width);
        const int before = support::openFileCount();
        const host::CallResult r = host::call(3, raw(in));
        EXPECT_TRUE(r.errored) << c.error;
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.liveBlocks, 0u);
        EXPECT_EQ(support::openFileCount(), before);
    }
}

// Each allocation of a call made to fail in turn: returning null (the
// call raises or succeeds, nothing left allocated), and ending the call as
// MATLAB and Octave do (the host frees its blocks; the recording is closed).
TEST(EnvelopeGateway, AFailedAllocationAnywhereLeavesNothing) {
    const support::TempFile file(recordings::rich());
    const auto in = inputs(file.path(), 1, 0, 0, 3);
    // An undisturbed call tells how many allocations there are to fail, and the loop below visits
    // them from 1 to that number.
    const host::CallResult whole = host::call(7, raw(in));
    ASSERT_FALSE(whole.errored) << whole.error;
    for (const bool ends : {false, true}) {
        for (size_t at = 1; at <= whole.allocations; ++at) {
            SCOPED_TRACE("allocation " + std::to_string(at) + (ends ? ", ending the call" : ""));
            host::CallOptions options;
            options.failAllocationAt = at;
            options.failureEndsCall = ends;
            const int before = support::openFileCount();
            const host::CallResult r = host::call(7, raw(in), options);
            EXPECT_EQ(support::openFileCount(), before);
            if (ends) {
                EXPECT_TRUE(r.errored);
                continue;
            }
            EXPECT_EQ(r.liveBlocks, 0u);
            // A null allocation may be one the call can do without, so success is accepted too,
            // but an error has to carry a message.
            if (r.errored) {
                EXPECT_FALSE(r.error.empty());
            }
            // The outputs come all together or not at all: all null after an error, all set after
            // a success.
            for (const host::Array& output : r.outputs) EXPECT_EQ(r.errored, output == nullptr);
        }
    }
    // After all those failures in the same process a plain call must still work, so no failure may
    // leave state behind that spoils it.
    const host::CallResult after = host::call(7, raw(in));
    EXPECT_FALSE(after.errored);
    EXPECT_EQ(after.liveBlocks, 0u);
}

}  // namespace
