// The recording reader: the per-call context, the channel table and the
// readers the gateway runs in order. Nothing here knows which MEX host it runs
// in: the readers' few host operations are declared in operations.h, their
// messages come from messages.h, and where each field sits from layout.h.
#ifndef QELBOR_RECORDING_H
#define QELBOR_RECORDING_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "layout.h"
#include "messages.h"

// ---------------------------------------------------------------------------
// The buffered file the readers share.
//
// A short read is a failed read that still advances the position by what it
// read; a seek or move to a negative position fails and leaves the position
// alone; a move past the end succeeds and the next read fails.

enum { kFileBufferSize = 1 << 16 };

// Why a read gave fewer bytes than asked: the end of the file (errorNumber
// 0), or the system's error at byte `offset`. A disk or a network mount
// that fails is no end of the data, and the doors say so.
struct ReadFault {
    int errorNumber;
    int64_t offset;
};
// Keeps the first failure: `fault` unchanged when it holds one already.
void noteReadFault(ReadFault* fault, const ReadFault* seen);

// Bytes from somewhere other than a file of the system (memory, a file
// object, a store over the network): readAt reads up to `count` bytes at
// `offset` and gives how many it read, fewer only at the end of the data or
// on a failure, which it tells by setting *errorNumber. It may be called on
// several threads at once.
struct ReadSource {
    size_t (*readAt)(void* context, int64_t offset, void* destination, size_t count, int* errorNumber);
    void* context;
    int64_t size;   // in bytes; -1 when not known
};

struct RecordingFile {
    std::FILE* handle;
    ReadSource source;     // read instead of `handle` when its readAt is set
    int64_t position;      // logical position, where the next read starts
    int64_t bufferStart;   // file offset of buffer[0]
    size_t bufferFill;     // valid bytes in buffer
    bool atEnd;            // the host file ended at bufferStart + bufferFill
    ReadFault fault;       // the first failed read of fileRead since the open
    unsigned char buffer[kFileBufferSize];
};

bool fileOpen(RecordingFile* file, const char* name);
// Opens `source` as a file; it must outlive the file. It has no identity.
void fileOpenSource(RecordingFile* file, const ReadSource* source);
void fileClose(RecordingFile* file);
bool fileSeek(RecordingFile* file, int64_t offset);
bool fileMove(RecordingFile* file, int64_t delta);
bool fileRead(RecordingFile* file, void* destination, size_t count);
// Reads up to `count` bytes at `offset` without touching the position or the
// buffer; safe on several threads at once. Gives the bytes read: fewer at the
// end of the file or on an error, which goes to `fault` (when not null) as
// noteReadFault keeps it.
size_t fileReadAt(const RecordingFile* file, int64_t offset, void* destination, size_t count, ReadFault* fault);
// The size of the open file in bytes; -1 when it cannot be told.
int64_t fileSize(const RecordingFile* file);

// What tells one state of a file from another, as fstat gives it: device,
// inode, size, and the modification and change times to the nanosecond.
struct FileIdentity {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t modifiedSeconds;
    int64_t changedSeconds;
    int32_t modifiedNanoseconds;
    int32_t changedNanoseconds;
};
// False when the open file has no identity to go by: not a regular file, or
// a system that gives no change time.
bool fileIdentity(const RecordingFile* file, FileIdentity* identity);

// ---------------------------------------------------------------------------
// Framing: fields, numbers, block headers.

enum { kBlockHeaderSize = layout::kBlockHeaderSize, kTagSize = layout::kTagSize };

// Fields are assembled byte by byte: they sit at any offset. Inline, as the
// sample decoder reads one per word.
inline uint16_t readU16le(const unsigned char* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline uint32_t readU32le(const unsigned char* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

inline int32_t readI32le(const unsigned char* bytes) { return static_cast<int32_t>(readU32le(bytes)); }

int32_t roundUp16(int32_t n);

double readD3(const unsigned char* bytes);
double readD5(const unsigned char* bytes);
bool tagEquals(const unsigned char* bytes, const char* tag);

// A block body as read: every field goes through bodyField, which refuses an
// index outside the body.
struct BlockBody {
    unsigned char* data;
    int64_t size;
};
const unsigned char* bodyField(const BlockBody* body, int64_t index, int64_t count);

// Fields that lie back to back are read in order through a cursor: each
// take is checked against the body once, and a cursor that ran out stays out.
struct BodyCursor {
    const BlockBody* body;
    int64_t at;
    bool ok;
};
inline BodyCursor bodyCursor(const BlockBody* body, int64_t at) { return BodyCursor{body, at, true}; }
// The next `count` bytes, or null (and the cursor no longer ok) when they
// are not all in the body.
const unsigned char* cursorTake(BodyCursor* cursor, int64_t count);

bool readTaggedHeader(unsigned char* buffer, size_t size, const char* tag, RecordingFile* file);
// Reads end - start bytes into a new buffer from hostAllocate; null (nothing left
// allocated) when the size is not positive, allocation fails or the read is short.
unsigned char* readBlockBody(int32_t end, int32_t start, RecordingFile* file);
// The next 16 bytes of a tag scan; false on a short read.
bool readBlockHeader(unsigned char header[kBlockHeaderSize], RecordingFile* file);
uint16_t blockLength(const unsigned char header[kBlockHeaderSize]);
uint16_t blockParameterOffset(const unsigned char header[kBlockHeaderSize]);

// ---------------------------------------------------------------------------
// Header.

bool readFileHeader(RecordingFile* file, int32_t* infoOffset, int32_t* dataOffset);

// ---------------------------------------------------------------------------
// Read context.

struct ReadContext {
    char channelMap[129];
    char probeFlags[5];
    int32_t timeAxis;
    int32_t entryCount;
    int32_t analogColumns;
    int32_t logicProbes;
    uint32_t totalPoints;
    uint32_t startPoint;
    uint32_t pointCount;
    double startTime;
    int64_t zeroPoint;   // point number at which time is zero
    double samplePeriod;
};

void resetContext(ReadContext* context);

// A logic unit's columns in the logic output: 4 probes of 4 bits, column
// 4 * probe + bit of the unit's own.
enum { kLogicColumnsPerUnit = 16, kProbesPerUnit = 4 };

// A call's first point and its count are 32-bit counts, each below this.
constexpr uint64_t kPointLimit = uint64_t(1) << 32;

// Bytes of one point in the file: a sample word per table row.
inline uint64_t pointBytesOf(const ReadContext* context) {
    return layout::kSampleWordSize * static_cast<uint64_t>(context->entryCount > 0 ? context->entryCount : 0);
}

// The logic output's columns: logicProbes counts four per logic unit.
inline int32_t logicColumnsOf(const ReadContext* context) {
    return context->logicProbes / kProbesPerUnit * kLogicColumnsPerUnit;
}

// ---------------------------------------------------------------------------
// Channel table.

enum ChannelKind : int8_t {
    kChannelAnalog = 1,
    kChannelLogic = 2,
    kChannelGroup = 17,   // eight analog channels, expanded on reading
};

struct ChannelEntry {
    int8_t kind;
    uint8_t attribute;
    int8_t unit;
    int8_t channel;
    int32_t column;
    double gain;
    double offset;
    double ratio;
    double scale;
    double scaleOffset;
};

// Rows that give an analog output column: single channels and group members.
inline bool isAnalogEntry(const ChannelEntry* entry) {
    return entry->kind == kChannelAnalog || entry->kind == kChannelGroup;
}

ChannelEntry* readTimeAxis(ReadContext* context, RecordingFile* file);
bool readChannelSettings(ReadContext* context, ChannelEntry* table, RecordingFile* file);
bool readAnalogScaling(ChannelEntry* entry, const unsigned char header[kBlockHeaderSize],
                       RecordingFile* file);

// The three data outputs as the decoder fills them, column by column, with
// context->pointCount rows each.
struct WaveformBuffers {
    double* time;
    double* analog;   // analogColumns columns; null when there are none or no rows
    uint8_t* logic;   // logic columns; null when there are none or no rows
    bool zeroed;      // fresh memory is already zero: rows without data are not written
    // Only these analog columns, analogPicked of them, in the order `analog`
    // holds them (null: every column in column order); no logic columns at
    // all when skipLogic. The decode's cost follows the columns it writes.
    const int32_t* analogPick = nullptr;
    int32_t analogPicked = 0;
    bool skipLogic = false;
};

// The columns of `analog` and `logic` the buffers hold.
int32_t analogColumnsOf(const ReadContext* context, const WaveformBuffers* buffers);
int32_t logicColumnsOf(const ReadContext* context, const WaveformBuffers* buffers);

// The bytes of outputs of `rows` rows: the time vector, the analog columns
// as doubles, the logic columns as bytes; false when the sum does not fit in
// 64 bits.
bool windowBytes(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns, uint64_t* bytes);
// The same for the rows of the context's call.
bool waveformOutputBytes(const ReadContext* context, uint64_t* bytes);

// The decoded blocks of the selected axis, found by walking the data chain
// once, reading block headers and point records only. Each span is a run of
// output rows whose points lie back to back in the file.
struct WaveformSpan {
    int64_t offset;     // file offset of the span's first point
    uint64_t firstRow;  // output row of that point
    uint64_t rows;
};

struct WaveformPlan {
    WaveformSpan* spans;   // from hostAllocate; in row order, each starting where the last ended
    size_t spanCount;
    size_t spanCapacity;
    bool complete;         // the chain ended as a clean read does
    ReadFault fault;       // a header read that failed, which ended the walk
};

// Walks the chain from the file's position. False only when the span list
// could not be allocated; whether the chain itself was sound is `complete`.
// Release the plan with releaseWaveformPlan whatever the result.
bool walkWaveform(const ReadContext* context, RecordingFile* file, WaveformPlan* plan);
void releaseWaveformPlan(WaveformPlan* plan);

// The walk's steps, for the block index (index.h), which walks the same chain.
// Between two blocks all a walk carries is the next header's position and the
// points of the axis's blocks so far: from there walkWaveformFrom goes on as
// the walk would have, adding to `plan`'s spans.
bool walkWaveformFrom(const ReadContext* context, const RecordingFile* file, int64_t position, uint64_t walked,
                      WaveformPlan* plan);
bool appendWaveformSpan(WaveformPlan* plan, int64_t offset, uint64_t firstRow, uint64_t rows);
// Room for `capacity` spans in all, the spans held kept; false when it cannot be had.
bool reserveWaveformSpans(WaveformPlan* plan, uint64_t capacity);
// The first block header after the data section's header at `section`; -1
// when no data section starts there (or it cannot be read: see `fault`).
int64_t chainStart(const RecordingFile* file, int64_t section, ReadFault* fault);
// Whether a block header (kDataBlockHeaderSize bytes) is a data block of the
// context's axis: one whose points the walk takes.
bool isAxisBlock(const ReadContext* context, const unsigned char* header);
enum ChainHop {
    kHopBroken,   // the chain ends here: no block, or one that cannot be passed
    kHopOther,    // not of the axis: *position is past it
    kHopPoints,   // of the axis: *position is at its first point, *points its count
    kHopFailed,   // the header could not be read: `fault` says why
};
ChainHop chainHop(const ReadContext* context, const RecordingFile* file, int64_t* position, uint64_t* points,
                  ReadFault* fault);

// What a decode got from the file, as it arrived: rows [0, rows) were
// decoded from whole points; from the first point that could not be read
// whole on (`cut`), no row is data.
struct WaveformArrival {
    uint64_t rows;
    bool cut;            // a read met the end of the data, or failed
    int64_t endOffset;   // of a cut: the byte where the data ended
    ReadFault fault;     // the failed read of lowest offset, if one failed rather than ended
};

// Decodes the plan's rows into the buffers on `threads` threads (the calling
// thread among them), every element of the outputs written once except what
// `zeroed` allows to be skipped. No host operation is called while the
// workers run. False when memory for the workers cannot be had (nothing is
// decoded then, but the time vector is filled, and nothing arrived).
bool decodeWaveform(const ReadContext* context, const ChannelEntry* table, const WaveformPlan* plan,
                    const RecordingFile* file, const WaveformBuffers* buffers, int threads,
                    WaveformArrival* arrival);

// The bytes of outputs of `rows` rows, and whether they may be made: no
// door makes outputs larger than the machine's memory.
bool windowFitsMemory(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns, uint64_t* bytes);

// Per analog output column, the table row that fills it, or -1 for none:
// in table order, so that where two rows share a column the last one wins.
// `sources` holds analogColumns entries.
void findAnalogSources(const ReadContext* context, const ChannelEntry* table, int32_t* sources);

// The value a sample word of table row `entry` decodes to, by the decode's
// own formula: monotonic in the word, so that the least and greatest values
// of many words are those of their least and greatest word.
double scaleSample(const ChannelEntry* entry, uint16_t raw);

// Time of point `point` on an axis whose zero point and period are given:
// the exact integer distance from the zero point, times the period.
double pointTime(uint64_t point, int64_t zeroPoint, double samplePeriod);
// time[r] for rows [first, end) of the context's call, by that rule.
void fillTimes(const ReadContext* context, uint64_t first, uint64_t end, double* time);

#endif
