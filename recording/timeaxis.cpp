// The selected time axis: timing, point totals and the channel table.
#include <cstring>

#include "operations.h"
#include "recording.h"

namespace {

using layout::kAxisListCount;
using layout::kAxisPeriod;
using layout::kAxisPoints;
using layout::kAxisZeroPoint;
using layout::kBlockLength;
using layout::kBlockMarker;
using layout::kChannelListTag;
using layout::kD3Size;
using layout::kGroupChannels;
using layout::kInfoSectionTag;
using layout::kListEntries;
using layout::kListEntrySize;
using layout::kMarkerB;
using layout::kSectionHeaderSize;
using layout::kTimeAxisTag;

// Where the list entries of the chosen sub-block start, or -1 when the body
// does not hold the sub-blocks it announces.
int64_t channelListStart(const BlockBody* body) {
    // Body offsets count from the end of the enclosing block's header, so 0 is the first
    // sub-block.
    const unsigned char* first = bodyField(body, 0, kBlockHeaderSize);
    if (!first || !tagEquals(first, kChannelListTag)) return -1;
    int64_t subBlock = 0;
    // A first sub-block marked b is passed over for the one after it. Its length field gives that
    // position once the header size is taken off, and the tag check rejects a length that lands
    // anywhere else.
    if (first[kBlockMarker] == kMarkerB) {
        subBlock = static_cast<int64_t>(roundUp16(readU16le(first + kBlockLength))) - kBlockHeaderSize;
        const unsigned char* second = bodyField(body, subBlock, kTagSize);
        if (!second || !tagEquals(second, kChannelListTag)) return -1;
    }
    return subBlock + kListEntries;
}

// Builds the table from the list: one row per entry, eight per group. Null
// when the list runs outside the body or allocation fails.
ChannelEntry* buildChannelTable(ReadContext* context, const BlockBody* body, int64_t listStart,
                                uint16_t listCount) {
    // The whole list is checked once here, so both loops below index it without further checks.
    const unsigned char* list =
        bodyField(body, listStart, static_cast<int64_t>(listCount) * kListEntrySize);
    if (!list) return nullptr;
    // This pass must count rows exactly as the next one writes them, or `table[row++]` would run
    // past the allocation. An analog, a group and a logic entry give 1 + 8 + 1 = 10 rows.
    int32_t rows = 0;
    for (uint16_t i = 0; i < listCount; ++i)
        rows += static_cast<int8_t>(list[i * kListEntrySize]) == kChannelGroup ? kGroupChannels : 1;
    // Never a zero-size request: an empty list is an empty table, not a failure.
    size_t bytes = sizeof(ChannelEntry) * static_cast<size_t>(rows > 0 ? rows : 1);
    ChannelEntry* table = static_cast<ChannelEntry*>(hostAllocate(bytes));
    if (!table) return nullptr;
    std::memset(table, 0, bytes);

    int32_t row = 0;
    for (uint16_t i = 0; i < listCount; ++i) {
        const unsigned char* entry = list + i * kListEntrySize;
        ChannelEntry base;
        // Fields the list doesn't supply, such as gain and column, start as 0 in every row.
        std::memset(&base, 0, sizeof base);
        base.kind = static_cast<int8_t>(entry[0]);
        base.attribute = entry[1];
        base.unit = static_cast<int8_t>(entry[2]);
        base.channel = static_cast<int8_t>(entry[3]);
        table[row++] = base;
        // An entry of another kind adds to no count but keeps its row: the decoder takes a row's
        // index as the position of its word within a point.
        switch (base.kind) {
        case kChannelAnalog: context->analogColumns += 1; break;
        case kChannelLogic: context->logicProbes += kProbesPerUnit; break;
        case kChannelGroup:
            // The group was already counted once in listCount, so only the other seven are added;
            // entryCount ends equal to the rows written.
            context->entryCount += kGroupChannels - 1;
            context->analogColumns += kGroupChannels;
            for (int k = 1; k < kGroupChannels; ++k) {
                table[row] = base;
                // Channels run on from the group's first: 16 gives 16 to 23. The sum is cut to a
                // byte, so 255 + 1 becomes 0.
                table[row].channel = static_cast<int8_t>(static_cast<uint8_t>(entry[3] + k));
                ++row;
            }
            break;
        default: break;
        }
    }
    return table;
}

}  // namespace

// The caller owns the returned table, which comes from hostAllocate. A null return may still leave
// the timing fields and counts in the context changed.
ChannelEntry* readTimeAxis(ReadContext* context, RecordingFile* file) {
    unsigned char section[kSectionHeaderSize];
    if (!readTaggedHeader(section, sizeof section, kInfoSectionTag, file)) return nullptr;

    unsigned char header[kBlockHeaderSize];
    int found = 0;
    for (;;) {
        if (!readBlockHeader(header, file)) {
            sayMessage(kMessageNoTimeAxis);
            return nullptr;
        }
        // timeAxis counts from 1, and only blocks with the axis tag advance `found`: for 2, the
        // first is passed and the second stops the loop.
        if (tagEquals(header, kTimeAxisTag) && ++found == context->timeAxis) break;
    }

    int32_t bodyEnd = roundUp16(blockLength(header));
    BlockBody body = {readBlockBody(bodyEnd, kBlockHeaderSize, file), 0};
    if (!body.data) return nullptr;
    body.size = bodyEnd - kBlockHeaderSize;

    ChannelEntry* table = nullptr;
    // The parameter offset counts from the block's start, while the body begins after its header.
    const int64_t p = static_cast<int64_t>(blockParameterOffset(header)) - kBlockHeaderSize;
    const unsigned char* period = bodyField(&body, p + kAxisPeriod, kD3Size);
    const unsigned char* total = bodyField(&body, p + kAxisPoints, 4);
    const unsigned char* zero = bodyField(&body, p + kAxisZeroPoint, 8);
    const unsigned char* count = bodyField(&body, p + kAxisListCount, 2);
    // All four fields must be present before any is stored, so a short body leaves the context as
    // it was.
    if (period && total && zero && count) {
        context->samplePeriod = readD3(period);
        context->totalPoints = readU32le(total);
        uint64_t zeroBits = static_cast<uint64_t>(readU32le(zero)) |
                            (static_cast<uint64_t>(readU32le(zero + 4)) << 32);
        context->zeroPoint = static_cast<int64_t>(zeroBits);
        // The time of point 0, not of startPoint: zero point 1000 at a period of 0.001 gives -1.0.
        context->startTime = -(static_cast<double>(context->zeroPoint) * context->samplePeriod);
        uint16_t listCount = readU16le(count);
        context->entryCount = listCount;
        // buildChannelTable adds to these counts, so they must start from 0.
        context->analogColumns = 0;
        context->logicProbes = 0;

        if (context->startPoint <= context->totalPoints) {
            // A count of 0 asks for everything from startPoint on: 1000 points from 200 give 800.
            // A larger count than remains isn't cut here; walkWaveformFrom stops at totalPoints.
            if (context->pointCount == 0) context->pointCount = context->totalPoints - context->startPoint;
            int64_t listStart = channelListStart(&body);
            if (listStart >= 0) table = buildChannelTable(context, &body, listStart, listCount);
        }
    }
    // The table holds copied values, so it outlives the body.
    hostFree(body.data);
    return table;
}
