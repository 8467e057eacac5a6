/*
 * Turns a description of axes, channels and pieces into the bytes of a recording, along with the
 * offset of each point's first word. The row expansion is the common base: filling points, sizing
 * blocks and computing offsets all take the number of words a point from it. recordingOf joins the
 * time axes, the first axis's settings and the data section. The fixed recordings at the end set
 * up an axis's channels before filling its points, because the words drawn depend on the row
 * count.
 */
#include "writer/described.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "writer/recordings.h"

using namespace writer;

namespace described {

Scaling scaling(int32_t gain, int8_t gainExp, int32_t offset, int8_t offsetExp, uint16_t ratio, int32_t scale,
                int8_t scaleExp, int32_t scaleOffset, int8_t scaleOffsetExp) {
    return {{gain, gainExp}, {offset, offsetExp}, ratio, {scale, scaleExp}, {scaleOffset, scaleOffsetExp}};
}

std::vector<Row> rowsOf(const Axis& axis) {
    std::vector<Row> rows;
    for (const Channel& c : axis.channels) {
        // Kind 17 is a group and becomes eight rows on consecutive channels, so a group starting
        // at channel 8 covers 8 to 15. It needs eight scalings, and at() throws when one is
        // missing.
        if (c.entry.kind == 17) {
            for (int k = 0; k < 8; ++k)
                rows.push_back({17, c.entry.unit, static_cast<uint8_t>(c.entry.channel + k), c.scaling.at(k)});
        } else {
            rows.push_back({static_cast<int8_t>(c.entry.kind), c.entry.unit, c.entry.channel,
                            c.scaling.empty() ? Scaling{} : c.scaling.at(0)});
        }
    }
    return rows;
}

TimeAxis timeAxisOf(const Axis& axis) {
    TimeAxis t;
    t.periodMantissa = axis.periodMantissa;
    t.periodExponent = axis.periodExponent;
    // An explicit total wins over the number of points held, so a header can be made to disagree
    // with its data.
    t.totalPoints = axis.totalPoints ? *axis.totalPoints : static_cast<uint32_t>(axis.points.size());
    t.zeroPoint = axis.zeroPoint;
    for (const Channel& c : axis.channels) t.entries.push_back(c.entry);
    return t;
}

std::vector<Bytes> settingsOf(const Axis& axis) {
    std::vector<Bytes> blocks;
    for (const Channel& c : axis.channels) {
        // A logic entry gets one empty settings block and an analog entry or group one for each
        // scaling it holds. Entries of other kinds get none, although they still have a row.
        if (c.entry.kind == 2) {
            blocks.push_back(logicSettingsBlock({}));
        } else if (c.entry.kind == 1 || c.entry.kind == 17) {
            for (size_t k = 0; k < c.scaling.size(); ++k) {
                const Scaling& sc = c.scaling[k];
                blocks.push_back(analogSettingsBlock(recordings::settings(
                    c.entry.unit, static_cast<uint8_t>(c.entry.channel + k), sc.gain, sc.offset, sc.ratio, sc.scale,
                    sc.scaleOffset)));
            }
        }
    }
    return blocks;
}

Layout dataOf(const std::vector<const Axis*>& axes, const std::vector<Piece>& pieces, bool bothWays) {
    Layout out;
    out.data = dataSection({});
    out.wordAt.resize(axes.size());
    // The next unread point of each axis. Kept apart, so blocks of the two axes can be interleaved
    // freely while each axis's points stay in order.
    std::vector<size_t> next(axes.size(), 0);
    // Runs on through all marked pieces and wraps at 16 bits, so the filler words differ from one
    // block to the next.
    uint16_t filler = 0x5A5A;
    for (const Piece& piece : pieces) {
        // Pieces number their axes from 1, the vectors and the file's index from 0. An axis that
        // does not exist makes at() throw.
        const Axis& axis = *axes.at(piece.axis - 1);
        const size_t rows = rowsOf(axis).size();
        DataBlock d;
        d.axisIndex = static_cast<int8_t>(piece.axis - 1);
        d.entries = rows;
        d.length = piece.length;
        if (piece.markedB) {
            d.marker = 0x62;
            d.pad16 = true;   // skipped by its length, so it ends on a 16-byte boundary
            // Filler takes no points from the axis and records no offsets, so expected results
            // ignore the block.
            for (size_t i = 0; i < piece.count * rows; ++i) d.samples.push_back(filler++);
        } else {
            for (size_t i = 0; i < piece.count; ++i) {
                // The block is not appended yet, so the current size of the data is where it will
                // start. Its samples follow 80 bytes later: with 12 rows, point 2 lies at the
                // start + 80 + 48.
                out.wordAt[piece.axis - 1].push_back(out.data.size() + 80 + 2 * rows * i);
                // at() throws when the pieces together ask for more points than the axis was
                // filled with.
                const std::vector<uint16_t>& p = axis.points.at(next[piece.axis - 1]++);
                d.samples.insert(d.samples.end(), p.begin(), p.end());
            }
            // A decoded block is followed directly by the next block; one that
            // is skipped (when the other axis is read) by roundUp16(length).
            // Both hold only for blocks of a multiple of 16 bytes.
            if (bothWays && (80 + 2 * d.samples.size()) % 16 != 0)
                throw std::logic_error("a block of a two-axis recording must fill 16-byte units");
        }
        append(out.data, dataBlock(d));
    }
    return out;
}

void fillPoints(Axis& axis, size_t count, uint32_t seed) {
    // The words start afresh from the seed at each call, and the new points are added behind those
    // already there.
    recordings::Words words(seed);
    const size_t rows = rowsOf(axis).size();
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint16_t> p;
        for (size_t k = 0; k < rows; ++k) p.push_back(words.next());
        axis.points.push_back(p);
    }
}

Bytes recordingOf(const std::vector<const Axis*>& axes, const std::vector<Piece>& pieces,
                  Layout* layoutOut, FileHeader header) {
    std::vector<Bytes> info;
    for (const Axis* a : axes) info.push_back(timeAxisBlock(timeAxisOf(*a)));
    // The second axis gets no settings of its own, so an analog channel it lists should also be on
    // the first axis, with the same scaling.
    for (const Bytes& s : settingsOf(*axes[0])) info.push_back(s);
    // With more than one axis, each decoded block is also skipped in the other axis's read, which
    // turns on the 16-byte check.
    Layout layout = dataOf(axes, pieces, axes.size() > 1);
    if (layoutOut) *layoutOut = layout;
    return recordingFile(header, infoSection(info), layout.data);
}

namespace {

Axis axisOf(uint16_t periodMantissa, int8_t periodExponent, int64_t zeroPoint, std::vector<Channel> channels) {
    Axis axis;
    axis.periodMantissa = periodMantissa;
    axis.periodExponent = periodExponent;
    axis.zeroPoint = zeroPoint;
    axis.channels = std::move(channels);
    return axis;
}

}  // namespace

Mixed mixed() {
    Channel group1{group(1, 0), {}};
    for (int k = 0; k < 8; ++k)
        group1.scaling.push_back(scaling(1 + 3 * k, static_cast<int8_t>(-3 - k % 3), -100 * k, -1,
                                         static_cast<uint16_t>(900 + 37 * k), 7, -1, k, -3));
    // Used by both axes below, because the file holds a single settings block for channel (0, 0).
    const Scaling channel00 = scaling(-7, -4, 123, -2, 1234, 25, -1, -3, -2);
    Mixed m;
    m.one = axisOf(25, -6, 3,
                   {{analog(0, 3), {scaling(30518, -8, -10, 0, 1000, 1, 0, 0, 0)}},
                    {analog(0, 0), {channel00}},
                    {logic(0, 3), {}},
                    group1,
                    {analog(2, 5), {scaling(1, 0, -32768, 0, 1000, 1, -4, 0, 0)}}});
    fillPoints(m.one, 16, 1);
    m.two = axisOf(5, -3, -2, {{analog(0, 0), {channel00}}, {logic(0, 5), {}}});
    fillPoints(m.two, 8, 2);
    // Axis 1 takes 6 + 4 + 6 = 16 points and axis 2 takes 4 + 4 = 8. With 12 rows, 6 points make
    // 80 + 144 = 224 bytes, a multiple of 16; the marked piece of 3 points makes 152 and relies on
    // padding.
    m.pieces = {{1, 6}, {2, 4}, {1, 3, true}, {1, 4}, {2, 4}, {1, 6}};
    return m;
}

Axis twoLogic() {
    // Kind 9 is neither analog, group nor logic: it takes one word in each point but gets no
    // settings block.
    Axis axis = axisOf(1, -3, 0, {{logic(0, 3), {}}, {logic(1, 0xC), {}}, {{9, kFill, 0, 0}, {}}});
    fillPoints(axis, 5, 3);
    return axis;
}

// Two points of three rows end at 92 bytes, off the 16-byte grid, which is allowed as this
// recording has a single axis.
std::vector<Piece> twoLogicPieces() { return {{1, 2}, {1, 3}}; }

Axis analogOnly() {
    Channel group0{group(0, 8), {}};
    for (int k = 0; k < 8; ++k) group0.scaling.push_back(scaling(k + 1, -2, k, 0, 1000, 1, 0, 0, 0));
    // The zero point is 2^32 + 5, so a reader that kept just the low 32 bits would see 5.
    Axis axis = axisOf(2, -4, 0x100000005LL, {group0, {analog(3, 1), {scaling(5, -1, 0, 0, 1000, 1, 0, 0, 0)}}});
    fillPoints(axis, 7, 4);
    return axis;
}

std::vector<Piece> analogOnlyPieces() { return {{1, 3}, {1, 4}}; }

Axis large() {
    Axis axis = axisOf(1, -5, 1000,
                       {{analog(0, 0), {scaling(30518, -8, -10, 0, 1000, 1, 0, 0, 0)}},
                        {analog(0, 1), {scaling(1, -3, 0, 0, 999, 1, 0, -5, -1)}},
                        {analog(0, 2), {scaling(-3, -7, 1, -1, 1001, 3, 0, 0, 0)}}});
    fillPoints(axis, 40000, 5);
    return axis;
}

std::vector<Piece> largePieces() {
    std::vector<Piece> pieces;
    // Sizes run 1000, 2111, 3222 and so on up to 7666, then drop to 1777 through the remainder.
    // The last piece is cut to what is left: after 38995 points it holds 1005.
    for (size_t done = 0, size = 1000; done < 40000; done += size, size = size % 7000 + 1111)
        pieces.push_back({1, std::min<size_t>(size, 40000 - done)});
    return pieces;
}

}  // namespace described
