#include "description.h"

#include <climits>

#include "checked.h"
#include "layout.h"
#include "runtime/index.h"
#include "operations.h"

namespace {

// The decoder's own rule for which row fills each column.
bool findColumnRows(AxisDescription* d) {
    const ReadContext* context = &d->context;
    const size_t columns = context->analogColumns > 0 ? static_cast<size_t>(context->analogColumns) : 0;
    d->columnRows = static_cast<int32_t*>(mxMalloc(sizeof(int32_t) * (columns ? columns : 1)));
    if (!d->columnRows) return false;
    findAnalogSources(context, d->table, d->columnRows);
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
    d->pointsReadable = 0;
    d->columnRows = nullptr;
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
    if (!findColumnRows(d)) return false;
    // Without points or channels there is nothing to walk: a call stops there too.
    if (d->context.entryCount <= 0 || d->context.totalPoints == 0) return true;
    fileSeek(file, dataOffset);
    if (!planWaveform(&d->context, file, &d->plan)) return false;
    d->pointsReadable = static_cast<uint32_t>(wholeRows(&d->context, &d->plan, fileSize(file)));
    return true;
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
    mxFree(d->table);
    d->table = nullptr;
    releaseWaveformPlan(&d->plan);
    mxFree(d->columnRows);
    d->columnRows = nullptr;
}
