// The envelope's work on the decoder's threads calls no host operation: a
// MEX host (MATLAB, Octave) allows them on the calling thread only. The
// readers are linked here with operations that count the calls made from
// any other thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "reader/reader.h"
#include "recording/operations.h"
#include "writer/recordings.h"

namespace {

const std::thread::id caller = std::this_thread::get_id();
std::atomic<int> foreignCalls{0};

void note() {
    if (std::this_thread::get_id() != caller) ++foreignCalls;
}

// A recording written to a file of its own, removed at the end.
struct Written {
    std::string path;
    Written(const writer::Bytes& bytes, const char* name)
        : path((std::filesystem::temp_directory_path() / (std::string("qelbor-host-thread-") + name + ".mem")).string()) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~Written() { std::remove(path.c_str()); }
};

}  // namespace

void* hostAllocate(size_t size) {
    note();
    return std::malloc(size == 0 ? 1 : size);
}

void hostFree(void* pointer) {
    note();
    std::free(pointer);
}

void hostPrint(const char*) { note(); }

namespace {

TEST(EnvelopeHostThread, NoHostOperationOffTheCallingThread) {
    const Written file(recordings::longRecording(600000), "long");
    const Written cut(recordings::cut(), "cut");
    for (const qelbor::SummaryUse use : {qelbor::SummaryUse::none, qelbor::SummaryUse::build}) {
        const auto recording = qelbor::Recording::open(file.path);
        for (const uint64_t width : {uint64_t(2000), uint64_t(7), uint64_t(600000)})
            recording->envelope(1, 0, 0, width, nullptr, use, 7);
        recording->envelope(1, 12345, 400000, 999, nullptr, use, 7);
        EXPECT_EQ(recording->summaryBytes() > 0, use == qelbor::SummaryUse::build);
        qelbor::Recording::open(cut.path)->envelope(1, 0, 0, 5, nullptr, use, 7);
    }
    EXPECT_EQ(foreignCalls.load(), 0);
    // And a call from another thread is seen.
    std::thread([] { hostFree(nullptr); }).join();
    EXPECT_EQ(foreignCalls.load(), 1);
}

}  // namespace
