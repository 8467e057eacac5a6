// The data section: the chain of blocks walked once, reading headers only,
// then the requested rows decoded on several threads straight into the
// outputs, each thread with its own positional reads and its own rows.
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mman.h>
#include <sys/sysinfo.h>
#endif
#endif

#include "recording.h"

namespace {

enum {
    kSectionHeaderSize = 32,
    kDataBlockHeaderSize = 32,
    kPointBlockRecordSize = 48,
    kMarkerB = 0x62,
    kLogicColumnsPerRow = 16,
    kInitialSpans = 64,
    kMaxWorkers = 256,
};

// Below this many output bytes one thread does the whole read: starting
// threads costs more than it saves.
const uint64_t kParallelOutputBytes = uint64_t(8) << 20;
// Bytes a worker reads at a time.
const size_t kChunkBytes = size_t(256) << 10;

// ---------------------------------------------------------------------------
// Sizes

bool multiplyFits(uint64_t a, uint64_t b, uint64_t* product) {
    if (b != 0 && a > UINT64_MAX / b) return false;
    *product = a * b;
    return true;
}

// ---------------------------------------------------------------------------
// The walk

bool appendSpan(WaveformPlan* plan, int64_t offset, uint64_t firstRow, uint64_t rows) {
    if (plan->spanCount == plan->spanCapacity) {
        size_t capacity = plan->spanCapacity == 0 ? size_t(kInitialSpans) : 2 * plan->spanCapacity;
        if (capacity > SIZE_MAX / sizeof(WaveformSpan)) return false;
        WaveformSpan* grown = static_cast<WaveformSpan*>(mxMalloc(capacity * sizeof(WaveformSpan)));
        if (!grown) return false;
        if (plan->spanCount) std::memcpy(grown, plan->spans, plan->spanCount * sizeof(WaveformSpan));
        mxFree(plan->spans);
        plan->spans = grown;
        plan->spanCapacity = capacity;
    }
    plan->spans[plan->spanCount++] = WaveformSpan{offset, firstRow, rows};
    return true;
}

bool movePosition(int64_t* position, int64_t delta) {
    if (delta > 0 && *position > INT64_MAX - delta) return false;
    *position += delta;
    return *position >= 0;
}

// ---------------------------------------------------------------------------
// Decoding

// Which table row fills each output column, decided once for the whole call.
struct ColumnSources {
    int32_t* analog;   // per analog column: the table row, or -1 for none
    int32_t* logic;    // per logic entry, in table order: its table row
    int32_t analogCount;
    int32_t logicCount;
};

struct DecodeJob {
    const ReadContext* context;
    const ChannelEntry* table;
    const WaveformPlan* plan;
    const RecordingFile* file;
    const WaveformBuffers* buffers;
    ColumnSources sources;
    uint64_t rows;         // rows of every output
    size_t pointBytes;
    size_t chunkPoints;    // points a worker reads at a time
    int workers;
    unsigned char* chunkMemory;   // one chunk per worker
    bool* shortRead;              // one flag per worker
};

inline double scaleWord(const ChannelEntry* entry, uint16_t raw) {
    double x = ((raw * entry->gain) + entry->offset) * entry->ratio;
    return x * entry->scale + entry->scaleOffset;
}

// Rows [first, first + count) of an output written with zeros, where fresh
// memory is not zero already.
void zeroRows(const DecodeJob* job, uint64_t first, uint64_t count) {
    const WaveformBuffers* b = job->buffers;
    if (b->zeroed || count == 0) return;
    for (int32_t c = 0; c < job->context->analogColumns; ++c)
        std::memset(b->analog + c * job->rows + first, 0, count * sizeof(double));
    for (int32_t c = 0; c < 4 * job->context->logicProbes; ++c)
        std::memset(b->logic + c * job->rows + first, 0, count);
}

// One table row's words of `count` points, gathered so that the loops
// below run over plain arrays.
void gatherWords(const unsigned char* words, size_t stride, int32_t k, size_t count, uint16_t* out) {
    const unsigned char* in = words + 2 * static_cast<size_t>(k);
    for (size_t i = 0; i < count; ++i, in += stride) out[i] = readU16le(in);
}

void scaleColumn(const ChannelEntry* entry, const uint16_t* __restrict words, size_t count, double* __restrict out) {
    const double gain = entry->gain, offset = entry->offset, ratio = entry->ratio;
    const double scale = entry->scale, scaleOffset = entry->scaleOffset;
    for (size_t i = 0; i < count; ++i) {
        double x = ((words[i] * gain) + offset) * ratio;
        out[i] = x * scale + scaleOffset;
    }
}

void bitColumn(const uint16_t* __restrict words, unsigned position, size_t count, uint8_t* __restrict out) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((words[i] >> position) & 1u);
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
        for (unsigned position = 0; position < kLogicColumnsPerRow; ++position) {
            uint8_t* out = b->logic + (static_cast<uint64_t>(j) * kLogicColumnsPerRow + position) * job->rows + first;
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
        const uint16_t word = readU16le(words + 2 * k);
        if (isAnalogEntry(entry)) {
            b->analog[static_cast<uint64_t>(entry->column) * job->rows + row] = scaleWord(entry, word);
        } else if (entry->kind == kChannelLogic) {
            const unsigned mask = static_cast<uint8_t>(entry->channel);
            for (unsigned position = 0; position < kLogicColumnsPerRow; ++position) {
                if (!(mask & (1u << (position / 4)))) continue;
                b->logic[(static_cast<uint64_t>(ordinal) * kLogicColumnsPerRow + position) * job->rows + row] =
                    static_cast<uint8_t>((word >> position) & 1u);
            }
            ++ordinal;
        }
    }
}

// The rows of one worker: [first, end) of every output.
void decodeRows(const DecodeJob* job, int worker, uint64_t first, uint64_t end) {
    const ReadContext* context = job->context;
    double* time = job->buffers->time;
    for (uint64_t r = first; r < end; ++r)
        time[r] = pointTime(static_cast<uint64_t>(context->startPoint) + r, context->zeroPoint, context->samplePeriod);

    unsigned char* chunk = job->chunkMemory + static_cast<size_t>(worker) * job->chunkPoints * (job->pointBytes + 2);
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
            const size_t got = fileReadAt(job->file, offset, chunk, want);
            const size_t whole = got / job->pointBytes;
            decodePoints(job, chunk, row, whole, gathered);
            row += whole;
            if (whole < count) {
                // The file ended inside these points: nothing after them holds data.
                decodeCutPoint(job, chunk + whole * job->pointBytes, (got % job->pointBytes) / 2, row);
                ++row;
                job->shortRead[worker] = true;
                zeroRows(job, row, end - row);
                return;
            }
        }
    }
    zeroRows(job, row, end - row);
}

struct WorkerStart {
    const DecodeJob* job;
    int worker;
};

void runWorker(const WorkerStart* start) {
    const DecodeJob* job = start->job;
    const uint64_t share = job->rows / static_cast<uint64_t>(job->workers);
    const uint64_t extra = job->rows % static_cast<uint64_t>(job->workers);
    const uint64_t w = static_cast<uint64_t>(start->worker);
    const uint64_t first = w * share + (w < extra ? w : extra);
    const uint64_t count = share + (w < extra ? 1 : 0);
    decodeRows(job, start->worker, first, first + count);
}

#if defined(_WIN32)
DWORD WINAPI workerEntry(LPVOID start) {
    runWorker(static_cast<const WorkerStart*>(start));
    return 0;
}
#else
void* workerEntry(void* start) {
    runWorker(static_cast<const WorkerStart*>(start));
    return nullptr;
}
#endif

// Workers 1..n-1 on threads of their own, worker 0 on the calling thread. A
// thread that cannot be started has its rows done here instead.
void runWorkers(const DecodeJob* job, WorkerStart* starts) {
    enum { kMaxThreads = kMaxWorkers };
#if defined(_WIN32)
    HANDLE threads[kMaxThreads];
#else
    pthread_t threads[kMaxThreads];
#endif
    bool started[kMaxThreads] = {};
    for (int w = 0; w < job->workers; ++w) starts[w] = WorkerStart{job, w};
    for (int w = 1; w < job->workers; ++w) {
#if defined(_WIN32)
        threads[w] = CreateThread(nullptr, 0, workerEntry, &starts[w], 0, nullptr);
        started[w] = threads[w] != nullptr;
#else
        started[w] = pthread_create(&threads[w], nullptr, workerEntry, &starts[w]) == 0;
#endif
    }
    runWorker(&starts[0]);
    for (int w = 1; w < job->workers; ++w) {
        if (!started[w]) {
            runWorker(&starts[w]);
            continue;
        }
#if defined(_WIN32)
        WaitForSingleObject(threads[w], INFINITE);
        CloseHandle(threads[w]);
#else
        pthread_join(threads[w], nullptr);
#endif
    }
}

bool buildSources(const ReadContext* context, const ChannelEntry* table, ColumnSources* sources) {
    const size_t analog = static_cast<size_t>(context->analogColumns);
    const size_t entries = static_cast<size_t>(context->entryCount);
    sources->analog = static_cast<int32_t*>(mxMalloc(sizeof(int32_t) * (analog + entries)));
    if (!sources->analog) return false;
    sources->logic = sources->analog + analog;
    sources->analogCount = context->analogColumns;
    sources->logicCount = 0;
    findAnalogSources(context, table, sources->analog);
    for (int32_t k = 0; k < context->entryCount; ++k)
        if (table[k].kind == kChannelLogic) sources->logic[sources->logicCount++] = k;
    return true;
}

// ---------------------------------------------------------------------------
// An ignored QELBOR_THREADS

// The first one a decode met, written once by the thread that claims it and
// readable once the state says written: decodes may run on several threads
// of the caller at once.
enum { kWarningNone, kWarningWriting, kWarningWritten };
enum { kShownSettingBytes = 64 };
char threadsWarning[128 + kShownSettingBytes];
std::atomic<int> threadsWarningState{kWarningNone};
std::atomic<bool> threadsWarningTaken{false};

void noteIgnoredThreads(const char* setting) {
    int expected = kWarningNone;
    if (!threadsWarningState.compare_exchange_strong(expected, kWarningWriting)) return;
    // The value as set, kept to one line and a readable length, cut between
    // UTF-8 characters.
    char shown[kShownSettingBytes + 4];
    size_t length = std::strlen(setting);
    const bool cut = length > kShownSettingBytes;
    if (cut) {
        length = kShownSettingBytes;
        while (length > 0 && (static_cast<unsigned char>(setting[length]) & 0xC0) == 0x80) --length;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(setting[i]);
        shown[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    std::strcpy(shown + length, cut ? "..." : "");
    std::snprintf(threadsWarning, sizeof threadsWarning,
                  "QELBOR_THREADS=%s is not a whole number of 1 or more: ignored", shown);
    threadsWarningState.store(kWarningWritten, std::memory_order_release);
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

void adviseHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = uintptr_t(2) << 20;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(huge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

bool waveformOutputBytes(const ReadContext* context, uint64_t* bytes) {
    const uint64_t rows = context->pointCount;
    uint64_t analog = 0, logic = 0;
    if (!multiplyFits(rows, static_cast<uint64_t>(context->analogColumns), &analog) ||
        !multiplyFits(analog, sizeof(double), &analog) ||
        !multiplyFits(rows, 4 * static_cast<uint64_t>(context->logicProbes), &logic))
        return false;
    const uint64_t time = rows * sizeof(double);
    if (analog > UINT64_MAX - time || logic > UINT64_MAX - time - analog) return false;
    *bytes = time + analog + logic;
    return true;
}

const char* takeThreadsWarning() {
    if (threadsWarningState.load(std::memory_order_acquire) != kWarningWritten) return nullptr;
    return threadsWarningTaken.exchange(true) ? nullptr : threadsWarning;
}

uint64_t machineMemoryBytes() {
#if defined(__linux__)
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        uint64_t ram = 0, swap = 0;
        if (multiplyFits(info.totalram, unit, &ram) && multiplyFits(info.totalswap, unit, &swap) &&
            ram <= UINT64_MAX - swap)
            return ram + swap;
    }
    return UINT64_MAX;
#elif defined(_WIN32)
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    // The commit limit: physical memory plus the page file.
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPageFile : UINT64_MAX;
#else
    long pages = sysconf(_SC_PHYS_PAGES);
    long size = sysconf(_SC_PAGESIZE);
    uint64_t bytes = 0;
    if (pages > 0 && size > 0 && multiplyFits(static_cast<uint64_t>(pages), static_cast<uint64_t>(size), &bytes))
        return bytes;
    return UINT64_MAX;
#endif
}

int waveformThreads(uint64_t outputBytes) {
    if (const char* setting = std::getenv("QELBOR_THREADS")) {
        char* end = nullptr;
        long n = std::strtol(setting, &end, 10);
        if (end != setting && *end == '\0' && n >= 1) return n > 256 ? 256 : static_cast<int>(n);
        noteIgnoredThreads(setting);
    }
    if (outputBytes < kParallelOutputBytes) return 1;
    unsigned hardware = std::thread::hardware_concurrency();
    if (hardware == 0) return 1;
    return hardware > 256 ? 256 : static_cast<int>(hardware);
}

bool walkWaveform(const ReadContext* context, RecordingFile* file, WaveformPlan* plan) {
    plan->spans = nullptr;
    plan->spanCount = 0;
    plan->spanCapacity = 0;
    plan->complete = false;

    unsigned char section[kSectionHeaderSize];
    if (fileReadAt(file, file->position, section, sizeof section) != sizeof section || !tagEquals(section, "LWBBWDAT"))
        return true;
    int64_t position = file->position + kSectionHeaderSize;

    const uint64_t startPoint = context->startPoint;
    const uint64_t end = startPoint + context->pointCount;
    const uint64_t totalPoints = context->totalPoints;
    const uint64_t last = end < totalPoints ? end : totalPoints;   // no point from here on is read
    const uint64_t pointBytes = 2 * static_cast<uint64_t>(context->entryCount);
    uint64_t q = 0;
    while (q < totalPoints) {
        // A hop is one read: the block header and, for a block of ours, the
        // point record right after it.
        unsigned char block[kDataBlockHeaderSize + kPointBlockRecordSize];
        const size_t got = fileReadAt(file, position, block, sizeof block);
        if (got < kDataBlockHeaderSize || !tagEquals(block, "LXIIWBLK")) return true;
        position += kDataBlockHeaderSize;
        if (static_cast<int8_t>(block[8]) != context->timeAxis - 1 || block[9] == kMarkerB) {
            int64_t move = static_cast<int64_t>(roundUp16(readI32le(block + 12))) - kDataBlockHeaderSize;
            // A shorter block would send us back into its own header.
            if (move < 0 || !movePosition(&position, move)) return true;
            continue;
        }
        const unsigned char* record = block + kDataBlockHeaderSize;
        if (got < sizeof block || !tagEquals(record, "SX__BLKP")) return true;
        position += kPointBlockRecordSize;
        const uint64_t n = readU32le(record + 26);
        uint64_t p = 0;
        if (q < startPoint) {
            // Points before the first one asked for are moved over, not read.
            uint64_t skip = startPoint - q < n ? startPoint - q : n;
            if (!movePosition(&position, static_cast<int64_t>(skip * pointBytes))) return true;
            q += skip;
            p = skip;
        }
        if (p == n) continue;
        if (q >= last) {
            plan->complete = true;
            return true;
        }
        const uint64_t take = n - p < last - q ? n - p : last - q;
        if (!appendSpan(plan, position, q - startPoint, take)) return false;
        // Past the end of the file the points cannot be read; the decode finds
        // that out, and no header after them can be read either.
        if (!movePosition(&position, static_cast<int64_t>(take * pointBytes))) return true;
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
    mxFree(plan->spans);
    plan->spans = nullptr;
    plan->spanCount = 0;
    plan->spanCapacity = 0;
}

bool decodeWaveform(const ReadContext* context, const ChannelEntry* table, const WaveformPlan* plan,
                    const RecordingFile* file, const WaveformBuffers* buffers, int threads, bool* clean) {
    *clean = true;
    DecodeJob job;
    job.context = context;
    job.table = table;
    job.plan = plan;
    job.file = file;
    job.buffers = buffers;
    job.rows = context->pointCount;
    job.pointBytes = 2 * static_cast<size_t>(context->entryCount);
    job.chunkPoints = kChunkBytes / job.pointBytes ? kChunkBytes / job.pointBytes : 1;
    job.workers = threads < 1 ? 1 : threads;
    if (static_cast<uint64_t>(job.workers) > job.rows) job.workers = job.rows ? static_cast<int>(job.rows) : 1;
    const uint64_t dataRows = plan->spanCount ? plan->spans[plan->spanCount - 1].firstRow +
                                                    plan->spans[plan->spanCount - 1].rows
                                              : 0;
    if (dataRows < job.chunkPoints) job.chunkPoints = dataRows ? static_cast<size_t>(dataRows) : 1;

    if (job.workers > kMaxWorkers) job.workers = kMaxWorkers;

    // One block for every worker's chunk, start record and flag.
    const size_t workers = static_cast<size_t>(job.workers);
    // A worker's chunk: the points as read, then one row's words gathered.
    const size_t chunkBytes = job.chunkPoints * (job.pointBytes + 2);
    unsigned char* memory = nullptr;
    size_t startsAt = 0;
    const bool ok = buildSources(context, table, &job.sources);
    if (ok && chunkBytes <= (SIZE_MAX / 2) / workers) {
        startsAt = (workers * chunkBytes + alignof(WorkerStart) - 1) / alignof(WorkerStart) * alignof(WorkerStart);
        memory = static_cast<unsigned char*>(mxMalloc(startsAt + workers * (sizeof(WorkerStart) + sizeof(bool))));
    }
    if (!memory) {
        // No decoding without working memory; the time vector is still filled.
        if (ok) mxFree(job.sources.analog);
        double* time = buffers->time;
        for (uint64_t r = 0; r < job.rows; ++r)
            time[r] = pointTime(static_cast<uint64_t>(context->startPoint) + r, context->zeroPoint, context->samplePeriod);
        zeroRows(&job, 0, job.rows);
        return false;
    }
    job.chunkMemory = memory;
    WorkerStart* starts = reinterpret_cast<WorkerStart*>(memory + startsAt);
    job.shortRead = reinterpret_cast<bool*>(memory + startsAt + workers * sizeof(WorkerStart));
    for (size_t w = 0; w < workers; ++w) job.shortRead[w] = false;
    runWorkers(&job, starts);
    for (size_t w = 0; w < workers; ++w)
        if (job.shortRead[w]) *clean = false;
    mxFree(memory);
    mxFree(job.sources.analog);
    return true;
}

bool readWaveform(ReadContext* context, const ChannelEntry* table, mxArray* outputs[], RecordingFile* file,
                  OutputMaker makeOutputs) {
    if (context->entryCount <= 0 || context->totalPoints == 0) return false;
    // Outputs that cannot fit are refused before any is made or touched.
    uint64_t bytes = 0;
    if (!waveformOutputBytes(context, &bytes) || bytes > SIZE_MAX || bytes > machineMemoryBytes()) {
        mexPrintf("Memory Error.\n");
        return false;
    }
    WaveformBuffers buffers = {nullptr, nullptr, nullptr, false};
    if (!makeOutputs(context, outputs, &buffers)) {
        mexPrintf("Memory Error.\n");
        return false;
    }

    WaveformPlan plan;
    bool ok = walkWaveform(context, file, &plan);
    if (!ok) plan.spanCount = 0;   // decode nothing; the time vector is still filled
    bool clean = true;
    const bool decoded = decodeWaveform(context, table, &plan, file, &buffers, waveformThreads(bytes), &clean);
    releaseWaveformPlan(&plan);
    if (!ok || !decoded) {
        mexPrintf("Memory Error.\n");
        return false;
    }
    return plan.complete && clean;
}
