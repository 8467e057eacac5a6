/*
 * Runs the command-line tool as a child process and collects what it did. start forks, sets the
 * child's directory, output files and identity, then execs the tool; finish reaps it, folds the
 * wait status into one number, and reads and removes both output files. run joins the two in one
 * call. waitUntilWriting fits between start and finish, polling /proc so that a test can act while
 * an output is open.
 */
#include "cli_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace clitest {

namespace {

// Whether process `pid` has a file open in `dir`: an output being written,
// named or not (an unnamed one shows as "dir/#123 (deleted)").
bool writingIn(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[4096];
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // The slash after dir keeps /tmp/ab from matching /tmp/a. Names with .mem are passed
            // over because the tool's open input may lie in the same directory.
            if (n > 0 && std::string(target, n).rfind(dir + "/", 0) == 0 &&
                std::string(target, n).find(".mem") == std::string::npos)
                found = true;
        }
        closedir(d);
    }
    return found;
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pid_t start(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err, const std::vector<std::string>& env, int user) {
    const pid_t pid = fork();
    if (pid == 0) {
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // Supplementary groups and gid are dropped before the uid, because after setuid the
        // process has no right left to change them.
        if (user >= 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(125);
        std::vector<char*> argv = {const_cast<char*>(QELBOR_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QELBOR_CLI, argv.data());
        _exit(127);
    }
    return pid;
}

Outcome finish(pid_t pid, const std::string& out, const std::string& err) {
    Outcome r;
    int status = 0;
    waitpid(pid, &status, 0);
    // A tool ended by SIGINT (2) gives 128 + 2 = 130, the number a shell would show.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out);
    r.err = readFile(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

Outcome run(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env,
            int user) {
    // Shared by all calls, so two runs must not overlap.
    static TempDir outputs;
    const std::string out = outputs / "stdout", err = outputs / "stderr";
    return finish(start(args, cwd, out, err, env, user), out, err);
}

bool waitUntilWriting(pid_t pid, const std::string& dir) {
    for (int i = 0; i < 2000; ++i) {
        if (writingIn(pid, dir)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace clitest
