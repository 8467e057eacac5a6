// Recordings shared by the tests of the reader interface, the command-line
// tool and QelborInfo: built with the writer, field by field.
#ifndef QELBOR_WRITER_RECORDINGS_H
#define QELBOR_WRITER_RECORDINGS_H

#include <cstdint>

#include "writer/writer.h"

namespace recordings {

// Two time axes. Axis 1: 24 points at 25 µs, zero point 3; analog (0,3),
// (0,0), logic unit 0 (probes 0 and 1), a group of unit 1, analog (2,5) and
// logic unit 3 (probes 2 and 3): 13 words a point, 11 analog columns; blocks
// of 8 points with a "b"-marked block between the first two. Axis 2: 8
// points at 5 ms, zero point -2; analog (0,0) and logic unit 0 (probes 0 and
// 2), in blocks of 4 between those of axis 1.
writer::Bytes rich();
// rich() cut inside point 13 of axis 1, after one word and a byte: axis 1
// holds 13 whole points, axis 2 the 4 of its first block.
writer::Bytes cut();
// rich() with the tag of the third block of axis 1 damaged: axis 1 holds 16
// points, axis 2 all 8.
writer::Bytes damaged();

// One time axis of `points` points at 1 µs: analog (0,0), (0,1), (3,2) with
// distinct scalings and logic unit 2 with every probe, in blocks of uneven
// sizes; the words come from a fixed generator.
writer::Bytes longRecording(uint32_t points);

// Small one-axis recordings without logic units, and without analog channels.
writer::Bytes analogOnly();
writer::Bytes logicOnly();

}  // namespace recordings

#endif
