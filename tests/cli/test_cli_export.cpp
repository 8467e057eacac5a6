// `qelbor export` from the outside: its outputs compared with the module's
// for the same call through our host, its options, help and messages.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/mat5.h"
#include "cli_support.h"
#include "large_recording.h"
#include "support.h"
#include "writer/recordings.h"

namespace {

using namespace clitest;

// The module's five outputs for Qelbor(file, axis, first[, count]).
support::Load module(const std::string& path, int axis, uint32_t first, uint32_t count = 0) {
    // Qelbor takes its arguments as doubles. A count of 0 stands for "not given" and is left off
    // the call, so the module reads from `first` to the end of the axis.
    std::vector<double> args = {double(axis), double(first)};
    if (count) args.push_back(count);
    support::Load l = support::load(path, args);
    // These checks record a failure but don't stop the helper: the caller still gets the Load back
    // and goes on to compare with it.
    EXPECT_FALSE(l.result.errored);
    EXPECT_TRUE(l.result.outputs[2]);
    return l;
}

// A CSV file as its header and its columns of numbers, each read back with strtod.
struct Csv {
    // `columns[c][r]` is row r of the column named `header[c]`. Columns are kept whole, like those
    // of the module's matrices, so the two can be walked side by side.
    std::vector<std::string> header;
    std::vector<std::vector<double>> columns;
};

// The first line fixes the number of columns, and each later line adds one value to each column it
// has a cell for. Text with a header alone gives named, empty columns; empty text gives no columns
// at all.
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
        if (first) {
            csv.header = cells;
            csv.columns.resize(cells.size());
            first = false;
            continue;
        }
        // A row of the wrong width is reported here but still read. The loop's second bound keeps
        // surplus cells from indexing past `columns`, and a short row leaves its last columns
        // shorter, which expectCsvIsModule then catches by their size.
        EXPECT_EQ(cells.size(), csv.header.size());
        for (size_t c = 0; c < cells.size() && c < csv.columns.size(); ++c) {
            char* end = nullptr;
            csv.columns[c].push_back(std::strtod(cells[c].c_str(), &end));
            // strtod stops at the first character it can't use, so a cell such as `1.5x` leaves
            // `end` at the `x` and fails, where the number alone would look right.
            EXPECT_EQ(*end, '\0') << cells[c];
        }
    }
    return csv;
}

// Comparing bytes is stricter than `==` for zeros, since 0.0 and -0.0 differ, and it lets a NaN
// match a NaN of the same bits, which `==` never does.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The CSV holds, column by column, the first `rows` rows of the module's
// time, the given analog columns and every logic column.
void expectCsvIsModule(const Csv& csv, const support::Load& m, size_t rows, std::vector<size_t> analogColumns = {}) {
    // The helper is void because gtest's ASSERT macros return from the function they stand in. A
    // failed one ends this comparison only; the calling test carries on with its next case.
    const mxArray* time = m.result.outputs[2].get();
    const mxArray* analog = m.result.outputs[3].get();
    const mxArray* logic = m.result.outputs[4].get();
    // The stride between columns is the module's own row count, not `rows`, which can be smaller
    // when a recording ends early. The matrices are column-major: with 24 rows, row 2 of column 6
    // is element 6 * 24 + 2 = 146.
    const size_t moduleRows = mxGetM(time);
    // An empty list stands for every analog column the module returned. A recording with no analog
    // columns leaves it empty, and then only time and logic are compared.
    if (analogColumns.empty())
        for (size_t c = 0; c < mxGetN(analog); ++c) analogColumns.push_back(c);
    // Logic columns are counted only when the module's output is of class uint8; with another
    // class the CSV is expected to have none.
    const size_t logicColumns = mxGetClassID(logic) == mxUINT8_CLASS ? mxGetN(logic) : 0;
    // Both size checks must come before the loops, which index the columns without bounds checks.
    // For channels {0, 6} of rich.mem the sum is 1 time + 2 analog + 32 logic = 35 columns.
    ASSERT_EQ(csv.columns.size(), 1 + analogColumns.size() + logicColumns);
    for (const std::vector<double>& column : csv.columns) ASSERT_EQ(column.size(), rows);
    for (size_t r = 0; r < rows; ++r) {
        ASSERT_TRUE(sameBits(csv.columns[0][r], host::doubles(time)[r])) << "time row " << r;
        for (size_t i = 0; i < analogColumns.size(); ++i)
            ASSERT_TRUE(sameBits(csv.columns[1 + i][r], host::doubles(analog)[analogColumns[i] * moduleRows + r]))
                << "analog column " << analogColumns[i] << " row " << r;
        for (size_t c = 0; c < logicColumns; ++c)
            ASSERT_EQ(csv.columns[1 + analogColumns.size() + c][r], host::bytes(logic)[c * moduleRows + r])
                << "logic column " << c << " row " << r;
    }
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
    // One export and the module call it must equal. `rows` is the number of rows the CSV is to
    // hold, which is less than `count` when the axis or the data ends first.
    struct Case {
        std::vector<std::string> args;
        std::string recording;
        int axis;
        uint32_t first, count;
        size_t rows;
        int status;
        std::vector<size_t> columns;   // of the module's analog columns; empty: all
    };
    // Rows follow from the 24 points of rich.mem on axis 1: from 20 a count of 10 leaves 4, and
    // from 24 none, which is still a success with a header alone. cut.mem has 13 readable points,
    // so points 10 to 12 succeed although the whole file gives status 1. Channels asked for as 1:4
    // then 0:0 come out in the module's order, as columns 0 and 6.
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
        // The cases share out.csv, so without --force the second one would be refused because the
        // file exists.
        std::vector<std::string> args = {"export", "--force", "-o", "out.csv", c.recording + ".mem"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        // The total in the message is the length of the axis, 24 points on axis 1 and 8 on axis 2.
        // That holds because the cases with status 1 export their axis from point 0 without a
        // count; "4 of 8" is the one for cut.mem on axis 2.
        if (c.status == 1) {
            EXPECT_EQ(r.err, "qelbor: " + c.recording + ".mem: the data ends early: " + std::to_string(c.rows) + " of " +
                                 std::to_string(c.axis == 1 ? 24 : 8) + " points read, and out.csv holds those\n");
        }
        const Csv csv = parseCsv(readFile(dir / "out.csv"));
        // The module is called for all channels, as it is given no selection; `c.columns` picks
        // out the ones that --channel should have kept.
        expectCsvIsModule(csv, module(dir / (c.recording + ".mem"), c.axis, c.first, c.count), c.rows, c.columns);
    }
    // The header names every column.
    const Outcome r = run({"export", "--force", "-o", "out.csv", "rich.mem", "--channel", "2:5"}, dir.path());
    // --channel narrows the analog columns only. The header still lists all 2 * 4 * 4 = 32 logic
    // columns, from logic0_p0b0 to logic1_p3b3, with the bit changing fastest.
    EXPECT_EQ(r.status, 0);
    const std::string text = readFile(dir / "out.csv");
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
        // A window of 1,000,000 points is longer than either recording, so this file is made in a
        // single window and serves as the reference for the others.
        const Outcome one = run({"export", "--force", "-o", "one.csv", "--window-points", "1000000", recording}, dir.path());
        ASSERT_EQ(one.status, 0) << one.err;
        const std::string whole = readFile(dir / "one.csv");
        // These sizes don't all divide the 60,000 points, so the last window is often a partial
        // one: 7 leaves 3 points, 4096 leaves 2,656 and 14000 leaves 4,000. A slip at a window's
        // edge would show as a lost or doubled row.
        for (const char* window : {"1", "7", "4096", "14000"}) {
            const Outcome many = run({"export", "--force", "-o", "many.csv", "--window-points", window, recording}, dir.path());
            ASSERT_EQ(many.status, 0) << many.err;
            // The files are compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would
            // print both texts in full on a failure.
            EXPECT_TRUE(readFile(dir / "many.csv") == whole) << "windows of " << window;
        }
        for (const char* threads : {"1", "3"}) {
            const Outcome many = run({"export", "--force", "-o", "many.csv", "--window-points", "14000", recording},
                                     dir.path(), {std::string("QELBOR_THREADS=") + threads});
            ASSERT_EQ(many.status, 0) << many.err;
            EXPECT_TRUE(readFile(dir / "many.csv") == whole) << "QELBOR_THREADS=" << threads;
        }
        // Standard output goes through the default window size and must give the same bytes as the
        // file.
        const Outcome piped = run({"export", "-o", "-", recording}, dir.path());
        EXPECT_EQ(piped.status, 0);
        EXPECT_TRUE(piped.out == whole) << "standard output";
    }
}

TEST(CliExport, UnreadableFilesWriteNothing) {
    TempDir dir;
    writer::FileHeader header;
    header.hm = "HX";
    dir.write("not_wave.mem", writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
    dir.write("one_axis.mem", recordings::analogOnly());
    dir.write("rich.mem", recordings::rich());
    // The names are taken once all inputs exist. Since none of the cases may add or remove a file,
    // the same set holds after each of them.
    const std::set<std::string> before = dir.names();
    // Point 25 is the first start that is refused for the 24 points of rich.mem, as 24 gives an
    // empty export. The channel that isn't in the recording is tried with both formats, so that
    // neither leaves an output begun before the refusal.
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
        // Status 1 is for a well-formed command that fails on its input; a command line that is
        // itself wrong gives 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(lineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.names(), before) << "nothing written, no temporary file left";
    }
}

TEST(CliExport, UsageErrorsExitTwoWithAOneLineHint) {
    TempDir dir;
    dir.write("a.mem", recordings::rich());
    // A second a.mem in another directory lets two different inputs claim the same output: with
    // `-d .` both would become ./a.csv.
    mkdir((dir / "sub").c_str(), 0700);
    dir.write("sub/a.mem", recordings::rich());
    const std::set<std::string> before = dir.names();
    // The recording is a good one, so each refusal after the first few comes from the options
    // alone. 4294967296 is 2^32, one more than a 32-bit unsigned point number can hold.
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
    // rfind with position 0 can match only at the very start, so this tests for the prefix and
    // leaves the version itself open.
    EXPECT_EQ(version.out.rfind("qelbor ", 0), 0u) << version.out;
}

// Each option takes one value per use, before the recording as after it:
// none takes the name that follows its value.
TEST(CliExport, AnOptionTakesOneValuePerUse) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    mkdir((dir / "out").c_str(), 0700);
    // A case is checked in one of two ways: with `file` empty, by the header and line count on
    // standard output; otherwise, by the file being there.
    struct Case {
        std::vector<std::string> args;
        std::string header;   // of the CSV on standard output; empty: none there
        int lines;
        std::string file;     // written, when not standard output
    };
    // The first logic column comes right after the last analog one. Putting it at the end of an
    // expected header therefore proves that no further channel was selected, although only a
    // prefix is compared.
    const std::string logic = ",logic0_p0b0";
    // Line counts include the header: 24 points give 25 lines, the 8 of axis 2 give 9, and
    // starting at point 20 gives 4 + 1 = 5.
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
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelbor: 0:3: cannot open: No such file or directory\n");
    EXPECT_EQ(readFile(dir / "rich.csv").rfind("time_s,u0c0" + logic, 0), 0u) << "0:0 alone";
    // Repetition is reported before the values are judged, so the second format `xls` isn't what
    // the message names. Short and long spellings count as one option, as with -o and --output. In
    // the last case the repeated flags pass, which leaves --axis 3 as the error to report.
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
    for (const Outcome* r : {&top, &info, &exporter}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_FALSE(has(r->out, "expands")) << r->out;   // the shell does
    }
    EXPECT_TRUE(has(top.out, "export them to CSV or MAT-files")) << top.out;
    // The space after INT is part of the text looked for: it fails if the help appends anything
    // directly to the type, such as a range.
    for (const char* says : {"--format TEXT:{csv,mat}", "--mat-version TEXT:{5,7.3}", "--axis INT ", "--first INT ",
                             "--count INT ", "--window-points INT ", "device or FIFO", "128 + the signal", "MAT: "})
        EXPECT_TRUE(has(exporter.out, says)) << says << " not in\n" << exporter.out;
    EXPECT_TRUE(has(info.out, "u<unit>c<channel> (u0c3: unit 0, channel 3)")) << info.out;
    EXPECT_FALSE(has(info.out, "uN cM")) << info.out;
}

TEST(CliExport, ExistingOutputsStayUnlessForced) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    for (const char* format : {"csv", "mat"}) {
        SCOPED_TRACE(format);
        const std::string output = std::string("rich.") + format;
        {
            // The stream is a temporary, closed at the end of the statement, so "keep" is on disk
            // before the export starts.
            std::ofstream(dir / output) << "keep";
        }
        Outcome r = run({"export", "--format", format, "rich.mem"}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "qelbor: " + output + " exists (--force replaces it)\n");
        EXPECT_EQ(readFile(dir / output), "keep");
        r = run({"export", "--format", format, "--force", "rich.mem"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(readFile(dir / output), "keep");
        // The exact set of names also shows that the replacement left no temporary file beside the
        // output.
        EXPECT_EQ(dir.names(), (std::set<std::string>{"rich.mem", output}));
        struct stat info;
        ASSERT_EQ(stat((dir / output).c_str(), &info), 0);
        // umask can be read only by setting it, so it is set to 0 and put straight back. With a
        // mask of 022 the output must have mode 0644; a temporary file's private 0600 carried over
        // to the output would fail here.
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "the permissions of a new file";
        // The output of this round must go, or rich.csv would still be there in the mat round and
        // break its check of the directory's names.
        std::remove((dir / output).c_str());
    }
}

TEST(CliExport, SeveralInputsAreNamedAfterThemselves) {
    TempDir dir;
    mkdir((dir / "in").c_str(), 0700);
    mkdir((dir / "out").c_str(), 0700);
    // The three names cover the ways to form an output's name: a.mem loses its extension,
    // b.rec.mem only its last one, and c has none to lose.
    dir.write("in/a.mem", recordings::rich());
    dir.write("in/b.rec.mem", recordings::cut());
    dir.write("in/c", recordings::logicOnly());
    // The recording that ends early sets the status to 1 but doesn't stop the run: c, which comes
    // after it, is still exported. Its message is printed in spite of -q.
    Outcome r = run({"export", "-q", "-d", "out", "in/a.mem", "in/b.rec.mem", "in/c"}, dir.path());
    EXPECT_EQ(r.status, 1) << "b ends early";
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    std::set<std::string> out;
    // If the directory can't be opened the set stays empty, and the comparison below fails.
    if (DIR* d = opendir((dir / "out").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(out, (std::set<std::string>{"a.csv", "b.rec.csv", "c.csv"}));
    // Without -d each output goes to the directory of its input, not to the current one.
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
    // out/x is there from the run before, so parents that exist are accepted and only z is new.
    // The doubled and the trailing slash must not count as empty names.
    r = run({"export", "-d", "out//x/z/", "a.mem"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stat((dir / "out/x/z/a.csv").c_str(), &info), 0);

    std::ofstream(dir / "file") << "keep";
    // A dangling link is a name that is taken though nothing is found behind it. It must be
    // reported as in the way, and its target `nowhere` must not be created.
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    const std::set<std::string> before = dir.names();
    for (const char* in : {"file", "file/sub", "dangling/sub"}) {
        SCOPED_TRACE(in);
        // The blocker is the first part of the path: `file/sub` gives `file`. For `file` alone
        // find returns npos, and substr then keeps the whole string.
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
    // The captured output and errors go to a directory of their own, so that they don't appear
    // among the names checked in `dir`.
    TempDir dir, logs;
    // With --window-points 1 this makes 200,000 windows, enough work for the export to be still
    // running when the signal arrives.
    dir.write("long.mem", recordings::longRecording(200000));
    for (const char* format : {"csv", "mat"}) {
        SCOPED_TRACE(format);
        const std::string output = std::string("long.") + format;
        {
            std::ofstream(dir / output) << "keep";
        }
        const pid_t pid = start({"export", "--force", "--format", format, "--window-points", "1", "long.mem"}, dir.path(),
                                logs / "out", logs / "err");
        // Wait for the output to be open, so that the signal comes mid-export.
        EXPECT_TRUE(waitUntilWriting(pid, dir.path()));
        // The extra time lets the export get past opening its output and into the windows.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGINT);
        const Outcome r = finish(pid, logs / "out", logs / "err");
        // 130 is 128 + 2, the number of SIGINT. An export that finished before the signal would
        // give 0 and fail here.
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
    // Offsets into the file needn't be aligned for a uint32_t, so the bytes are copied out. They
    // are read in the byte order of the host.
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
    // A version 5 MAT-file starts with a header of 128 bytes, and its first variable follows
    // directly.
    size_t at = 128;
    for (const Variable& v : written) {
        SCOPED_TRACE(v.name);
        ASSERT_LT(at + 8, file.size());
        EXPECT_EQ(u32(at), 14u) << "a matrix";
        // For `time` the length is 24 * 8 bytes of data plus 48 of headers and name, 240 in all;
        // for `analog` it is 24 * 11 * 8 + 56 = 2168.
        EXPECT_EQ(u32(at + 4), cli::mat5MatrixBytes(v.name.size(), v.bytesEach, v.rows, v.columns));
        // The length leaves out its own 8-byte tag, so both are added to reach the next variable:
        // `analog` starts at 128 + 8 + 240 = 376.
        at += 8 + u32(at + 4);
    }

    struct Limit {
        std::string name;
        uint64_t bytesEach, columns, mostRows;
    };
    // A name of up to 4 characters is packed into its tag, so `time` has 48 bytes besides its data
    // and `analog` 56. That is why `time` may have one row more: 268435449 * 8 + 48 = 2147483640
    // fits, while the same rows of `analog` come to 2147483648.
    for (const Limit& l : {Limit{"time", 8, 1, 268435449}, Limit{"analog", 8, 1, 268435448},
                           Limit{"analog", 8, 3, 89478482}, Limit{"logic", 1, 16, 134217724},
                           Limit{"logic", 1, 48, 44739241}}) {
        SCOPED_TRACE(l.name + " x " + std::to_string(l.columns));
        EXPECT_EQ(cli::mat5MostRows(l.name.size(), l.bytesEach, l.columns), l.mostRows);
        // The two checks pin the limit from both sides: the row count must fit, and one row more
        // must not.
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
    // One point more than a single analog column can hold, yet exactly the most that `time` can,
    // so `analog` is the only variable to overflow.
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
    // Lengthening the file adds the samples, 2 bytes a point, as a hole that reads as zeros and
    // takes up no space on disk.
    ASSERT_EQ(truncate(file.path().c_str(), static_cast<off_t>(bytes.size()) + 2 * off_t(points)), 0);
    TempDir dir;
    const Outcome r = run({"export", "--mat-version", "5", "-o", "big.mat", file.path()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelbor: big.mat: the variable analog would take 2147483648 bytes, and a version 5 MAT-file "
                     "holds at most 2147483647 a variable: use --mat-version 7.3, or at most 268435448 points "
                     "(--first, --count) or fewer channels (--channel)\n");
    // The recording lies outside `dir`, so the directory must be empty: neither big.mat nor a
    // temporary file was made.
    EXPECT_TRUE(dir.names().empty());
}

// Every numeric option is decimal; anything else names the option.
TEST(CliExport, NumbersAreWholeDecimalNumbers) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    struct Read {
        std::vector<std::string> args;
        uint32_t first, count;
    };
    // Leading zeros must not make a number octal: 000010 is point 10, where octal would start at
    // point 8.
    for (const Read& c : std::vector<Read>{{{"--first", "000010", "--count", "05"}, 10, 5},
                                          {{"--first", "0100", "--count", "0010"}, 100, 10}}) {
        const Outcome r = run({"export", "--force", "-o", "n.csv", "rich.mem", c.args[0], c.args[1], c.args[2], c.args[3]},
                              dir.path());
        // Nothing was exported from point 100, and n.csv still holds the rows of the case before,
        // so it must not be compared.
        if (c.first >= 24) {
            EXPECT_EQ(r.status, 1) << "point 100 is past the end, not point 64";
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        expectCsvIsModule(parseCsv(readFile(dir / "n.csv")), module(dir / "rich.mem", 1, c.first, c.count), c.count);
    }
    // These texts aren't plain runs of digits, or are too long to be read, and get one wording for
    // all four options. A whole number outside its range is another matter: --axis 3 is told the
    // range instead.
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
    // A recording named like an option can be given only after `--`, which ends the options. Its
    // output is then -o.csv.
    dir.write("-o", recordings::rich());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // With .csv the name has 253 characters, two short of the usual limit of 255 for a file name.
    // A temporary name made by adding more than two characters to it couldn't be created.
    const std::string longName(249, 'n');
    // Messages are compared whole, so an empty `err` means that nothing was said. X.MAT selects
    // the MAT format in capitals too, and --format wins over a name that says otherwise, with a
    // note. From point 20 only points 20 to 23 exist, hence 4 of the 10.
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
    EXPECT_EQ(readFile(dir / "z.csv").substr(0, 19), "MATLAB 7.3 MAT-file");
    EXPECT_EQ(readFile(dir / "X.MAT").substr(0, 19), "MATLAB 7.3 MAT-file");
    EXPECT_EQ(readFile(dir / "v5.mat").substr(0, 10), "MATLAB 5.0");
    EXPECT_EQ(readFile(dir / (longName + ".csv")).substr(0, 6), "time_s");
    EXPECT_EQ(readFile(dir / "-o.csv").substr(0, 6), "time_s");

    // Standard output that cannot be written is a failure with its reason.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "rich.mem"},
                                                 std::vector<std::string>{"export", "rich.mem", "-o", "-"}}) {
        const pid_t pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the full device, and its messages are discarded,
            // as only the status is checked.
            dup2(full, 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            // The directory is changed so that the relative name rich.mem is found. Statuses 126
            // and 127 keep a child that never became the CLI apart from the 1 that is expected of
            // it.
            if (chdir(dir.path().c_str()) != 0) _exit(126);
            std::vector<char*> argv = {const_cast<char*>(QELBOR_CLI)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(QELBOR_CLI, argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
            // from the test program, which would otherwise run or be written twice.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 1) << args[0];
    }
    close(full);

    // An ignored QELBOR_THREADS is said once.
    const Outcome r = run({"export", "rich.mem", "-o", "-", "--window-points", "3"}, dir.path(), {"QELBOR_THREADS=abc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qelbor: warning: QELBOR_THREADS=abc is not a whole number of 1 or more: ignored\n");
}

}  // namespace
