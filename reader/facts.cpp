#include "facts.h"

#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#endif

namespace {

// The decoder's rule: in table order, so that where two rows share a column
// the last one fills it.
bool findColumnRows(AxisFacts* facts) {
    const ReadContext* context = &facts->context;
    const size_t columns = context->analogColumns > 0 ? static_cast<size_t>(context->analogColumns) : 0;
    facts->columnRows = static_cast<int32_t*>(mxMalloc(sizeof(int32_t) * (columns ? columns : 1)));
    if (!facts->columnRows) return false;
    for (size_t c = 0; c < columns; ++c) facts->columnRows[c] = -1;
    for (int32_t k = 0; k < context->entryCount; ++k) {
        const ChannelEntry* entry = &facts->table[k];
        if (isAnalogEntry(entry) && entry->column >= 0 && entry->column < context->analogColumns)
            facts->columnRows[entry->column] = k;
    }
    return true;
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

    // The gateway's order: neither seek's result decides anything.
    fileSeek(file, infoOffset);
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
