// Decoding the data section into the five outputs, through our host.
#include <gtest/gtest.h>

#include "support.h"

using namespace writer;
using support::byteValues;
using support::doubleValues;
using support::loadBytes;

namespace {

TEST(Waveform, SmokeOneAnalogOneLogic) {
    TimeAxis axis;
    axis.totalPoints = 3;
    axis.entries = {analog(0, 1), logic(0, 1)};
    AnalogSettings a;
    a.unit = 0;
    a.channel = 1;
    a.gain = {2, 0};
    DataBlock d;
    d.entries = 2;
    d.samples = {1, 0x1, 2, 0x2, 3, 0xF};
    auto file = support::simpleRecording(axis, {analogSettingsBlock(a), logicSettingsBlock({})}, {dataBlock(d)});
    auto load = loadBytes(file);
    ASSERT_FALSE(load.result.errored) << load.result.error;
    EXPECT_EQ(load.result.printed, "");
    EXPECT_EQ(load.result.liveBlocks, 0u);
    EXPECT_EQ(load.filesLeftOpen, 0);
    ASSERT_TRUE(load.result.outputs[3]);
    EXPECT_EQ(doubleValues(load.result.outputs[3].get()), (std::vector<double>{2, 4, 6}));
    EXPECT_EQ(host::text(load.result.outputs[1].get()), "1000");
}

}  // namespace
