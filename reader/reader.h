// What a recording holds, and any window of its points decoded into memory
// the caller owns: a small C++ interface over the module's own readers, for
// the command-line tool, the tests and bindings to other languages. Values
// are the module's, bit for bit.
//
// A Recording reads the header, the info section and the block headers once,
// when it is opened, and never changes afterwards: shape(), times(),
// decode() and envelope() may run on any number of threads at once, and hold
// no lock of the caller's (a binding can release its own around them); only
// the summary envelopes build is added to it, once. Errors are thrown as
// qelbor::Error.
#ifndef QELBOR_READER_H
#define QELBOR_READER_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "verdict.h"

struct RecordingFile;
struct WaveformArrival;
struct ChannelEntry;
struct FileIdentity;

namespace qelbor {

enum class ErrorKind {
    cannotOpen,    // the file cannot be opened; errorNumber() says why
    notWave,       // not a recorder file, or shorter than a recording's header
    notR4T0,       // a recorder file of another model or kind
    noSuchAxis,    // the recording has no such time axis (or none that can be read)
    noData,        // the axis has no points or no channels
    memory,        // working memory could not be had
    badArgument,   // an axis other than 1 or 2, a range past the end, buffers missing
    readFailed,    // the system failed a read (a disk, a network mount): errorNumber() and offset() say where
    changed,       // the file is not the one opened: it changed since (cut, rewritten, replaced)
};

// The kind's name as the JSON of `qelbor info` gives it: "cannotOpen", ...
const char* kindName(ErrorKind kind);

class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, std::string moduleMessage, const std::string& description, int errorNumber = 0,
          uint64_t offset = 0);
    ErrorKind kind() const noexcept { return kind_; }
    int errorNumber() const noexcept { return errorNumber_; }
    // Of readFailed: the byte of the file where the read failed.
    uint64_t offset() const noexcept { return offset_; }
    // What Qelbor prints or raises for the same file and call, final newline
    // included ("Not Wave file.\n"); empty where Qelbor says nothing.
    const std::string& moduleMessage() const noexcept { return moduleMessage_; }

private:
    ErrorKind kind_;
    int errorNumber_;
    uint64_t offset_;
    std::string moduleMessage_;
};

// One analog output column.
struct AnalogChannel {
    int unit = 0;
    int channel = 0;
    // False for a column that no channel fills (a recording that lists one
    // channel twice): Qelbor gives zeros there.
    bool filled = true;
};

struct AxisInfo {
    bool present = false;          // the recording has this time axis
    uint32_t points = 0;           // the points the axis declares
    uint32_t pointsReadable = 0;   // those the data section holds whole, from point 0 on
    bool dataEndsEarly = false;    // pointsReadable < points
    double samplePeriod = 0;       // seconds
    int64_t zeroPoint = 0;         // the point at time 0
    double firstTime = 0;          // of point 0, by Qelbor's time rule; 0 without points
    double lastTime = 0;           // of point points - 1; 0 without points
    std::vector<AnalogChannel> analogChannels;   // in output column order
    // In the recording's order: logic unit j is columns 16j .. 16j + 15
    // (kLogicColumnsPerUnit), named by logicColumnName.
    std::vector<int> logicUnits;
    std::vector<int> probes;       // the probes in use, 0 to 3, ascending
    std::string probeFlags;        // Qelbor's flags: 4 '0'/'1', '1' at each probe in use
    std::string channelMap;        // Qelbor's map: 128 '0'/'1', cell unit + 8 * channel
    int wordsPerPoint = 0;         // sample words of one point in the file
};

struct RecordingInfo {
    std::string path;
    uint64_t fileSize = 0;
    std::array<AxisInfo, 2> axes;   // [0] is time axis 1
};

// The outputs of one window, as Qelbor makes them: `rows` rows each;
// analogColumns (or logicColumns, 16 per logic unit) 0 when there are none.
struct WindowShape {
    uint64_t rows = 0;
    int analogColumns = 0;
    int logicColumns = 0;
};

// Which columns a decode writes: every analog column or those listed (by
// column number, each once, in the order written), and every logic column or
// none. Only those are decoded.
struct Columns {
    bool allAnalog = true;
    std::vector<int> analog;
    bool logic = true;
};

// Where decode() writes, column-major as Qelbor's outputs: time has `rows`
// elements, analog rows x analogColumns, logic rows x logicColumns (null
// when there are no such columns), of the shape that shape() gives for the
// same columns.
struct WindowBuffers {
    double* time = nullptr;
    double* analog = nullptr;
    uint8_t* logic = nullptr;
    // The buffers hold zeros already, so rows without data are not written;
    // otherwise every element is.
    bool zeroed = false;
    const Columns* columns = nullptr;   // null: every column
};

// How a decode ended (verdict.h): judged from what arrived, never from the
// size the file had before.
struct WindowResult {
    Verdict verdict = Verdict::ok;
    // Rows [0, rowsWithData) hold whole points of the file; the rows after
    // them are Qelbor's zeros (a cut point keeps the words read before the
    // cut, as in Qelbor), not data. 0 when the verdict is readFailed or changed.
    uint64_t rowsWithData = 0;
    bool dataError = false;   // Qelbor prints "Data Error." for the same call
    int errorNumber = 0;      // of readFailed: the system's error
    uint64_t offset = 0;      // of readFailed: the byte where the read failed
};

// The Error of a decode whose verdict is readFailed ("cannot read at byte
// N: Input/output error") or changed, as every door reports it.
Error readFailure(const WindowResult& result);

// The format's numbers a door needs: the logic columns of one logic unit,
// the probes of one, the header's bytes, and the largest first point or
// count of a window plus one.
constexpr int kLogicColumnsPerUnit = 16;
constexpr int kProbesPerUnit = 4;
constexpr int kHeaderBytes = 1024;
constexpr uint64_t kPointLimit = uint64_t(1) << 32;

// An Error of a door's own check, of kind memory or noData, with the
// module's message of that kind.
Error moduleError(ErrorKind kind, const std::string& description);

// For a door's own arrays of the outputs' size: whether fresh memory from
// the system (calloc) is the cheaper way to have them zeroed, and the
// advice that backs a large block with huge pages where the system can.
bool clearedBySystem(uint64_t bytes);
void adviseHugePages(void* memory, size_t bytes);

// The bytes of a window's outputs (time, analog, logic), and whether they
// may be made: no door makes outputs larger than the machine's memory.
struct WindowSize {
    uint64_t bytes = 0;   // UINT64_MAX when the sum overflows
    bool fits = false;
};
WindowSize windowSize(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns);
// The memory that cap is: physical memory and swap, bounded by the cgroup's
// limit; UINT64_MAX when it cannot be told.
uint64_t machineMemory();

// The threads the module's own choice gives a piece of work of `bytes`
// output bytes (QELBOR_THREADS, else by size and the usable cores), and
// the warning a bad QELBOR_THREADS gave, once (null: none).
int threadsFor(uint64_t bytes);
const char* takeThreadsWarning();

// While one lives, the calling thread, a door's own that works beside the
// decoder (an export's formatting), counts among the decoding threads and
// holds one of the usable cores as a decode's threads do: a door's threads
// and the decoder's share one budget of cores.
class SharedCore {
public:
    SharedCore();
    ~SharedCore();
    SharedCore(const SharedCore&) = delete;
    SharedCore& operator=(const SharedCore&) = delete;
};

// Bytes to read a recording from instead of a file: readAt reads up to
// `count` bytes at `offset` and gives how many, fewer only at the end or on
// a failure, which it tells in *errorNumber (an errno). Called on the
// decoder's threads too, several at once.
struct Source {
    std::function<size_t(int64_t offset, void* destination, size_t count, int* errorNumber)> readAt;
    int64_t size = -1;   // bytes; -1 when not known
};

// The envelope of a window (Recording::envelope): `width` pixel columns,
// point p of the window in column floor((p - first) * width / rows). Each
// array is column-major as the decode's outputs, pixel fastest: element
// c * width + k is analog (or logic) column c of pixel k, the columns being
// those `columns` picks, in its order.
struct Envelope {
    // As a decode's of the same window: points [first, first +
    // result.rowsWithData) are the file's. With readFailed or changed the
    // arrays are empty: readFailure(result) says why.
    WindowResult result;
    uint64_t width = 0;
    int analogColumns = 0;
    int logicColumns = 0;
    // width + 1: pixel k holds points [edges[k], edges[k + 1]); the last is
    // first + rows.
    std::vector<uint64_t> edges;
    // Pixels [0, pixelsWithData) hold at least one of the file's points; the
    // others hold NaN and logic 0/0, as no data.
    uint64_t pixelsWithData = 0;
    // The value at the pixel's first and last point, and its least and
    // greatest value other than NaN (NaN where it holds only NaN), as
    // NumPy's nanmin and nanmax give them; of equal zeros, min is -0.0 if
    // the pixel holds one, max +0.0 if it holds one.
    std::vector<double> first, last, min, max;
    // The least and greatest bit: 0/0, 1/1, or 0/1 where it changes inside the pixel.
    std::vector<uint8_t> logicMin, logicMax;
};

// Whether an envelope may use the recording's summary (docs/performance.md;
// kept for later opens of the same file, unchanged, as the block index is):
// `automatic` builds it on the first envelope that would otherwise decode
// more than 16 MiB of outputs and uses it from then on; `build` builds it
// for any window; `none` decodes every point of the window.
enum class SummaryUse { automatic, build, none };

class Recording {
public:
    // Reads the header, the info section and the block headers of `path`;
    // a read the system fails among them throws readFailed.
    static std::shared_ptr<const Recording> open(const std::string& path);
    // The same from a source, which the recording keeps; `name` is its path
    // in info(). It has no block index between opens.
    static std::shared_ptr<const Recording> open(Source source, const std::string& name);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const RecordingInfo& info() const { return info_; }

    // A digest of the header's offsets and of every block of points the walk
    // found: equal for one state of a file, and different where a rewrite
    // kept its size and times (a store through a shared mapping) but moved
    // its blocks. Samples rewritten in place, blocks unmoved, keep it.
    // Computed when asked, since it visits every block: a one-shot read of a
    // recording of many blocks never needs it.
    uint64_t layoutDigest() const;

    // The window of `count` points from point `first` (from 0) of time axis
    // `axis`, as Qelbor(file, axis, first, count) gives it: count 0 means to
    // the end of the axis, and a count past the end gives zero rows there.
    // Throws what Qelbor reports for that call: noSuchAxis, noData, or
    // badArgument (an axis other than 1 or 2, first past the last point,
    // first or count of 2^32 or more).
    // With `columns`, the columns are those it picks: badArgument for a
    // column number the axis does not have, or one listed twice.
    WindowShape shape(int axis, uint64_t first, uint64_t count, const Columns* columns = nullptr) const;

    // Of the rows shape(axis, first, count) gives: those on the axis (a
    // count past its end gives rows that are none of its points), and of
    // them those the file holds whole (AxisInfo::pointsReadable): what a
    // door that gives only the file's points decodes.
    struct Rows {
        uint64_t onAxis = 0;
        uint64_t readable = 0;
    };
    Rows rows(int axis, uint64_t first, uint64_t count) const;

    // Fills the buffers of shape(axis, first, count). `threads` 0 picks the
    // module's own choice (QELBOR_THREADS, else by size). A read the system
    // fails is in the verdict, never thrown: a door must look at it.
    WindowResult decode(int axis, uint64_t first, uint64_t count, const WindowBuffers& out, int threads = 0) const;

    // The bytes of the file the window's points lie in, as (offset, size)
    // in file order, ranges merged across a gap of `gap` bytes or less or
    // one of a tenth of what is merged: what to fetch for a decode of the
    // window where each request costs (a store over the network).
    std::vector<std::pair<uint64_t, uint64_t>> windowRanges(int axis, uint64_t first, uint64_t count,
                                                            uint64_t gap) const;

    // The time vector of the window alone, by the same rule.
    void times(int axis, uint64_t first, uint64_t rows, double* out) const;

    // The envelope of the window shape(axis, first, count, columns) gives,
    // in `width` pixel columns: badArgument for a width of 0 or of more
    // than the window's rows (a caller that wants one pixel per point asks
    // for as many as there are); memory when its arrays cannot be had. Only points the file holds are in it, and
    // only those that arrive: a window whose decode would be readFailed or
    // changed gives that verdict and no numbers. Any number of threads may
    // ask for envelopes of one recording at once; the summary is built
    // once, by the first that needs it (docs/performance.md).
    Envelope envelope(int axis, uint64_t first, uint64_t count, uint64_t width, const Columns* columns = nullptr,
                      SummaryUse summary = SummaryUse::automatic, int threads = 0) const;
    // Whether an automatic envelope of the window decodes every point of it
    // (a window of no more than 16 MiB of outputs, no summary built): what
    // a door that fetches a window's bytes beforehand asks.
    bool envelopeDecodesWhole(int axis, uint64_t first, uint64_t count, const Columns* columns = nullptr) const;
    // The bytes the summaries built so far hold.
    uint64_t summaryBytes() const;

private:
    Recording();
    static std::shared_ptr<const Recording> read(std::shared_ptr<Recording> r);
    struct AxisData;   // the axis's table and block list
    struct FileData;
    // open()'s steps past the header: each axis described; its part of the layout digest.
    static std::unique_ptr<AxisData> readAxis(RecordingFile* file, int64_t afterHeader, int32_t infoOffset,
                                              int32_t dataOffset, int axis, AxisInfo* info);
    static void digestAxis(uint64_t* layout, const AxisData& data);
    bool changedSinceOpen() const;
    // The verdict of a decode of `rows` rows, from what arrived.
    WindowResult judged(const WaveformArrival& arrived, uint64_t rows, bool walkComplete) const;
    // The file's identity when it was opened; false for a source, or a file without one.
    bool openedIdentity(FileIdentity* identity) const;
    // Decodes the points of `ranges` ((first, count), in order, apart, each
    // within AxisInfo::pointsReadable) into rows one after the other, as
    // one window of their total: what an envelope reads. A window that
    // arrives short is changed. With `rawWords` the analog columns hold
    // their sample words, unscaled.
    WindowResult decodeRanges(int axis, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                              const WindowBuffers& out, int threads, bool rawWords = false) const;
    // Of each analog column of the axis, the table row that fills it; kind
    // -1 where none does (the column is zeros).
    std::vector<ChannelEntry> analogScalings(int axis) const;
    Envelope envelopeOf(int axis, uint64_t first, const WindowShape& shaped, uint64_t width, const Columns* columns,
                        SummaryUse use, int threads) const;
    struct Summaries;   // envelope.cpp
    static std::shared_ptr<Summaries> newSummaries();
    const AxisData& axisData(int axis) const;
    std::unique_ptr<FileData> file_;
    std::unique_ptr<AxisData> axes_[2];
    RecordingInfo info_;
    int32_t infoOffset_ = 0, dataOffset_ = 0;   // the header's, for the layout digest
    std::shared_ptr<Summaries> summaries_;      // each axis's, built by the first envelope that needs it
};

// Frees the envelopes' summaries kept between opens (those of recordings
// still open stay with them); for a module's unload. Process exit does the
// same by itself.
void releaseKeptSummaries();

// Recording::open(path)->info().
RecordingInfo describe(const std::string& path);

}  // namespace qelbor

#endif
