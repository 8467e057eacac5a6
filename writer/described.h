// Recordings described by what they mean: the channels of each axis with
// their scalings, the words of every point, and the blocks the points are
// written in. Both the bytes and what a read of them must give are derived
// from one description (the Octave-hosted suite's expected outputs), so that
// the module's results are compared with a second, independent computation.
#ifndef QELBOR_WRITER_DESCRIBED_H
#define QELBOR_WRITER_DESCRIBED_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "writer/writer.h"

namespace described {

struct Scaling {
    writer::D5 gain = {1, 0};
    writer::D5 offset = {0, 0};
    uint16_t ratio = 1000;
    writer::D5 scale = {1, 0};
    writer::D5 scaleOffset = {0, 0};
};
Scaling scaling(int32_t gain, int8_t gainExp, int32_t offset, int8_t offsetExp, uint16_t ratio, int32_t scale,
                int8_t scaleExp, int32_t scaleOffset, int8_t scaleOffsetExp);

// One list entry; an analog entry has one scaling, a group eight, a logic
// unit or an entry of another kind none.
struct Channel {
    writer::ListEntry entry;
    std::vector<Scaling> scaling;
};

// One table row after the expansion of groups.
struct Row {
    int8_t kind;
    uint8_t unit;
    uint8_t channel;   // probe mask for a logic row
    Scaling scaling;
};

struct Axis {
    uint16_t periodMantissa = 1;
    int8_t periodExponent = -3;
    int64_t zeroPoint = 0;
    std::vector<Channel> channels;
    std::vector<std::vector<uint16_t>> points;   // one word per table row
    std::optional<uint32_t> totalPoints;         // default points.size()
};

std::vector<Row> rowsOf(const Axis& axis);
writer::TimeAxis timeAxisOf(const Axis& axis);
// The settings blocks of an axis's channels, in list order.
std::vector<writer::Bytes> settingsOf(const Axis& axis);
// `count` points more, one word a row, from the words of `seed` (extremes first).
void fillPoints(Axis& axis, size_t count, uint32_t seed);

// One data block of the data section: `count` points of an axis taken in
// order, or (marked "b") filler points that are never decoded.
struct Piece {
    int axis;       // 1 or 2
    size_t count;
    bool markedB;
    std::optional<int32_t> length;   // a damaged length field
    Piece(int axis_, size_t count_, bool markedB_ = false, std::optional<int32_t> length_ = {})
        : axis(axis_), count(count_), markedB(markedB_), length(length_) {}
};

struct Layout {
    writer::Bytes data;                        // the data section
    std::vector<std::vector<size_t>> wordAt;   // per axis: data-section offset of each point's first word
};

// The data section of the pieces in order. `bothWays`: every decoded block is
// also skipped when the other axis is read, so it must fill 16-byte units.
Layout dataOf(const std::vector<const Axis*>& axes, const std::vector<Piece>& pieces, bool bothWays);

// The whole file: the axes' time axis blocks, the first axis's settings, the
// pieces' data section.
writer::Bytes recordingOf(const std::vector<const Axis*>& axes, const std::vector<Piece>& pieces,
                          Layout* layoutOut = nullptr, writer::FileHeader header = {});

// -- The recordings of the Octave-hosted suite.

// Two time axes, analog rows out of order, a group, a logic unit, a block
// marked "b", blocks of the two axes interleaved: axis 1 of 16 points at
// 25 µs, axis 2 of 8 at 5 ms.
struct Mixed {
    Axis one, two;
    std::vector<Piece> pieces;
};
Mixed mixed();
// Two logic units and a row of another kind, no analog row: 5 points in
// blocks of 2 and 3 (twoLogicPieces()).
Axis twoLogic();
std::vector<Piece> twoLogicPieces();
// A group on channels 8-15 and one analog channel, no logic unit, a zero
// point beyond 32 bits: 7 points in blocks of 3 and 4 (analogOnlyPieces()).
Axis analogOnly();
std::vector<Piece> analogOnlyPieces();
// 40000 points of 3 analog rows (6 bytes a point, so points straddle the
// reader's buffer), in blocks of uneven sizes (largePieces()).
Axis large();
std::vector<Piece> largePieces();

}  // namespace described

#endif
