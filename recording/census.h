// What the block index holds, for the tests: no door calls these. They are
// defined beside the state they read, under its lock (index.cpp).
#ifndef QELBOR_RECORDING_CENSUS_H
#define QELBOR_RECORDING_CENSUS_H

#include <cstddef>
#include <cstdint>

#include "recording.h"

struct BlockIndexCensus {
    size_t files;
    size_t bytes;   // of block lists
};
BlockIndexCensus blockIndexCensus();
// The blocks held for time axis `timeAxis` under the open file's device and
// inode, whether or not the entry is still the file's; 0 when none are.
size_t blockIndexBlocks(const RecordingFile* file, int32_t timeAxis);

#endif
