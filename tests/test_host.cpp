// Our own MEX host: what the module and its callers rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host_call.h"

namespace {

void printsThenFails(int, mxArray* plhs[], int, const mxArray*[]) {
    mexPrintf("step %d\n", 1);
    // Assigned before the error, so the test can tell an output that was dropped from one never
    // made.
    plhs[0] = mxCreateDoubleMatrix(1, 1, mxREAL);
    mexErrMsgTxt("Stopped.\n");
    mexPrintf("never printed\n");
}

// Four allocations count: the three mxMalloc calls and the string. The 16-byte block is freed and
// the string is handed out as an output, which leaves the 8-byte and the 0-byte block live.
void leaksTwoBlocks(int, mxArray* plhs[], int, const mxArray*[]) {
    void* kept = mxMalloc(8);
    (void)kept;
    mxMalloc(0);
    mxFree(mxMalloc(16));
    mxFree(nullptr);
    plhs[1] = mxCreateString("ab");
}

void shapesArrays(int, mxArray* plhs[], int, const mxArray*[]) {
    plhs[0] = mxCreateString("0123456789ab");
    // The string starts as 1 by 12 and is 1 by 4 until mxSetM makes it 3 by 4. Neither call may
    // drop characters, or the last eight would be lost in between.
    mxSetN(plhs[0], 4);
    mxSetM(plhs[0], 3);
    mwSize dims[2] = {2, 3};
    plhs[1] = mxCreateNumericArray(2, dims, mxUINT8_CLASS, mxREAL);
    plhs[2] = mxCreateDoubleMatrix(2, 2, mxREAL);
}

void copiesName(int, mxArray*[], int, const mxArray* prhs[]) {
    // Room for three characters and the NUL: "abcdef" is cut to "abc" and mxGetString returns 1,
    // against 0 for the larger buffer.
    char small[4];
    char large[16];
    int truncated = mxGetString(prhs[0], small, sizeof small);
    int whole = mxGetString(prhs[0], large, sizeof large);
    mexPrintf("%d %s %d %s", truncated, small, whole, large);
}

TEST(Host, ErrorEndsTheCallWithItsTextAndKeepsWhatWasPrinted) {
    host::CallResult r = host::callEntry(printsThenFails, 1, {});
    EXPECT_TRUE(r.errored);
    EXPECT_EQ(r.error, "Stopped.\n");
    EXPECT_EQ(r.printed, "step 1\n");
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_FALSE(r.outputs[0]) << "outputs of a failed call are not handed out";
}

TEST(Host, CountsAndFreesBlocksLeftLiveAndShowsUnassignedSlots) {
    host::CallResult r = host::callEntry(leaksTwoBlocks, 2, {});
    EXPECT_FALSE(r.errored);
    EXPECT_EQ(r.liveBlocks, 2u);
    EXPECT_EQ(r.allocations, 4u);
    EXPECT_FALSE(r.outputs[0]);
    ASSERT_TRUE(r.outputs[1]);
    EXPECT_EQ(host::text(r.outputs[1].get()), "ab");
}

TEST(Host, ArraysAreColumnMajorZeroFilledAndReshapedInPlace) {
    host::CallResult r = host::callEntry(shapesArrays, 3, {});
    ASSERT_FALSE(r.errored);
    EXPECT_EQ(host::dimensions(r.outputs[0].get()), (std::vector<size_t>{3, 4}));
    EXPECT_EQ(host::text(r.outputs[0].get()), "0123456789ab");
    EXPECT_EQ(mxGetClassID(r.outputs[1].get()), mxUINT8_CLASS);
    EXPECT_EQ(host::dimensions(r.outputs[1].get()), (std::vector<size_t>{2, 3}));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(host::bytes(r.outputs[1].get())[i], 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(host::doubles(r.outputs[2].get())[i], 0.0);
}

TEST(Host, GetStringTruncatesAndSaysSo) {
    host::Array name = host::makeString("abcdef");
    host::CallResult r = host::callEntry(copiesName, 0, {name.get()});
    EXPECT_EQ(r.printed, "1 abc 0 abcdef");
    // Code units past ASCII take more than one byte each.
    host::Array wide = host::makeChars({0x3A9, 'x'});
    r = host::callEntry(copiesName, 0, {wide.get()});
    // U+03A9 is two bytes in UTF-8, so with the x and the NUL the text fills the 4-byte buffer
    // exactly and is not reported as truncated.
    EXPECT_EQ(r.printed, "0 \xCE\xA9x 0 \xCE\xA9x");
}

TEST(Host, SwitchFailsTheNthAllocation) {
    host::CallOptions options;
    // Counted from 1 in creation order: the string, the uint8 array, the doubles. The second comes
    // back null without ending the call, and the third succeeds again.
    options.failAllocationAt = 2;
    host::CallResult r = host::callEntry(shapesArrays, 3, {}, options);
    EXPECT_TRUE(r.outputs[0]);
    EXPECT_FALSE(r.outputs[1]);
    EXPECT_TRUE(r.outputs[2]);
}

TEST(Host, InputsKeepTheirClass) {
    host::Array i32 = host::makeNumeric(mxINT32_CLASS, -7.6);
    EXPECT_EQ(mxGetClassID(i32.get()), mxINT32_CLASS);
    int32_t v;
    std::memcpy(&v, mxGetData(i32.get()), 4);
    // -7.6 is rounded to the nearest integer; a plain cast would give -7.
    EXPECT_EQ(v, -8);
    // mxGetPr serves doubles only, so the value above is read through mxGetData.
    EXPECT_EQ(mxGetPr(i32.get()), nullptr);
    // An imaginary part of 0 still makes the array complex.
    host::Array c = host::makeComplex(1, 0);
    EXPECT_TRUE(mxIsComplex(c.get()));
    EXPECT_TRUE(mxIsEmpty(host::makeEmpty(mxDOUBLE_CLASS).get()));
    EXPECT_FALSE(mxIsNumeric(host::makeOfClass(mxCELL_CLASS).get()));
}

}  // namespace
