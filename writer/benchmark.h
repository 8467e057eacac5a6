// The benchmark's recordings, written with the recording writer one block
// at a time, so that half a gigabyte never sits in memory.
//
// Time axis 1: an eight-channel group of unit 0 (each channel scaled its own
// way) and logic unit 0 with all four probes: 9 words, 18 bytes a point.
// Time axis 2: analog channel (0, 0) at its own rate. Blocks of axis 2 and
// "b"-marked blocks lie between the blocks of axis 1.
#ifndef QELBOR_WRITER_BENCHMARK_H
#define QELBOR_WRITER_BENCHMARK_H

#include <cstdint>
#include <string>

#include "writer/writer.h"

namespace bench {

struct RecordingPlan {
    std::string label;       // "R1", "R2", "R3"
    std::string fileName;
    uint32_t points;         // of time axis 1; a multiple of 8, so every block stays on the 16-byte grid
    uint32_t blocks;         // of time axis 1
    uint32_t otherEvery;     // an axis-2 block after every this many axis-1 blocks
    uint32_t markedEvery;    // a "b"-marked block after every this many
};

// R1: few large blocks; R2: the same points in 4,096 blocks; R3: the same
// points in 27,000 blocks, as many as a 2 GB recording has (whose full load,
// about 10 GB of outputs, no benchmark machine can hold). Smoke: small.
RecordingPlan recordingOne(bool smoke);
RecordingPlan recordingTwo(bool smoke);
RecordingPlan recordingThree(bool smoke);

constexpr int kAnalogColumns = 8;
constexpr int kLogicColumns = 16;
constexpr int kWordsPerPoint = 9;

// The settings of analog channel c of unit 0: all five values non-trivial.
writer::AnalogSettings channelSettings(uint8_t channel);

uint16_t sampleWord(uint64_t point, unsigned row);

int64_t plannedSize(const RecordingPlan& plan);
uint32_t plannedBlocks(const RecordingPlan& plan);   // every data block, of both axes and marked

// Writes the recording at `path`, or keeps a file already there of the
// planned size. Empty on success, else what went wrong.
std::string ensureRecording(const RecordingPlan& plan, const std::string& path, bool* reused);

}  // namespace bench

#endif
