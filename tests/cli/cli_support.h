// What the tests of `qelbor` share: a directory of their own, the tool run
// as a user runs it, and what it said.
#ifndef QELBOR_TESTS_CLI_SUPPORT_H
#define QELBOR_TESTS_CLI_SUPPORT_H

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "writer/writer.h"

namespace clitest {

// A directory of the test's own, removed with what it holds.
class TempDir {
public:
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelbor-cli-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp");
        path_ = name.data();
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const writer::Bytes& bytes) const {
        std::ofstream out(*this / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }

private:
    std::string path_;
};

struct Outcome {
    int status = -1;   // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

std::string readFile(const std::string& path);

// Starts the tool in `cwd` with its output going to two files there, and
// `env` ("NAME=value") added to its environment; as user and group `user`
// when given.
pid_t start(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err, const std::vector<std::string>& env = {}, int user = -1);
// Waits for the tool started, and takes what it wrote to the two files.
Outcome finish(pid_t pid, const std::string& out, const std::string& err);
// Runs the tool in `cwd`; its output is kept outside that directory.
Outcome run(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env = {},
            int user = -1);

// Waits until `pid` has a file open in `dir` (an output being written,
// named or not); false after 10 s.
bool waitUntilWriting(pid_t pid, const std::string& dir);

int lineCount(const std::string& text);
bool has(const std::string& text, const std::string& part);

}  // namespace clitest

#endif
