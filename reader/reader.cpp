/*
 * Opens a recording from a path or a byte source, reads its header and both time axes once, then
 * decodes windows of rows from what it kept. Both ways of opening end in read, which stores each
 * axis's context, channel table and spans. A request passes through shape, which throws on bad
 * arguments; decode and decodeRanges cut the kept spans to the rows wanted, and judged turns what
 * arrived into a verdict, checking the file's identity against the one noted at opening. Failures
 * leave as Error, which carries the module's own text, often gathered by Listening, beside a
 * separate description.
 */
#include "reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "names.h"
#include "recording/description.h"
#include "runtime/runtime.h"

namespace qelbor {

namespace {

// What the readers say while one of these lives on the calling thread: the
// kinds, in order, instead of printed text.
class Listening {
public:
    // Registers report_ and keeps the listener that was there before, so that listeners can nest:
    // the destructor puts the earlier one back, also when an exception unwinds the scope.
    Listening() : before_(listenForMessages(&report_)) {}
    ~Listening() { listenForMessages(before_); }
    // Not copyable: the address of report_ is registered, and a copy's destructor would restore
    // the earlier listener a second time.
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    bool heard(Message message) const { return reportHolds(&report_, message); }
    // The texts the module prints for the same step.
    std::string text() const {
        std::string all;
        for (int i = 0; i < report_.count; ++i) all += messageText(report_.said[i]);
        return all;
    }

private:
    // Must stay declared before before_: members are initialized in this order, and the
    // initializer of before_ already hands out the address of report_.
    MessageReport report_{{}, 0};
    MessageReport* before_;
};

std::string text(Message message) { return messageText(message); }

std::string axisName(int axis) { return "time axis " + std::to_string(axis); }

// FNV-1a, 64 bits, over the bytes of `value`.
template <typename T>
void digest(uint64_t* hash, const T& value) {
    // A word at a time: a recording of many blocks adds three per block.
    *hash = (*hash ^ static_cast<uint64_t>(value)) * 0x100000001b3u;
    *hash ^= *hash >> 29;
}

}  // namespace

const char* kindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::cannotOpen: return "cannotOpen";
    case ErrorKind::notWave: return "notWave";
    case ErrorKind::notR4T0: return "notR4T0";
    case ErrorKind::noSuchAxis: return "noSuchAxis";
    case ErrorKind::noData: return "noData";
    case ErrorKind::memory: return "memory";
    case ErrorKind::badArgument: return "badArgument";
    case ErrorKind::readFailed: return "readFailed";
    case ErrorKind::changed: return "changed";
    }
    // Reached only by a value that is none of the enumerators above.
    return "unknown";
}

// The description becomes what(); the module's text is kept apart from it, and is empty where the
// caller has no such text to give.
Error::Error(ErrorKind kind, std::string moduleMessage, const std::string& description, int errorNumber,
             uint64_t offset)
    : std::runtime_error(description),
      kind_(kind),
      errorNumber_(errorNumber),
      offset_(offset),
      moduleMessage_(std::move(moduleMessage)) {}

namespace {

// `said`: what the module prints for the same step.
Error readFailed(const ReadFault& fault, std::string said) {
    // A negative offset is reported as byte 0, since the error's offset is unsigned.
    const uint64_t at = fault.offset > 0 ? static_cast<uint64_t>(fault.offset) : 0;
    return Error(ErrorKind::readFailed, std::move(said),
                 "cannot read at byte " + std::to_string(at) + ": " +
                     std::error_code(fault.errorNumber, std::generic_category()).message(),
                 fault.errorNumber, at);
}

}  // namespace

// Meant for a result whose verdict is changed or readFailed: any verdict other than changed is
// worded as a failed read, from the error number and offset that judged filled in.
Error readFailure(const WindowResult& result) {
    if (result.verdict == Verdict::changed)
        return Error(ErrorKind::changed, text(kMessageData), "the file changed since it was opened: open it again");
    return readFailed(ReadFault{result.errorNumber, static_cast<int64_t>(result.offset)}, text(kMessageData));
}

WindowSize windowSize(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns) {
    WindowSize size;
    // One call gives both answers: the return value says whether the window fits, and the byte
    // count comes back through the pointer.
    size.fits = windowFitsMemory(rows, analogColumns, logicColumns, &size.bytes);
    return size;
}

int threadsFor(uint64_t bytes) { return waveformThreads(bytes); }

uint64_t machineMemory() { return machineMemoryBytes(); }

// The plain names are this namespace's constants and those with a leading :: are the global ones
// of the recording code. The interface repeats the numbers, so a change on one side alone stops
// the build here.
static_assert(kLogicColumnsPerUnit == ::kLogicColumnsPerUnit && kProbesPerUnit == ::kProbesPerUnit &&
                  kHeaderBytes == layout::kFileHeaderSize && kPointLimit == ::kPointLimit,
              "the interface's numbers are the format's");

Error moduleError(ErrorKind kind, const std::string& description) {
    // Only memory has a message of its own here; each other kind gets the module's data message.
    return Error(kind, text(kind == ErrorKind::memory ? kMessageMemory : kMessageData), description);
}

// The leading :: is needed here and in the next two wrappers: without it the name would find the
// wrapper itself, which would call itself without end.
bool clearedBySystem(uint64_t bytes) { return ::clearedBySystem(bytes); }

void adviseHugePages(void* memory, size_t bytes) { ::adviseHugePages(memory, bytes); }

const char* takeThreadsWarning() { return ::takeThreadsWarning(); }

// Ties the shared work to this object's lifetime: started on construction, stopped on destruction.
SharedCore::SharedCore() { startSharedWork(); }
SharedCore::~SharedCore() { stopSharedWork(); }

// The open file with the source it may read from. In source mode the file holds a pointer back to
// this object, so it must stay at one address; Recording allocates it on the heap and does not
// move it.
struct Recording::FileData {
    RecordingFile file;
    Source source;
    // What the file was when opened: a decode that finds it otherwise is
    // of another file.
    bool identified = false;
    FileIdentity identity = {};
    int64_t openedSize = -1;
    // The handle and source start out empty so that the destructor has a defined state to close
    // even if opening throws.
    FileData() {
        file.handle = nullptr;
        file.source = ReadSource{nullptr, nullptr, -1};
    }
    // The body runs before the members are destroyed, so the file is closed while source still
    // exists.
    ~FileData() { fileClose(&file); }
    // A plain function for the C-style ReadSource: context is the FileData that open passed, and
    // the call goes on to its source.
    static size_t readAt(void* context, int64_t offset, void* destination, size_t count, int* errorNumber) {
        return static_cast<const FileData*>(context)->source.readAt(offset, destination, count, errorNumber);
    }
};

// One axis as opening found it, copied out of the description so that later decodes need not walk
// the blocks again. When present is false only failure has meaning, and axisData turns it into an
// error.
struct Recording::AxisData {
    bool present = false;
    std::string failure;   // what the module printed when the axis could not be read
    ReadContext context;
    std::vector<ChannelEntry> table;
    std::vector<WaveformSpan> spans;
    bool complete = false;
    uint64_t coveredRows = 0;   // rows the spans reach
};

Recording::Recording() : file_(new FileData), summaries_(newSummaries()) {}
// Defaulted here rather than in the class because destroying the owned AxisData needs its full
// definition, which only this file has.
Recording::~Recording() = default;

namespace {

// A decode's plan over `spans`, which it does not own.
WaveformPlan planOver(std::vector<WaveformSpan>* spans, bool complete) {
    // Points into the caller's vector, so the vector must outlive the plan and must not grow while
    // the plan is in use.
    WaveformPlan plan;
    plan.spans = spans->data();
    plan.spanCount = spans->size();
    plan.spanCapacity = spans->size();
    plan.complete = complete;
    plan.fault = ReadFault{0, 0};
    return plan;
}

// The decoder's buffers of the caller's, of a window of shape `s`; `pick`
// holds the analog columns picked while they are used.
WaveformBuffers buffersOf(const WindowShape& s, const WindowBuffers& out, std::vector<int32_t>* pick) {
    // Starts all zero, so a null analogPick means that no pick was made and the columns are all
    // wanted.
    WaveformBuffers buffers = {};
    buffers.time = out.time;
    buffers.analog = s.analogColumns > 0 ? out.analog : nullptr;
    buffers.logic = s.logicColumns > 0 ? out.logic : nullptr;
    buffers.zeroed = out.zeroed;
    // The numbers are copied to pick because the buffers keep a pointer to them; pick must
    // therefore live until the decode is over.
    if (out.columns && !out.columns->allAnalog) {
        pick->assign(out.columns->analog.begin(), out.columns->analog.end());
        static const int32_t none = 0;   // no analog column: a pick, but an empty one
        // An empty vector's data() may be null, which would read as no pick at all; the address of
        // a static stands in for it, with a picked count of 0.
        buffers.analogPick = pick->empty() ? &none : pick->data();
        buffers.analogPicked = static_cast<int32_t>(pick->size());
    }
    buffers.skipLogic = out.columns && !out.columns->logic;
    return buffers;
}

// Returns with the file open or throws cannotOpen with the best reason it can find.
void openFile(RecordingFile* file, const std::string& path) {
    // Cleared first, so that a failure that sets no errno is not explained by an older one.
    errno = 0;
    // A path with a zero byte inside is refused before the open, since c_str() would end there and
    // name another file.
    if (path.find('\0') == std::string::npos && fileOpen(file, path.c_str())) return;
    int number = errno;
    std::string why;
#if defined(_WIN32)
    // By the wide name, as the open: the narrow one is read in the code page.
    struct _stat64 status;
    const bool found = _wstat64(wideName(path).c_str(), &status) == 0;
#else
    struct stat status;
    const bool found = ::stat(path.c_str(), &status) == 0;
#endif
    // What the path names takes precedence over errno: a directory gives EISDIR and its system
    // message, a pipe gives number 0 and "not a regular file". Regular files and character devices
    // keep the reason the open left.
    if (found && !S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) {
        // The open itself may have worked: the readers take regular files only.
        number = S_ISDIR(status.st_mode) ? EISDIR : 0;
        why = number ? std::error_code(number, std::generic_category()).message() : "not a regular file";
    } else {
        why = number ? std::error_code(number, std::generic_category()).message() : "cannot be read";
    }
    throw Error(ErrorKind::cannotOpen, text(kMessageCannotOpen), "cannot open: " + why, number);
}

// Gives the two section offsets or throws; the listener collects the module's text for whichever
// error is thrown.
void readHeader(RecordingFile* file, int32_t* infoOffset, int32_t* dataOffset) {
    Listening header;
    const bool read = readFileHeader(file, infoOffset, dataOffset);
    // Looked at before the result: a disk error in the header would otherwise be reported as a
    // file of the wrong kind.
    if (file->fault.errorNumber != 0) throw readFailed(file->fault, header.text());
    if (read) return;
    if (header.heard(kMessageNotR4T0))
        throw Error(ErrorKind::notR4T0, header.text(), "a recorder file of another model or kind, not an R4T0 MEM recording");
    // Neither message may have been heard: the header was then too short to be judged, and only
    // the description tells the two cases apart.
    throw Error(ErrorKind::notWave, header.text(),
                header.heard(kMessageNotWave) ? "not a recorder file"
                                              : "not a recorder file: shorter than a recording's 1024-byte header");
}

// What the interface says of a read axis: the description, as it is.
AxisInfo axisInfoOf(const AxisDescription& d) {
    // Everything is copied, because the description's arrays are released soon after this returns.
    const ReadContext& c = d.context;
    AxisInfo info;
    info.present = true;
    info.points = d.points;
    info.pointsReadable = d.pointsReadable;
    info.dataEndsEarly = d.dataEndsEarly;
    info.samplePeriod = c.samplePeriod;
    info.zeroPoint = c.zeroPoint;
    info.firstTime = d.firstTime;
    info.lastTime = d.lastTime;
    for (int32_t k = 0; k < d.analogColumnCount; ++k) {
        AnalogChannel channel;
        channel.filled = d.analogChannels[k].filled;
        channel.unit = d.analogChannels[k].unit;
        channel.channel = d.analogChannels[k].channel;
        info.analogChannels.push_back(channel);
    }
    info.logicUnits.assign(d.logicUnits, d.logicUnits + d.logicUnitCount);
    info.probes.assign(d.probes, d.probes + d.probeCount);
    // Pointer and length, here and for the channel map: the fixed number of bytes is taken whole,
    // zero bytes included.
    info.probeFlags.assign(c.probeFlags, kProbesPerUnit);
    info.channelMap.assign(c.channelMap, 128);
    info.wordsPerPoint = c.entryCount;
    return info;
}

}  // namespace

// Fills info and returns the axis's data. An axis that is missing gives data with present false,
// except axis 1, without which opening fails; a read fault or lack of memory throws for either
// axis.
std::unique_ptr<Recording::AxisData> Recording::readAxis(RecordingFile* file, int64_t afterHeader,
                                                         int32_t infoOffset, int32_t dataOffset, int axis,
                                                         AxisInfo* info) {
    std::unique_ptr<AxisData> data(new AxisData);
    bool ok = true;
    std::string said;
    {
        // Its scope ends with the block, after the text has been copied to said, so the later
        // throws run with the earlier listener back in place.
        Listening listening;
        AxisDescription facts;
        ok = describeAxis(file, afterHeader, infoOffset, dataOffset, axis, &facts);
        said = listening.text();
        // A read may fail in the file's own reads or in the walk over the blocks, so both places
        // are merged before deciding. This comes before the test of ok and present: an axis cut
        // off by a failed read must not pass for one that does not exist.
        ReadFault fault = file->fault;
        noteReadFault(&fault, &facts.plan.fault);
        if (fault.errorNumber != 0) {
            // The description has no owner that would free it when the exception leaves, so it is
            // released by hand first.
            releaseAxisDescription(&facts);
            throw readFailed(fault, said.empty() ? text(kMessageData) : said);
        }
        if (ok && facts.read) {
            const ReadContext& c = facts.context;
            data->present = true;
            data->context = c;
            // A negative entry count becomes an empty table instead of a range that ends before it
            // starts.
            data->table.assign(facts.table, facts.table + (c.entryCount > 0 ? c.entryCount : 0));
            data->spans.assign(facts.plan.spans, facts.plan.spans + facts.plan.spanCount);
            data->complete = facts.plan.complete;
            // The spans are in row order, so the end of the last is the reach of the walk: a last
            // span with firstRow 300 and 50 rows gives 350.
            if (!data->spans.empty()) data->coveredRows = data->spans.back().firstRow + data->spans.back().rows;
            *info = axisInfoOf(facts);
        }
        releaseAxisDescription(&facts);
    }
    if (!ok) throw Error(ErrorKind::memory, text(kMessageMemory), "out of memory reading " + axisName(axis));
    if (!data->present) {
        data->failure = said;
        // Axis 2 may be absent; its text is kept, and the error comes only when someone asks for
        // that axis.
        if (axis == 1)
            throw Error(ErrorKind::noSuchAxis, said,
                        said.empty() ? "no time axis can be read from the info section" : "the recording has no time axis");
    }
    return data;
}

// Takes in where the samples lie: point and entry counts and each span's place. Scalings and
// sample values are left out, so equal digests do not mean equal data.
void Recording::digestAxis(uint64_t* layout, const AxisData& data) {
    digest(layout, data.present);
    if (data.present) {
        digest(layout, data.context.totalPoints);
        digest(layout, data.context.entryCount);
    }
    for (const WaveformSpan& span : data.spans) {
        digest(layout, span.offset);
        digest(layout, span.firstRow);
        digest(layout, span.rows);
    }
}

// If any step throws, the half-made Recording is destroyed on the way out and its file closed.
std::shared_ptr<const Recording> Recording::open(const std::string& path) {
    std::shared_ptr<Recording> r(new Recording);
    r->info_.path = path;
    RecordingFile* file = &r->file_->file;
    openFile(file, path);
    return read(std::move(r));
}

std::shared_ptr<const Recording> Recording::open(Source source, const std::string& name) {
    std::shared_ptr<Recording> r(new Recording);
    r->info_.path = name;
    // The source is moved into FileData before the file is opened on it, because readAt finds it
    // through this pointer.
    FileData* data = r->file_.get();
    data->source = std::move(source);
    const ReadSource bytes{FileData::readAt, data, data->source.size};
    fileOpenSource(&data->file, &bytes);
    return read(std::move(r));
}

// The part common to both ways of opening; it needs a file already open and returns it const, with
// both axes_ entries set.
std::shared_ptr<const Recording> Recording::read(std::shared_ptr<Recording> r) {
    RecordingFile* file = &r->file_->file;
    int32_t infoOffset = 0, dataOffset = 0;
    readHeader(file, &infoOffset, &dataOffset);
    // Noted before anything else moves the file, and given to both axes, so that the second does
    // not depend on where reading the first one stopped.
    const int64_t afterHeader = file->position;
    const int64_t size = fileSize(file);
    r->info_.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    // Keeps the size as it was told, negative if unknown, while info_ shows 0 in that case.
    r->file_->openedSize = size;
    r->file_->identified = fileIdentity(file, &r->file_->identity);

    r->infoOffset_ = infoOffset;
    r->dataOffset_ = dataOffset;
    for (int axis = 1; axis <= 2; ++axis)
        r->axes_[axis - 1] = readAxis(file, afterHeader, infoOffset, dataOffset, axis, &r->info_.axes[axis - 1]);
    return r;
}

uint64_t Recording::layoutDigest() const {
    uint64_t layout = 0xcbf29ce484222325u;
    digest(&layout, infoOffset_);
    digest(&layout, dataOffset_);
    for (const std::unique_ptr<AxisData>& axis : axes_) digestAxis(&layout, *axis);
    return layout;
}

// False when no identity could be noted at opening, since there is nothing to compare with; true
// when one was noted but can no longer be had. Otherwise one differing field is enough.
bool Recording::changedSinceOpen() const {
    if (!file_->identified) return false;
    FileIdentity now;
    if (!fileIdentity(&file_->file, &now)) return true;
    const FileIdentity& then = file_->identity;
    return now.device != then.device || now.inode != then.inode || now.size != then.size ||
           now.modifiedSeconds != then.modifiedSeconds || now.modifiedNanoseconds != then.modifiedNanoseconds ||
           now.changedSeconds != then.changedSeconds || now.changedNanoseconds != then.changedNanoseconds;
}

// On false the caller's identity is left untouched.
bool Recording::openedIdentity(FileIdentity* identity) const {
    if (!file_->identified) return false;
    *identity = file_->identity;
    return true;
}

// Splits a window into rows that lie on the axis and rows the file holds. With 1000 points, 950 of
// them readable, a window of 200 rows from 900 has onAxis 100 and readable 50.
Recording::Rows Recording::rows(int axis, uint64_t first, uint64_t count) const {
    const WindowShape s = shape(axis, first, count);
    const AxisInfo& a = info_.axes[axis - 1];
    Rows rows;
    rows.onAxis = std::min<uint64_t>(s.rows, a.points - first);
    // Tested first because the subtraction is unsigned and would wrap for a window that starts
    // past the readable points.
    rows.readable = first < a.pointsReadable ? std::min<uint64_t>(rows.onAxis, a.pointsReadable - first) : 0;
    return rows;
}

// The gate to an axis's data: the number is checked before it is used as an index, and an axis
// noted as absent at opening throws here with the text kept from then.
const Recording::AxisData& Recording::axisData(int axis) const {
    if (axis != 1 && axis != 2)
        throw Error(ErrorKind::badArgument, text(kMessageTimeAxisArgument), "the time axis must be 1 or 2");
    const AxisData& data = *axes_[axis - 1];
    if (!data.present)
        throw Error(ErrorKind::noSuchAxis, data.failure,
                    data.failure.empty() ? axisName(axis) + " cannot be read from the info section"
                                         : "the recording has no " + axisName(axis));
    return data;
}

// Checks a request and gives the size of its buffers, reading nothing from the file. Columns, when
// given, narrow the shape to those picked.
WindowShape Recording::shape(int axis, uint64_t first, uint64_t count, const Columns* columns) const {
    // The module's order: the count, the first point, the axis, then the file.
    if (count >= kPointLimit)
        throw Error(ErrorKind::badArgument, text(kMessageNumber), "the count must be below 2^32");
    if (first >= kPointLimit)
        throw Error(ErrorKind::badArgument, text(kMessagePoint), "the first point must be below 2^32");
    const AxisData& data = axisData(axis);
    const ReadContext& c = data.context;
    // Comes before the test for no points: on an empty axis a first point of 1 is a bad argument,
    // while 0 goes on to noData.
    if (first > c.totalPoints)
        throw Error(ErrorKind::badArgument, "",
                    "the first point " + std::to_string(first) + " lies past the last point of " + axisName(axis) +
                        " (" + std::to_string(c.totalPoints) + " points)");
    if (c.totalPoints == 0) throw Error(ErrorKind::noData, text(kMessageData), axisName(axis) + " has no points");
    if (c.entryCount <= 0) throw Error(ErrorKind::noData, text(kMessageData), axisName(axis) + " has no channels");
    WindowShape shape;
    // A count of 0 means up to the last point: from 900 of 1000 that is 100 rows. Any other count
    // stands as asked, so 500 from 900 gives 500 rows, 400 of them past the axis.
    shape.rows = count ? count : c.totalPoints - first;
    shape.analogColumns = c.analogColumns;
    shape.logicColumns = logicColumnsOf(&c);
    if (columns) {
        // Sized to the axis's own columns; the range tests before it in the condition keep the
        // index valid, and a second use of a column is refused.
        std::vector<bool> seen(static_cast<size_t>(c.analogColumns > 0 ? c.analogColumns : 0));
        for (int column : columns->analog) {
            if (column < 0 || column >= c.analogColumns || seen[static_cast<size_t>(column)])
                throw Error(ErrorKind::badArgument, "",
                            "analog column " + std::to_string(column) +
                                (column >= 0 && column < c.analogColumns ? " is asked for twice"
                                                                         : " is not one of the " +
                                                                               std::to_string(c.analogColumns) +
                                                                               " of " + axisName(axis)));
            seen[static_cast<size_t>(column)] = true;
        }
        if (!columns->allAnalog) shape.analogColumns = static_cast<int>(columns->analog.size());
        if (!columns->logic) shape.logicColumns = 0;
    }
    return shape;
}

// The byte ranges, as offset and size, that a decode of this window would read, for a caller that
// wants to fetch them beforehand. Neighbours are joined where that costs little.
std::vector<std::pair<uint64_t, uint64_t>> Recording::windowRanges(int axis, uint64_t first, uint64_t count,
                                                                   uint64_t gap) const {
    const WindowShape s = shape(axis, first, count);
    const AxisData& data = axisData(axis);
    const uint64_t end = first + s.rows;
    const uint64_t pointBytes = pointBytesOf(&data.context);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Finds the first span that ends after first, which needs spans in row order. With spans of
    // rows 0 to 99 and 100 to 199, first 100 gives the second, since 100 < 100 is false.
    auto it = std::upper_bound(data.spans.begin(), data.spans.end(), first,
                               [](uint64_t row, const WaveformSpan& span) { return row < span.firstRow + span.rows; });
    for (; it != data.spans.end() && it->firstRow < end; ++it) {
        const uint64_t from = std::max<uint64_t>(first, it->firstRow);
        const uint64_t to = std::min<uint64_t>(end, it->firstRow + it->rows);
        const uint64_t at = static_cast<uint64_t>(it->offset) + (from - it->firstRow) * pointBytes;
        const uint64_t size = (to - from) * pointBytes;
        if (!ranges.empty()) {
            auto& last = ranges.back();
            const uint64_t lastEnd = last.first + last.second;
            // Joined when the hole is at most gap bytes or a tenth of both sizes: two ranges of
            // 1000 bytes with 200 between them become one of 2200 even for gap 0. A block that
            // lies earlier in the file starts a new range, as the unsigned difference would wrap.
            if (at >= lastEnd && (at - lastEnd <= gap || at - lastEnd <= (last.second + size) / 10)) {
                last.second = at + size - last.first;
                continue;
            }
        }
        ranges.emplace_back(at, size);
    }
    return ranges;
}

void Recording::times(int axis, uint64_t first, uint64_t rows, double* out) const {
    const ReadContext& c = axisData(axis).context;
    // Each time comes from the point's own number and not from the time before it, so a window
    // gives the same values as the whole axis. Rows past the last point get times too.
    for (uint64_t r = 0; r < rows; ++r) out[r] = pointTime(first + r, c.zeroPoint, c.samplePeriod);
}

// Decodes one window into the caller's buffers. Bad requests and lack of memory throw; a failed
// read, a changed file or data that ends early comes back in the result's verdict.
WindowResult Recording::decode(int axis, uint64_t first, uint64_t count, const WindowBuffers& out,
                               int threads) const {
    const WindowShape s = shape(axis, first, count, out.columns);
    const AxisData& data = axisData(axis);
    // A window of no rows may come without buffers; otherwise time is required, and the others
    // only when the shape has columns for them.
    if (s.rows > 0 && (!out.time || (s.analogColumns > 0 && !out.analog) || (s.logicColumns > 0 && !out.logic)))
        throw Error(ErrorKind::badArgument, "", "a buffer of the window is missing");

    // A copy, because the window's start and count are written into it and the stored context
    // serves other decodes.
    ReadContext context = data.context;
    context.startPoint = static_cast<uint32_t>(first);
    context.pointCount = static_cast<uint32_t>(s.rows);
    const uint64_t end = first + s.rows;

    // The spans of the window, cut to it and counted from its first row: the
    // same offsets a walk from `first` finds.
    std::vector<WaveformSpan> spans;
    auto it = std::upper_bound(data.spans.begin(), data.spans.end(), first,
                               [](uint64_t row, const WaveformSpan& span) { return row < span.firstRow + span.rows; });
    const int64_t pointBytes = static_cast<int64_t>(pointBytesOf(&context));
    for (; it != data.spans.end() && it->firstRow < end; ++it) {
        // For a window of 100 rows from 150, 8 bytes a point, a span at byte 5000 with rows 100 to
        // 199 becomes one at byte 5400, row 0, 50 rows; the next span then starts at row 50.
        const uint64_t from = std::max<uint64_t>(first, it->firstRow);
        const uint64_t to = std::min<uint64_t>(end, it->firstRow + it->rows);
        spans.push_back(WaveformSpan{it->offset + static_cast<int64_t>(from - it->firstRow) * pointBytes,
                                     from - first, to - from});
    }
    const WaveformPlan plan = planOver(&spans, data.complete);
    std::vector<int32_t> pick;
    const WaveformBuffers buffers = buffersOf(s, out, &pick);

    // The arrival of an empty window, which is judged as it stands without a call of the decoder.
    WaveformArrival arrived = {0, false, -1, ReadFault{0, 0}};
    if (s.rows > 0) {
        const WindowSize size = windowSize(s.rows, static_cast<uint64_t>(s.analogColumns),
                                           static_cast<uint64_t>(s.logicColumns));
        const int workers = threads > 0 ? threads : waveformThreads(size.bytes);
        if (!decodeWaveform(&context, data.table.data(), &plan, &file_->file, &buffers, workers, &arrived))
            throw Error(ErrorKind::memory, text(kMessageMemory) + text(kMessageData),
                        "out of memory decoding " + axisName(axis));
    }

    // A walk from `first` ends as the whole axis's walk did, unless it stops
    // at the window's last point before that.
    const uint64_t last = std::min<uint64_t>(end, context.totalPoints);
    // If the whole walk stopped early after 800 rows, a window ending at 700 still counts as
    // complete, but one ending at 800 does not: the comparison is strict.
    return judged(arrived, s.rows, data.complete || last < data.coveredRows);
}

// Gathers what the decoder reported and what is known of the file, leaves the decision to
// judgeWindow, and copies the error number and offset only for a failed read.
WindowResult Recording::judged(const WaveformArrival& arrived, uint64_t rows, bool walkComplete) const {
    Arrival arrival;
    arrival.rows = rows;
    arrival.rowsWhole = arrived.rows;
    arrival.cut = arrived.cut;
    arrival.endOffset = arrived.endOffset;
    arrival.errorNumber = arrived.fault.errorNumber;
    arrival.walkComplete = walkComplete;
    arrival.openedSize = file_->openedSize;
    // Looked at after the decode: a rewrite during it is caught too.
    arrival.identityChanged = rows > 0 && changedSinceOpen();
    const Judgement judgement = judgeWindow(arrival);
    WindowResult result;
    result.verdict = judgement.verdict;
    result.rowsWithData = judgement.rowsWithData;
    result.dataError = judgement.dataError;
    if (judgement.verdict == Verdict::readFailed) {
        result.errorNumber = arrived.fault.errorNumber;
        result.offset = static_cast<uint64_t>(arrived.fault.offset > 0 ? arrived.fault.offset : 0);
    }
    return result;
}

// Decodes several stretches of rows, each given as first row and row count, one after another into
// the same buffers. These pairs are rows, unlike the byte pairs of windowRanges.
WindowResult Recording::decodeRanges(int axis, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                                    const WindowBuffers& out, int threads, bool rawWords) const {
    const AxisData& data = axisData(axis);
    const ChannelEntry* table = data.table.data();
    std::vector<ChannelEntry> unscaled;
    if (rawWords) {
        // The factors become 1 and the offsets 0 in a copy, so the scaling changes nothing and the
        // stored table keeps its values for other decodes.
        unscaled = data.table;
        for (ChannelEntry& entry : unscaled) {
            entry.gain = entry.ratio = entry.scale = 1;
            entry.offset = entry.scaleOffset = 0;
        }
        table = unscaled.data();
    }
    ReadContext context = data.context;
    const int64_t pointBytes = static_cast<int64_t>(pointBytesOf(&context));
    std::vector<WaveformSpan> spans;
    uint64_t rows = 0;
    for (const auto& range : ranges) {
        const uint64_t first = range.first, end = range.first + range.second;
        auto it = std::upper_bound(data.spans.begin(), data.spans.end(), first, [](uint64_t row, const WaveformSpan& span) {
            return row < span.firstRow + span.rows;
        });
        for (; it != data.spans.end() && it->firstRow < end; ++it) {
            const uint64_t from = std::max<uint64_t>(first, it->firstRow);
            const uint64_t to = std::min<uint64_t>(end, it->firstRow + it->rows);
            // The output row counts on from the ranges before: after a range of 5 rows, the first
            // row of the next one lands in row 5.
            spans.push_back(WaveformSpan{it->offset + static_cast<int64_t>(from - it->firstRow) * pointBytes,
                                         rows + (from - first), to - from});
        }
        rows += range.second;
    }
    context.startPoint = 0;
    context.pointCount = static_cast<uint32_t>(rows);
    const WaveformPlan plan = planOver(&spans, true);
    // Asked only for the column counts and the check of the picked columns; its one row is not
    // used.
    const WindowShape s = shape(axis, 0, 1, out.columns);
    std::vector<int32_t> pick;
    const WaveformBuffers buffers = buffersOf(s, out, &pick);

    WaveformArrival arrived = {0, false, -1, ReadFault{0, 0}};
    if (rows > 0) {
        const WindowSize size = windowSize(rows, static_cast<uint64_t>(s.analogColumns), static_cast<uint64_t>(s.logicColumns));
        if (!decodeWaveform(&context, table, &plan, &file_->file, &buffers,
                            threads > 0 ? threads : waveformThreads(size.bytes), &arrived))
            throw Error(ErrorKind::memory, text(kMessageMemory) + text(kMessageData),
                        "out of memory decoding " + axisName(axis));
    }
    WindowResult result = judged(arrived, rows, true);
    // Every point asked for was whole in the file when it was opened.
    if (result.verdict == Verdict::endsEarly) {
        // Data that now ends early therefore means another file, and none of the rows is vouched
        // for.
        result.verdict = Verdict::changed;
        result.rowsWithData = 0;
    }
    return result;
}

// For each analog column, a copy of the table entry that fills it, by the same search the
// decoder's sources come from. A column that nothing fills gets kind -1, which callers must test
// before using the scaling.
std::vector<ChannelEntry> Recording::analogScalings(int axis) const {
    const AxisData& data = axisData(axis);
    const int32_t columns = data.context.analogColumns > 0 ? data.context.analogColumns : 0;
    std::vector<int32_t> sources(static_cast<size_t>(columns));
    findAnalogSources(&data.context, data.table.data(), sources.data());
    std::vector<ChannelEntry> scalings(static_cast<size_t>(columns));
    for (int32_t c = 0; c < columns; ++c) {
        if (sources[c] >= 0) scalings[c] = data.table[static_cast<size_t>(sources[c])];
        else scalings[c].kind = -1;
    }
    return scalings;
}

// The temporary Recording lives until the info has been copied into the return value; then the
// file is closed.
RecordingInfo describe(const std::string& path) { return Recording::open(path)->info(); }

}  // namespace qelbor
