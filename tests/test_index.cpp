// The block index kept between calls: the plan it gives equals a fresh walk
// for every window, a file that changes after it was indexed reads as it is
// now, the bounds hold, several threads share it, and it can be turned off.
// A file is indexed only once its times are 2 s old: each test writes its
// files, then waits once for all of them.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "reader/reader.h"
#include "recording/index.h"
#include "writer/recordings.h"
#include "support.h"

using namespace writer;

namespace {

// Waits until the files' times are more than 2 s behind the clock.
void settle(const std::vector<std::string>& paths) {
    int64_t newest = 0;   // nanoseconds from 1970
    for (const std::string& path : paths) {
        support::FileTimes times;
        ASSERT_TRUE(support::fileTimes(path, &times)) << path;
        newest = std::max({newest, times.modifiedSeconds * 1000000000 + times.modifiedNanoseconds,
                           times.changedSeconds * 1000000000 + times.changedNanoseconds});
    }
    const auto deadline = std::chrono::system_clock::time_point(std::chrono::duration_cast<
                              std::chrono::system_clock::duration>(std::chrono::nanoseconds(newest))) +
                          std::chrono::milliseconds(2100);
    while (std::chrono::system_clock::now() < deadline) std::this_thread::sleep_until(deadline);
}

size_t blocksHeld(const std::string& path, int axis = 1) {
    RecordingFile file;
    if (!fileOpen(&file, path.c_str())) return 0;
    const size_t held = blockIndexBlocks(&file, axis);
    fileClose(&file);
    return held;
}

Bytes contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One analog channel (0, 0), each block's points from `first` on, counting up.
Bytes countingRecording(uint32_t totalPoints, const std::vector<uint32_t>& blocks, uint16_t first) {
    std::vector<std::vector<uint16_t>> samples;
    for (uint32_t n : blocks) {
        samples.emplace_back();
        for (uint32_t i = 0; i < n; ++i) samples.back().push_back(first++);
    }
    return support::oneChannelRecording(totalPoints, samples);
}

// Everything a read gives, through the module or the reader interface.
struct Seen {
    std::string said;
    std::vector<std::vector<uint8_t>> data;
    bool operator==(const Seen& other) const { return said == other.said && data == other.data; }
};

std::vector<uint8_t> rawBytes(const void* data, size_t bytes) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    return std::vector<uint8_t>(p, p + bytes);
}

Seen viaModule(const std::string& path, const std::vector<double>& args = {}) {
    support::Load load = support::load(path, args);
    Seen seen;
    seen.said = "printed \"" + load.result.printed + "\" error \"" + load.result.error + "\"";
    for (const host::Array& a : load.result.outputs) {
        if (!a) {
            seen.data.emplace_back();
            continue;
        }
        std::vector<uint8_t> raw;
        for (size_t d : host::dimensions(a.get())) {
            const std::vector<uint8_t> dimension = rawBytes(&d, sizeof d);
            raw.insert(raw.end(), dimension.begin(), dimension.end());
        }
        const size_t n = mxGetNumberOfElements(a.get());
        std::vector<uint8_t> values;
        if (mxGetClassID(a.get()) == mxDOUBLE_CLASS) {
            values = rawBytes(host::doubles(a.get()), 8 * n);
        } else if (mxGetClassID(a.get()) == mxUINT8_CLASS) {
            values = rawBytes(host::bytes(a.get()), n);
        } else {
            const std::string text = host::text(a.get());
            values.assign(text.begin(), text.end());
        }
        raw.insert(raw.end(), values.begin(), values.end());
        seen.data.push_back(raw);
    }
    EXPECT_EQ(load.result.liveBlocks, 0u);
    return seen;
}

Seen viaReader(const std::string& path, int axis = 1, uint64_t first = 0, uint64_t count = 0) {
    Seen seen;
    try {
        auto recording = qelbor::Recording::open(path);
        const qelbor::AxisInfo& info = recording->info().axes[axis - 1];
        const qelbor::WindowShape shape = recording->shape(axis, first, count);
        std::vector<double> time(shape.rows), analog(shape.rows * shape.analogColumns);
        std::vector<uint8_t> logic(shape.rows * shape.logicColumns);
        qelbor::WindowBuffers buffers;
        buffers.time = time.data();
        buffers.analog = analog.empty() ? nullptr : analog.data();
        buffers.logic = logic.empty() ? nullptr : logic.data();
        const qelbor::WindowResult result = recording->decode(axis, first, count, buffers);
        seen.said = "readable " + std::to_string(info.pointsReadable) + " of " + std::to_string(info.points) +
                    ", rows with data " + std::to_string(result.rowsWithData) +
                    (result.dataError ? ", data error" : "");
        seen.data = {rawBytes(time.data(), 8 * time.size()), rawBytes(analog.data(), 8 * analog.size()), logic};
    } catch (const qelbor::Error& e) {
        seen.said = std::string("error ") + qelbor::kindName(e.kind()) + ": " + e.what();
    }
    return seen;
}

class BlockIndex : public ::testing::Test {
protected:
    void SetUp() override {
        support::unsetEnv("QELBOR_BLOCK_INDEX");
        releaseBlockIndex();
    }
    void TearDown() override {
        support::unsetEnv("QELBOR_BLOCK_INDEX");
        releaseBlockIndex();
    }
};

// -- The plan ------------------------------------------------------------------

// A file open for the readers with the context a call of the module gives
// the walk, at the data section.
struct Walkable {
    RecordingFile file;
    ReadContext context;
    ChannelEntry* table = nullptr;
    int64_t dataStart = 0;
    Walkable(const std::string& path, int axis) {
        resetContext(&context);
        context.timeAxis = axis;
        if (!fileOpen(&file, path.c_str())) return;
        int32_t infoOffset = 0, dataOffset = 0;
        if (!readFileHeader(&file, &infoOffset, &dataOffset)) return;
        fileSeek(&file, infoOffset);
        table = readTimeAxis(&context, &file);
        if (table) readChannelSettings(&context, table, &file);
        dataStart = dataOffset;
    }
    ~Walkable() {
        mxFree(table);
        fileClose(&file);
    }
    std::string plan(bool indexed, uint64_t first, uint64_t count) {
        context.startPoint = static_cast<uint32_t>(first);
        context.pointCount = static_cast<uint32_t>(count);
        fileSeek(&file, dataStart);
        WaveformPlan plan;
        const bool ok = indexed ? planWaveform(&context, &file, &plan) : walkWaveform(&context, &file, &plan);
        std::string text = std::string(ok ? "" : "no memory ") + (plan.complete ? "complete:" : "broken:");
        for (size_t s = 0; s < plan.spanCount; ++s)
            text += " " + std::to_string(plan.spans[s].offset) + "/" + std::to_string(plan.spans[s].firstRow) + "+" +
                    std::to_string(plan.spans[s].rows);
        releaseWaveformPlan(&plan);
        return text;
    }
};

// A block of `points` points of one word each.
DataBlock pointsOf(int axis, size_t points, uint16_t word) {
    DataBlock d;
    d.axisIndex = static_cast<int8_t>(axis - 1);
    d.samples.assign(points, word);
    d.points = static_cast<uint32_t>(points);
    return d;
}

Bytes oneAxis(uint32_t totalPoints, const std::vector<Bytes>& blocks, const std::string& sectionTag = "LWBBWDAT") {
    TimeAxis axis;
    axis.totalPoints = totalPoints;
    axis.entries = {analog(0, 0)};
    return recordingFile({}, infoSection({timeAxisBlock(axis), analogSettingsBlock(unitSettings(0, 0))}),
                         dataSection(blocks, sectionTag));
}

TEST_F(BlockIndex, PlansEqualAFreshWalkForEveryWindow) {
    DataBlock none = pointsOf(1, 0, 0);
    DataBlock shortOther = pointsOf(2, 1, 9);
    shortOther.length = 16;   // shorter than its own header: the chain breaks there
    struct File {
        const char* name;
        Bytes bytes;
        std::vector<int> axes;
    };
    const std::vector<File> files = {
        {"interleaved", recordings::rich(), {1, 2}},
        {"cut inside a point", recordings::cut(), {1, 2}},
        {"damaged tag", recordings::damaged(), {1, 2}},
        {"uneven blocks", recordings::longRecording(40000), {1}},
        // Blocks without points between others, and a last block past the total.
        {"empty blocks",
         oneAxis(10, {dataBlock(pointsOf(1, 3, 1)), dataBlock(none), dataBlock(pointsOf(1, 4, 2)),
                      dataBlock(none), dataBlock(none), dataBlock(pointsOf(1, 5, 3))}),
         {1}},
        {"chain ends before the total", oneAxis(20, {dataBlock(pointsOf(1, 8, 1)), dataBlock(pointsOf(1, 4, 2))}),
         {1}},
        // A block without points just before the break.
        {"short skipped block",
         oneAxis(12, {dataBlock(pointsOf(1, 4, 1)), dataBlock(none), dataBlock(shortOther),
                      dataBlock(pointsOf(1, 8, 2))}),
         {1}},
        {"no data section", oneAxis(4, {dataBlock(pointsOf(1, 4, 1))}, "LWBBWDAX"), {1}},
    };
    std::vector<std::unique_ptr<support::TempFile>> temps;
    std::vector<std::string> paths;
    for (const File& f : files) {
        temps.emplace_back(new support::TempFile(f.bytes));
        paths.push_back(temps.back()->path());
    }
    settle(paths);

    for (size_t i = 0; i < files.size(); ++i) {
        releaseBlockIndex();
        for (int axis : files[i].axes) {
            SCOPED_TRACE(std::string(files[i].name) + ", axis " + std::to_string(axis));
            Walkable walk(paths[i], axis);
            ASSERT_TRUE(walk.table);
            const uint64_t total = walk.context.totalPoints;
            // Windows that start and end on, before and after every block's
            // first point, past the end, and of 0 points.
            std::set<uint64_t> firsts = {0, 1, total - 1, total, total + 1};
            std::string whole = walk.plan(false, 0, total);
            for (size_t at = whole.find('/'); at != std::string::npos; at = whole.find('/', at + 1)) {
                const uint64_t row = std::stoull(whole.substr(at + 1));
                for (uint64_t f : {row - 1, row, row + 1}) firsts.insert(f);
            }
            std::vector<std::pair<uint64_t, uint64_t>> windows;
            for (uint64_t first : firsts)
                for (uint64_t count : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(7), uint64_t(1000), total,
                                       total + 3, uint64_t(0xFFFFFFFF)})
                    if (first <= 0xFFFFFFFF) windows.emplace_back(first, count);
            // By where their walks stop, so that the index grows window by window.
            auto stop = [&](const std::pair<uint64_t, uint64_t>& w) {
                return std::max(w.first, std::min(w.first + w.second, total));
            };
            std::stable_sort(windows.begin(), windows.end(),
                             [&](const auto& a, const auto& b) { return stop(a) < stop(b); });

            // Windows in that order; the same again, all from the index; then
            // from the end first. (For axis 2, the entry holds axis 1 too until then.)
            for (int pass = 0; pass < 3; ++pass) {
                if (pass == 2) {
                    releaseBlockIndex();
                    std::reverse(windows.begin(), windows.end());
                }
                for (const auto& w : windows)
                    ASSERT_EQ(walk.plan(true, w.first, w.second), walk.plan(false, w.first, w.second))
                        << "pass " << pass << ", first " << w.first << ", count " << w.second;
            }
            EXPECT_EQ(blockIndexCensus().files, 1u);
            if (whole.find('/') != std::string::npos) {
                EXPECT_GT(blocksHeld(paths[i], axis), 0u);
            }
        }
    }
}

// -- Files that change -----------------------------------------------------------

TEST_F(BlockIndex, AFileChangedAfterItWasIndexedReadsAsItIsNow) {
    enum Change { kRewrittenSameSizeAndTime, kAppended, kCut, kRenamedOver };
    struct Case {
        const char* name;
        Change change;
        Bytes before;
        Bytes after;   // what is written in place, appended, or renamed over
    };
    const Bytes extraBlock = [] {
        DataBlock d;
        d.samples = {900, 901, 902, 903, 904, 905, 906, 907, 908, 909};
        return dataBlock(d);
    }();
    std::vector<Case> cases = {
        {"rewritten with the same size and times", kRewrittenSameSizeAndTime, countingRecording(30, {10, 10, 10}, 100),
         countingRecording(30, {5, 20, 5}, 500)},
        {"appended to", kAppended, countingRecording(30, {10, 10}, 100), extraBlock},
        {"cut", kCut, countingRecording(30, {10, 10, 10}, 100), {}},
        {"renamed over", kRenamedOver, countingRecording(30, {10, 10, 10}, 100),
         countingRecording(30, {6, 6, 18}, 700)},
    };
    std::vector<std::unique_ptr<support::TempFile>> targets, sources;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
        targets.emplace_back(new support::TempFile(c.before));
        paths.push_back(targets.back()->path());
        sources.emplace_back();
        if (c.change != kRenamedOver) continue;
        // The file renamed over its target has the target's size and times
        // too: only its inode and change time tell them apart.
        ASSERT_EQ(c.after.size(), c.before.size());
        sources.back().reset(new support::TempFile(c.after));
        paths.push_back(sources.back()->path());
        ASSERT_TRUE(support::copyModifiedTime(targets.back()->path(), sources.back()->path()));
    }
    settle(paths);

    const std::vector<double> window = {1, 8, 9};   // across a block's end
    auto check = [&](const std::string& path, const std::string& when) {
        SCOPED_TRACE(when);
        support::TempFile fresh(contentsOf(path));   // too fresh to be indexed: walked
        EXPECT_EQ(viaModule(path), viaModule(fresh.path()));
        EXPECT_EQ(viaModule(path, window), viaModule(fresh.path(), window));
        EXPECT_EQ(viaReader(path), viaReader(fresh.path()));
        EXPECT_EQ(viaReader(path, 1, 8, 9), viaReader(fresh.path(), 1, 8, 9));
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string& path = targets[i]->path();
        check(path, "indexed");
        ASSERT_GT(blocksHeld(path), 0u);
        const Seen before = viaModule(path);

        switch (cases[i].change) {
        case kRewrittenSameSizeAndTime: {
            ASSERT_EQ(cases[i].after.size(), cases[i].before.size());
            // A copy keeps the times to put back.
            support::TempFile times(Bytes{});
            ASSERT_TRUE(support::copyModifiedTime(path, times.path()));
            ASSERT_TRUE(support::writeInPlace(path, cases[i].after));
            ASSERT_TRUE(support::copyModifiedTime(times.path(), path));
            break;
        }
        case kAppended: {
            std::FILE* f = support::openFile(path, "ab");
            ASSERT_TRUE(f);
            ASSERT_EQ(std::fwrite(cases[i].after.data(), 1, cases[i].after.size(), f), cases[i].after.size());
            std::fclose(f);
            break;
        }
        case kCut: ASSERT_TRUE(support::cutTo(path, static_cast<int64_t>(cases[i].before.size()) - 15)); break;
        case kRenamedOver: ASSERT_TRUE(support::renameOver(sources[i]->path(), path)); break;
        }
        check(path, "changed");
        EXPECT_FALSE(viaModule(path) == before);
        // Changed in place, the file is fresh: its old entry is gone and no
        // new one is kept. (Renamed over, it is another inode, which the
        // rename itself has made fresh on most systems.)
        if (cases[i].change != kRenamedOver) {
            EXPECT_EQ(blocksHeld(path), 0u);
        }
    }

    // Once settled, the changed files are indexed anew, from what they hold now.
    std::vector<std::string> changed;
    for (const auto& t : targets) changed.push_back(t->path());
    settle(changed);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        check(targets[i]->path(), "settled again");
        EXPECT_GT(blocksHeld(targets[i]->path()), 0u);
    }
}

#if !defined(_WIN32)
// Stores through a shared writable mapping change neither the modification
// nor the change time once its pages are dirty: the identity stays, the
// blocks do not. A call reads its blocks' headers again and walks the
// chain when they no longer say what the index holds.
TEST_F(BlockIndex, AFileChangedUnderTheSameIdentityIsWalkedAgain) {
    const Bytes before = countingRecording(30, {10, 10, 10}, 100);
    const Bytes after = countingRecording(30, {5, 20, 5}, 500);
    ASSERT_EQ(before.size(), after.size());
    // In memory where the machine has it: on a disk, another process's
    // fsync can write the pages back, and the next store stamps the times.
    const char* tmp = std::getenv("TMPDIR");
    const std::string was = tmp ? tmp : "";
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    support::TempFile target(before);
    if (tmp) ::setenv("TMPDIR", was.c_str(), 1);
    else ::unsetenv("TMPDIR");
    const int fd = ::open(target.path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* mapped = ::mmap(nullptr, before.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    unsigned char* bytes = static_cast<unsigned char*>(mapped);
    // Every page dirtied once, which stamps the times; then they settle.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t at = 0; at < before.size(); at += page) bytes[at] = before[at];
    settle({target.path()});

    const std::vector<double> window = {1, 8, 9};   // across a block's end
    auto expectFresh = [&](const char* when) {
        SCOPED_TRACE(when);
        support::TempFile fresh(contentsOf(target.path()));   // too fresh to be indexed: walked
        EXPECT_EQ(viaModule(target.path()), viaModule(fresh.path()));
        EXPECT_EQ(viaModule(target.path(), window), viaModule(fresh.path(), window));
        EXPECT_EQ(viaReader(target.path()), viaReader(fresh.path()));
        EXPECT_EQ(viaReader(target.path(), 1, 8, 9), viaReader(fresh.path(), 1, 8, 9));
    };
    expectFresh("indexed");
    ASSERT_GT(blocksHeld(target.path()), 0u);

    struct stat old, now;
    ASSERT_EQ(::stat(target.path().c_str(), &old), 0);
    std::memcpy(bytes, after.data(), after.size());
    ASSERT_EQ(::stat(target.path().c_str(), &now), 0);
    EXPECT_TRUE(old.st_mtim.tv_sec == now.st_mtim.tv_sec && old.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
                old.st_ctim.tv_sec == now.st_ctim.tv_sec && old.st_ctim.tv_nsec == now.st_ctim.tv_nsec)
        << "the stores changed the file's times: the identity no longer hides the change";
    expectFresh("changed through the mapping");
    ::munmap(mapped, before.size());
}
#endif

// -- Bounds ------------------------------------------------------------------------

TEST_F(BlockIndex, KeepsThe32FilesUsedLast) {
    std::vector<std::unique_ptr<support::TempFile>> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 33; ++i) {
        files.emplace_back(new support::TempFile(countingRecording(12, {4, 4, 4}, static_cast<uint16_t>(10 * i))));
        paths.push_back(files.back()->path());
    }
    settle(paths);
    for (const std::string& path : paths) EXPECT_EQ(viaModule(path, {1, 5, 2}).said, "printed \"\" error \"\"");
    EXPECT_EQ(blockIndexCensus().files, 32u);
    EXPECT_EQ(blocksHeld(paths[0]), 0u);
    for (int i = 1; i < 33; ++i) EXPECT_GT(blocksHeld(paths[i]), 0u) << i;

    // A read of the first one again drops the one used least recently since.
    viaReader(paths[2]);
    viaModule(paths[0]);
    EXPECT_EQ(blockIndexCensus().files, 32u);
    EXPECT_GT(blocksHeld(paths[0]), 0u);
    EXPECT_EQ(blocksHeld(paths[1]), 0u);
    EXPECT_GT(blocksHeld(paths[2]), 0u);
}

// A recording of as many one-point blocks as 64 MiB of the index holds, and
// 100 more, written block by block.
TEST_F(BlockIndex, Keeps64MiBOfBlocks) {
    const uint32_t held = (uint32_t(64) << 20) / 16;
    const uint32_t blocks = held + 100;
    TimeAxis axis;
    axis.totalPoints = blocks;
    axis.entries = {analog(0, 0)};
    const Bytes info = infoSection({timeAxisBlock(axis), analogSettingsBlock(unitSettings(0, 0))});
    const Bytes head = recordingFile({}, info, dataSection({}));
    DataBlock one;
    one.samples = {7};
    const Bytes block = dataBlock(one);
    ASSERT_EQ(block.size(), 82u);
    support::TempFile big({});
    {
        std::FILE* f = support::openFile(big.path(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(head.data(), 1, head.size(), f);
        Bytes run;
        for (int i = 0; i < 4096; ++i) append(run, block);
        for (uint32_t done = 0; done < blocks; done += 4096) {
            const size_t n = blocks - done < 4096 ? blocks - done : 4096;
            ASSERT_EQ(std::fwrite(run.data(), 1, n * block.size(), f), n * block.size());
        }
        ASSERT_EQ(std::fclose(f), 0);
    }
    support::TempFile small(countingRecording(8, {4, 4}, 1));
    settle({big.path(), small.path()});
    auto pointAt = [&](uint64_t point) { return int64_t(head.size() + point * block.size() + 80); };

    viaModule(small.path());
    ASSERT_GT(blocksHeld(small.path()), 0u);
    // The last point: the index holds the first blocks up to its bound, the
    // small file goes to make room, and the walk goes on past them.
    Walkable walk(big.path(), 1);
    ASSERT_TRUE(walk.table);
    EXPECT_EQ(walk.plan(true, blocks - 1, 1), "complete: " + std::to_string(pointAt(blocks - 1)) + "/0+1");
    EXPECT_EQ(blockIndexCensus().files, 1u);
    EXPECT_EQ(blockIndexCensus().bytes, size_t(64) << 20);
    EXPECT_EQ(blocksHeld(big.path()), held);
    EXPECT_EQ(blocksHeld(small.path()), 0u);
    // Across the last block held, and inside what is held.
    EXPECT_EQ(walk.plan(true, held - 1, 2), "complete: " + std::to_string(pointAt(held - 1)) + "/0+1 " +
                                                std::to_string(pointAt(held)) + "/1+1");
    EXPECT_EQ(walk.plan(true, 1000, 1), "complete: " + std::to_string(pointAt(1000)) + "/0+1");

    // The small file again: the big one, used less recently, goes.
    viaModule(small.path());
    EXPECT_GT(blocksHeld(small.path()), 0u);
    EXPECT_EQ(blocksHeld(big.path()), 0u);
    EXPECT_EQ(blockIndexCensus().files, 1u);
}

// -- Threads, the switch, unloading ----------------------------------------------

TEST_F(BlockIndex, SeveralThreadsReadIndexedFilesAtOnce) {
    const std::vector<Bytes> contents = {recordings::longRecording(60000), recordings::rich(), recordings::cut(),
                                         recordings::damaged()};
    std::vector<std::unique_ptr<support::TempFile>> files;
    std::vector<std::string> paths;
    for (const Bytes& c : contents) {
        files.emplace_back(new support::TempFile(c));
        paths.push_back(files.back()->path());
    }
    settle(paths);
    struct Read {
        size_t file;
        uint64_t first, count;
    };
    std::vector<Read> reads;
    for (size_t f = 0; f < paths.size(); ++f)
        for (uint64_t first : {0, 3, 9, 16, 23})
            for (uint64_t count : {1, 8, 30000}) reads.push_back({f, f == 0 ? first * 2345 : first, count});
    // What each read gives, from fresh copies: walked, not indexed, with the
    // index off, since a copy read for longer than 2 s on a loaded machine
    // would be old enough to be indexed.
    std::vector<Seen> moduleWants, readerWants;
    support::setEnv("QELBOR_BLOCK_INDEX", "0");
    for (const Read& r : reads) {
        support::TempFile fresh(contents[r.file]);
        moduleWants.push_back(viaModule(fresh.path(), {1, double(r.first), double(r.count)}));
        readerWants.push_back(viaReader(fresh.path(), 1, r.first, r.count));
    }
    support::unsetEnv("QELBOR_BLOCK_INDEX");
    EXPECT_EQ(blockIndexCensus().files, 0u);

    // The module is called on one thread, as a host does; the reader
    // interface on the others at the same time.
    std::vector<std::string> failures(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < reads.size(); ++k) {
                const size_t i = (k * 7 + static_cast<size_t>(t) * 5) % reads.size();
                const Read& r = reads[i];
                const bool module = t == 0;
                const Seen seen = module ? viaModule(paths[r.file], {1, double(r.first), double(r.count)})
                                         : viaReader(paths[r.file], 1, r.first, r.count);
                if (!(seen == (module ? moduleWants[i] : readerWants[i]))) {
                    failures[t] = std::string(module ? "module" : "reader") + " read " + std::to_string(i) + ": " +
                                  seen.said;
                    return;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(blockIndexCensus().files, paths.size());
}

TEST_F(BlockIndex, OffKeepsNothing) {
    support::TempFile file(recordings::longRecording(20000));
    settle({file.path()});
    const Seen indexed = viaModule(file.path(), {1, 5000, 100});
    EXPECT_GT(blocksHeld(file.path()), 0u);

    support::setEnv("QELBOR_BLOCK_INDEX", "0");
    EXPECT_EQ(viaModule(file.path(), {1, 5000, 100}), indexed);
    EXPECT_EQ(blockIndexCensus().files, 0u);   // what was held goes too
    viaModule(file.path());
    viaReader(file.path(), 1, 19000, 10);
    EXPECT_EQ(blockIndexCensus().files, 0u);
    EXPECT_EQ(blockIndexCensus().bytes, 0u);

    // Any other value leaves it on.
    support::setEnv("QELBOR_BLOCK_INDEX", "1");
    viaModule(file.path(), {1, 5000, 100});
    EXPECT_GT(blocksHeld(file.path()), 0u);
}

TEST_F(BlockIndex, UnloadingTheModuleFreesIt) {
    support::TempFile file(recordings::rich());
    settle({file.path()});
    const Seen first = viaModule(file.path());
    EXPECT_EQ(blockIndexCensus().files, 1u);
    host::unloadModule();
    EXPECT_EQ(blockIndexCensus().files, 0u);
    EXPECT_EQ(blockIndexCensus().bytes, 0u);
    EXPECT_EQ(viaModule(file.path()), first);
    EXPECT_EQ(blockIndexCensus().files, 1u);
}

}  // namespace
