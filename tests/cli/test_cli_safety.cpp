// What `qelbor export` never costs the user, from the outside: a failing
// read or disk, a signal, a kill or an output of any kind leaves the
// previous output as it was and nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli_support.h"
#include "support.h"
#include "writer/recordings.h"

namespace {

using namespace clitest;

// A tmpfs of `size` on a directory of the test's own: a disk that fills.
// Mounting needs root, which the tests have in CI; without it the tests
// that need one fail and say so.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size) {
        ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        if (!ok_) error_ = std::string("cannot mount a tmpfs (the test needs root): ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const TempDir& dir() const { return dir_; }
    // Fills what is left of the disk.
    void fill() const {
        const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> block(1 << 16, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }

private:
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

struct FormatCase {
    const char* name;
    std::vector<std::string> args;   // after "export --force -o OUTPUT"
    std::string output;
};

const std::vector<FormatCase> kFormats = {
    {"csv", {}, "p.csv"}, {"mat5", {"--mat-version", "5"}, "p.mat"}, {"mat7.3", {"--format", "mat"}, "p.mat"}};

std::vector<std::string> exportArgs(const FormatCase& f, const std::string& input, bool force) {
    std::vector<std::string> args = {"export", "-q", "-o", f.output, input};
    if (force) args.push_back("--force");
    args.insert(args.end(), f.args.begin(), f.args.end());
    return args;
}

// A disk that fails reads (tests/failing_reads.cpp, preloaded): bytes
// [from, to) of `file` fail with EIO.
std::vector<std::string> failingReads(const std::string& file, int64_t from, int64_t to) {
    return {std::string("LD_PRELOAD=") + QELBOR_FAILING_READS_PRELOAD, "QELBOR_FAIL_FILE=" + file,
            "QELBOR_FAIL_FROM=" + std::to_string(from), "QELBOR_FAIL_TO=" + std::to_string(to)};
}

// A read the system fails is no end of the data: every door that reads
// says where, exits 1, keeps the previous output and leaves nothing behind.
TEST(CliSafety, AReadThatFailsExitsOneSayingWhereAndKeepsThePreviousOutput) {
    TempDir dir;
    // Three blocks of four points, exported four points a window; a block's
    // points lie 80 bytes after its header.
    const writer::Bytes bytes = support::oneChannelRecording(12, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    dir.write("cut.mem", bytes);
    std::vector<int64_t> block;
    for (size_t i = 0; i + 8 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, "LXIIWBLK", 8) == 0) block.push_back(static_cast<int64_t>(i));
    ASSERT_EQ(block.size(), 3u);
    const struct {
        const char* where;
        int64_t from;
    } places[] = {{"the first window", block[0] + 80}, {"the last window", block[2] + 80}, {"a block header", block[1]}};
    for (const auto& place : places) {
        const std::vector<std::string> failing = failingReads(dir / "cut.mem", place.from, place.from + 8);
        const std::string said = "qelbor: cut.mem: cannot read at byte " + std::to_string(place.from) +
                                 ": Input/output error\n";
        for (const FormatCase& f : kFormats) {
            SCOPED_TRACE(std::string(place.where) + ", " + f.name);
            {
                std::ofstream(dir / f.output) << "keep";
            }
            std::vector<std::string> args = exportArgs(f, "cut.mem", true);
            args.insert(args.end(), {"--window-points", "4"});
            const Outcome r = run(args, dir.path(), failing);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, said);
            EXPECT_EQ(readFile(dir / f.output), "keep");
            EXPECT_EQ(dir.names(), (std::set<std::string>{"cut.mem", f.output}));
            std::remove((dir / f.output).c_str());
        }
        SCOPED_TRACE(place.where);
        Outcome r = run({"export", "-q", "-o", "-", "cut.mem"}, dir.path(), failing);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, said);
        // info reads the block headers only.
        const bool header = place.from == block[1];
        r = run({"info", "cut.mem"}, dir.path(), failing);
        EXPECT_EQ(r.status, header ? 1 : 0) << r.err;
        EXPECT_EQ(r.err, header ? said : "");
        r = run({"info", "--json", "cut.mem"}, dir.path(), failing);
        EXPECT_EQ(r.status, header ? 1 : 0) << r.err;
        if (header) {
            const nlohmann::json error = nlohmann::json::parse(r.out)["files"][0]["error"];
            EXPECT_EQ(error["kind"], "readFailed");
            EXPECT_EQ(error["message"], "Data Error.");
        }
    }
}

// The file seems to end inside the data it held when opened (a read cut
// short while fstat gives the whole size, as a file cut meanwhile does): no
// format writes the zeros a decode left there.
TEST(CliSafety, DataThatEndBeforeTheOpenedSizeExitOneAndWriteNoRow) {
    TempDir dir;
    const writer::Bytes bytes = support::oneChannelRecording(12, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}});
    dir.write("cut.mem", bytes);
    int64_t lastBlock = -1;
    for (size_t i = 0; i + 8 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, "LXIIWBLK", 8) == 0) lastBlock = static_cast<int64_t>(i);
    std::vector<std::string> ending = failingReads(dir / "cut.mem", lastBlock + 80 + 2, INT64_MAX);
    ending.push_back("QELBOR_FAIL_AS_END=1");
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        {
            std::ofstream(dir / f.output) << "keep";
        }
        std::vector<std::string> args = exportArgs(f, "cut.mem", true);
        args.insert(args.end(), {"--window-points", "4"});
        const Outcome r = run(args, dir.path(), ending);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qelbor: cut.mem: the file changed since it was opened: open it again\n");
        EXPECT_EQ(readFile(dir / f.output), "keep");
        EXPECT_EQ(dir.names(), (std::set<std::string>{"cut.mem", f.output}));
        std::remove((dir / f.output).c_str());
    }
    const Outcome r = run({"export", "-q", "-o", "-", "cut.mem"}, dir.path(), ending);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("11,"), std::string::npos) << "no row past the cut";
}

// Every write is checked: a disk that is full from the start, for each
// format, with and without a previous output.
TEST(CliSafety, AFullDiskFailsWithTheReasonAndKeepsThePreviousOutput) {
    SmallDisk disk("3m");
    ASSERT_TRUE(disk.ok()) << disk.error();
    TempDir inputs;
    inputs.write("long.mem", recordings::longRecording(200000));   // 9.6 MB of data
    const std::string input = inputs / "long.mem";
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        {
            std::ofstream(disk.dir() / f.output) << "keep";
        }
        Outcome r = run(exportArgs(f, input, true), disk.dir().path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "qelbor: cannot write " + f.output + ": No space left on device")) << r.err;
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_EQ(readFile(disk.dir() / f.output), "keep");
        EXPECT_EQ(disk.dir().names(), (std::set<std::string>{f.output}));
        std::remove((disk.dir() / f.output).c_str());
        r = run(exportArgs(f, input, false), disk.dir().path());
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "No space left on device")) << r.err;
        EXPECT_TRUE(disk.dir().names().empty());
    }
    // Several inputs: each fails alone, and the process ends normally.
    inputs.write("b.mem", recordings::longRecording(200000));
    const Outcome r = run({"export", "-q", "--format", "mat", "-d", disk.dir().path(), input, inputs / "b.mem"},
                          inputs.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lineCount(r.err), 2) << r.err;
    EXPECT_TRUE(disk.dir().names().empty());
}

// A disk that fills while the MAT-file is written: HDF5 reports the
// system's reason and every handle is closed (no crash at exit).
TEST(CliSafety, ADiskThatFillsDuringAMatFileEndsCleanly) {
    SmallDisk disk("16m");
    ASSERT_TRUE(disk.ok()) << disk.error();
    TempDir inputs, logs;
    inputs.write("long.mem", recordings::longRecording(200000));
    {
        std::ofstream(disk.dir() / "p.mat") << "keep";
    }
    const pid_t pid = start({"export", "-q", "--force", "--format", "mat", "--window-points", "1", "-o", "p.mat",
                             inputs / "long.mem"},
                            disk.dir().path(), logs / "out", logs / "err");
    // Filled once the data is being written, past the check for room.
    bool writing = false;
    for (int i = 0; i < 2000 && !writing; ++i) {
        struct statvfs fs;
        writing = statvfs(disk.dir().path().c_str(), &fs) == 0 && (fs.f_blocks - fs.f_bfree) * fs.f_frsize > (1u << 20);
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(writing);
    disk.fill();
    const Outcome r = finish(pid, logs / "out", logs / "err");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "qelbor: cannot write p.mat: No space left on device\n");
    EXPECT_EQ(readFile(disk.dir() / "p.mat"), "keep");
    EXPECT_EQ(disk.dir().names(), (std::set<std::string>{"p.mat", "filler"}));
}

// --force puts a new file in the old one's place with the old one's
// permissions, owner and group; as a user who may not give the group, the
// group's bits shrink to what others had. The last, read-only for its
// owner, also shows that the permissions come only once the file is written.
TEST(CliSafety, ReplacingKeepsPermissionsOwnerAndGroup) {
    const int nobody = 65534;
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
    dir.write("rich.mem", recordings::rich());
    ASSERT_EQ(chmod((dir / "rich.mem").c_str(), 0644), 0);
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        int user;       // who exports: -1 for the test's own (root)
        mode_t kept;    // the new file's mode, owner and group
        uid_t keptOwner;
        gid_t keptGroup;
    };
    const std::vector<Case> cases = {
        {0600, 0, 0, -1, 0600, 0, 0},
        {0640, 12345, 23456, -1, 0640, 12345, 23456},
        {0464, 65534, 23456, nobody, 0444, 65534, 65534},
    };
    for (const FormatCase& f : kFormats)
        for (const Case& c : cases) {
            std::ostringstream what;
            what << f.name << ", mode 0" << std::oct << c.mode << std::dec << ", by user " << c.user;
            SCOPED_TRACE(what.str());
            {
                std::ofstream(dir / f.output) << "keep";
            }
            ASSERT_EQ(chown((dir / f.output).c_str(), c.owner, c.group), 0);
            ASSERT_EQ(chmod((dir / f.output).c_str(), c.mode), 0);
            const Outcome r = run(exportArgs(f, "rich.mem", true), dir.path(), {}, c.user);
            EXPECT_EQ(r.status, 0) << r.err;
            struct stat info;
            ASSERT_EQ(stat((dir / f.output).c_str(), &info), 0);
            EXPECT_NE(readFile(dir / f.output), "keep");
            EXPECT_EQ(info.st_mode & 07777, c.kept);
            EXPECT_EQ(info.st_uid, c.keptOwner);
            EXPECT_EQ(info.st_gid, c.keptGroup);
            EXPECT_EQ(dir.names(), (std::set<std::string>{"rich.mem", f.output}));
            std::remove((dir / f.output).c_str());
        }
}

// A name one byte over what the file system takes is refused before the
// recording is read (cut.mem would say its data ends early), and one at the
// limit is written, whose temporary name is cut to fit.
TEST(CliSafety, ANameTooLongIsRefusedBeforeTheExport) {
    TempDir dir;
    dir.write("cut.mem", recordings::cut());
    const long longest = pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(longest, 16);
    for (const FormatCase& f : kFormats) {
        const std::string extension = f.output.substr(1);   // ".csv", ".mat"
        for (const long length : {longest, longest + 1}) {
            SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(length) + " bytes");
            const std::string name = std::string(length - extension.size(), 'n') + extension;
            std::vector<std::string> args = {"export", "-q", "-o", name, "cut.mem"};
            args.insert(args.end(), f.args.begin(), f.args.end());
            const Outcome r = run(args, dir.path());
            EXPECT_EQ(r.status, 1) << r.err;
            if (length == longest) {
                EXPECT_TRUE(has(r.err, "the data ends early")) << r.err;
                EXPECT_EQ(dir.names(), (std::set<std::string>{"cut.mem", name}));
                std::remove((dir / name).c_str());
            } else {
                EXPECT_EQ(r.err, "qelbor: cannot write " + name + ": File name too long (" + std::to_string(length) +
                                     " bytes, of at most " + std::to_string(longest) + ")\n");
                EXPECT_EQ(dir.names(), (std::set<std::string>{"cut.mem"}));
            }
        }
    }
}

// Only a regular file is ever replaced by a rename. Devices and FIFOs are
// written straight into (CSV) or refused (MAT); symlinks lead to their
// target; directories are refused.
TEST(CliSafety, OutputsOfEveryKind) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    ASSERT_EQ(run({"export", "-o", "plain.csv", "rich.mem"}, dir.path()).status, 0);
    const std::string csv = readFile(dir / "plain.csv");
    ASSERT_EQ(mknod((dir / "mynull").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "mknod needs root";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    mkdir((dir / "outd").c_str(), 0700);
    std::ofstream(dir / "target.csv") << "keep";
    symlink("target.csv", (dir / "link.csv").c_str());
    symlink("new.csv", (dir / "dangling.csv").c_str());
    symlink("mynull", (dir / "nulllink").c_str());
    auto kind = [&](const std::string& name) {
        struct stat info;
        if (lstat((dir / name).c_str(), &info) != 0) return std::string("none");
        return std::string(S_ISCHR(info.st_mode) ? "chr" : S_ISFIFO(info.st_mode) ? "fifo" : S_ISLNK(info.st_mode) ? "link"
                           : S_ISDIR(info.st_mode) ? "dir" : "file");
    };

    struct Case {
        std::vector<std::string> args;   // after "export rich.mem"
        int status;
        std::string err;                 // a part of stderr ("" for none)
    };
    const std::vector<Case> cases = {
        {{"-o", "mynull", "--force"}, 0, ""},
        {{"-o", "mynull"}, 0, ""},
        {{"-o", "nulllink", "--force"}, 0, ""},
        {{"-o", "mynull", "--format", "mat", "--force"}, 1, "mynull is a character device: a MAT-file is written only to a regular file"},
        {{"-o", "fifo", "--format", "mat"}, 1, "-o -"},
        {{"-o", "outd"}, 1, "outd is a directory"},
        {{"-o", "outd", "--force"}, 1, "outd is a directory"},
        {{"-o", "outd/", "--force"}, 1, "outd/ names a directory"},
        {{"-o", "missing/"}, 1, "missing/ names a directory"},
        {{"-o", "link.csv"}, 1, "link.csv exists (--force replaces it)"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        std::vector<std::string> args = {"export", "rich.mem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err.empty()) EXPECT_EQ(r.err, "");
        else EXPECT_TRUE(has(r.err, c.err)) << r.err;
        EXPECT_EQ(kind("mynull"), "chr");
        EXPECT_EQ(kind("nulllink"), "link");
        EXPECT_EQ(kind("outd"), "dir");
        EXPECT_EQ(readFile(dir / "target.csv"), "keep");
    }

    // A FIFO gets the CSV itself and stays a FIFO.
    // The reader gives up after 10 s rather than wait for a writer forever.
    std::string piped;
    std::thread reader([&] {
        const int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[4096];
        while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 100);
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) piped.append(buffer, static_cast<size_t>(n));
            if (n == 0 && !piped.empty()) break;
        }
        if (fd >= 0) close(fd);
    });
    const Outcome r = run({"export", "rich.mem", "-o", "fifo"}, dir.path());
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(piped == csv);
    EXPECT_EQ(kind("fifo"), "fifo");

    // Symlinks are followed: the target is replaced, the link stays.
    EXPECT_EQ(run({"export", "rich.mem", "-o", "link.csv", "--force"}, dir.path()).status, 0);
    EXPECT_EQ(kind("link.csv"), "link");
    EXPECT_TRUE(readFile(dir / "target.csv") == csv);
    EXPECT_EQ(run({"export", "rich.mem", "-o", "dangling.csv"}, dir.path()).status, 0);
    EXPECT_EQ(kind("dangling.csv"), "link");
    EXPECT_TRUE(readFile(dir / "new.csv") == csv);
}

// A signal while the rename is pending (the test pauses the tool there)
// leaves the previous output; nothing is left behind.
TEST(CliSafety, ASignalBeforeTheRenameKeepsThePreviousOutput) {
    TempDir dir, logs;
    dir.write("rich.mem", recordings::rich());
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        {
            std::ofstream(dir / f.output) << "keep";
        }
        const pid_t pid = start(exportArgs(f, "rich.mem", true), dir.path(), logs / "out", logs / "err",
                                {"QELBOR_TEST_PAUSE_BEFORE_RENAME=1"});
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        kill(pid, SIGINT);
        kill(pid, SIGCONT);
        const Outcome r = finish(pid, logs / "out", logs / "err");
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(readFile(dir / f.output), "keep");
        EXPECT_EQ(dir.names(), (std::set<std::string>{"rich.mem", f.output}));
        std::remove((dir / f.output).c_str());
    }
}

// Waits at most `seconds` for `pid` to end, then kills it: its exit status,
// 128 + the signal that ended it, or -1 when it had to be killed.
int waitBounded(pid_t pid, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A signal ends an export whose write waits on a reader that reads nothing,
// on a FIFO or on standard output; a reader that leaves ends it by SIGPIPE.
// Either way the stream's flags are its own again, and no file is left.
TEST(CliSafety, ASignalEndsAWriteToAReaderThatStalls) {
    TempDir dir, logs;
    dir.write("long.mem", recordings::longRecording(200000));   // megabytes of CSV: the pipe fills
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool fifo;     // -o fifo, else -o - into a pipe
        int signal;    // 0: the reader leaves
        int status;
    };
    for (const Case& c : {Case{"fifo, SIGTERM", true, SIGTERM, 128 + SIGTERM},
                          Case{"standard output, SIGINT", false, SIGINT, 130},
                          Case{"standard output, the reader leaves", false, 0, 128 + SIGPIPE}}) {
        SCOPED_TRACE(c.name);
        int ends[2] = {-1, -1};
        if (c.fifo) ends[0] = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
        else ASSERT_EQ(pipe(ends), 0);
        ASSERT_GE(ends[0], 0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!c.fifo) dup2(ends[1], 1);
            close(ends[0]);   // the reader's end is the test's alone
            const int err = open((logs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            execl(QELBOR_CLI, QELBOR_CLI, "export", "long.mem", "-o", c.fifo ? "fifo" : "-", nullptr);
            _exit(127);
        }
        // Full, within a page (pieces of pages are not merged): the write waits.
        // The test keeps the writer's end of a pipe, to see its flags after.
        const int size = fcntl(ends[0], F_GETPIPE_SZ);
        int held = 0;
        for (int i = 0; i < 1000 && (ioctl(ends[0], FIONREAD, &held) != 0 || held < size - 4096); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(held, size - 4096) << "the pipe never filled";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (c.signal) kill(pid, c.signal);
        else close(ends[0]);
        EXPECT_EQ(waitBounded(pid, 10), c.status) << readFile(logs / "err");
        EXPECT_EQ(readFile(logs / "err"), "");
        if (!c.fifo) {
            EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0) << "standard output left non-blocking";
            close(ends[1]);
        }
        if (c.signal) close(ends[0]);
        struct stat info;
        ASSERT_EQ(lstat((dir / "fifo").c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(dir.names(), (std::set<std::string>{"long.mem", "fifo"}));
    }
}

// A SIGKILL leaves no unnamed output behind; a named one (MAT 7.3, which
// HDF5 opens by name) is removed by the next export of the same output,
// unless a live export still holds it.
TEST(CliSafety, KilledExportsLeaveNothingThatStays) {
    TempDir dir, logs;
    dir.write("long.mem", recordings::longRecording(200000));
    for (const FormatCase& f : kFormats) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> args = {"export", "-q", "--window-points", "1", "-o", f.output, "long.mem"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        const pid_t pid = start(args, dir.path(), logs / "out", logs / "err");
        ASSERT_TRUE(waitUntilWriting(pid, dir.path()));
        const bool named = f.name == std::string("mat7.3");
        for (int i = 0; named && i < 2000 && dir.names().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, SIGKILL);
        EXPECT_EQ(finish(pid, logs / "out", logs / "err").status, 128 + SIGKILL);
        if (named) EXPECT_EQ(dir.names().size(), 2u) << "the named temporary file";
        else EXPECT_EQ(dir.names(), (std::set<std::string>{"long.mem"}));
        args = {"export", "-q", "--count", "5", "-o", f.output, "long.mem"};
        args.insert(args.end(), f.args.begin(), f.args.end());
        EXPECT_EQ(run(args, dir.path()).status, 0);
        EXPECT_EQ(dir.names(), (std::set<std::string>{"long.mem", f.output}));
        std::remove((dir / f.output).c_str());
    }
    // A leftover that a live writer holds stays.
    const std::string held = dir / ".long.csv.qelbor-Held01";
    const int fd = open(held.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    EXPECT_EQ(run({"export", "-q", "-o", "long.csv", "--count", "5", "long.mem"}, dir.path()).status, 0);
    EXPECT_EQ(dir.names().count(".long.csv.qelbor-Held01"), 1u);
    close(fd);
}

}  // namespace
