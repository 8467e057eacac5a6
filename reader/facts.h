// One time axis as the module's readers see it, read in the module's order,
// with what a description adds: the points the data section holds whole and
// the table row that fills each analog column. Procedural and free of
// exceptions: QelborInfo runs it inside a real MEX host, the reader interface
// (reader.cpp) inside ours.
#ifndef QELBOR_READER_FACTS_H
#define QELBOR_READER_FACTS_H

#include "../recording/recording.h"

struct AxisFacts {
    bool read;                 // readTimeAxis gave the axis's table
    ReadContext context;       // as the readers left it, for every point from 0
    ChannelEntry* table;       // mxMalloc'd; null when not read
    WaveformPlan plan;         // the axis's blocks from point 0; none without data
    uint32_t pointsReadable;   // whole points in the file, from point 0 on
    int32_t* columnRows;       // per analog column, the table row that fills it, or -1; mxMalloc'd
};

// The size of the open file in bytes; -1 when it cannot be told.
int64_t recordingFileSize(const RecordingFile* file);

// Reads time axis `axis` (1 or 2) of an open file whose header gave the two
// offsets: what the readers print goes to mexPrintf, as in a call of the
// module. False only when memory fails. Release `facts` in any case.
bool readAxisFacts(RecordingFile* file, int32_t infoOffset, int32_t dataOffset, int64_t fileSize, int32_t axis,
                   AxisFacts* facts);
void releaseAxisFacts(AxisFacts* facts);

// The rows of a plan that hold whole points of a file of `fileSize` bytes:
// those before the first span cut short by the end of the file (a span's
// samples may run past the end even though its header was read).
uint64_t wholeRows(const ReadContext* context, const WaveformPlan* plan, int64_t fileSize);

#endif
