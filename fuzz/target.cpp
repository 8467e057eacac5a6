// The fuzz target: one whole call of the module through our own host, with
// the input's recording written to a file and its prefix choosing the
// arguments. Anything the module must never do ends the process, so that
// libFuzzer and the replay both report it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
        return dir + "/qelbor-fuzz-" + std::to_string(getpid());
    }();
    return path;
}

void writeInput(const uint8_t* data, size_t size) {
    int fd = open(inputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) fail("cannot create " + inputPath());
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) fail("cannot write " + inputPath());
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// The lowest free descriptor: it moves up when the call leaves a file open.
int lowestFreeDescriptor() {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) fail("cannot open /dev/null");
    close(fd);
    return fd;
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
    const int freeBefore = lowestFreeDescriptor();
    host::CallResult result = host::call(5, inputs, options);
    unlink(inputPath().c_str());
    if (lowestFreeDescriptor() != freeBefore) fail("file left open");
    if (result.errored) fail("call ended with error \"" + result.error + "\" on an existing file");
    const std::string problem = outcome::check(result);
    if (!problem.empty()) fail(problem);
    return 0;
}
