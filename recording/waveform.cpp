// The data outputs: the rows of a walked plan decoded on several threads
// straight into the caller's buffers, each thread with its own positional
// reads and its own rows, never calling the host.
#include <climits>
#include <cstring>

#include "layout.h"
#include "operations.h"
#include "recording.h"
#include "runtime/checked.h"
#include "runtime/policy.h"
#include "runtime/runtime.h"

namespace {

// Bytes a worker reads at a time.
const size_t kChunkBytes = size_t(256) << 10;


// Which table row fills each output column, decided once for the whole call.
struct ColumnSources {
    int32_t* analog;   // per analog column written: the table row, or -1 for none
    int32_t* logic;    // per logic entry written, in table order: its table row
    int32_t* written;  // per analog column of the recording: where it is written, or -1
    int32_t analogCount;
    int32_t logicCount;
};

// The first point a seat could not read whole: its row (UINT64_MAX: none)
// and the byte where the data ended.
struct SeatCut {
    uint64_t row;
    int64_t endOffset;
};

struct DecodeJob {
    const ReadContext* context;
    const ChannelEntry* table;
    const WaveformPlan* plan;
    const RecordingFile* file;
    const WaveformBuffers* buffers;
    ColumnSources sources;
    uint64_t rows;         // rows of every output
    uint64_t pieceRows;    // rows of a piece; the last may have fewer
    uint64_t pieces;
    size_t pointBytes;
    size_t chunkPoints;    // points a worker reads at a time
    int seats;                    // threads that decode at once, at most
    unsigned char* chunkMemory;   // one chunk per seat
    ReadFault* faults;            // one per seat: the lowest-offset failed read of its pieces
    SeatCut* cuts;                // one per seat: the lowest row its pieces could not read whole
};

// The one scaling formula, in the one operation order the values follow.
inline double scaleWord(double gain, double offset, double ratio, double scale, double scaleOffset, uint16_t raw) {
    double x = ((raw * gain) + offset) * ratio;
    return x * scale + scaleOffset;
}

// Rows [first, first + count) of an output written with zeros, where fresh
// memory is not zero already.
void zeroRows(const DecodeJob* job, uint64_t first, uint64_t count) {
    const WaveformBuffers* b = job->buffers;
    if (b->zeroed || count == 0) return;
    for (int32_t c = 0; c < analogColumnsOf(job->context, b); ++c)
        std::memset(b->analog + c * job->rows + first, 0, count * sizeof(double));
    for (int32_t c = 0; c < logicColumnsOf(job->context, b); ++c)
        std::memset(b->logic + c * job->rows + first, 0, count);
}

// One table row's words of `count` points, gathered so that the loops
// below run over plain arrays.
void gatherWords(const unsigned char* words, size_t stride, int32_t k, size_t count, uint16_t* out) {
    const unsigned char* in = words + layout::kSampleWordSize * static_cast<size_t>(k);
    for (size_t i = 0; i < count; ++i, in += stride) out[i] = readU16le(in);
}

void scaleColumn(const ChannelEntry* entry, const uint16_t* __restrict words, size_t count, double* __restrict out) {
    const double gain = entry->gain, offset = entry->offset, ratio = entry->ratio;
    const double scale = entry->scale, scaleOffset = entry->scaleOffset;
    for (size_t i = 0; i < count; ++i) out[i] = scaleWord(gain, offset, ratio, scale, scaleOffset, words[i]);
}

// A mask and a compare, not a shift: vectorised on 16-bit lanes, where a
// shift of the promoted int is done on 32-bit ones at less than half the speed.
void bitColumn(const uint16_t* __restrict words, unsigned position, size_t count, uint8_t* __restrict out) {
    const uint16_t bit = static_cast<uint16_t>(1u << position);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((words[i] & bit) != 0);
}

// `count` whole points from `words` into rows from `first` on, column by
// column; `gathered` holds `count` words.
void decodePoints(const DecodeJob* job, const unsigned char* words, uint64_t first, size_t count, uint16_t* gathered) {
    const WaveformBuffers* b = job->buffers;
    const size_t stride = job->pointBytes;
    for (int32_t c = 0; c < job->sources.analogCount; ++c) {
        double* out = b->analog + c * job->rows + first;
        const int32_t k = job->sources.analog[c];
        if (k < 0) {
            if (!b->zeroed) std::memset(out, 0, count * sizeof(double));
            continue;
        }
        gatherWords(words, stride, k, count, gathered);
        scaleColumn(&job->table[k], gathered, count, out);
    }
    for (int32_t j = 0; j < job->sources.logicCount; ++j) {
        const int32_t k = job->sources.logic[j];
        const unsigned mask = static_cast<uint8_t>(job->table[k].channel);
        gatherWords(words, stride, k, count, gathered);
        for (unsigned position = 0; position < kLogicColumnsPerUnit; ++position) {
            uint8_t* out = b->logic + (static_cast<uint64_t>(j) * kLogicColumnsPerUnit + position) * job->rows + first;
            if (mask & (1u << (position / 4))) bitColumn(gathered, position, count, out);
            else if (!b->zeroed) std::memset(out, 0, count);
        }
    }
}

// A point cut by the end of the file: the words read before it ended are
// kept, word by word in table order, the rest of the row is 0.
void decodeCutPoint(const DecodeJob* job, const unsigned char* words, size_t wordCount, uint64_t row) {
    zeroRows(job, row, 1);
    const WaveformBuffers* b = job->buffers;
    int32_t ordinal = 0;
    for (size_t k = 0; k < wordCount; ++k) {
        const ChannelEntry* entry = &job->table[k];
        const uint16_t word = readU16le(words + layout::kSampleWordSize * k);
        if (isAnalogEntry(entry)) {
            const int32_t at = entry->column >= 0 && entry->column < job->context->analogColumns
                                   ? job->sources.written[entry->column]
                                   : -1;
            if (at >= 0)
                b->analog[static_cast<uint64_t>(at) * job->rows + row] =
                    scaleWord(entry->gain, entry->offset, entry->ratio, entry->scale, entry->scaleOffset, word);
        } else if (entry->kind == kChannelLogic && !b->skipLogic) {
            const unsigned mask = static_cast<uint8_t>(entry->channel);
            for (unsigned position = 0; position < kLogicColumnsPerUnit; ++position) {
                if (!(mask & (1u << (position / 4)))) continue;
                b->logic[(static_cast<uint64_t>(ordinal) * kLogicColumnsPerUnit + position) * job->rows + row] =
                    static_cast<uint8_t>((word >> position) & 1u);
            }
            ++ordinal;
        }
    }
}

// Rows [first, end) of every output, with seat `seat`'s chunk; a read that
// failed goes to `fault`.
void decodeRows(const DecodeJob* job, int seat, uint64_t first, uint64_t end, ReadFault* fault) {
    const ReadContext* context = job->context;
    fillTimes(context, first, end, job->buffers->time);

    unsigned char* chunk = job->chunkMemory + static_cast<size_t>(seat) * job->chunkPoints * (job->pointBytes + 2);
    uint16_t* gathered = reinterpret_cast<uint16_t*>(chunk + job->chunkPoints * job->pointBytes);
    uint64_t row = first;   // rows before this one are written
    const WaveformPlan* plan = job->plan;
    // The spans cover the rows from 0 in order; find the first that reaches ours.
    size_t lo = 0, hi = plan->spanCount;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (plan->spans[mid].firstRow + plan->spans[mid].rows <= first) lo = mid + 1;
        else hi = mid;
    }
    for (size_t s = lo; s < plan->spanCount && row < end; ++s) {
        const WaveformSpan* span = &plan->spans[s];
        const uint64_t spanEnd = span->firstRow + span->rows < end ? span->firstRow + span->rows : end;
        while (row < spanEnd) {
            const uint64_t left = spanEnd - row;
            const size_t count = left < job->chunkPoints ? static_cast<size_t>(left) : job->chunkPoints;
            const int64_t offset = span->offset + static_cast<int64_t>((row - span->firstRow) * job->pointBytes);
            const size_t want = count * job->pointBytes;
            const size_t got = fileReadAt(job->file, offset, chunk, want, fault);
            const size_t whole = got / job->pointBytes;
            decodePoints(job, chunk, row, whole, gathered);
            row += whole;
            if (whole < count) {
                // The file ended inside these points: nothing after them holds data.
                decodeCutPoint(job, chunk + whole * job->pointBytes, (got % job->pointBytes) / 2, row);
                SeatCut* cut = &job->cuts[seat];
                if (row < cut->row) *cut = SeatCut{row, offset + static_cast<int64_t>(got)};
                ++row;
                zeroRows(job, row, end - row);
                return;
            }
        }
    }
    zeroRows(job, row, end - row);
}

// Piece `piece`'s rows, on seat `seat`.
void runPiece(const void* context, uint64_t piece, int seat) {
    const DecodeJob* job = static_cast<const DecodeJob*>(context);
    const uint64_t first = piece * job->pieceRows;
    const uint64_t end = job->rows - first < job->pieceRows ? job->rows : first + job->pieceRows;
    ReadFault fault = {0, 0};
    decodeRows(job, seat, first, end, &fault);
    // The seat's pieces come in no order of offsets: the lowest is kept.
    ReadFault* kept = &job->faults[seat];
    if (fault.errorNumber != 0 && (kept->errorNumber == 0 || fault.offset < kept->offset)) *kept = fault;
}

bool buildSources(const ReadContext* context, const ChannelEntry* table, const WaveformBuffers* buffers,
                  ColumnSources* sources) {
    const size_t analog = static_cast<size_t>(context->analogColumns);
    const size_t entries = static_cast<size_t>(context->entryCount);
    sources->analog = static_cast<int32_t*>(hostAllocate(sizeof(int32_t) * (3 * analog + entries)));
    if (!sources->analog) return false;
    sources->logic = sources->analog + analog;
    sources->written = sources->logic + entries;
    int32_t* all = sources->written + analog;
    findAnalogSources(context, table, all);
    sources->analogCount = analogColumnsOf(context, buffers);
    for (int32_t c = 0; c < context->analogColumns; ++c) sources->written[c] = -1;
    for (int32_t c = 0; c < sources->analogCount; ++c) {
        const int32_t column = buffers->analogPick ? buffers->analogPick[c] : c;
        sources->analog[c] = all[column];
        sources->written[column] = c;
    }
    sources->logicCount = 0;
    for (int32_t k = 0; k < context->entryCount && !buffers->skipLogic; ++k)
        if (table[k].kind == kChannelLogic) sources->logic[sources->logicCount++] = k;
    return true;
}

}  // namespace

double pointTime(uint64_t point, int64_t zeroPoint, double samplePeriod) {
    // Two's-complement difference: exact whenever it fits in 64 bits, which it
    // does for every point below 2^33 and any zero point.
    uint64_t distance = point - static_cast<uint64_t>(zeroPoint);
    bool negative = static_cast<int64_t>(point) < zeroPoint;
    double d = negative ? -static_cast<double>(0 - distance) : static_cast<double>(distance);
    return d * samplePeriod;
}

void findAnalogSources(const ReadContext* context, const ChannelEntry* table, int32_t* sources) {
    for (int32_t c = 0; c < context->analogColumns; ++c) sources[c] = -1;
    for (int32_t k = 0; k < context->entryCount; ++k) {
        const ChannelEntry* entry = &table[k];
        if (isAnalogEntry(entry) && entry->column >= 0 && entry->column < context->analogColumns)
            sources[entry->column] = k;
    }
}

double scaleSample(const ChannelEntry* entry, uint16_t raw) {
    return scaleWord(entry->gain, entry->offset, entry->ratio, entry->scale, entry->scaleOffset, raw);
}

int32_t analogColumnsOf(const ReadContext* context, const WaveformBuffers* buffers) {
    return buffers->analogPick ? buffers->analogPicked : context->analogColumns;
}

int32_t logicColumnsOf(const ReadContext* context, const WaveformBuffers* buffers) {
    return buffers->skipLogic ? 0 : logicColumnsOf(context);
}

bool windowBytes(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns, uint64_t* bytes) {
    uint64_t analog = 0, logic = 0, time = 0, sum = 0;
    if (!checkedMultiply(rows, analogColumns, &analog) || !checkedMultiply(analog, sizeof(double), &analog) ||
        !checkedMultiply(rows, logicColumns, &logic) || !checkedMultiply(rows, sizeof(double), &time) ||
        !checkedAdd(time, analog, &sum) || !checkedAdd(sum, logic, &sum))
        return false;
    *bytes = sum;
    return true;
}

bool windowFitsMemory(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns, uint64_t* bytes) {
    if (!windowBytes(rows, analogColumns, logicColumns, bytes)) {
        *bytes = UINT64_MAX;
        return false;
    }
    return *bytes <= SIZE_MAX && *bytes <= machineMemoryBytes();
}

bool waveformOutputBytes(const ReadContext* context, uint64_t* bytes) {
    return windowBytes(context->pointCount, static_cast<uint64_t>(context->analogColumns),
                       static_cast<uint64_t>(logicColumnsOf(context)), bytes);
}

void fillTimes(const ReadContext* context, uint64_t first, uint64_t end, double* time) {
    for (uint64_t r = first; r < end; ++r)
        time[r] = pointTime(static_cast<uint64_t>(context->startPoint) + r, context->zeroPoint, context->samplePeriod);
}

bool decodeWaveform(const ReadContext* context, const ChannelEntry* table, const WaveformPlan* plan,
                    const RecordingFile* file, const WaveformBuffers* buffers, int threads,
                    WaveformArrival* arrival) {
    *arrival = WaveformArrival{0, false, -1, ReadFault{0, 0}};
    DecodeJob job;
    job.context = context;
    job.table = table;
    job.plan = plan;
    job.file = file;
    job.buffers = buffers;
    job.rows = context->pointCount;
    job.pointBytes = static_cast<size_t>(pointBytesOf(context));
    job.chunkPoints = kChunkBytes / job.pointBytes ? kChunkBytes / job.pointBytes : 1;
    const uint64_t dataRows = plan->spanCount ? plan->spans[plan->spanCount - 1].firstRow +
                                                    plan->spans[plan->spanCount - 1].rows
                                              : 0;
    if (dataRows < job.chunkPoints) job.chunkPoints = dataRows ? static_cast<size_t>(dataRows) : 1;

    // Pieces of a fixed size, as many as the threads asked for at the least
    // (a small decode on a thread count set by hand is still shared).
    uint64_t rowBytes = 0;
    if (!windowBytes(1, static_cast<uint64_t>(analogColumnsOf(context, buffers)),
                     static_cast<uint64_t>(logicColumnsOf(context, buffers)), &rowBytes) || rowBytes == 0)
        rowBytes = 1;
    const int threadsWanted = threads < 1 ? 1 : threads > kMaxDecodeThreads ? kMaxDecodeThreads : threads;
    job.pieceRows = kPieceBytes / rowBytes ? kPieceBytes / rowBytes : 1;
    if (job.rows / job.pieceRows < static_cast<uint64_t>(threadsWanted))
        job.pieceRows = (job.rows + static_cast<uint64_t>(threadsWanted) - 1) / static_cast<uint64_t>(threadsWanted);
    if (job.pieceRows == 0) job.pieceRows = 1;
    job.pieces = job.rows ? (job.rows + job.pieceRows - 1) / job.pieceRows : 1;
    // As many pieces as fill whole rounds of the threads (kPieceBytes).
    const uint64_t seatsWanted = static_cast<uint64_t>(threadsWanted);
    if (job.pieces > seatsWanted && job.pieces % seatsWanted != 0) {
        const uint64_t rounded = (job.pieces + seatsWanted - 1) / seatsWanted * seatsWanted;
        job.pieceRows = (job.rows + rounded - 1) / rounded;
        job.pieces = (job.rows + job.pieceRows - 1) / job.pieceRows;
    }
    job.seats = static_cast<uint64_t>(threadsWanted) < job.pieces ? threadsWanted : static_cast<int>(job.pieces);
    // No seat reads more than a piece at a time: a window's working memory
    // stays the size of its points.
    if (job.pieceRows < job.chunkPoints) job.chunkPoints = static_cast<size_t>(job.pieceRows);

    // One block for every seat's chunk, flag and fault.
    const size_t workers = static_cast<size_t>(job.seats);
    // A worker's chunk: the points as read, then one row's words gathered.
    const size_t chunkBytes = job.chunkPoints * (job.pointBytes + 2);
    unsigned char* memory = nullptr;
    const bool ok = buildSources(context, table, buffers, &job.sources);
    if (ok && chunkBytes <= (SIZE_MAX / 2) / workers)
        memory = static_cast<unsigned char*>(
            hostAllocate(workers * chunkBytes + alignof(ReadFault) + workers * (sizeof(ReadFault) + sizeof(SeatCut))));
    if (!memory) {
        // No decoding without working memory; the time vector is still filled.
        if (ok) hostFree(job.sources.analog);
        fillTimes(context, 0, job.rows, buffers->time);
        zeroRows(&job, 0, job.rows);
        return false;
    }
    job.chunkMemory = memory;
    // The chunks' size may be odd: the faults and cuts go after them, aligned.
    size_t faultsAt = workers * chunkBytes;
    faultsAt += (alignof(ReadFault) - faultsAt % alignof(ReadFault)) % alignof(ReadFault);
    job.faults = reinterpret_cast<ReadFault*>(memory + faultsAt);
    static_assert(alignof(SeatCut) <= alignof(ReadFault) && sizeof(ReadFault) % alignof(SeatCut) == 0,
                  "the cuts follow the faults aligned");
    job.cuts = reinterpret_cast<SeatCut*>(job.faults + workers);
    for (size_t w = 0; w < workers; ++w) {
        job.cuts[w] = SeatCut{UINT64_MAX, -1};
        job.faults[w] = ReadFault{0, 0};
    }
    runOnDecodeThreads(runPiece, &job, job.pieces, job.seats);
    // The lowest row and the lowest offset: the same answer whatever the threads.
    SeatCut first = {UINT64_MAX, -1};
    for (size_t w = 0; w < workers; ++w) {
        const SeatCut& cut = job.cuts[w];
        if (cut.row == UINT64_MAX) continue;
        if (cut.row < first.row) first = cut;
        const ReadFault& f = job.faults[w];
        if (f.errorNumber != 0 && (arrival->fault.errorNumber == 0 || f.offset < arrival->fault.offset))
            arrival->fault = f;
    }
    // Rows past the plan's spans hold no point of the file either.
    const uint64_t planned = dataRows < job.rows ? dataRows : job.rows;
    arrival->cut = first.row != UINT64_MAX;
    arrival->rows = first.row < planned ? first.row : planned;
    arrival->endOffset = first.endOffset;
    hostFree(memory);
    hostFree(job.sources.analog);
    return true;
}

