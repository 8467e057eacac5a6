// qelbor.exe as Windows users run it: names in any script, outputs that only
// a complete export replaces, device names refused, Ctrl-Break before the
// move, MAT-files said to be missing.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "writer/recordings.h"
#include "support.h"

namespace {

using support::utf8;
using support::wide;

// A status of -1 means the process never started. The tests compare it with 0, 1, 2 or 130, so a
// failed start fails their checks too.
struct Ran {
    int status = -1;
    std::string out, err;
};

// Reads a pipe to its end on a thread of its own.
struct Drain {
    // Owned from start() on: finish() closes it together with the thread handle.
    HANDLE pipe = nullptr;
    // Filled by the thread, so the caller reads it after finish() has joined the thread. It may
    // hold text before start(), and the thread appends to that.
    std::string text;
    HANDLE thread = nullptr;
    // ReadFile fails with a broken pipe once the last write handle is closed and the buffered
    // bytes are read, and that ends the loop.
    static DWORD WINAPI loop(LPVOID self) {
        Drain* d = static_cast<Drain*>(self);
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(d->pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) d->text.append(buffer, n);
        return 0;
    }
    // The thread keeps a pointer to this object, so the Drain must stay where it is until finish()
    // returns.
    void start() { thread = CreateThread(nullptr, 0, loop, this, 0, nullptr); }
    // Returns when the pipe has no writer left, so the caller must have closed its own copy of the
    // write end first.
    void finish() {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(pipe);
    }
};

// As the C runtime splits a command line: backslashes are doubled only
// before a quote, the closing one included.
std::wstring quoted(const std::string& argument) {
    // Example: the four characters a\"b become "a\\\"b". The loop copies the backslash, adds two
    // more before the quote, and the C runtime reads the three as one backslash and a literal
    // quote.
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : wide(argument)) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            // The run of backslashes is already in the output once. Adding as many again doubles
            // it, and the extra one escapes the quote itself.
            if (c == L'"') out.append(backslashes + 1, L'\\');
            backslashes = 0;
        }
        out += c;
    }
    out.append(backslashes, L'\\');
    return out + L"\"";
}

// qelbor.exe with `arguments`, in `directory`; `environment` ("NAME=VALUE")
// added for it. `whilePaused`, when given, runs once the tool said it paused,
// with its process id.
Ran qelbor(const std::vector<std::string>& arguments, const std::string& directory,
           const std::vector<std::string>& environment = {}, void (*whilePaused)(DWORD) = nullptr) {
    std::wstring command = quoted(QELBOR_CLI);
    for (const std::string& a : arguments) command += L" " + quoted(a);
    // TRUE makes the pipe handles inheritable, which the child needs for the write ends. The read
    // ends are taken out again below, so they stay with this process.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    CreatePipe(&outRead, &outWrite, &inherit, 0);
    CreatePipe(&errRead, &errWrite, &inherit, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    // Without this flag CreateProcessW ignores the three handles set below.
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = outWrite;
    start.hStdError = errWrite;
    // The child gets a copy of this process's environment, so the variables are set here and
    // deleted once it is created. An entry is split at its first '=':
    // QELBOR_TEST_PAUSE_BEFORE_RENAME=1 gives the name before it and the value 1. An entry must
    // hold an '='.
    for (const std::string& e : environment) {
        const size_t equals = e.find('=');
        SetEnvironmentVariableW(wide(e.substr(0, equals)).c_str(), wide(e.substr(equals + 1)).c_str());
    }
    PROCESS_INFORMATION process = {};
    // With no application name, the program is taken from the quoted first part of the command
    // line. CreateProcessW may write into that buffer, hence the pointer into a non-const string.
    // Creation flags of 0 let the child share this console and its Ctrl-C, which a new process
    // group would not receive.
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0,
                                        nullptr, wide(directory).c_str(), &start, &process);
    // Taken at once, because the calls that follow can overwrite the last error.
    const DWORD startError = started ? 0 : GetLastError();
    for (const std::string& e : environment) SetEnvironmentVariableW(wide(e.substr(0, e.find('='))).c_str(), nullptr);
    // The child has its own copies now. If these stayed open the pipes would keep a writer after
    // the child ends, and finish() would wait forever.
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    Ran run;
    if (!started) {
        CloseHandle(outRead);
        CloseHandle(errRead);
        // Error 1359 under Wine: the process died starting, and Wine said why on stderr.
        ADD_FAILURE() << "cannot start " << QELBOR_CLI << ": CreateProcessW error " << startError;
        return run;
    }
    Drain out, err;
    out.pipe = outRead;
    err.pipe = errRead;
    // Started before the wait for the pause: a tool blocked on a full stdout pipe would not get as
    // far as pausing.
    out.start();
    if (whilePaused) {
        // stderr read here until the tool pauses, then drained with the rest.
        char c;
        DWORD n = 0;
        // One byte at a time, so the loop stops right after the "d" of "paused". It also stops
        // when stderr closes without that word, and whilePaused is then called all the same.
        while (err.text.find("paused") == std::string::npos && ReadFile(errRead, &c, 1, &n, nullptr) && n == 1)
            err.text += c;
        whilePaused(process.dwProcessId);
    }
    // Started after the loop above, so that two threads do not read the pipe or change err.text at
    // the same time.
    err.start();
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        ADD_FAILURE() << "qelbor did not end within 60 s";
        // TerminateProcess returns before the process is gone. Without this wait the exit code
        // could still read as STILL_ACTIVE instead of 99.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    run.status = static_cast<int>(status);
    // The process's end has closed its write handles, so both threads read what is left in the
    // pipes and stop. The texts are complete after these two calls.
    out.finish();
    err.finish();
    run.out = out.text;
    run.err = err.text;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return run;
}

// A directory of its own for each test, removed with what it holds.
class Directory {
public:
    Directory() : path_(support::uniqueName("qelbor-cli-")) { CreateDirectoryW(wide(path_).c_str(), nullptr); }
    // DeleteFileW removes neither subdirectories nor read-only files, and RemoveDirectoryW needs
    // an empty directory. A test that makes either has to clear it up before this runs.
    ~Directory() {
        // names() has closed its search and returned a finished list before the first file is
        // deleted.
        for (const std::string& name : names()) DeleteFileW(wide(path_ + "\\" + name).c_str());
        RemoveDirectoryW(wide(path_).c_str());
    }
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "\\" + name; }
    void write(const std::string& name, const writer::Bytes& bytes) const {
        std::FILE* f = support::openFile(at(name), "wb");
        // An ASSERT leaves this method, not the test that called it: the test goes on with the
        // failure recorded.
        ASSERT_TRUE(f) << name;
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    // A file that cannot be opened reads as "", like an empty one. Binary mode keeps \r\n as it
    // is, which the line-end check relies on.
    std::string read(const std::string& name) const {
        std::string text;
        if (std::FILE* f = support::openFile(at(name), "rb")) {
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }
    // What the directory holds, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        WIN32_FIND_DATAW entry;
        HANDLE search = FindFirstFileW(wide(path_ + "\\*").c_str(), &entry);
        if (search == INVALID_HANDLE_VALUE) return found;
        do {
            const std::string name = utf8(entry.cFileName);
            if (name != "." && name != "..") found.push_back(name);
        } while (FindNextFileW(search, &entry));
        FindClose(search);
        // Sorted by bytes, so capitals come before small letters. FindNextFileW promises no order
        // of its own.
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string path_;
};

// Windows-1252 has the first two letters but not the third, so a name passed through that code
// page would not survive. The spaces test the quoting as well.
const std::string kName = "d\xC3\xA4 \xC3\x9F \xE6\xB8\xAC";   // "dä ß 測"

TEST(CliWindows, ANameInAnyScriptIsOpenedInfoedAndExported) {
    Directory dir;
    dir.write(kName + ".mem", recordings::rich());
    const Ran info = qelbor({"info", kName + ".mem"}, dir.path());
    EXPECT_EQ(info.status, 0) << info.err;
    // rfind with position 0 looks at the start alone, so this means "begins with".
    EXPECT_EQ(info.out.rfind(kName + ".mem: ", 0), 0u) << info.out;
    const Ran json = qelbor({"info", "--json", kName + ".mem"}, dir.path());
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"" + kName + ".mem\""), std::string::npos) << json.out;
    const Ran csv = qelbor({"export", "-q", kName + ".mem"}, dir.path());
    EXPECT_EQ(csv.status, 0) << csv.err;
    // An exact list, so a temporary file left behind would fail here too.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{kName + ".csv", kName + ".mem"}));
    // Line ends are \n, as on every system.
    const std::string written = dir.read(kName + ".csv");
    EXPECT_EQ(written.find('\r'), std::string::npos);
    EXPECT_EQ(written.rfind("time", 0), 0u) << written.substr(0, 40);
    // An absolute name, to another directory, whose name has them too.
    Directory other;
    ASSERT_TRUE(CreateDirectoryW(wide(other.at(kName)).c_str(), nullptr));
    const Ran elsewhere = qelbor({"export", "-q", dir.at(kName + ".mem"), "-d", other.at(kName)}, dir.path());
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    const std::string copy = other.at(kName) + "\\" + kName + ".csv";
    std::string copied;
    if (std::FILE* f = support::openFile(copy, "rb")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) copied.append(buffer, n);
        std::fclose(f);
    }
    // If the copy could not be opened, copied is empty and differs from written, which begins with
    // "time".
    EXPECT_EQ(copied, written) << copy;
    // Directory does not reach into subdirectories, so the file and then its directory are removed
    // by hand.
    DeleteFileW(wide(copy).c_str());
    RemoveDirectoryW(wide(other.at(kName)).c_str());
}

TEST(CliWindows, DeviceNamesAndDirectoriesAreRefusedAsOutputs) {
    Directory dir;
    dir.write("in.mem", recordings::rich());
    CreateDirectoryW(wide(dir.at("sub")).c_str(), nullptr);
    // Device names count in either case, with an extension, with a space before the dot, with a
    // colon, and after a directory. Other colons get a message of their own, since NTFS would take
    // ab:c.csv as a stream of the file ab.
    const struct {
        const char* output;
        const char* says;
    } cases[] = {
        {"NUL", "names a device"},     {"CON", "names a device"},    {"COM1", "names a device"},
        {"aux.csv", "names a device"}, {"lpt9.txt", "names a device"}, {"Nul .csv", "names a device"},
        {"conout$", "names a device"}, {"\\\\.\\pipe\\x", "names a device"}, {"sub", "is a directory"},
        {"sub\\", "names a directory"}, {"NUL:", "names a device"},  {"CON:", "names a device"},
        {"aux:", "names a device"},      {"COM1:", "names a device"}, {"sub\\lpt1:", "names a device"},
        {"ab:c.csv", "cannot hold ':'"}, {"sub\\x.csv:s", "cannot hold ':'"},
    };
    for (const auto& c : cases) {
        const Ran r = qelbor({"export", "-q", "in.mem", "-o", c.output}, dir.path());
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.output << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.output;
    }
    // Succeeds on an empty directory alone. A file written into sub would keep it there, and the
    // list below would show it.
    RemoveDirectoryW(wide(dir.at("sub")).c_str());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"in.mem"});
}

TEST(CliWindows, AnExistingOutputIsReplacedOnlyWithForceAndLeavesNothingBeside) {
    Directory dir;
    dir.write("in.mem", recordings::rich());
    dir.write("in.csv", writer::Bytes{'o', 'l', 'd'});
    const Ran kept = qelbor({"export", "-q", "in.mem"}, dir.path());
    EXPECT_EQ(kept.status, 1);
    // The whole of stderr is compared: -q does not silence this error.
    EXPECT_EQ(kept.err, "qelbor: in.csv exists (--force replaces it)\n");
    EXPECT_EQ(dir.read("in.csv"), "old");
    const Ran replaced = qelbor({"export", "-q", "--force", "in.mem"}, dir.path());
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(dir.read("in.csv").rfind("time", 0), 0u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.csv", "in.mem"}));
}

// A read-only output stays read-only when --force replaces it, as 0444
// stays on Linux.
TEST(CliWindows, ForceKeepsAReadOnlyOutputReadOnly) {
    Directory dir;
    dir.write("in.mem", recordings::rich());
    dir.write("in.csv", writer::Bytes{'o', 'l', 'd'});
    const std::wstring csv = wide(dir.at("in.csv"));
    ASSERT_TRUE(SetFileAttributesW(csv.c_str(), FILE_ATTRIBUTE_READONLY));
    const Ran kept = qelbor({"export", "-q", "in.mem"}, dir.path());
    EXPECT_EQ(kept.status, 1);
    EXPECT_EQ(dir.read("in.csv"), "old");
    const Ran replaced = qelbor({"export", "-q", "--force", "in.mem"}, dir.path());
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(dir.read("in.csv").rfind("time", 0), 0u);
    const DWORD attributes = GetFileAttributesW(csv.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so the read-only check below would pass on a
    // missing file without this one.
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_READONLY) << std::hex << attributes;
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.csv", "in.mem"}));
    // A writable one stays writable.
    SetFileAttributesW(csv.c_str(), FILE_ATTRIBUTE_NORMAL);
    const Ran again = qelbor({"export", "-q", "--force", "in.mem"}, dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(GetFileAttributesW(csv.c_str()) & FILE_ATTRIBUTE_READONLY);
    // DeleteFileW refuses read-only files, so the attribute is cleared for Directory's destructor
    // even when the check above fails.
    SetFileAttributesW(csv.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// No shell expands * and ? on Windows: qelbor.exe does, in the FILE
// arguments' last part, in order of name, and keeps a pattern that matches
// nothing for its open to say so.
TEST(CliWindows, WildcardsInFilesAreExpanded) {
    Directory dir;
    for (const char* name : {"b.mem", "a.mem", "C.mem", "ab.mem", "notes.txt"}) dir.write(name, recordings::rich());
    ASSERT_TRUE(CreateDirectoryW(wide(dir.at("sub")).c_str(), nullptr));
    dir.write("sub\\s.mem", recordings::rich());
    // Runs info on the names and returns its stdout. Each case below calls it with the patterns
    // and again with the names spelled out, and the two texts must be equal.
    const auto infoOf = [&](const std::vector<std::string>& names) {
        std::vector<std::string> args = {"info"};
        args.insert(args.end(), names.begin(), names.end());
        const Ran r = qelbor(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    // Names sort without regard to case: by bytes C.mem would come first. Each pattern is sorted
    // by itself and keeps its place among the arguments, so sub/s.mem stays before b.mem, and the
    // separator stays as typed.
    const struct {
        std::vector<std::string> given, expanded;
    } cases[] = {
        {{"*.mem"}, {"a.mem", "ab.mem", "b.mem", "C.mem"}},
        {{"?.mem"}, {"a.mem", "b.mem", "C.mem"}},
        {{"a*", "sub\\*.mem"}, {"a.mem", "ab.mem", "sub\\s.mem"}},
        {{"sub/?.mem", "b.mem"}, {"sub/s.mem", "b.mem"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.front());
        const std::string out = infoOf(c.given);
        EXPECT_NE(out.find("time axis 1"), std::string::npos) << out;   // descriptions, not errors
        EXPECT_EQ(out, infoOf(c.expanded));
    }
    const Ran none = qelbor({"info", "*.xyz"}, dir.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "qelbor: *.xyz: cannot open: No such file or directory\n");
    const Ran one = qelbor({"export", "-q", "*.mem", "-o", "x.csv"}, dir.path());
    // The pattern stands for four files here, and one -o for several inputs is a usage error:
    // status 2, where a file that cannot be opened gives 1.
    EXPECT_EQ(one.status, 2);
    EXPECT_NE(one.err.find("-o names one output"), std::string::npos) << one.err;
    // The directory out does not exist yet, so the export has to create it.
    const Ran all = qelbor({"export", "-q", "-d", "out", "?.mem"}, dir.path());
    EXPECT_EQ(all.status, 0) << all.err;
    std::vector<std::string> written;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW(wide(dir.at("out\\*.csv")).c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            written.push_back(utf8(entry.cFileName));
            DeleteFileW(wide(dir.at("out\\" + written.back())).c_str());
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    // Byte order again, hence C.csv first in the expected list, unlike the tool's own order.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"C.csv", "a.csv", "b.csv"}));
    RemoveDirectoryW(wide(dir.at("out")).c_str());
    DeleteFileW(wide(dir.at("sub\\s.mem")).c_str());
    RemoveDirectoryW(wide(dir.at("sub")).c_str());
}

// The help of this build: no FIFOs or devices of Linux, no MAT-files it
// cannot write, and the wildcards it expands.
TEST(CliWindows, TheHelpSaysWhatThisBuildDoes) {
    Directory dir;
    const Ran top = qelbor({"--help"}, dir.path());
    const Ran info = qelbor({"info", "--help"}, dir.path());
    const Ran exporter = qelbor({"export", "--help"}, dir.path());
    for (const Ran* r : {&top, &info, &exporter}) {
        EXPECT_EQ(r->status, 0) << r->err;
        // Three newlines in a row would be two blank lines.
        EXPECT_EQ(r->out.find("\n\n\n"), std::string::npos) << "one blank line at most:\n" << r->out;
        for (const char* linux : {"FIFO", "symlink", "SIGTERM", "128 +", "--mat-version", "{csv,mat}", ".mat"})
            EXPECT_EQ(r->out.find(linux), std::string::npos) << linux << " in\n" << r->out;
    }
    EXPECT_NE(top.out.find("export them to CSV files"), std::string::npos) << top.out;
    EXPECT_EQ(top.out.find("MAT-files"), std::string::npos) << top.out;
    for (const char* says : {"--format TEXT:{csv}", "--axis INT", "NUL", "read-only one stays", "expands * and ?",
                             "130 when interrupted", "built without matio and HDF5"})
        EXPECT_NE(exporter.out.find(says), std::string::npos) << says << " not in\n" << exporter.out;
    EXPECT_NE(info.out.find("expands * and ?"), std::string::npos) << info.out;
}

// The console's control handler: Ctrl-C at the pause before the move ends
// the export with 130, the previous output kept and nothing beside it.
TEST(CliWindows, CtrlCBeforeTheMoveKeepsThePreviousOutput) {
    Directory dir;
    dir.write("in.mem", recordings::rich());
    dir.write("in.csv", writer::Bytes{'o', 'l', 'd'});
    // A console of our own, which the tool shares, for the event to reach
    // it; this process takes the event too, and lets it go.
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
    // Returning TRUE marks the event as handled. Otherwise the default handler would end the test
    // process together with the tool.
    SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    // Group 0 sends the event to the processes that share this console, so the process id is not
    // needed. The variable makes the tool pause, and qelbor() calls the lambda after reading
    // "paused".
    const Ran r = qelbor({"export", "-q", "--force", "in.mem"}, dir.path(), {"QELBOR_TEST_PAUSE_BEFORE_RENAME=1"},
                         [](DWORD) { EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)); });
    // 130 is 128 + 2, the shell convention for an end by SIGINT.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(dir.read("in.csv"), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.csv", "in.mem"}));
}

TEST(CliWindows, MatFilesAreSaidToBeMissingInOneLine) {
    Directory dir;
    dir.write("in.mem", recordings::rich());
    // Three ways to ask for a MAT-file: by format, by the output's extension, and by an option
    // that concerns MAT-files alone. The same single line must answer them all.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export", "in.mem", "--format", "mat"}, {"export", "in.mem", "-o", "in.mat"},
          {"export", "in.mem", "--mat-version", "5"}}) {
        const Ran r = qelbor(args, dir.path());
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.err,
                  "qelbor: this qelbor was built without MAT-files (matio and HDF5): only --format csv (see 'qelbor "
                  "export --help')\n");
    }
    // Refused before anything is written: neither in.mat nor in.csv appears.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"in.mem"});
}

}  // namespace
