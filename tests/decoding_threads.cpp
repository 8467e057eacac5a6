// How many decoding threads a full load through the module starts, for
// CTest to run under taskset: prints "decoding threads started: N".
#include <cstdio>

#include "writer/recordings.h"
#include "support.h"

int main() {
    // 18 MiB of outputs: enough for a thread on each of 36 cores.
    support::TempFile file(recordings::longRecording(400000));
    const int before = support::processThreads();
    const support::Load load = support::load(file.path());
    if (load.result.errored || !load.result.printed.empty()) {
        std::printf("the load failed: %s%s\n", load.result.error.c_str(), load.result.printed.c_str());
        return 1;
    }
    // The threads stay for the next call.
    std::printf("decoding threads started: %d\n", support::processThreads() - before);
    return 0;
}
