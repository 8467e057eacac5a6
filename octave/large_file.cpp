// The recording over 4 GiB read through GNU Octave: writes the sparse file,
// has octave-cli load it with the Qelbor.mex under test and compare every
// output, and removes the file whatever Octave's verdict.
//
//   qelbor_octave_large_file OCTAVE_CLI MEX_DIRECTORY
#include <cstdio>
#include <string>
#include <vector>

#include "tests/large_recording.h"
#include "run_octave.h"

namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// One call and the comparison of its outputs, as Octave statements.
std::string readAndCompare(const large::Recording& r, const std::string& arguments, const std::vector<size_t>& points) {
    std::string time, analog, logic;
    for (size_t p : points) {
        time += number(r.time(p)) + ";";
        analog += number(r.analog(p)) + ";";
        for (unsigned b = 0; b < 16; ++b) logic += (r.bit(p, b) ? "1" : "0") + std::string(b < 15 ? " " : ";");
    }
    const std::string what = "Qelbor(f" + arguments + ")";
    return "printed = evalc('[m, p, t, a, l] = " + what + ";');\n"
           "if ~isempty(printed), error('qelbor:large', '" + what + " printed: %s', printed); end\n"
           "if ~isequal(t, [" + time + "]), error('qelbor:large', '" + what + ": time'); end\n"
           "if ~isequal(a, [" + analog + "]), error('qelbor:large', '" + what + ": analog'); end\n"
           "if ~isa(l, 'uint8') || ~isequal(l, uint8([" + logic + "])), error('qelbor:large', '" + what + ": logic'); end\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (!octave_driver::usable(argc, argv)) return 1;
    const std::string mexDirectory = argv[2];
    large::SparseFile file;
    if (!file.ok()) {
        std::fprintf(stderr, "no directory here keeps sparse files (tried TMPDIR or /tmp, ., /dev/shm)\n");
        return 1;
    }
    const large::Recording recording = large::recording();
    const std::string problem = large::write(file, recording);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }

    const std::string script = "addpath('" + mexDirectory + "');\nf = '" + file.path() + "';\n" +
                               readAndCompare(recording, "", {0, 1, 2, 3, 4, 5, 6}) +
                               readAndCompare(recording, ", 1, 3, 3", {3, 4, 5}) +
                               readAndCompare(recording, ", 1, 6, 1", {6}) + "disp('large file read exactly');\n";
    return octave_driver::run(argv[1], script);
}
