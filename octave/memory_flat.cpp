// Fifty full loads of a 100 MB recording in one Octave process, with `clear`
// between them: the outputs Octave is handed must be freed with the
// variables (resident memory stays flat), and keep their classes, sizes and
// values. Writes the recording, runs octave-cli on it, removes it.
//
//   qelbor_octave_memory_flat OCTAVE_CLI MEX_DIRECTORY
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_octave.h"
#include "writer/recordings.h"

namespace {

// 18 bytes a point, in blocks of 2^20 points: 94 MB of samples, whose words
// the Octave script computes again on its own (recordings::writeFlat).
const uint32_t kBlockPoints = 1u << 20;
const uint32_t kPoints = 5 * kBlockPoints;

// This is a printf format: %u takes the point count, and a percent sign meant for Octave is
// doubled. One load's outputs take 440 MiB, so the 64 MiB limit catches even one set kept alive;
// loads 1 to 4 are left out of the spread.
const char* kScript = R"(
n = %u;
p = (0:n-1)';
words = zeros (n, 9);
for r = 0:8
  words(:, r+1) = mod (p * 7 + r * 1031, 65536);
end
t0 = p * 1e-3;
l0 = zeros (n, 16, 'uint8');
for b = 0:15
  l0(:, b+1) = uint8 (bitand (floor (words(:, 9) / 2^b), 1));
end
rss = zeros (1, 50);
for k = 1:50
  [m, pr, t, a, l] = Qelbor (f);
  if (k == 1 || k == 50)
    if (! (isa (t, 'double') && isequal (size (t), [n 1]) && isequal (t, t0)))
      error ('load %%d: time differs', k);
    end
    if (! (isa (a, 'double') && isequal (size (a), [n 8]) && isequal (a, words(:, 1:8))))
      error ('load %%d: analog differs', k);
    end
    if (! (isa (l, 'uint8') && isequal (size (l), [n 16]) && isequal (l, l0)))
      error ('load %%d: logic differs', k);
    end
  end
  clear m pr t a l
  rss(k) = str2double (regexp (fileread ('/proc/self/status'), 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end
outputs = n * (8 + 64 + 16) / 2^20;
growth = (max (rss(5:50)) - min (rss(5:50))) / 1024;
printf ('outputs %%.0f MiB a load; resident memory over loads 5 to 50 varies by %%.1f MiB\n', outputs, growth);
if (growth > 64)
  error ('resident memory grew by %%.1f MiB over 45 loads: outputs are kept alive', growth);
end
disp ('memory flat');
)";

}  // namespace

int main(int argc, char** argv) {
    if (!octave_driver::usable(argc, argv)) return 1;
    const std::string mexDirectory = argv[2];
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelbor-flat-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    close(fd);
    const std::string path = name.data();
    const std::string problem = recordings::writeFlat(path, kPoints, kBlockPoints);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::remove(path.c_str());
        return 1;
    }
    std::vector<char> body(4096);
    std::snprintf(body.data(), body.size(), kScript, kPoints);
    const int status =
        octave_driver::run(argv[1], "addpath('" + mexDirectory + "');\nf = '" + path + "';\n" + body.data());
    std::remove(path.c_str());
    return status;
}
