// The module and our host in one DLL, loaded by test_module_dll as a host
// loads a MEX file: LoadLibraryW, calls, the exit handler, FreeLibrary.
#include <cstring>
#include <string>
#include <vector>

#include "host/host_call.h"

// Qelbor(path) `calls` times; 0 when each returned the first one's outputs.
extern "C" __declspec(dllexport) int qelborDllLoad(const char* path, int calls) {
    std::vector<std::vector<uint8_t>> first;
    for (int c = 0; c < calls; ++c) {
        host::Array name = host::makeString(path);
        const host::CallResult r = host::call(5, {name.get()});
        if (r.errored || r.liveBlocks != 0 || !r.outputs[3]) return 1;
        std::vector<std::vector<uint8_t>> seen;
        for (const host::Array& a : r.outputs) {
            const size_t bytes = mxGetNumberOfElements(a.get()) * mxGetElementSize(a.get());
            seen.emplace_back(host::bytes(a.get()), host::bytes(a.get()) + bytes);
        }
        if (c == 0) first = seen;
        if (seen != first) return 2;
    }
    return 0;
}

// What a host runs before it unloads the module.
extern "C" __declspec(dllexport) void qelborDllExitHandlers() { host::unloadModule(); }
