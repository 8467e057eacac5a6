// Where an export's bytes go: the name of each output, from its input and
// -o or -d; and the writing, so that a failure or a signal never costs the
// user a previous output: standard output; a character device or FIFO,
// written straight into (CSV only); or a regular file, written unnamed (or
// under a hidden temporary name) beside its final name and put in place by
// commit() once every byte is on disk.
#ifndef QELBOR_CLI_OUTPUT_H
#define QELBOR_CLI_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

// The reason for a system error number: "No space left on device".
std::string errorText(int number);

// Writes all of [data, data + size) to `fd`; false with errno set.
bool writeAll(int fd, const void* data, size_t size);

// The text on standard output so far made final: flushed and checked, with
// a line on stderr when it could not be written. False on a failure.
bool finishStandardOutput();

// The output of `input`: -o's `output` when given, else the input's name
// with `extension` for its own, in -d's `directory` or beside the input.
std::string outputName(const std::string& input, const std::string& output, const std::string& directory,
                       const std::string& extension);

// The FILE arguments, each with * or ? in its last part replaced by the
// names it matches, in order of name, as Windows programs expand them (on
// POSIX the shell has, and they are returned as given). A pattern that
// matches nothing stays, and the open of it says so.
std::vector<std::string> expandWildcards(const std::vector<std::string>& files);
// What the help says of it; empty where the shell expands them.
extern const char kWildcardHelp[];

// Whether `a` and `b` name one file (false when either is missing).
bool sameFile(const std::string& a, const std::string& b);
// -d's directory, made with its parents where missing (on POSIX each new
// one made durable in its parent, as the outputs are in theirs). False with
// the reason.
bool makeDirectories(const std::string& directory, std::string* error);

// What the help says of the outputs: which are replaced, and how a failure
// or an interrupt leaves them.
extern const char kOutputHelp[];

class Output {
public:
    enum class Kind { none, standardOutput, stream, file };
    enum class Commit { done, failed, interrupted };

    // `name` is "-" or a path (a symlink is followed to its target). A
    // regular file is replaced only when `replace`; a directory is refused;
    // a device or FIFO only when `streamable` (CSV). `named`: the file is
    // written under a hidden temporary name rather than unnamed, for a
    // library that cannot open an unnamed file by its /proc name (HDF5
    // resolves it). False with the reason.
    static bool open(const std::string& name, bool replace, bool streamable, bool named, Output* out,
                     std::string* error);
    // What open() would refuse, found without creating or opening anything.
    static bool check(const std::string& name, bool replace, bool streamable, std::string* error);

    Output() = default;
    Output(Output&& other) noexcept;
    Output& operator=(Output&& other) noexcept;
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }
    // The file written, as something a library can open by name (HDF5,
    // matio): it names the same file as fd(). Empty unless a file.
    const std::string& libraryPath() const { return libraryPath_; }

    // Everything on disk, then the final name; a signal that came before
    // the rename leaves the previous output and gives `interrupted`.
    Commit commit(std::string* error);
    // Removes what an uncommitted file wrote; nothing for the other kinds.
    void discard();

private:
    static bool classify(const std::string& name, bool replace, bool streamable, Kind* kind, std::string* target,
                         std::string* error);
    // A device or FIFO, opened for writing into (POSIX only).
    bool openStream(const std::string& name, std::string* error);
    bool createFile(bool named, std::string* error);
    bool keepOwnership(std::string* error);
    bool putInPlace(std::string* error);
    // putInPlace() with the interrupts held, so that the move is either not
    // begun or reported; discards the output unless done.
    Commit moveInPlace(std::string* error);

    Kind kind_ = Kind::none;
    int fd_ = -1;
    bool replace_ = false;
    bool unnamed_ = false;     // O_TMPFILE: no name until linked in
    std::string target_;       // the final path
    std::string tempPath_;     // the named temporary file, when not unnamed
    std::string libraryPath_;
};

}  // namespace cli

#endif
