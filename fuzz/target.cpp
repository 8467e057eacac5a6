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
#include <sys/mman.h>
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
// fuzzer is here to explore parsing, not the allocator. 1 MiB of doubles
// still holds every point a 16 KiB input can carry in a unit's 16 columns;
// larger arrays are mapped afresh by the sanitizer at every call.
constexpr size_t kMaxArrayElements = size_t(1) << 17;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "qelbor fuzz: %s%s%s\n", what.c_str(), qelborFuzzInputName ? " in " : "",
                 qelborFuzzInputName ? qelborFuzzInputName : "");
    std::abort();
}

#if defined(_WIN32)
// One file per process, written afresh and removed after every call.
const std::string& inputPath() {
    static const std::string path = [] {
        const char* tmp = std::getenv("TEMP");
        const std::string dir = tmp && *tmp ? tmp : ".";
        return dir + "/qelbor-fuzz-" + std::to_string(_getpid());
    }();
    return path;
}

void writeInput(const uint8_t* data, size_t size) {
    int fd = _open(inputPath().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) fail("cannot create " + inputPath());
    while (size > 0) {
        const int n = _write(fd, data, static_cast<unsigned>(size));
        if (n <= 0) fail("cannot write " + inputPath());
        data += n;
        size -= static_cast<size_t>(n);
    }
    _close(fd);
}

void removeInput() { _unlink(inputPath().c_str()); }
#else
// One file per process (libFuzzer's fork and job modes run several): an
// anonymous file in memory, named through /proc, so that nothing is created
// or removed per input and nothing is left behind, since libFuzzer ends its
// processes without running exit handlers.
struct InputFile {
    int fd;
    std::string path;
};

const InputFile& inputFile() {
    static const InputFile file = [] {
        const int fd = memfd_create("qelbor-fuzz", MFD_CLOEXEC);
        if (fd < 0) fail("cannot create the input file");
        return InputFile{fd, "/proc/self/fd/" + std::to_string(fd)};
    }();
    return file;
}

const std::string& inputPath() { return inputFile().path; }

void writeInput(const uint8_t* data, size_t size) {
    const InputFile& file = inputFile();
    const off_t end = static_cast<off_t>(size);
    off_t at = 0;
    while (size > 0) {
        ssize_t n = pwrite(file.fd, data, size, at);
        if (n <= 0) fail("cannot write the input file");
        data += n;
        at += n;
        size -= static_cast<size_t>(n);
    }
    // Cut after writing: the pages the last input had stay.
    if (ftruncate(file.fd, end) != 0) fail("cannot cut the input file");
}

void removeInput() {}
#endif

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
    removeInput();
    return 0;
}
