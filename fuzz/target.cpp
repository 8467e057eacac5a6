// The fuzz target: one whole call of the module through our own host, with
// the input's recording written to a file and its prefix choosing the
// arguments. Anything the module must never do ends the process, so that
// libFuzzer and the replay both report it.
#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arguments.h"
#include "host/host_call.h"
#include "outcome.h"

// Set by the replay to the file being run, for the failure message.
const char* qelborFuzzInputName = nullptr;

namespace {

// Arrays larger than this fail to be created, as if memory ran out: the
// fuzzer is here to explore parsing, not the allocator.
constexpr size_t kMaxArrayElements = size_t(1) << 20;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "qelbor fuzz: %s%s%s\n", what.c_str(), qelborFuzzInputName ? " in " : "",
                 qelborFuzzInputName ? qelborFuzzInputName : "");
    std::abort();
}

// One file per process (libFuzzer's fork and job modes run several), in
// memory where the machine has /dev/shm. Removed after every call: libFuzzer
// ends its processes without running exit handlers.
const std::string& inputPath() {
    static const std::string path = [] {
#if defined(_WIN32)
        const char* tmp = std::getenv("TEMP");
        std::string dir = tmp && *tmp ? tmp : ".";
#else
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
#endif
        return dir + "/qelbor-fuzz-" + std::to_string(getpid());
    }();
    return path;
}

void writeInput(const uint8_t* data, size_t size) {
#if defined(_WIN32)
    int fd = _open(inputPath().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int fd = open(inputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
    if (fd < 0) fail("cannot create " + inputPath());
    while (size > 0) {
        const int n = write(fd, data, static_cast<unsigned>(size));
        if (n <= 0) fail("cannot write " + inputPath());
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// The lowest free descriptor: it moves up when the call leaves a file open.
// A duplicate of one kept open, as a new descriptor would take the same.
int lowestFreeDescriptor() {
#if defined(_WIN32)
    static const int kept = _open("NUL", _O_RDONLY);
    const int fd = kept < 0 ? -1 : _dup(kept);
#else
    static const int kept = open("/dev/null", O_RDONLY);
    const int fd = kept < 0 ? -1 : fcntl(kept, F_DUPFD, 0);
#endif
    if (fd < 0) fail("cannot open the null device");
    close(fd);
    return fd;
}

void setThreads(int threads) {
#if defined(_WIN32)
    _putenv_s("QELBOR_THREADS", std::to_string(threads).c_str());
#else
    setenv("QELBOR_THREADS", std::to_string(threads).c_str(), 1);
#endif
}

// Empty when both calls printed the same and returned the same bytes.
std::string differs(const host::CallResult& a, const host::CallResult& b) {
    if (a.printed != b.printed) return "printed \"" + a.printed + "\" and \"" + b.printed + "\"";
    for (size_t i = 0; i < a.outputs.size(); ++i) {
        const mxArray* x = a.outputs[i].get();
        const mxArray* y = b.outputs[i].get();
        if (!x || !y) {
            if (x != y) return "output " + std::to_string(i + 1) + " assigned in one only";
            continue;
        }
        const size_t bytes = mxGetNumberOfElements(x) * mxGetElementSize(x);
        if (host::dimensions(x) != host::dimensions(y) || mxGetClassID(x) != mxGetClassID(y) ||
            bytes != mxGetNumberOfElements(y) * mxGetElementSize(y) ||
            (bytes && std::memcmp(host::bytes(x), host::bytes(y), bytes) != 0))
            return "output " + std::to_string(i + 1);
    }
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzzargs::Arguments args = fuzzargs::decode(data, size);
    const size_t skip = size < fuzzargs::kPrefixSize ? 0 : fuzzargs::kPrefixSize;
    writeInput(data + skip, size - skip);

    std::vector<host::Array> owned;
    owned.push_back(host::makeString(inputPath()));
    if (args.inputs >= 2) owned.push_back(host::makeDouble(args.axis));
    if (args.inputs >= 3) owned.push_back(host::makeDouble(args.first));
    if (args.inputs >= 4) owned.push_back(host::makeDouble(args.count));
    std::vector<const mxArray*> inputs;
    for (const host::Array& a : owned) inputs.push_back(a.get());

    host::CallOptions options;
    options.maxArrayElements = kMaxArrayElements;
    // Fresh arrays poisoned: an element the decoder forgets to write shows.
    options.poisonFreshArrays = true;
    const int freeBefore = lowestFreeDescriptor();
    // The replay can force a thread count on every input.
    const char* forced = std::getenv("QELBOR_FUZZ_THREADS");
    const int threads = forced ? std::atoi(forced) : args.threads;
    setThreads(threads);
    host::CallResult result = host::call(5, inputs, options);
    if (lowestFreeDescriptor() != freeBefore) fail("file left open");
    if (result.errored) fail("call ended with error \"" + result.error + "\" on an existing file");
    const std::string problem = outcome::check(result);
    if (!problem.empty()) fail(problem);
    // Several threads decode exactly what one does. Only a call whose time
    // vector was made, of two rows or more, has rows to share among threads.
    // The one thread writes into zeroed arrays, as MATLAB gives them: rows
    // it may skip there cost nothing, and an element the threads left
    // unwritten still shows as poison against its zero.
    const mxArray* time = result.outputs[2].get();
    if (threads > 1 && time && mxGetM(time) >= 2) {
        setThreads(1);
        host::CallOptions zeroed = options;
        zeroed.poisonFreshArrays = false;
        const host::CallResult single = host::call(5, inputs, zeroed);
        const std::string difference = differs(result, single);
        if (!difference.empty()) fail(std::to_string(threads) + " threads and one differ: " + difference);
    }
    unlink(inputPath().c_str());
    return 0;
}
