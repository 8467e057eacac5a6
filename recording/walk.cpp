// The data section's chain of blocks, walked once from the file's position,
// reading block headers and point records only: what it finds is the plan of
// where each output row's point lies in the file.
#include <cstring>

#include "layout.h"
#include "operations.h"
#include "recording.h"
#include "runtime/checked.h"

namespace {

enum { kInitialSpans = 64 };

}  // namespace

bool reserveWaveformSpans(WaveformPlan* plan, uint64_t capacity) {
    if (capacity <= plan->spanCapacity) return true;
    uint64_t bytes = 0;
    if (!checkedMultiply(capacity, sizeof(WaveformSpan), &bytes) || bytes > SIZE_MAX) return false;
    WaveformSpan* grown = static_cast<WaveformSpan*>(hostAllocate(static_cast<size_t>(bytes)));
    if (!grown) return false;
    if (plan->spanCount) std::memcpy(grown, plan->spans, plan->spanCount * sizeof(WaveformSpan));
    hostFree(plan->spans);
    plan->spans = grown;
    plan->spanCapacity = static_cast<size_t>(capacity);
    return true;
}

bool appendWaveformSpan(WaveformPlan* plan, int64_t offset, uint64_t firstRow, uint64_t rows) {
    if (plan->spanCount == plan->spanCapacity &&
        !reserveWaveformSpans(plan, plan->spanCapacity == 0 ? uint64_t(kInitialSpans) : 2 * uint64_t(plan->spanCapacity)))
        return false;
    plan->spans[plan->spanCount++] = WaveformSpan{offset, firstRow, rows};
    return true;
}

bool isAxisBlock(const ReadContext* context, const unsigned char* header) {
    // One marked b is another kind of block, whatever its owner.
    return tagEquals(header, layout::kDataBlockTag) &&
           static_cast<int8_t>(header[layout::kBlockOwner]) == context->timeAxis - 1 &&
           header[layout::kBlockMarker] != layout::kMarkerB;
}

int64_t chainStart(const RecordingFile* file, int64_t section, ReadFault* fault) {
    unsigned char header[layout::kSectionHeaderSize];
    if (fileReadAt(file, section, header, sizeof header, fault) != sizeof header ||
        !tagEquals(header, layout::kDataSectionTag))
        return -1;
    return section + layout::kSectionHeaderSize;
}

ChainHop chainHop(const ReadContext* context, const RecordingFile* file, int64_t* position, uint64_t* points,
                  ReadFault* fault) {
    // A hop is one read: the block header and, for a block of ours, the
    // point record right after it.
    unsigned char block[layout::kDataBlockHeaderSize + layout::kPointRecordSize];
    ReadFault seen = {0, 0};
    const size_t got = fileReadAt(file, *position, block, sizeof block, &seen);
    if (seen.errorNumber != 0 && got < sizeof block) {
        // Only the bytes the hop needs count: a failure past a block of
        // another axis's header is the next hop's to meet.
        const bool needed = got < layout::kDataBlockHeaderSize || isAxisBlock(context, block);
        if (needed) {
            noteReadFault(fault, &seen);
            return kHopFailed;
        }
    }
    if (got < layout::kDataBlockHeaderSize || !tagEquals(block, layout::kDataBlockTag)) return kHopBroken;
    *position += layout::kDataBlockHeaderSize;
    if (!isAxisBlock(context, block)) {
        int64_t move = static_cast<int64_t>(roundUp16(readI32le(block + layout::kBlockLength))) -
                       layout::kDataBlockHeaderSize;
        // A shorter block would send us back into its own header.
        if (move < 0 || !checkedMove(position, move)) return kHopBroken;
        return kHopOther;
    }
    const unsigned char* record = block + layout::kDataBlockHeaderSize;
    if (got < sizeof block || !tagEquals(record, layout::kPointRecordTag)) return kHopBroken;
    *position += layout::kPointRecordSize;
    *points = readU32le(record + layout::kPointRecordPoints);
    return kHopPoints;
}

bool walkWaveform(const ReadContext* context, RecordingFile* file, WaveformPlan* plan) {
    plan->spans = nullptr;
    plan->spanCount = 0;
    plan->spanCapacity = 0;
    plan->complete = false;
    plan->fault = ReadFault{0, 0};
    const int64_t position = chainStart(file, file->position, &plan->fault);
    if (position < 0) return true;
    return walkWaveformFrom(context, file, position, 0, plan);
}

bool walkWaveformFrom(const ReadContext* context, const RecordingFile* file, int64_t position, uint64_t walked,
                      WaveformPlan* plan) {
    const uint64_t startPoint = context->startPoint;
    const uint64_t end = startPoint + context->pointCount;
    const uint64_t totalPoints = context->totalPoints;
    const uint64_t last = end < totalPoints ? end : totalPoints;   // no point from here on is read
    const uint64_t pointBytes = pointBytesOf(context);
    uint64_t q = walked;
    while (q < totalPoints) {
        uint64_t n = 0;
        const ChainHop hop = chainHop(context, file, &position, &n, &plan->fault);
        if (hop == kHopBroken || hop == kHopFailed) return true;
        if (hop == kHopOther) continue;
        uint64_t p = 0;
        if (q < startPoint) {
            // Points before the first one asked for are moved over, not read.
            uint64_t skip = startPoint - q < n ? startPoint - q : n;
            if (!checkedMove(&position, static_cast<int64_t>(skip * pointBytes))) return true;
            q += skip;
            p = skip;
        }
        if (p == n) continue;
        if (q >= last) {
            plan->complete = true;
            return true;
        }
        const uint64_t take = n - p < last - q ? n - p : last - q;
        if (!appendWaveformSpan(plan, position, q - startPoint, take)) return false;
        // Past the end of the file the points cannot be read; the decode finds
        // that out, and no header after them can be read either.
        if (!checkedMove(&position, static_cast<int64_t>(take * pointBytes))) return true;
        q += take;
        if (take < n - p) {
            plan->complete = true;
            return true;
        }
    }
    plan->complete = true;
    return true;
}

void releaseWaveformPlan(WaveformPlan* plan) {
    hostFree(plan->spans);
    plan->spans = nullptr;
    plan->spanCount = 0;
    plan->spanCapacity = 0;
}
