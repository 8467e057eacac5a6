// The `qelbor` tool from the outside: its output, exit statuses and files,
// compared with the module's outputs for the same call through our host.
#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli/mat5.h"
#include "large_recording.h"
#include "writer/recordings.h"
#include "support.h"

namespace {

// A directory of the test's own, removed with what it holds.
class TempDir {
public:
    // mkdtemp writes the unique name over the six X's, so the pattern is copied into a writable
    // buffer with its own terminating null, and path_ is taken from that buffer afterwards. An
    // unset or empty TMPDIR falls back to /tmp.
    TempDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelbor-cli-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp");
        path_ = name.data();
    }
    // The removal goes through a shell, and the single quotes keep a TMPDIR with spaces in it one
    // argument.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // A name may contain a slash, as in sub/a.mem, but the stream does not make directories: the
    // tests call mkdir for the parent first.
    void write(const std::string& name, const writer::Bytes& bytes) const {
        std::ofstream out(*this / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Lists one level, leaving out just "." and "..". Other dot names are kept on purpose: a
    // temporary output such as .long.csv.qelbor-Held01 has to show up here, or the tests that
    // compare the names before and after a run would miss what was left behind.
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

// A file that cannot be opened reads as an empty string, not as an error, so a test that needs to
// tell a missing output from an empty one must look at names() or stat.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Exit statuses and signals share one number: a tool that exits with 130 and one that SIGINT kills
// give the same status, and the tests accept either.
struct Outcome {
    int status = -1;   // the exit status, or 128 + the signal that ended it
    std::string out, err;
};

// Starts the tool in `cwd` with its output going to two files there, and
// `env` ("NAME=value") added to its environment; as user and group `user`
// when given.
pid_t start(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err, const std::vector<std::string>& env = {}, int user = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        // putenv keeps the pointer it is given instead of copying the text. That holds here
        // because the strings live in the child's copy of memory until execv has taken the
        // environment over.
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        // The child leaves with _exit on each failure, so that exit handlers and buffered output
        // copied from the test process do not run a second time. The numbers tell the steps apart:
        // 126 for the directory, 125 for the identity, 127 for the exec.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Both files are opened before the identity changes below, so they can lie in a directory
        // that the target user may not write to.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        // The order matters: setuid comes last, since giving up root also gives up the right to
        // change the groups and the gid. A user of -1 skips the whole step.
        if (user >= 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(125);
        std::vector<char*> argv = {const_cast<char*>(QELBOR_CLI)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. The strings themselves are
        // borrowed from args and stay valid up to the exec.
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
    // One number for both ways to end: exit(2) gives 2, while death by SIGKILL (9) gives 128 + 9 =
    // 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out);
    r.err = readFile(err);
    // The files go once they are read, so what a later Outcome holds comes from its own run.
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

// Runs the tool in `cwd`; its output is kept outside that directory.
Outcome run(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env = {},
            int user = -1) {
    // Made at the first call and removed when the test program ends. All calls write to the same
    // two names, so runs must not overlap; a test that keeps a tool running in the background uses
    // start with a log directory of its own.
    static TempDir outputs;
    const std::string out = outputs / "stdout", err = outputs / "stderr";
    return finish(start(args, cwd, out, err, env, user), out, err);
}

// Whether process `pid` has a file open in `dir`: an output being written,
// named or not (an unnamed one shows as "dir/#123 (deleted)").
bool writingIn(pid_t pid, const std::string& dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    // For a process that has already ended there are no descriptors to list, so the answer is
    // false rather than an error.
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[4096];
            // readlink adds no terminating null, which is why the strings below are built from
            // target and n. The entries "." and ".." are not links, so they give -1 and drop out
            // at n > 0.
            const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            // The target must begin with dir and a slash, so a sibling directory with a longer
            // name does not count. Targets with .mem in them are left out because the tool holds
            // its input open in the same directory, long before there is an output.
            if (n > 0 && std::string(target, n).rfind(dir + "/", 0) == 0 &&
                std::string(target, n).find(".mem") == std::string::npos)
                found = true;
        }
        closedir(d);
    }
    return found;
}

// Waits until `pid` writes into `dir`; false after 10 s.
bool waitUntilWriting(pid_t pid, const std::string& dir) {
    // 2000 polls, 5 ms apart, make the 10 s. A tool that ends before it is seen writing is not
    // noticed here, so the full time passes before the false.
    for (int i = 0; i < 2000; ++i) {
        if (writingIn(pid, dir)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Counts newlines, not lines: a last line without its newline is not counted, so an expected count
// of 1 also asks for the message to be terminated.
int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The module's five outputs for Qelbor(file, axis, first[, count]).
support::Load module(const std::string& path, int axis, uint32_t first, uint32_t count = 0) {
    // A count of 0 stands for an argument left out, which lets the module run to the end of the
    // recording. In the outputs used here, index 2 is time, 3 analog and 4 logic.
    std::vector<double> args = {double(axis), double(first)};
    if (count) args.push_back(count);
    support::Load l = support::load(path, args);
    EXPECT_FALSE(l.result.errored);
    EXPECT_TRUE(l.result.outputs[2]);
    return l;
}

// A CSV file as its header and its columns of numbers, each read back with strtod.
struct Csv {
    // Column-major like the module's own outputs: columns[c][r] is row r of column c, and
    // header[c] names that column.
    std::vector<std::string> header;
    std::vector<std::vector<double>> columns;
};

Csv parseCsv(const std::string& text) {
    Csv csv;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::stringstream cellStream(line);
        std::string cell;
        while (std::getline(cellStream, cell, ',')) cells.push_back(cell);
        // The first line sizes the columns, so the data lines after it have a column to go to. A
        // text without any line gives an empty header and no columns.
        if (first) {
            csv.header = cells;
            csv.columns.resize(cells.size());
            first = false;
            continue;
        }
        // EXPECT records a line with the wrong number of cells and goes on, so the loop below is
        // bounded by both sizes: cells beyond the header are dropped instead of indexing past the
        // columns.
        EXPECT_EQ(cells.size(), csv.header.size());
        for (size_t c = 0; c < cells.size() && c < csv.columns.size(); ++c) {
            char* end = nullptr;
            csv.columns[c].push_back(std::strtod(cells[c].c_str(), &end));
            // strtod stops at the first character that is no part of a number, so an end short of
            // the terminator reveals trailing text such as a unit.
            EXPECT_EQ(*end, '\0') << cells[c];
        }
    }
    return csv;
}

// Compares the bytes, not the values: == would take 0.0 and -0.0 as equal and a NaN as different
// from itself, and either would hide or invent a difference in the export.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The CSV holds, column by column, the first `rows` rows of the module's
// time, the given analog columns and every logic column.
void expectCsvIsModule(const Csv& csv, const support::Load& m, size_t rows, std::vector<size_t> analogColumns = {}) {
    const mxArray* time = m.result.outputs[2].get();
    const mxArray* analog = m.result.outputs[3].get();
    const mxArray* logic = m.result.outputs[4].get();
    const size_t moduleRows = mxGetM(time);
    // An empty list stands for all analog columns. A recording without analog channels gives zero
    // columns here too, and the loops below then do nothing.
    if (analogColumns.empty())
        for (size_t c = 0; c < mxGetN(analog); ++c) analogColumns.push_back(c);
    // Logic data come as a uint8 matrix; an output of another class is how the module shows that
    // there are none, and its column count must not be used.
    const size_t logicColumns = mxGetClassID(logic) == mxUINT8_CLASS ? mxGetN(logic) : 0;
    // The ASSERTs leave this function and not the test that called it, but they do stop the loops
    // below from indexing columns or rows that the CSV lacks.
    ASSERT_EQ(csv.columns.size(), 1 + analogColumns.size() + logicColumns);
    for (const std::vector<double>& column : csv.columns) ASSERT_EQ(column.size(), rows);
    for (size_t r = 0; r < rows; ++r) {
        ASSERT_TRUE(sameBits(csv.columns[0][r], host::doubles(time)[r])) << "time row " << r;
        // The stride is the module's row count, not the CSV's, since an export of a cut recording
        // writes fewer rows than the module returns. With 24 module rows, row 2 of column 6 is
        // element 6 * 24 + 2 = 146.
        for (size_t i = 0; i < analogColumns.size(); ++i)
            ASSERT_TRUE(sameBits(csv.columns[1 + i][r], host::doubles(analog)[analogColumns[i] * moduleRows + r]))
                << "analog column " << analogColumns[i] << " row " << r;
        for (size_t c = 0; c < logicColumns; ++c)
            ASSERT_EQ(csv.columns[1 + analogColumns.size() + c][r], host::bytes(logic)[c * moduleRows + r])
                << "logic column " << c << " row " << r;
    }
}

// The times follow from the period and the zero point: on axis 1 the first is (0 - 3) * 2.5e-05 =
// -7.5e-05 s and the last (23 - 3) * 2.5e-05 = 0.0005 s. On axis 2 the zero point is -2, so point
// 0 lies at 2 * 0.005 = 0.01 s and point 7 at 9 * 0.005 = 0.045 s.
const char* kRichText = R"(rich.mem: 4016 bytes
  time axis 1: 24 points, period 2.5e-05 s (25 µs), zero point 3
    time: -7.5e-05 s to 0.0005 s (-75 µs to 500 µs)
    analog channels (11, in column order): u0c0 u0c3 u1c0 u1c1 u1c2 u1c3 u1c4 u1c5 u1c6 u1c7 u2c5
    logic units (2): 0 3; probes in use: 0 1 2 3
  time axis 2: 8 points, period 0.005 s (5 ms), zero point -2
    time: 0.01 s to 0.045 s (10 ms to 45 ms)
    analog channels (1, in column order): u0c0
    logic units (1): 0; probes in use: 0 2
)";

// Recordings that end early are still status 0 for info, which says so in the text; export gives 1
// for the same files.
TEST(CliInfo, GoldenTextOfWholeCutAndDamagedRecordings) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    dir.write("cut.mem", recordings::cut());
    dir.write("damaged.mem", recordings::damaged());
    dir.write("one_axis.mem", recordings::analogOnly());
    const Outcome r = run({"info", "rich.mem", "cut.mem", "damaged.mem", "one_axis.mem"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The raw string starts with a newline, which is the empty line between two files. The last
    // recording's zero point, 4294967301, is 2^32 + 5, so the text comes out right only if the
    // value is kept in more than 32 bits: -4294967301 * 0.0002 = -858993.4602 s.
    EXPECT_EQ(r.out, std::string(kRichText) + R"(
cut.mem: 3557 bytes
  time axis 1: 24 points (13 readable: the data ends early), period 2.5e-05 s (25 µs), zero point 3
    time: -7.5e-05 s to 0.0005 s (-75 µs to 500 µs)
    analog channels (11, in column order): u0c0 u0c3 u1c0 u1c1 u1c2 u1c3 u1c4 u1c5 u1c6 u1c7 u2c5
    logic units (2): 0 3; probes in use: 0 1 2 3
  time axis 2: 8 points (4 readable: the data ends early), period 0.005 s (5 ms), zero point -2
    time: 0.01 s to 0.045 s (10 ms to 45 ms)
    analog channels (1, in column order): u0c0
    logic units (1): 0; probes in use: 0 2

damaged.mem: 4016 bytes
  time axis 1: 24 points (16 readable: the data ends early), period 2.5e-05 s (25 µs), zero point 3
    time: -7.5e-05 s to 0.0005 s (-75 µs to 500 µs)
    analog channels (11, in column order): u0c0 u0c3 u1c0 u1c1 u1c2 u1c3 u1c4 u1c5 u1c6 u1c7 u2c5
    logic units (2): 0 3; probes in use: 0 1 2 3
  time axis 2: 8 points, period 0.005 s (5 ms), zero point -2
    time: 0.01 s to 0.045 s (10 ms to 45 ms)
    analog channels (1, in column order): u0c0
    logic units (1): 0; probes in use: 0 2

one_axis.mem: 2388 bytes
  time axis 1: 10 points, period 0.0002 s (200 µs), zero point 4294967301
    time: -858993.4602 s to -858993.4584 s (-238.609 h to -238.609 h)
    analog channels (9, in column order): u0c8 u0c9 u0c10 u0c11 u0c12 u0c13 u0c14 u0c15 u3c1
    logic units: none
  time axis 2: not in the recording
)");
}

// A missing file is told twice, as a line on standard error and as an error entry in the JSON, and
// it raises the status to 1 without holding back the entries of the files that could be read.
TEST(CliInfo, GoldenJsonWithAFileThatCannotBeRead) {
    TempDir dir;
    dir.write("cut.mem", recordings::cut());
    dir.write("logic.mem", recordings::logicOnly());
    const Outcome r = run({"info", "--json", "cut.mem", "logic.mem", "missing.mem"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelbor: missing.mem: cannot open: No such file or directory\n");
    // Both sides are ordered_json, which keeps its keys in the order read, so the comparison pins
    // the order of the keys as well as their values. Whitespace does not count.
    const nlohmann::ordered_json golden = nlohmann::ordered_json::parse(R"({"files": [
      {"file": "cut.mem", "fileSize": 3557, "size": 3557, "axes": [
        {"present": true, "points": 24, "pointsReadable": 13, "dataEndsEarly": true,
         "samplePeriod": 2.4999999999999998e-05, "zeroPoint": 3, "firstTime": -7.5e-05, "lastTime": 0.0005,
         "analogChannels": [[0,0],[0,3],[1,0],[1,1],[1,2],[1,3],[1,4],[1,5],[1,6],[1,7],[2,5]],
         "logicUnits": [0, 3], "probes": [0, 1, 2, 3],
         "channelMap": ["1001000000000000", "1111111100000000", "0000010000000000", "0000000000000000",
                        "0000000000000000", "0000000000000000", "0000000000000000", "0000000000000000"]},
        {"present": true, "points": 8, "pointsReadable": 4, "dataEndsEarly": true,
         "samplePeriod": 0.005, "zeroPoint": -2, "firstTime": 0.01, "lastTime": 0.045,
         "analogChannels": [[0,0]], "logicUnits": [0], "probes": [0, 2],
         "channelMap": ["1000000000000000", "0000000000000000", "0000000000000000", "0000000000000000",
                        "0000000000000000", "0000000000000000", "0000000000000000", "0000000000000000"]}]},
      {"file": "logic.mem", "fileSize": 1464, "size": 1464, "axes": [
        {"present": true, "points": 6, "pointsReadable": 6, "dataEndsEarly": false,
         "samplePeriod": 0.001, "zeroPoint": 0, "firstTime": 0, "lastTime": 0.005,
         "analogChannels": [], "logicUnits": [0, 1], "probes": [0, 1, 2, 3],
         "channelMap": ["0000000000000000", "0000000000000000", "0000000000000000", "0000000000000000",
                        "0000000000000000", "0000000000000000", "0000000000000000", "0000000000000000"]},
        {"present": false, "points": 0, "pointsReadable": 0, "dataEndsEarly": false,
         "samplePeriod": null, "zeroPoint": null, "firstTime": null, "lastTime": null,
         "analogChannels": [], "logicUnits": [], "probes": [], "channelMap": null}]},
      {"file": "missing.mem", "error": {"kind": "cannotOpen", "message": "Can't open file.",
                                        "description": "cannot open: No such file or directory"}}]})");
    nlohmann::ordered_json got;
    // Parsing inside ASSERT_NO_THROW turns malformed output into a failure that shows the text,
    // where an exception would end the test without it.
    ASSERT_NO_THROW(got = nlohmann::ordered_json::parse(r.out)) << r.out;
    EXPECT_EQ(got, golden) << got.dump(1);
}

// Three reasons a file is refused: another model in its header, fewer bytes than a header, and a
// directory in place of a file.
TEST(CliInfo, UnreadableFilesSayWhyWithTheModulesMessage) {
    TempDir dir;
    writer::FileHeader header;
    header.model = "R5T0";
    dir.write("other.mem", writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
    dir.write("short.mem", writer::Bytes(100, 0));
    const Outcome r = run({"info", "--json", "other.mem", "short.mem", "."}, dir.path());
    EXPECT_EQ(r.status, 1);
    // One line of error for each input. The JSON entries come in the order of the arguments, which
    // is why the checks below can go by index.
    EXPECT_EQ(lineCount(r.err), 3) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["files"][0]["error"]["kind"], "notR4T0");
    EXPECT_EQ(j["files"][0]["error"]["message"], "Not R4T0 MEM file.");
    EXPECT_EQ(j["files"][1]["error"]["kind"], "notWave");
    EXPECT_EQ(j["files"][1]["error"]["message"], "") << "Qelbor prints nothing for a file shorter than its header";
    EXPECT_EQ(j["files"][2]["error"]["description"], "cannot open: Is a directory");
}

// Each export is read back and compared, bit for bit, with the module's
// outputs for the same call.
TEST(CliExport, CsvReadsBackToTheModulesOutputs) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    dir.write("cut.mem", recordings::cut());
    dir.write("damaged.mem", recordings::damaged());
    dir.write("long.mem", recordings::longRecording(30000));
    dir.write("logic.mem", recordings::logicOnly());
    struct Case {
        std::vector<std::string> args;
        std::string recording;
        int axis;
        uint32_t first, count;
        size_t rows;
        int status;
        std::vector<size_t> columns;   // of the module's analog columns; empty: all
    };
    // Asking beyond the end is no failure: from point 20 of 24, a count of 10 gives 4 rows and
    // status 0, and a start at 24 gives none. Status 1 comes when the wanted range reaches past
    // the readable points; points 10 to 12 of cut.mem lie within its 13 and give 0. Channels 1:4
    // and 0:0 are columns 6 and 0, written in column order whatever the order of the options.
    const std::vector<Case> cases = {
        {{}, "rich", 1, 0, 0, 24, 0, {}},
        {{"--axis", "2", "--first", "3", "--count", "4"}, "rich", 2, 3, 4, 4, 0, {}},
        {{"--first", "5", "--count", "10", "--channel", "1:4", "--channel", "0:0"}, "rich", 1, 5, 10, 10, 0, {0, 6}},
        {{"--first", "20", "--count", "10"}, "rich", 1, 20, 10, 4, 0, {}},
        {{"--first", "24"}, "rich", 1, 24, 0, 0, 0, {}},
        {{}, "cut", 1, 0, 0, 13, 1, {}},
        {{"--axis", "2"}, "cut", 2, 0, 0, 4, 1, {}},
        {{"--first", "10", "--count", "3"}, "cut", 1, 10, 3, 3, 0, {}},
        {{}, "damaged", 1, 0, 0, 16, 1, {}},
        {{"--window-points", "777"}, "long", 1, 0, 0, 30000, 0, {}},
        {{}, "logic", 1, 0, 0, 6, 0, {}},
    };
    for (const Case& c : cases) {
        std::string what = c.recording;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        // All cases write the same out.csv, so --force is needed from the second one on.
        std::vector<std::string> args = {"export", "--force", "-o", "out.csv", c.recording + ".mem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 1) {
            // Axis 1 of the recordings that end early has 24 points and axis 2 has 8, so the
            // message for cut.mem reads 13 of 24 or 4 of 8.
            EXPECT_EQ(r.err, "qelbor: " + c.recording + ".mem: the data ends early: " + std::to_string(c.rows) + " of " +
                                 std::to_string(c.axis == 1 ? 24 : 8) + " points read, and out.csv holds those\n");
        }
        const Csv csv = parseCsv(readFile(dir / "out.csv"));
        // The module is called with the recording, axis, first and count that the options stand
        // for, so the expected numbers come from a separate run and not from a stored file.
        expectCsvIsModule(csv, module(dir / (c.recording + ".mem"), c.axis, c.first, c.count), c.rows, c.columns);
    }
    // The header names every column.
    const Outcome r = run({"export", "--force", "-o", "out.csv", "rich.mem", "--channel", "2:5"}, dir.path());
    EXPECT_EQ(r.status, 0);
    const std::string text = readFile(dir / "out.csv");
    // 2 logic units of 4 probes with 4 bits each make 32 columns, which --channel does not thin
    // out. The number after "logic" is the unit's place in the list, 0 and 1, although the units
    // of rich.mem are 0 and 3.
    std::string header = "time_s,u2c5";
    for (int j = 0; j < 2; ++j)
        for (int p = 0; p < 4; ++p)
            for (int b = 0; b < 4; ++b) header += ",logic" + std::to_string(j) + "_p" + std::to_string(p) + "b" + std::to_string(b);
    EXPECT_EQ(text.substr(0, text.find('\n')), header);
}

// Small windows are formatted on the calling thread, large ones in ranges on
// several (as many as QELBOR_THREADS says) and decoded one ahead: the bytes
// are the same.
TEST(CliExport, ManyWindowsEqualOneWindow) {
    TempDir dir;
    dir.write("long.mem", recordings::longRecording(60000));
    dir.write("rich.mem", recordings::rich());
    for (const char* recording : {"long.mem", "rich.mem"}) {
        SCOPED_TRACE(recording);
        // One million points is more than either recording has, so the whole export is a single
        // window, the reference for the runs below.
        const Outcome one = run({"export", "--force", "-o", "one.csv", "--window-points", "1000000", recording}, dir.path());
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string whole = readFile(dir / "one.csv");
        // The sizes are chosen so that most do not divide the recording: 60000 points in windows
        // of 14000 make four full ones and a last one of 4000, and in windows of 7 the last one
        // holds 3. A window of 1 puts a seam between all rows.
        for (const char* window : {"1", "7", "4096", "14000"}) {
            const Outcome many = run({"export", "--force", "-o", "many.csv", "--window-points", window, recording}, dir.path());
            ASSERT_EQ(many.status, 0) << many.err;
            // EXPECT_TRUE on == instead of EXPECT_EQ, which would print both files, megabytes of
            // text, when they differ.
            EXPECT_TRUE(readFile(dir / "many.csv") == whole) << "windows of " << window;
        }
        for (const char* threads : {"1", "3"}) {
            const Outcome many = run({"export", "--force", "-o", "many.csv", "--window-points", "14000", recording},
                                     dir.path(), {std::string("QELBOR_THREADS=") + threads});
            ASSERT_EQ(many.status, 0) << many.err;
            EXPECT_TRUE(readFile(dir / "many.csv") == whole) << "QELBOR_THREADS=" << threads;
        }
        // No window size and no --force here: the default window must give the same bytes too, and
        // standard output has no previous file to guard.
        const Outcome piped = run({"export", "-o", "-", recording}, dir.path());
        EXPECT_EQ(piped.status, 0);
        EXPECT_TRUE(piped.out == whole) << "standard output";
    }
}

// Refused before any output is made, for damaged headers, a missing file, an axis or channel the
// recording lacks, and a start past the end.
TEST(CliExport, UnreadableFilesWriteNothing) {
    TempDir dir;
    writer::FileHeader header;
    header.hm = "HX";
    dir.write("not_wave.mem", writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
    dir.write("one_axis.mem", recordings::analogOnly());
    dir.write("rich.mem", recordings::rich());
    const std::set<std::string> before = dir.names();
    // A first of 25 is an error because rich.mem has 24 points; 24 itself, one past the last
    // point, is accepted elsewhere as an export without rows.
    const std::vector<std::vector<std::string>> cases = {
        {"export", "not_wave.mem"},
        {"export", "--format", "mat", "not_wave.mem"},
        {"export", "missing.mem"},
        {"export", "--axis", "2", "one_axis.mem"},
        {"export", "--first", "25", "rich.mem"},
        {"export", "--channel", "7:7", "rich.mem"},
        {"export", "--format", "mat", "--channel", "7:7", "rich.mem"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back() + " " + args[1]);
        const Outcome r = run(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.names(), before) << "nothing written, no temporary file left";
    }
}

// Status 2 is kept for mistakes in the command line, where 1 means that the command was understood
// and the work failed. The listing of the directory is compared after each case, so a mistake
// found late, after an output was made, would show.
TEST(CliExport, UsageErrorsExitTwoWithAOneLineHint) {
    TempDir dir;
    dir.write("a.mem", recordings::rich());
    mkdir((dir / "sub").c_str(), 0700);
    // Two inputs with the same base name: with -d . both would become a.csv in one directory, and
    // the tool must refuse the pair instead of letting one replace the other.
    dir.write("sub/a.mem", recordings::rich());
    const std::set<std::string> before = dir.names();
    // 4294967296 is 2^32, the first value that no longer fits the 32-bit point number. The case
    // with two inputs and one -o is refused because one output cannot hold both.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"info"},
        {"export"},
        {"export", "a.mem", "--axis", "3"},
        {"export", "a.mem", "--count", "0"},
        {"export", "a.mem", "--first", "-1"},
        {"export", "a.mem", "--first", "4294967296"},
        {"export", "a.mem", "--format", "xls"},
        {"export", "a.mem", "--format", "1"},   // no format by its place in the table
        {"export", "a.mem", "--mat-version", "6"},
        {"export", "a.mem", "--mat-version", "1"},
        {"export", "a.mem", "--mat-version", "5", "--format", "csv"},
        {"export", "a.mem", "--channel", "0-3"},
        {"export", "a.mem", "--channel", "0:"},
        {"export", "a.mem", "-o", "x.csv", "-d", "."},
        {"export", "a.mem", "a.mem", "-o", "x.csv"},
        {"export", "a.mem", "--format", "mat", "-o", "-"},
        {"export", "a.mem", "sub/a.mem", "-d", "."},
        {"export", "a.mem", "--no-such-option"},
        {"export", "a.mem", "-d", ""},
    };
    for (const auto& args : cases) {
        std::string what;
        for (const std::string& a : args) what += " " + a;
        SCOPED_TRACE(what);
        const Outcome r = run(args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
        EXPECT_EQ(dir.names(), before);
    }
    const Outcome help = run({"export", "--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--mat-version"), std::string::npos);
    const Outcome version = run({"--version"}, dir.path());
    EXPECT_EQ(version.status, 0);
    // rfind with position 0 looks only at the start of the text, so this is a test for a prefix.
    EXPECT_EQ(version.out.rfind("qelbor ", 0), 0u) << version.out;
}

// Each option takes one value per use, before the recording as after it:
// none takes the name that follows its value.
TEST(CliExport, AnOptionTakesOneValuePerUse) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    mkdir((dir / "out").c_str(), 0700);
    struct Case {
        std::vector<std::string> args;
        std::string header;   // of the CSV on standard output; empty: none there
        int lines;
        std::string file;     // written, when not standard output
    };
    // Expected right after the last chosen analog channel. Were another channel taken in by
    // mistake, its name would stand between the two and the prefix would not match.
    const std::string logic = ",logic0_p0b0";
    // The line counts include the header: 24 points give 25 lines, the 8 points of axis 2 give 9,
    // a start at 20 gives 4 + 1 = 5, and a count of 2 gives 3. Most cases put the option right
    // before the recording's name, where an option with several values would swallow it.
    const std::vector<Case> cases = {
        {{"--channel", "0:3", "rich.mem", "-o", "-"}, "time_s,u0c3" + logic, 25, ""},
        {{"--channel", "1:2", "--channel", "0:0", "rich.mem", "-o", "-"}, "time_s,u0c0,u1c2" + logic, 25, ""},
        {{"-o", "-", "--axis", "2", "rich.mem"}, "time_s,u0c0" + logic, 9, ""},
        {{"-o", "-", "--first", "20", "rich.mem"}, "time_s,u0c0,u0c3", 5, ""},
        {{"-o", "-", "--count", "2", "rich.mem"}, "time_s,u0c0,u0c3", 3, ""},
        {{"-o", "-", "--window-points", "5", "rich.mem"}, "time_s,u0c0,u0c3", 25, ""},
        {{"-o", "-", "--format", "csv", "rich.mem"}, "time_s,u0c0,u0c3", 25, ""},
        {{"-o", "o.csv", "rich.mem"}, "", 0, "o.csv"},
        {{"-d", "out", "rich.mem"}, "", 0, "out/rich.csv"},
        {{"--mat-version", "5", "-o", "v5.mat", "rich.mem"}, "", 0, "v5.mat"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        std::vector<std::string> args = {"export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (c.file.empty()) {
            EXPECT_EQ(r.out.substr(0, c.header.size()), c.header);
            EXPECT_EQ(lineCount(r.out), c.lines);
        } else {
            struct stat info;
            EXPECT_EQ(stat((dir / c.file).c_str(), &info), 0);
        }
    }
    // A second value is an input of its own, and a single-valued option
    // given twice is refused.
    Outcome r = run({"export", "--channel", "0:0", "0:3", "rich.mem"}, dir.path());
    // The stray 0:3 is taken for an input file and fails as one, while rich.mem is still exported.
    // Hence the status 1 together with a CSV that holds channel 0:0.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelbor: 0:3: cannot open: No such file or directory\n");
    EXPECT_EQ(readFile(dir / "rich.csv").rfind("time_s,u0c0" + logic, 0), 0u) << "0:0 alone";
    const struct {
        std::vector<std::string> args;
        const char* says;
    } twice[] = {
        {{"--axis", "1", "--axis", "2", "-o", "-"}, "--axis is given more than once: it takes one value"},
        {{"-o", "a.csv", "--output", "b.csv"}, "-o/--output is given more than once: it takes one value"},
        {{"--format", "csv", "--format", "xls"}, "--format is given more than once: it takes one value"},
        {{"-o", "-", "--first", "1", "--first", "2"}, "--first is given more than once: it takes one value"},
        {{"--force", "--force", "-q", "-q", "--axis", "3"}, "--axis 3: out of range (1 or 2)"},   // flags may repeat
    };
    // The repeat is reported ahead of a bad value: --format xls given second is refused for being
    // second. In the last case the repeated flags pass, and the message is about the axis.
    for (const auto& c : twice) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"export", "rich.mem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = run(args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "qelbor: " + std::string(c.says) + " (see 'qelbor export --help')\n");
    }
}

// The help of this build: the FIFOs and devices it writes into, both
// formats, numbers as INT, the channels' names as the output gives them.
TEST(CliExport, TheHelpSaysWhatThisBuildDoes) {
    TempDir dir;
    const Outcome top = run({"--help"}, dir.path());
    const Outcome info = run({"info", "--help"}, dir.path());
    const Outcome exporter = run({"export", "--help"}, dir.path());
    // "expands" would suggest that the tool resolves file patterns by itself; the help must not
    // claim it.
    for (const Outcome* r : {&top, &info, &exporter}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_FALSE(has(r->out, "expands")) << r->out;   // the shell does
    }
    EXPECT_TRUE(has(top.out, "export them to CSV or MAT-files")) << top.out;
    // The space after INT is part of the check: it rules out a longer type name there, such as one
    // with a range attached.
    for (const char* says : {"--format TEXT:{csv,mat}", "--mat-version TEXT:{5,7.3}", "--axis INT ", "--first INT ",
                             "--count INT ", "--window-points INT ", "device or FIFO", "128 + the signal", "MAT: "})
        EXPECT_TRUE(has(exporter.out, says)) << says << " not in\n" << exporter.out;
    EXPECT_TRUE(has(info.out, "u<unit>c<channel> (u0c3: unit 0, channel 3)")) << info.out;
    EXPECT_FALSE(has(info.out, "uN cM")) << info.out;
}

// Without --force the old file must stay byte for byte; with it the new one takes its place, and
// no temporary file remains beside it.
TEST(CliExport, ExistingOutputsStayUnlessForced) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    for (const char* format : {"csv", "mat"}) {
        SCOPED_TRACE(format);
        const std::string output = std::string("rich.") + format;
        {
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before the tool starts.
            std::ofstream(dir / output) << "keep";
        }
        Outcome r = run({"export", "--format", format, "rich.mem"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qelbor: " + output + " exists (--force replaces it)\n");
        EXPECT_EQ(readFile(dir / output), "keep");
        r = run({"export", "--format", format, "--force", "rich.mem"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readFile(dir / output), "keep");
        EXPECT_EQ(dir.names(), (std::set<std::string>{"rich.mem", output}));
        struct stat info;
        ASSERT_EQ(stat((dir / output).c_str(), &info), 0);
        // umask can be read only by setting it, so it is set to 0 and put back at once. With a
        // mask of 022 the expected mode is 0666 & ~022 = 0644.
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "the permissions of a new file";
        // Cleared away because the next format checks the whole list of names, in which this
        // output would be one too many.
        std::remove((dir / output).c_str());
    }
}

TEST(CliExport, SeveralInputsAreNamedAfterThemselves) {
    TempDir dir;
    mkdir((dir / "in").c_str(), 0700);
    mkdir((dir / "out").c_str(), 0700);
    dir.write("in/a.mem", recordings::rich());
    // Just the last extension is replaced, so b.rec.mem becomes b.rec.csv, and c, which has none,
    // gets one added.
    dir.write("in/b.rec.mem", recordings::cut());
    dir.write("in/c", recordings::logicOnly());
    Outcome r = run({"export", "-q", "-d", "out", "in/a.mem", "in/b.rec.mem", "in/c"}, dir.path());
    // The cut recording sets the status for the whole command, yet the inputs after it are
    // exported as well.
    EXPECT_EQ(r.status, 1) << "b ends early";
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    std::set<std::string> out;
    if (DIR* d = opendir((dir / "out").c_str())) {
        // Skips all dot names, unlike names(), so a hidden leftover would not show in this list.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(out, (std::set<std::string>{"a.csv", "b.rec.csv", "c.csv"}));
    // Without -d each output goes to the directory of its own input, not to the one the tool runs
    // in.
    r = run({"export", "--format", "mat", "in/a.mem", "in/c"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat info;
    EXPECT_EQ(stat((dir / "in/a.mat").c_str(), &info), 0) << "beside its input";
    EXPECT_EQ(stat((dir / "in/c.mat").c_str(), &info), 0);
}

// -d's directory is made, parents and all; a file in its way is an error
// that writes nothing.
TEST(CliExport, TheDirectoryIsMadeWithItsParents) {
    TempDir dir;
    dir.write("a.mem", recordings::rich());
    dir.write("b.mem", recordings::logicOnly());
    Outcome r = run({"export", "--format", "mat", "-d", "out/x/y", "a.mem", "b.mem"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat info;
    EXPECT_EQ(stat((dir / "out/x/y/a.mat").c_str(), &info), 0);
    EXPECT_EQ(stat((dir / "out/x/y/b.mat").c_str(), &info), 0);
    // The doubled slash and the one at the end must not count as components with empty names;
    // out/x exists by now and is reused.
    r = run({"export", "-d", "out//x/z/", "a.mem"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat((dir / "out/x/z/a.csv").c_str(), &info), 0);

    std::ofstream(dir / "file") << "keep";
    // A link to nothing: the name is taken although a plain stat on it fails, so the tool has to
    // report it as being in the way.
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    const std::set<std::string> before = dir.names();
    for (const char* in : {"file", "file/sub", "dangling/sub"}) {
        SCOPED_TRACE(in);
        // The message names the first component, which is what blocks the path: for file/sub that
        // is file.
        const std::string blocker = std::string(in).substr(0, std::string(in).find('/'));
        r = run({"export", "-d", in, "a.mem"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qelbor: -d " + std::string(in) + ": " + blocker + " exists and is not a directory\n");
        EXPECT_EQ(dir.names(), before);
        EXPECT_EQ(readFile(dir / "file"), "keep");
    }
}

// Ctrl-C between windows: the temporary file goes, an existing output stays.
TEST(CliExport, InterruptLeavesNothingBehind) {
    TempDir dir, logs;
    dir.write("long.mem", recordings::longRecording(200000));
    for (const char* format : {"csv", "mat"}) {
        SCOPED_TRACE(format);
        const std::string output = std::string("long.") + format;
        {
            std::ofstream(dir / output) << "keep";
        }
        // Windows of one point make 200000 steps of the export, so it is still running when the
        // signal comes.
        const pid_t pid = start({"export", "--force", "--format", format, "--window-points", "1", "long.mem"}, dir.path(),
                                logs / "out", logs / "err");
        // Wait for the output to be open, so that the signal comes mid-export.
        EXPECT_TRUE(waitUntilWriting(pid, dir.path()));
        // The output is open by now; the pause lets some windows be written, so that the signal
        // falls into the loop rather than right after the open.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGINT);
        const Outcome r = finish(pid, logs / "out", logs / "err");
        // 130 is 128 + SIGINT (2). The old file's text below shows that --force had not yet
        // touched it.
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(dir.names(), (std::set<std::string>{"long.mem", output}));
        EXPECT_EQ(readFile(dir / output), "keep");
        std::remove((dir / output).c_str());
    }
}

// A variable of a version 5 MAT-file is one element whose length, after its
// 8-byte tag, must fit in 31 bits; the length counts the element's headers,
// name and padding as well as its data. The formula is that of the files
// matio writes, and the largest variable it allows is one row short of one
// that overflows.
TEST(CliExport, Mat5VariablesFitTheirElementsLength) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    ASSERT_EQ(run({"export", "-o", "r.mat", "--mat-version", "5", "rich.mem"}, dir.path()).status, 0);
    const std::string file = readFile(dir / "r.mat");
    // Copies the four bytes because the offset need not be aligned for a uint32_t, and reads them
    // in the machine's byte order.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    struct Variable {
        std::string name;
        uint64_t bytesEach, rows, columns;
    };
    // rich.mem: 24 points, 11 analog columns, 2 logic units.
    const std::vector<Variable> written = {
        {"time", 8, 24, 1}, {"analog", 8, 24, 11}, {"logic", 1, 24, 32}, {"channelMap", 1, 8, 16}, {"probeFlags", 1, 1, 4}};
    // A version 5 MAT-file starts with a 128-byte header, and the first element follows it
    // directly.
    size_t at = 128;
    for (const Variable& v : written) {
        SCOPED_TRACE(v.name);
        // Checked before the tag is read, so that a file that ends too soon fails here instead of
        // being read past its end.
        ASSERT_LT(at + 8, file.size());
        EXPECT_EQ(u32(at), 14u) << "a matrix";
        EXPECT_EQ(u32(at + 4), cli::mat5MatrixBytes(v.name.size(), v.bytesEach, v.rows, v.columns));
        // Steps over the 8-byte tag and the length it states, to the next variable. A wrong length
        // would therefore also make the next tag unreadable.
        at += 8 + u32(at + 4);
    }

    struct Limit {
        std::string name;
        uint64_t bytesEach, columns, mostRows;
    };
    // One column of analog at 268435448 rows takes 8 * 268435448 + 56 = 2147483640 bytes; one row
    // more makes 2147483648, one over the limit. time gets one more row because its four-letter
    // name is packed into its tag, which saves 8 bytes.
    for (const Limit& l : {Limit{"time", 8, 1, 268435449}, Limit{"analog", 8, 1, 268435448},
                           Limit{"analog", 8, 3, 89478482}, Limit{"logic", 1, 16, 134217724},
                           Limit{"logic", 1, 48, 44739241}}) {
        SCOPED_TRACE(l.name + " x " + std::to_string(l.columns));
        // The three checks bind the two functions together: the stated row count is the result,
        // its size fits, and the size with one more row does not.
        EXPECT_EQ(cli::mat5MostRows(l.name.size(), l.bytesEach, l.columns), l.mostRows);
        EXPECT_LE(cli::mat5MatrixBytes(l.name.size(), l.bytesEach, l.mostRows, l.columns), 0x7FFFFFFFu);
        EXPECT_GT(cli::mat5MatrixBytes(l.name.size(), l.bytesEach, l.mostRows + 1, l.columns), 0x7FFFFFFFu);
    }
}

// The smallest export whose analog variable overflows, refused before
// anything is decoded or written. The recording is sparse: 268,435,449
// points of one analog channel, 512 MiB of holes.
TEST(CliExport, Mat5RefusesAVariableTooLongForItsElement) {
    large::SparseFile file;
    ASSERT_TRUE(file.ok());
    // One row over the most that a single analog column may have, 268435448.
    const uint32_t points = 268435449;
    writer::TimeAxis axis;
    axis.totalPoints = points;
    axis.entries = {writer::analog(0, 0)};
    writer::DataBlock block;
    block.points = points;
    const writer::Bytes bytes = writer::recordingFile(
        {}, writer::infoSection({writer::timeAxisBlock(axis), writer::analogSettingsBlock(writer::unitSettings(0, 0))}),
        writer::dataSection({writer::dataBlock(block)}));
    ASSERT_TRUE(file.write(0, bytes));
    // Lengthens the file by 2 bytes a point without writing them. The blocks stay unallocated, so
    // the half gigabyte costs no disk space and reads as zeros.
    ASSERT_EQ(truncate(file.path().c_str(), static_cast<off_t>(bytes.size()) + 2 * off_t(points)), 0);
    TempDir dir;
    const Outcome r = run({"export", "--mat-version", "5", "-o", "big.mat", file.path()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelbor: big.mat: the variable analog would take 2147483648 bytes, and a version 5 MAT-file "
                     "holds at most 2147483647 a variable: use --mat-version 7.3, or at most 268435448 points "
                     "(--first, --count) or fewer channels (--channel)\n");
    // Neither the output nor a temporary file: the size is worked out from the header before
    // anything is created.
    EXPECT_TRUE(dir.names().empty());
}

}  // namespace

namespace {

// A tmpfs of `size` on a directory of the test's own: a disk that fills.
// Mounting needs root, which the tests have in CI; without it the tests
// that need one fail and say so.
class SmallDisk {
public:
    // Does not throw when the mount fails, so a test must check ok() before it uses the disk;
    // otherwise its files would go to the ordinary directory beneath, which does not fill up.
    explicit SmallDisk(const std::string& size) {
        ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        // errno is read straight after the mount, before another call can change it.
        if (!ok_) error_ = std::string("cannot mount a tmpfs (the test needs root): ") + std::strerror(errno);
    }
    ~SmallDisk() {
        // Runs before the member dir_ is destroyed, so the mount is off the directory by the time
        // TempDir removes it. MNT_DETACH takes it off even if a file on it is still open.
        if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const TempDir& dir() const { return dir_; }
    // Fills what is left of the disk.
    void fill() const {
        const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> block(1 << 16, 'x');
        // A short write still returns more than 0, so the loop goes on until the disk takes no
        // further byte and write fails.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }

private:
    // Declared first because the constructor mounts onto its path.
    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

// One way to ask for each output format, so that a safety test can run the same steps over all of
// them.
struct FormatCase {
    const char* name;
    std::vector<std::string> args;   // after "export --force -o OUTPUT"
    std::string output;
};

// The two MAT cases share the name p.mat, which is why the tests remove the output at the end of
// each round.
const std::vector<FormatCase> kFormats = {
    {"csv", {}, "p.csv"}, {"mat5", {"--mat-version", "5"}, "p.mat"}, {"mat7.3", {"--format", "mat"}, "p.mat"}};

// The -q keeps notes off standard error, so the tests can compare it with the exact error text.
std::vector<std::string> exportArgs(const FormatCase& f, const std::string& input, bool force) {
    std::vector<std::string> args = {"export", "-q", "-o", f.output, input};
    if (force) args.push_back("--force");
    args.insert(args.end(), f.args.begin(), f.args.end());
    return args;
}

}  // namespace

// A disk that fails reads (tests/failing_reads.cpp, preloaded): bytes
// [from, to) of `file` fail with EIO.
std::vector<std::string> failingReads(const std::string& file, int64_t from, int64_t to) {
    // The settings are passed as environment entries, which start adds in the child alone: the
    // preloaded library takes effect when the tool is executed, and the test's own reads are not
    // touched.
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
    // Finds the block headers by their marker instead of by fixed offsets. The bound i + 8 <= size
    // keeps the comparison inside the buffer; the count is checked next, since the places below
    // index the list.
    for (size_t i = 0; i + 8 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, "LXIIWBLK", 8) == 0) block.push_back(static_cast<int64_t>(i));
    ASSERT_EQ(block.size(), 3u);
    // Three points in the course of an export: before any row is out, after two of the three
    // windows are done, and at the header of the second block, which is read apart from the
    // points.
    const struct {
        const char* where;
        int64_t from;
    } places[] = {{"the first window", block[0] + 80}, {"the last window", block[2] + 80}, {"a block header", block[1]}};
    for (const auto& place : places) {
        // Eight bytes are the four 2-byte points of a block, or the marker at the start of a
        // header. The range starts exactly where the block's part starts, so the expected message
        // can name that byte.
        const std::vector<std::string> failing = failingReads(dir / "cut.mem", place.from, place.from + 8);
        const std::string said = "qelbor: cut.mem: cannot read at byte " + std::to_string(place.from) +
                                 ": Input/output error\n";
        for (const FormatCase& f : kFormats) {
            SCOPED_TRACE(std::string(place.where) + ", " + f.name);
            {
                std::ofstream(dir / f.output) << "keep";
            }
            std::vector<std::string> args = exportArgs(f, "cut.mem", true);
            // Four points a window match the blocks, so a failure in the last block comes after
            // two windows have already been written to the temporary file.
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
        // A failure among the points goes unnoticed by info, so the same setup must give status 0
        // for two places and 1 for the header.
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
    // The end is put 2 bytes into the data of the last block, after its first point: the read
    // comes back short and not empty.
    std::vector<std::string> ending = failingReads(dir / "cut.mem", lastBlock + 80 + 2, INT64_MAX);
    // Turns the failure into an early end of file, so no system error tells the tool what happened
    // and it has to notice the missing bytes by itself.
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
    // Rows already sent to standard output cannot be taken back, so the status is what marks the
    // output as incomplete, and the check is confined to rows after the cut.
    EXPECT_EQ(r.out.find("11,"), std::string::npos) << "no row past the cut";
}

// Every write is checked: a disk that is full from the start, for each
// format, with and without a previous output.
TEST(CliSafety, AFullDiskFailsWithTheReasonAndKeepsThePreviousOutput) {
    // 3 MB, less than any of the three formats needs for this recording.
    SmallDisk disk("3m");
    ASSERT_TRUE(disk.ok()) << disk.error();
    // The recording lies outside the small disk, so the space there is left to the output alone.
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
        // The second round has no previous output, so the disk must be empty afterwards: a failed
        // export may not leave a partial file under the final name.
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
    // Two lines, one an input: the second is still tried after the first has failed.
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
    // One point a window slows the export down enough for the disk to be filled while it runs.
    const pid_t pid = start({"export", "-q", "--force", "--format", "mat", "--window-points", "1", "-o", "p.mat",
                             inputs / "long.mem"},
                            disk.dir().path(), logs / "out", logs / "err");
    // Filled once the data is being written, past the check for room.
    bool writing = false;
    for (int i = 0; i < 2000 && !writing; ++i) {
        struct statvfs fs;
        // Used blocks times the block size give the bytes in use. The old "keep" file takes far
        // less than the 1 MiB asked for, so passing it means that the export itself has begun to
        // write.
        writing = statvfs(disk.dir().path().c_str(), &fs) == 0 && (fs.f_blocks - fs.f_bfree) * fs.f_frsize > (1u << 20);
        if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(writing);
    disk.fill();
    const Outcome r = finish(pid, logs / "out", logs / "err");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "qelbor: cannot write p.mat: No space left on device\n");
    EXPECT_EQ(readFile(disk.dir() / "p.mat"), "keep");
    // The filler is the test's own and stays; what must be gone is the tool's temporary file.
    EXPECT_EQ(disk.dir().names(), (std::set<std::string>{"p.mat", "filler"}));
}

// --force puts a new file in the old one's place with the old one's
// permissions, owner and group; as a user who may not give the group, the
// group's bits shrink to what others had. The last, read-only for its
// owner, also shows that the permissions come only once the file is written.
TEST(CliSafety, ReplacingKeepsPermissionsOwnerAndGroup) {
    const int nobody = 65534;
    TempDir dir;
    // The exporting user needs to create and rename files here, and a directory made by mkdtemp is
    // open to its owner alone.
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
    // The third case in numbers: nobody owns the file but may not give group 23456, so the new
    // file gets group 65534, and the group's bits 6 drop to the 4 that others had: 0464 becomes
    // 0444. Root can give both owner and group, so its cases keep all three.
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
            // chmod sets the mode exactly, where the mode of a newly made file would depend on the
            // umask.
            ASSERT_EQ(chmod((dir / f.output).c_str(), c.mode), 0);
            const Outcome r = run(exportArgs(f, "rich.mem", true), dir.path(), {}, c.user);
            EXPECT_EQ(r.status, 0) << r.err;
            struct stat info;
            ASSERT_EQ(stat((dir / f.output).c_str(), &info), 0);
            EXPECT_NE(readFile(dir / f.output), "keep");
            // The mask 07777 takes in the set-id and sticky bits as well, so an export that added
            // one would be caught.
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
    // Asked of the directory itself, since the limit belongs to its file system. With 255, a .csv
    // name is built from 251 letters and the 4 bytes of the extension.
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
            // Both lengths end with status 1, the shorter one because cut.mem ends early, so the
            // message and the listing are what tell them apart.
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
    // Device 1, 3 is the null device. It is made in the test's directory so that a tool that
    // replaced it by a file would not harm the system's own.
    ASSERT_EQ(mknod((dir / "mynull").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "mknod needs root";
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    mkdir((dir / "outd").c_str(), 0700);
    std::ofstream(dir / "target.csv") << "keep";
    symlink("target.csv", (dir / "link.csv").c_str());
    symlink("new.csv", (dir / "dangling.csv").c_str());
    symlink("mynull", (dir / "nulllink").c_str());
    // lstat looks at the name itself; with stat a link would be reported as whatever it leads to.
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
    // A device needs no --force, since nothing in it can be lost. The slash at the end of missing/
    // asks for a directory whether or not one exists, and link.csv counts as existing because its
    // target does.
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
        // Checked after each case, so the case that replaced a special file by an ordinary one is
        // the one named in the failure.
        EXPECT_EQ(kind("mynull"), "chr");
        EXPECT_EQ(kind("nulllink"), "link");
        EXPECT_EQ(kind("outd"), "dir");
        EXPECT_EQ(readFile(dir / "target.csv"), "keep");
    }

    // A FIFO gets the CSV itself and stays a FIFO.
    // The reader gives up after 10 s rather than wait for a writer forever.
    std::string piped;
    std::thread reader([&] {
        // Opened without blocking, because a plain open for reading would wait until the tool
        // opens the other end, perhaps forever.
        const int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[4096];
        while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 100);
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) piped.append(buffer, static_cast<size_t>(n));
            // With no writer yet, read returns 0 as it does after the last one has closed. So 0
            // means the end only once some data have come.
            if (n == 0 && !piped.empty()) break;
        }
        if (fd >= 0) close(fd);
    });
    const Outcome r = run({"export", "rich.mem", "-o", "fifo"}, dir.path());
    // The thread appends to piped, so it has to be over before the text is compared.
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(piped == csv);
    EXPECT_EQ(kind("fifo"), "fifo");

    // Symlinks are followed: the target is replaced, the link stays.
    EXPECT_EQ(run({"export", "rich.mem", "-o", "link.csv", "--force"}, dir.path()).status, 0);
    EXPECT_EQ(kind("link.csv"), "link");
    EXPECT_TRUE(readFile(dir / "target.csv") == csv);
    // No --force needed: the link leads nowhere, so there is nothing to replace, and the target
    // new.csv is created through it.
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
        // WUNTRACED makes waitpid return when the child stops, not only when it ends. From here on
        // the tool stands still just before its rename.
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        // Sent while the tool is stopped, SIGINT stays pending and is delivered when SIGCONT wakes
        // it, before it gets to the rename. The other way round, the rename could win.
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
    // steady_clock, so that a change of the system's time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // With WNOHANG, 0 means that the child is still running; its pid comes back once it has ended
    // and status is filled in.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child is still reaped, so no zombie is left for the rest of the test
            // program.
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
        // Without O_NONBLOCK the open would wait for a writer that is started only afterwards. The
        // pipe of the other cases comes with both ends at once.
        if (c.fifo) ends[0] = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
        else ASSERT_EQ(pipe(ends), 0);
        ASSERT_GE(ends[0], 0);
        // Forks by itself instead of calling start, which would send standard output to a file and
        // not to the pipe.
        const pid_t pid = fork();
        if (pid == 0) {
            if (!c.fifo) dup2(ends[1], 1);
            // If the tool kept this end, there would still be a reader after the test closes its
            // own, and SIGPIPE would not come.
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
        // FIONREAD gives the bytes waiting in the pipe. For a pipe of 65536 bytes the loop ends at
        // 61440 or more, or after 1000 tries of 10 ms, about 10 s.
        for (int i = 0; i < 1000 && (ioctl(ends[0], FIONREAD, &held) != 0 || held < size - 4096); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(held, size - 4096) << "the pipe never filled";
        // Gives the tool time to fill the last page and to be stuck in its write when the signal
        // comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (c.signal) kill(pid, c.signal);
        else close(ends[0]);
        // Bounded, because the fault this guards against is a tool that hangs in its write; a
        // plain waitpid would then hang the test as well.
        EXPECT_EQ(waitBounded(pid, 10), c.status) << readFile(logs / "err");
        EXPECT_EQ(readFile(logs / "err"), "");
        if (!c.fifo) {
            // The flag belongs to the open pipe end, which the test and the tool share after the
            // fork, so the test's descriptor shows how the tool left it.
            EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, 0) << "standard output left non-blocking";
            close(ends[1]);
        }
        // In the case without a signal this end was already closed to make the reader leave.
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
        // Killed before its output is open, the tool would have nothing to leave behind and the
        // checks below would prove nothing.
        ASSERT_TRUE(waitUntilWriting(pid, dir.path()));
        const bool named = f.name == std::string("mat7.3");
        // An open output is not enough for the 7.3 case: the loop waits until the temporary name
        // can be seen beside long.mem, which makes two names.
        for (int i = 0; named && i < 2000 && dir.names().size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kill(pid, SIGKILL);
        EXPECT_EQ(finish(pid, logs / "out", logs / "err").status, 128 + SIGKILL);
        if (named) EXPECT_EQ(dir.names().size(), 2u) << "the named temporary file";
        else EXPECT_EQ(dir.names(), (std::set<std::string>{"long.mem"}));
        // Five points make a quick export. It writes to the same output name, which is how it
        // finds the leftover that belongs to that output.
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
    // Start and length are zero from the initializer, so the write lock covers the whole file.
    lock.l_type = F_WRLCK;
    // An open-file-description lock is tied to this descriptor and not to the process; it stands
    // in for a live export and holds until the close below.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    EXPECT_EQ(run({"export", "-q", "-o", "long.csv", "--count", "5", "long.mem"}, dir.path()).status, 0);
    EXPECT_EQ(dir.names().count(".long.csv.qelbor-Held01"), 1u);
    close(fd);
}

// File names that are not UTF-8 keep the JSON valid: the name with
// replacement characters, and its bytes in fileBytes.
TEST(CliInfo, JsonStaysValidForNamesThatAreNotUtf8) {
    TempDir dir;
    // The bytes ff and fe cannot occur in UTF-8. Each becomes one replacement character, ef bf bd,
    // in the JSON.
    const std::string bad = "bad\xff\xfe.mem";
    dir.write(bad, recordings::rich());
    dir.write("\xc3\xa9t\xc3\xa9.mem", recordings::rich());
    const Outcome r = run({"info", "--json", bad, "\xc3\xa9t\xc3\xa9.mem", "missing\xff.mem"}, dir.path());
    EXPECT_EQ(r.status, 1);
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
    ASSERT_EQ(j["files"].size(), 3u);
    EXPECT_EQ(j["files"][0]["file"], "bad\xef\xbf\xbd\xef\xbf\xbd.mem");
    // The raw bytes in hexadecimal: 62 61 64 is "bad", then ff fe, then 2e 6d 65 6d for ".mem".
    // With this a reader can still find the file that the shown name no longer identifies.
    EXPECT_EQ(j["files"][0]["fileBytes"], "626164fffe2e6d656d");
    EXPECT_EQ(j["files"][0]["size"], 4016);
    EXPECT_EQ(j["files"][1]["file"], "\xc3\xa9t\xc3\xa9.mem");
    // The name with accents is valid UTF-8, so it is given as it is and needs no second form.
    EXPECT_FALSE(j["files"][1].contains("fileBytes"));
    EXPECT_EQ(j["files"][2]["fileBytes"], "6d697373696e67ff2e6d656d");
    EXPECT_EQ(j["files"][2]["error"]["kind"], "cannotOpen");
}

// Every numeric option is decimal; anything else names the option.
TEST(CliExport, NumbersAreWholeDecimalNumbers) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    struct Read {
        std::vector<std::string> args;
        uint32_t first, count;
    };
    // Leading zeros must not switch to octal: 000010 is 10 and not 8, and 0100 is 100 and not 64.
    for (const Read& c : std::vector<Read>{{{"--first", "000010", "--count", "05"}, 10, 5},
                                          {{"--first", "0100", "--count", "0010"}, 100, 10}}) {
        const Outcome r = run({"export", "--force", "-o", "n.csv", "rich.mem", c.args[0], c.args[1], c.args[2], c.args[3]},
                              dir.path());
        // Octal 64 would be past the 24 points too, so this case shows the refusal, and the
        // numbers of the first case show the reading as decimal.
        if (c.first >= 24) {
            EXPECT_EQ(r.status, 1) << "point 100 is past the end, not point 64";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        expectCsvIsModule(parseCsv(readFile(dir / "n.csv")), module(dir / "rich.mem", 1, c.first, c.count), c.count);
    }
    // Each text is tried with each option: exponents, spaces, signs, hexadecimal, an empty value,
    // a fraction, and a number too large for any integer type. One message serves them all,
    // overflow included.
    for (const char* option : {"--first", "--count", "--axis", "--window-points"})
        for (const char* text : {"abc", "1e3", "5 ", " 5", "0x10", "+5", "-1", "", "1.0", "99999999999999999999999"}) {
            SCOPED_TRACE(std::string(option) + " '" + text + "'");
            const Outcome r = run({"export", "rich.mem", "-o", "-", option, text}, dir.path());
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, "qelbor: " + std::string(option) + " " + text +
                                 ": expected a whole decimal number (see 'qelbor export --help')\n");
        }
    const Outcome r = run({"export", "rich.mem", "-o", "-", "--channel", "0:0x1"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.err, "two whole decimal numbers")) << r.err;
}

// What each message says, and the choices the name of the output makes.
TEST(CliExport, MessagesSayWhatHappened) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    // A recording whose name looks like an option; it can be given only after "--", as in the last
    // case.
    dir.write("-o", recordings::rich());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // With .csv the name has 253 bytes, close to the usual limit of 255, so a temporary name that
    // only added to it would be too long.
    const std::string longName(249, 'n');
    // The name decides the format in any case of letters, so X.MAT becomes a MAT-file without a
    // note. An explicit --format wins over the name, as for z.csv, and the tool then says so.
    const std::vector<Case> cases = {
        {{"bogus"}, 2, "qelbor: unknown command 'bogus': the commands are info and export (see 'qelbor --help')\n"},
        {{"--bogus"}, 2, "qelbor: unknown option '--bogus' before the command (see 'qelbor --help')\n"},
        {{"export", "rich.mem", "-o", ""}, 2, "qelbor: -o: the output's name is empty (see 'qelbor export --help')\n"},
        {{"export", "rich.mem", "--first", "20", "--count", "10", "-o", "-"}, 0,
         "qelbor: rich.mem: 4 of the 10 points asked for: time axis 1 ends at point 23\n"},
        {{"export", "rich.mem", "-o", "z.csv", "--format", "mat"}, 0,
         "qelbor: note: z.csv will hold a MAT-file, whatever its name says\n"},
        {{"export", "rich.mem", "-o", "X.MAT"}, 0, ""},
        {{"export", "rich.mem", "-o", "v5.mat", "--mat-version", "5"}, 0, ""},
        {{"export", "rich.mem", "-o", longName + ".csv"}, 0, ""},
        {{"export", "--", "-o"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += " " + a;
        SCOPED_TRACE(what);
        const Outcome r = run(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    // The first bytes of each file show what was really written, since the statuses above would be
    // the same for the wrong format.
    EXPECT_EQ(readFile(dir / "z.csv").substr(0, 19), "MATLAB 7.3 MAT-file");
    EXPECT_EQ(readFile(dir / "X.MAT").substr(0, 19), "MATLAB 7.3 MAT-file");
    EXPECT_EQ(readFile(dir / "v5.mat").substr(0, 10), "MATLAB 5.0");
    EXPECT_EQ(readFile(dir / (longName + ".csv")).substr(0, 6), "time_s");
    EXPECT_EQ(readFile(dir / "-o.csv").substr(0, 6), "time_s");

    // Standard output that cannot be written is a failure with its reason.
    const int full = open("/dev/full", O_WRONLY);
    // Each write to /dev/full fails as on a full disk, while opening it works, so the failure
    // first shows when the tool writes.
    ASSERT_GE(full, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "rich.mem"},
                                                 std::vector<std::string>{"export", "rich.mem", "-o", "-"}}) {
        // Forked here because run would point standard output at a file; the message on standard
        // error is thrown away, as only the status is checked.
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(full, 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            std::vector<char*> argv = {const_cast<char*>(QELBOR_CLI)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(QELBOR_CLI, argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 1) << args[0];
    }
    close(full);

    // An ignored QELBOR_THREADS is said once.
    const Outcome r = run({"export", "rich.mem", "-o", "-", "--window-points", "3"}, dir.path(), {"QELBOR_THREADS=abc"});
    // A bad setting in the environment is no reason to fail. With 3 points a window the 24 points
    // take 8 windows, and the exact text of the error output shows that the warning does not come
    // once for each.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qelbor: warning: QELBOR_THREADS=abc is not a whole number of 1 or more: ignored\n");
}
