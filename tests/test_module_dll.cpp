// The module as a DLL, loaded and unloaded as MATLAB and Octave do on
// Windows: its decoding threads start on the first large call, are kept for
// the next, and are joined by the exit handler the host runs before
// FreeLibrary, outside the loader lock; none is left, and a module loaded
// again decodes the same.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "writer/recordings.h"
#include "support.h"

namespace {

using Load = int (*)(const char*, int);
using ExitHandlers = void (*)();

TEST(ModuleDll, DecodingThreadsAreKeptBetweenCallsAndJoinedBeforeFreeLibrary) {
    support::setEnv("QELBOR_THREADS", "8");
    const support::TempFile file(recordings::longRecording(40000));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("load " + std::to_string(round + 1));
        HMODULE module = LoadLibraryW(support::wide(QELBOR_MODULE_DLL).c_str());
        ASSERT_NE(module, nullptr) << "error " << GetLastError();
        const Load load = reinterpret_cast<Load>(reinterpret_cast<void*>(GetProcAddress(module, "qelborDllLoad")));
        const ExitHandlers exitHandlers = reinterpret_cast<ExitHandlers>(
            reinterpret_cast<void*>(GetProcAddress(module, "qelborDllExitHandlers")));
        ASSERT_TRUE(load && exitHandlers);
        const int loaded = support::processThreadsOnceAtMost(support::processThreads());
        ASSERT_EQ(load(file.path().c_str(), 3), 0);
        EXPECT_EQ(support::processThreads(), loaded + 7);
        {
            // Bounded: a join under the loader lock would never return.
            auto unloaded = std::async(std::launch::async, [=] {
                exitHandlers();
                return FreeLibrary(module);
            });
            ASSERT_EQ(unloaded.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the unload hangs";
            EXPECT_TRUE(unloaded.get());
        }
        // The system may keep a thread of its loader's: none of the module's stays.
        EXPECT_EQ(support::processThreadsOnceAtMost(loaded), loaded);
    }
    support::unsetEnv("QELBOR_THREADS");
}

}  // namespace
