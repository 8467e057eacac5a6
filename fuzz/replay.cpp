// Runs fuzz inputs through the fuzz target without libFuzzer: every file
// named, and every file in every directory named (README files aside). The
// seed corpus and the past findings run this way as an ordinary test.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Expands the arguments into one flat list of files, then hands each file's bytes to the fuzz
// entry point in this same process. Arguments are checked during the expansion, so a bad one ends
// the run with status 2 before any input has run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern const char* qelborFuzzInputName;

namespace {

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void collect(const std::string& path, std::vector<std::string>& files) {
    if (!isDirectory(path)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Skipping dot names also drops "." and "..", without which the recursion below would not
        // end.
        if (name.empty() || name[0] == '.' || name.rfind("README", 0) == 0) continue;
        names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order; sorting keeps the replay order the same between runs.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!isDirectory(argv[i]) && !std::ifstream(argv[i])) {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
        collect(argv[i], files);
    }
    // A directory with nothing to replay passes the check above and is caught here.
    if (files.empty()) {
        std::fprintf(stderr, "no inputs found\n");
        return 2;
    }
    for (const std::string& name : files) {
        std::ifstream in(name, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Set before the call, since the target aborts inside it on a failure; the pointer borrows
        // from files, which outlives the loop.
        qelborFuzzInputName = name.c_str();
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
