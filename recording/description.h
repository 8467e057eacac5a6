// A description of a recording, without its samples: each time axis as the
// readers find it (timing, table, maps), the blocks of its data that the
// chain walk finds, and how many points the file holds whole.
#ifndef QELBOR_RECORDING_DESCRIPTION_H
#define QELBOR_RECORDING_DESCRIPTION_H

#include "recording.h"

// An analog output column: the channel that fills it, or none (a recording
// that lists one channel twice leaves a column unfilled, zeros in Qelbor).
struct AnalogColumnChannel {
    int8_t unit;
    int8_t channel;
    bool filled;
};

// What every door says of a time axis: built here, and only here.
struct AxisDescription {
    bool read;                 // readTimeAxis gave the axis's table
    ReadContext context;       // as the readers left it, for every point from 0
    ChannelEntry* table;       // from hostAllocate; null when not read
    WaveformPlan plan;         // the axis's blocks from point 0; none without data
    uint32_t points;           // the points the axis declares; 0 when not read
    uint32_t pointsReadable;   // whole points in the file, from point 0 on
    bool dataEndsEarly;        // pointsReadable < points
    bool timed;                // read and with points: firstTime and lastTime apply
    double firstTime;          // of point 0, by pointTime
    double lastTime;           // of point points - 1
    int32_t analogColumnCount;
    AnalogColumnChannel* analogChannels;   // per analog column, in column order; from hostAllocate
    int32_t logicUnitCount;
    int32_t* logicUnits;       // in the order of the logic columns, kLogicColumnsPerUnit each; from hostAllocate
    int32_t probeCount;
    int32_t probes[kProbesPerUnit];   // the probes in use, ascending: where probeFlags has '1'
};

// Describes time axis `axis` (1 or 2) of an open file, read as a call of
// the module reads it: from `afterHeader` (the position readFileHeader left)
// to the info section, the readers in order, then the data chain. What the
// readers say goes where messages go (sayMessage). False only when memory
// fails. Release `description` in any case.
bool describeAxis(RecordingFile* file, int64_t afterHeader, int32_t infoOffset, int32_t dataOffset,
                  int32_t axis, AxisDescription* description);
void releaseAxisDescription(AxisDescription* description);

// The rows of a plan that hold whole points of a file of `fileSize` bytes:
// those before the first span cut short by the end of the file (a span's
// samples may run past the end even though its header was read).
uint64_t wholeRows(const ReadContext* context, const WaveformPlan* plan, int64_t fileSize);

#endif
