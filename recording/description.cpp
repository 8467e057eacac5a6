#include "description.h"

#include <climits>

#include "index.h"
#include "layout.h"
#include "operations.h"
#include "runtime/checked.h"

namespace {

// The facts of a read axis that the doors give, from what the readers and
// the walk found. The analog columns by the decoder's own rule for which row
// fills each. False when memory fails.
bool deriveFacts(AxisDescription* d) {
    const ReadContext* c = &d->context;
    d->points = c->totalPoints;
    d->dataEndsEarly = d->pointsReadable < d->points;
    d->timed = d->points > 0;
    if (d->timed) {
        d->firstTime = pointTime(0, c->zeroPoint, c->samplePeriod);
        d->lastTime = pointTime(d->points - 1, c->zeroPoint, c->samplePeriod);
    }

    const int32_t columns = c->analogColumns > 0 ? c->analogColumns : 0;
    const size_t slots = columns ? static_cast<size_t>(columns) : 1;
    int32_t* rows = static_cast<int32_t*>(hostAllocate(sizeof(int32_t) * slots));
    d->analogChannels = rows ? static_cast<AnalogColumnChannel*>(hostAllocate(sizeof(AnalogColumnChannel) * slots)) : nullptr;
    if (!d->analogChannels) {
        hostFree(rows);
        return false;
    }
    findAnalogSources(c, d->table, rows);
    for (int32_t k = 0; k < columns; ++k) {
        const int32_t row = rows[k];
        d->analogChannels[k] = row >= 0 ? AnalogColumnChannel{d->table[row].unit, d->table[row].channel, true}
                                        : AnalogColumnChannel{0, 0, false};
    }
    hostFree(rows);
    d->analogColumnCount = columns;

    int32_t units = 0;
    for (int32_t k = 0; k < c->entryCount; ++k) units += d->table[k].kind == kChannelLogic;
    d->logicUnits = static_cast<int32_t*>(hostAllocate(sizeof(int32_t) * (units ? static_cast<size_t>(units) : 1)));
    if (!d->logicUnits) return false;
    for (int32_t k = 0; k < c->entryCount; ++k)
        if (d->table[k].kind == kChannelLogic) d->logicUnits[d->logicUnitCount++] = d->table[k].unit;

    for (int32_t p = 0; p < kProbesPerUnit; ++p)
        if (c->probeFlags[p] == '1') d->probes[d->probeCount++] = p;
    return true;
}

enum { kScanChunk = 1 << 16 };

// Whether the readers' tag scan of the info section, from `infoStart`, meets
// time-axis block `axis` or ends before `limit`. Past the limit lies the
// data section, where a call's scan goes on through every sample to the end
// of the file before it says there is no such axis: a description stops
// there instead, with the same answer.
bool axisBlockBefore(const RecordingFile* file, int64_t infoStart, int64_t limit, int32_t axis, ReadFault* fault) {
    using layout::kInfoSectionTag;
    using layout::kSectionHeaderSize;
    using layout::kTimeAxisTag;
    unsigned char chunk[kScanChunk];
    if (fileReadAt(file, infoStart, chunk, kSectionHeaderSize, fault) != kSectionHeaderSize ||
        !tagEquals(chunk, kInfoSectionTag))
        return true;
    int32_t found = 0;
    for (int64_t at = infoStart + kSectionHeaderSize; at < limit;) {
        ReadFault ahead = {0, 0};
        size_t got = fileReadAt(file, at, chunk, kScanChunk, &ahead);
        if (ahead.errorNumber != 0) {
            // Past the limit lie the data: a bad spot there is not this
            // scan's, which needs one header's place past the limit at most.
            const uint64_t toLimit = static_cast<uint64_t>(limit - at);
            const uint64_t reach = ((toLimit + kBlockHeaderSize - 1) / kBlockHeaderSize + 1) * kBlockHeaderSize;
            const size_t needed = reach < kScanChunk ? static_cast<size_t>(reach) : size_t(kScanChunk);
            if (got < needed) {
                ahead = ReadFault{0, 0};
                got = fileReadAt(file, at, chunk, needed, &ahead);
                noteReadFault(fault, &ahead);
            }
        }
        for (size_t i = 0; i + kBlockHeaderSize <= got; i += kBlockHeaderSize) {
            if (at + static_cast<int64_t>(i) >= limit) return false;
            if (tagEquals(chunk + i, kTimeAxisTag) && ++found == axis) return true;
        }
        if (got < kScanChunk) return true;   // the file ends first: so does the readers' scan
        at += kScanChunk;
    }
    return false;
}

}  // namespace

bool describeAxis(RecordingFile* file, int64_t afterHeader, int32_t infoOffset, int32_t dataOffset,
                  int32_t axis, AxisDescription* d) {
    d->read = false;
    d->table = nullptr;
    d->plan.spans = nullptr;
    d->plan.spanCount = 0;
    d->plan.spanCapacity = 0;
    d->plan.complete = false;
    d->plan.fault = ReadFault{0, 0};
    d->points = 0;
    d->pointsReadable = 0;
    d->dataEndsEarly = false;
    d->timed = false;
    d->firstTime = 0;
    d->lastTime = 0;
    d->analogColumnCount = 0;
    d->analogChannels = nullptr;
    d->logicUnitCount = 0;
    d->logicUnits = nullptr;
    d->probeCount = 0;
    resetContext(&d->context);
    d->context.timeAxis = axis;

    // Where a call starts each axis: a failed seek to the info section
    // leaves the position where the header left it.
    fileSeek(file, afterHeader);
    fileSeek(file, infoOffset);
    const int64_t limit = dataOffset > infoOffset ? dataOffset : INT64_MAX;
    if (!axisBlockBefore(file, file->position, limit, axis, &file->fault)) {
        sayMessage(kMessageNoTimeAxis);
        return true;
    }
    d->table = readTimeAxis(&d->context, file);
    if (!d->table) return true;
    d->read = true;
    readChannelSettings(&d->context, d->table, file);
    // Without points or channels there is nothing to walk: a call stops there too.
    if (d->context.entryCount > 0 && d->context.totalPoints > 0) {
        fileSeek(file, dataOffset);
        if (!planWaveform(&d->context, file, &d->plan)) return false;
        d->pointsReadable = static_cast<uint32_t>(wholeRows(&d->context, &d->plan, fileSize(file)));
    }
    return deriveFacts(d);
}

uint64_t wholeRows(const ReadContext* context, const WaveformPlan* plan, int64_t size) {
    const uint64_t pointBytes = pointBytesOf(context);
    if (pointBytes == 0) return 0;
    uint64_t rows = 0;
    for (size_t s = 0; s < plan->spanCount; ++s) {
        const WaveformSpan* span = &plan->spans[s];
        const uint64_t inFile = size > span->offset ? static_cast<uint64_t>(size - span->offset) : 0;
        // Most spans lie whole inside the file: no division for them.
        uint64_t spanBytes = 0;
        if (checkedMultiply(span->rows, pointBytes, &spanBytes) && spanBytes <= inFile) {
            rows = span->firstRow + span->rows;
            continue;
        }
        const uint64_t whole = inFile / pointBytes;
        if (whole < span->rows) return span->firstRow + whole;
        rows = span->firstRow + span->rows;
    }
    return rows;
}

void releaseAxisDescription(AxisDescription* d) {
    hostFree(d->table);
    d->table = nullptr;
    releaseWaveformPlan(&d->plan);
    hostFree(d->analogChannels);
    d->analogChannels = nullptr;
    hostFree(d->logicUnits);
    d->logicUnits = nullptr;
}
