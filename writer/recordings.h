// The catalogue of recordings: those the fixture programs write
// (tests/cli/fixtures.cpp, tests/python_fixtures.cpp, octave/fixtures.cpp,
// the last through writer/described.h) and the tests read, each built with
// the writer field by field; the benchmark's are in writer/benchmark.h. A
// file that differs from one of these in one field is made beside the case
// that reads it.
#ifndef QELBOR_WRITER_RECORDINGS_H
#define QELBOR_WRITER_RECORDINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "writer/writer.h"

namespace recordings {

// Words of a fixed generator, by default with the extreme words first
// (0x0000, 0xFFFF, 0x8000, 0x7FFF, 0x0001).
struct Words {
    uint32_t state;
    size_t served;
    explicit Words(uint32_t seed, bool extremesFirst = true) : state(seed), served(extremesFirst ? 0 : 5) {}
    uint16_t next();
};

// The settings of analog channel (unit, channel), scaled as given.
writer::AnalogSettings settings(uint8_t unit, uint8_t channel, writer::D5 gain, writer::D5 offset, uint16_t ratio,
                                writer::D5 scale = {1, 0}, writer::D5 scaleOffset = {0, 0});
// A data section of one block for each count of points, `entries` words a
// point, from Words(seed) without the extremes.
writer::Bytes dataOf(size_t entries, const std::vector<size_t>& blockPoints, uint32_t seed);

// -- The reader's, the command line's, QelborInfo's and the Python tests'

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

// -- The Python tests'

// Two logic units and an entry of another kind, no analog column: 9 points.
writer::Bytes logicUnitsAndOther();
// A group on channels 8-15 and a channel of unit 3, a zero point beyond 32
// bits, no logic unit: 7 points.
writer::Bytes groupAndChannel();
// One channel listed twice, and another: 5 points.
writer::Bytes channelTwice();
// Analog channel (0, 0) at gain 1 on `axis`, with the settings block
// unless told otherwise, and the data section given.
writer::TimeAxis oneChannelAxis(uint32_t totalPoints);
writer::Bytes oneChannel(const writer::TimeAxis& axis, const writer::Bytes& data,
                         const writer::FileHeader& header = {});
// Analog channel (0, 0) at mantissa x 10^exponent seconds a point, `points`
// declared, six in the file: for the texts of spans and periods.
writer::Bytes timed(uint16_t mantissa, int8_t exponent, uint32_t points, int64_t zeroPoint);
// One layout for the xarray backend's tests: analog channels 0 and 1 of
// `unit`, each scaled its own way, and logic unit `logicUnit` with probes 0
// and 2, at 100 µs from zero point 100; the words from `seed`, in blocks of
// uneven sizes.
writer::Bytes layoutRecording(uint8_t unit, uint8_t logicUnit, uint32_t points, uint32_t seed);

// -- Large recordings, written block by block to a file
// 18 bytes a point: an eight-channel group of unit 0 and logic unit 0 with
// every probe, in blocks of `blockPoints`, each word (7 p + 1031 r) mod 2^16
// for point p and row r; with `markedEvery`, a small "b"-marked block (never
// decoded) after every that many blocks. Empty on success, else what failed.
std::string writeFlat(const std::string& path, uint64_t points, uint64_t blockPoints, uint64_t markedEvery = 0);

}  // namespace recordings

#endif
