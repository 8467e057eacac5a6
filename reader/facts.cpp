#include "facts.h"

#include <climits>

#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#endif

namespace {

// The decoder's own rule for which row fills each column.
bool findColumnRows(AxisFacts* facts) {
    const ReadContext* context = &facts->context;
    const size_t columns = context->analogColumns > 0 ? static_cast<size_t>(context->analogColumns) : 0;
    facts->columnRows = static_cast<int32_t*>(mxMalloc(sizeof(int32_t) * (columns ? columns : 1)));
    if (!facts->columnRows) return false;
    findAnalogSources(context, facts->table, facts->columnRows);
    return true;
}

enum { kScanChunk = 1 << 16 };

// Whether the module's tag scan of the info section, from `infoStart`, meets
// block `axis` of "SXIIWFMN" or ends before `limit`. Past the limit lies the
// data section, where the module's scan goes on through every sample to the
// end of the file before it says "Time Axis Error. ": a description stops
// there instead.
bool axisBlockBefore(const RecordingFile* file, int64_t infoStart, int64_t limit, int32_t axis) {
    unsigned char chunk[kScanChunk];
    if (fileReadAt(file, infoStart, chunk, 32) != 32 || !tagEquals(chunk, "LWBBWINF")) return true;
    int32_t found = 0;
    for (int64_t at = infoStart + 32; at < limit;) {
        const size_t got = fileReadAt(file, at, chunk, kScanChunk);
        for (size_t i = 0; i + kBlockHeaderSize <= got; i += kBlockHeaderSize) {
            if (at + static_cast<int64_t>(i) >= limit) return false;
            if (tagEquals(chunk + i, "SXIIWFMN") && ++found == axis) return true;
        }
        if (got < kScanChunk) return true;   // the file ends first: so does the module's scan
        at += kScanChunk;
    }
    return false;
}

}  // namespace

int64_t recordingFileSize(const RecordingFile* file) {
    if (!file->handle) return -1;
#if defined(_WIN32)
    struct _stat64 info;
    return _fstat64(_fileno(file->handle), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
#else
    struct stat info;
    return fstat(fileno(file->handle), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
#endif
}

bool readAxisFacts(RecordingFile* file, int32_t infoOffset, int32_t dataOffset, int64_t fileSize, int32_t axis,
                   AxisFacts* facts) {
    facts->read = false;
    facts->table = nullptr;
    facts->plan.spans = nullptr;
    facts->plan.spanCount = 0;
    facts->plan.spanCapacity = 0;
    facts->plan.complete = false;
    facts->pointsReadable = 0;
    facts->columnRows = nullptr;
    resetContext(&facts->context);
    facts->context.timeAxis = axis;

    // The gateway's order: neither seek's result decides anything, and a
    // failed seek leaves the position where the header left it.
    fileSeek(file, 1024);
    fileSeek(file, infoOffset);
    const int64_t limit = dataOffset > infoOffset ? dataOffset : INT64_MAX;
    if (!axisBlockBefore(file, file->position, limit, axis)) {
        mexPrintf("Time Axis Error. \n");
        return true;
    }
    facts->table = readTimeAxis(&facts->context, file);
    if (!facts->table) return true;
    facts->read = true;
    readChannelSettings(&facts->context, facts->table, file);
    if (!findColumnRows(facts)) return false;
    // Without points or channels there is nothing to walk: the module stops there too.
    if (facts->context.entryCount <= 0 || facts->context.totalPoints == 0) return true;
    fileSeek(file, dataOffset);
    if (!walkWaveform(&facts->context, file, &facts->plan)) return false;
    facts->pointsReadable = static_cast<uint32_t>(wholeRows(&facts->context, &facts->plan, fileSize));
    return true;
}

uint64_t wholeRows(const ReadContext* context, const WaveformPlan* plan, int64_t fileSize) {
    if (context->entryCount <= 0) return 0;
    const uint64_t pointBytes = 2 * static_cast<uint64_t>(context->entryCount);
    uint64_t rows = 0;
    for (size_t s = 0; s < plan->spanCount; ++s) {
        const WaveformSpan* span = &plan->spans[s];
        const uint64_t whole =
            fileSize > span->offset ? static_cast<uint64_t>(fileSize - span->offset) / pointBytes : 0;
        if (whole < span->rows) return span->firstRow + whole;
        rows = span->firstRow + span->rows;
    }
    return rows;
}

void releaseAxisFacts(AxisFacts* facts) {
    mxFree(facts->table);
    facts->table = nullptr;
    releaseWaveformPlan(&facts->plan);
    mxFree(facts->columnRows);
    facts->columnRows = nullptr;
}
