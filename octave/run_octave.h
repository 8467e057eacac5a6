// What the drivers that run octave-cli on a script of their own share:
// checking the command line they were given, and running the script.
#ifndef QELBOR_OCTAVE_RUN_OCTAVE_H
#define QELBOR_OCTAVE_RUN_OCTAVE_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace octave_driver {

// DRIVER OCTAVE_CLI MEX_DIRECTORY, with an octave-cli that runs and a
// Qelbor.mex in the directory; otherwise says what is missing.
inline bool usable(int argc, char** argv) {
    if (argc != 3 || access(argv[1], X_OK) != 0) {
        std::fprintf(stderr, "GNU Octave is needed here (octave-cli '%s'): run scripts/install-deps.sh as root\n",
                     argc > 1 ? argv[1] : "");
        return false;
    }
    if (access((std::string(argv[2]) + "/Qelbor.mex").c_str(), R_OK) != 0) {
        std::fprintf(stderr, "no Qelbor.mex in %s\n", argv[2]);
        return false;
    }
    return true;
}

// Octave's exit status for the script, or 1 when it could not be run.
inline int run(const char* octaveCli, const std::string& script) {
    const pid_t child = fork();
    if (child == 0) {
        execl(octaveCli, octaveCli, "--quiet", "--norc", "--no-history", "--no-window-system", "--eval", script.c_str(),
              static_cast<char*>(nullptr));
        std::perror(octaveCli);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::perror("octave");
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace octave_driver

#endif
