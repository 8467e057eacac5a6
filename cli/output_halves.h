// What output.cpp asks of its system's half, output_posix.cpp or
// output_win32.cpp, and what the two share; for those three files alone.
#ifndef QELBOR_CLI_OUTPUT_HALVES_H
#define QELBOR_CLI_OUTPUT_HALVES_H

#include <cstddef>
#include <string>

namespace cli {

// Our temporary files beside NAME are ".NAME.qelbor-" and random letters:
// as many as mkostemp's XXXXXX.
constexpr char kTempMark[] = ".qelbor-";
constexpr size_t kTempRandom = 6;

// What separates a path's parts: "/", and on Windows "\" and a drive's ":".
extern const char kSeparators[];

// A path's directory ("." for a bare name) and last part, and a name joined
// to a directory, by the system's rules.
std::string directoryOf(const std::string& path);
std::string baseOf(const std::string& path);
std::string join(const std::string& directory, const std::string& name);

// ".NAME.qelbor-", cut where the file system takes shorter names.
std::string tempPrefix(const std::string& target);
// A fresh temporary name beside `target` (output.cpp's).
std::string randomTempName(const std::string& target);

// Why the move of a complete output to its name failed: the name taken in
// the meantime, or the system's `reason`.
std::string moveFailure(const std::string& target, bool exists, const std::string& reason);

int standardOutputFd();
// One write of the system, of at most `size` bytes: what write() returns.
std::ptrdiff_t writeSome(int fd, const char* p, size_t size);
// After a failed writeSome, with errno: whether to write again.
bool writeAgain(int fd);

}  // namespace cli

#endif
