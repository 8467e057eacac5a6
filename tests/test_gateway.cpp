// The call as users make it: argument checks, defaults, messages and the two
// failure channels, through our host.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "writer/recordings.h"
#include "support.h"

using namespace writer;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Axis 1: 6 points of one channel; axis 2: 3 points of two channels.
Bytes twoAxes() {
    // The second axis's block is written ahead of the first's, so reading axis 1 has to get past a
    // block that belongs to another axis. `axisIndex` counts from 0, so 1 is the user's axis 2.
    // Its samples lie point by point, 10 and 20 first, then 11 and 21. Both blocks hold 8 samples
    // where their axes need 6.
    TimeAxis first;
    first.totalPoints = 6;
    first.entries = {analog(0, 0)};
    TimeAxis second;
    second.totalPoints = 3;
    second.entries = {analog(0, 0), analog(0, 1)};
    DataBlock a;
    a.samples = {1, 2, 3, 4, 5, 6, 7, 8};
    DataBlock b;
    b.axisIndex = 1;
    b.entries = 2;
    b.samples = {10, 20, 11, 21, 12, 22, 13, 23};
    return recordingFile({},
                         infoSection({timeAxisBlock(first), analogSettingsBlock(unitSettings(0, 0)), timeAxisBlock(second),
                                      analogSettingsBlock(unitSettings(0, 0)), analogSettingsBlock(unitSettings(0, 1))}),
                         dataSection({dataBlock(b), dataBlock(a)}));
}

using Make = std::function<host::Array()>;
// These makers capture a value and build the array only when called, so the case table holds
// recipes and each case gets fresh arrays of its own.
Make num(double v) { return [v] { return host::makeDouble(v); }; }
Make ofClass(mxClassID id, double v) { return [id, v] { return host::makeNumeric(id, v); }; }
Make complexOf(double re, double im) { return [re, im] { return host::makeComplex(re, im); }; }
Make empty() { return [] { return host::makeEmpty(mxDOUBLE_CLASS); }; }
Make text(const std::string& s) { return [s] { return host::makeString(s); }; }
// For classes that carry no number, such as a cell, a struct or a function handle, where only the
// class matters to the check.
Make kind(mxClassID id) { return [id] { return host::makeOfClass(id); }; }
// A 1 x 2 sparse row holding `first` and `second`.
Make sparseRow(double first, double second, bool logical = false) {
    // Zeros are left out of the stored elements, as in a real sparse array. For [0 3] the data
    // therefore begin with 3 although element 0 is zero, and code that read the first stored value
    // would take 3 for the argument.
    return [=] {
        std::vector<host::SparseElement> stored;
        if (first != 0) stored.push_back({0, 0, first});
        if (second != 0) stored.push_back({0, 1, second});
        return host::makeSparse(1, 2, stored, logical);
    };
}

// `what` labels a failed check, and `nlhs` is the number of outputs asked for. `rows` is looked at
// only when `error` is empty, so the failing cases leave it 0.
struct ArgCase {
    const char* what;
    int nlhs;
    std::vector<Make> inputs;   // empty entries stand for the recording's path
    std::string error;          // empty: the call goes through
    size_t rows;                // rows of the time vector when it goes through
};

// Every case is a whole call on the same two-axis file. The row count of the time vector shows
// which axis, first point and count the call settled on, so accepted arguments are checked by
// their effect.
TEST(Gateway, ArgumentChecksDefaultsAndTheirOrder) {
    support::TempFile file(twoAxes());
    const std::string path = file.path();
    // An empty function tests false, which is how the loop below knows to put the path in its
    // place.
    const Make P;   // stands for the path
    // One message for each argument, so a case with several bad ones shows which is checked first.
    // A wrong number of inputs or outputs comes before them all: six outputs with a bad name and
    // axis still give the parameter message.
    const std::string param = "Parameter Error.\n", number = "Number parameter Error.\n",
                      point = "Point parameter Error.\n", axis = "Time-axis Error.\n";
    // Fractions are cut off: 2.9 points from point 1 give 2 rows, and axis 1.7 is axis 1. The sign
    // and zero are judged before the cut, so a first point of -0.5 is refused, and a count of 0.5
    // passes and then means all 6 points while a plain 0 is an error. The first point counts from
    // 0, so 4 leaves 2 of the 6 rows. A value of 2^32 is refused, not wrapped round to 0.
    const ArgCase cases[] = {
        {"defaults", 5, {P}, "", 6},
        {"axis 2", 5, {P, num(2)}, "", 3},
        {"4 outputs", 4, {P}, param, 0},
        {"6 outputs, bad inputs", 6, {num(1), num(9)}, param, 0},
        {"no inputs", 5, {}, param, 0},
        {"5 inputs", 5, {P, num(1), num(0), num(1), num(1)}, param, 0},
        // Number of points.
        {"count 0", 5, {P, num(1), num(0), num(0)}, number, 0},
        {"count 0.5 means all", 5, {P, num(1), num(0), num(0.5)}, "", 6},
        {"count 2.9", 5, {P, num(1), num(1), num(2.9)}, "", 2},
        {"count -1", 5, {P, num(1), num(0), num(-1)}, number, 0},
        {"count NaN", 5, {P, num(1), num(0), num(kNaN)}, number, 0},
        {"count Inf", 5, {P, num(1), num(0), num(kInf)}, number, 0},
        {"count 2^32", 5, {P, num(1), num(0), num(4294967296.0)}, number, 0},
        {"count empty", 5, {P, num(1), num(0), empty()}, number, 0},
        {"count complex 0i", 5, {P, num(1), num(0), complexOf(2, 0)}, number, 0},
        {"count char", 5, {P, num(1), num(0), text("2")}, number, 0},
        {"count cell", 5, {P, num(1), num(0), kind(mxCELL_CLASS)}, number, 0},
        {"count struct", 5, {P, num(1), num(0), kind(mxSTRUCT_CLASS)}, number, 0},
        {"count handle", 5, {P, num(1), num(0), kind(mxFUNCTION_CLASS)}, number, 0},
        {"count int32", 5, {P, num(1), num(0), ofClass(mxINT32_CLASS, 4)}, "", 4},
        {"count uint64 huge", 5, {P, num(1), num(0), ofClass(mxUINT64_CLASS, 1e19)}, number, 0},
        {"count single", 5, {P, num(1), num(0), ofClass(mxSINGLE_CLASS, 3)}, "", 3},
        {"count logical", 5, {P, num(1), num(0), ofClass(mxLOGICAL_CLASS, 1)}, "", 1},
        {"count logical false", 5, {P, num(1), num(0), ofClass(mxLOGICAL_CLASS, 0)}, number, 0},
        // Sparse data hold the stored values only; element 0 may not be one of them.
        {"count sparse [3 0]", 5, {P, num(1), num(0), sparseRow(3, 0)}, "", 3},
        {"count sparse [0 3]", 5, {P, num(1), num(0), sparseRow(0, 3)}, number, 0},
        {"count sparse zeros", 5, {P, num(1), num(0), sparseRow(0, 0)}, number, 0},
        {"first sparse [0 5]", 5, {P, num(1), sparseRow(0, 5)}, "", 6},
        {"axis sparse [0 2]", 5, {P, sparseRow(0, 2)}, axis, 0},
        {"axis sparse logical", 5, {P, sparseRow(1, 0, true)}, "", 6},
        // First point.
        {"first -0.5", 5, {P, num(1), num(-0.5)}, point, 0},
        {"first 0.9", 5, {P, num(1), num(0.9)}, "", 6},
        {"first 4", 5, {P, num(1), num(4)}, "", 2},
        {"first NaN", 5, {P, num(1), num(kNaN)}, point, 0},
        {"first Inf", 5, {P, num(1), num(kInf)}, point, 0},
        {"first 2^32", 5, {P, num(1), num(4294967296.0)}, point, 0},
        {"first empty", 5, {P, num(1), empty()}, point, 0},
        {"first complex", 5, {P, num(1), complexOf(0, 1)}, point, 0},
        {"first int8 -1", 5, {P, num(1), ofClass(mxINT8_CLASS, -1)}, point, 0},
        {"first uint16", 5, {P, num(1), ofClass(mxUINT16_CLASS, 5)}, "", 1},
        // Time axis.
        {"axis 2.5", 5, {P, num(2.5)}, axis, 0},
        {"axis 1.7", 5, {P, num(1.7)}, "", 6},
        {"axis 0.99", 5, {P, num(0.99)}, axis, 0},
        {"axis NaN", 5, {P, num(kNaN)}, axis, 0},
        {"axis -Inf", 5, {P, num(-kInf)}, axis, 0},
        {"axis empty", 5, {P, empty()}, axis, 0},
        {"axis complex", 5, {P, complexOf(1, 0)}, axis, 0},
        {"axis char", 5, {P, text("1")}, axis, 0},
        {"axis logical", 5, {P, ofClass(mxLOGICAL_CLASS, 1)}, "", 6},
        {"axis int8 2", 5, {P, ofClass(mxINT8_CLASS, 2)}, "", 3},
        // File name.
        {"numeric name", 5, {num(1)}, "File Error.\n", 0},
        {"cell name", 5, {kind(mxCELL_CLASS)}, "File Error.\n", 0},
        {"missing file", 5, {text(path + ".missing")}, "Can't open file.\n", 0},
        // With several bad inputs the highest-numbered one is named.
        {"bad 4 and 3", 5, {P, num(1), num(-1), num(0)}, number, 0},
        {"bad 3 and 2", 5, {P, num(9), num(-1)}, point, 0},
        {"bad 2 and 1", 5, {num(1), num(9)}, axis, 0},
    };
    for (const ArgCase& c : cases) {
        // `owned` keeps the arrays alive during the call, since `inputs` holds bare pointers into
        // it.
        std::vector<host::Array> owned;
        for (const Make& make : c.inputs) owned.push_back(make ? make() : host::makeString(path));
        std::vector<const mxArray*> inputs;
        for (const host::Array& a : owned) inputs.push_back(a.get());
        int before = support::openFileCount();
        host::CallResult r = host::call(c.nlhs, inputs);
        EXPECT_EQ(support::openFileCount(), before) << c.what;
        EXPECT_EQ(r.liveBlocks, 0u) << c.what;
        // A refused argument is raised as an error, with nothing printed and no output set, unlike
        // trouble inside the file, which is printed.
        if (!c.error.empty()) {
            EXPECT_TRUE(r.errored) << c.what;
            EXPECT_EQ(r.error, c.error) << c.what;
            EXPECT_EQ(r.printed, "") << c.what;
            for (const host::Array& o : r.outputs) EXPECT_FALSE(o) << c.what;
            continue;
        }
        EXPECT_FALSE(r.errored) << c.what << ": " << r.error;
        EXPECT_EQ(r.printed, "") << c.what;
        // Output 2 is the time vector. The assertion stops the test here because the next line
        // would read through a null pointer.
        ASSERT_TRUE(r.outputs[2]) << c.what;
        EXPECT_EQ(mxGetM(r.outputs[2].get()), c.rows) << c.what;
    }
}

#if defined(_WIN32)
// A named pipe waiting for its client, and a directory.
class SpecialFiles {
public:
    // The process id in the name keeps test programs that run at the same time from meeting on one
    // pipe.
    SpecialFiles() {
        pipe_ = "\\\\.\\pipe\\qelbor-test-" + std::to_string(GetCurrentProcessId()) + ".mem";
        server_ = CreateNamedPipeW(support::wide(pipe_).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096, 0,
                                   nullptr);
        if (server_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot make a named pipe");
    }
    ~SpecialFiles() { CloseHandle(server_); }
    // This is the shared temporary directory, not one made here, so the destructor leaves it
    // alone.
    std::string dir() const { return support::tempDirectory(); }
    const std::string& fifo() const { return pipe_; }

private:
    std::string pipe_;
    HANDLE server_;
};
#else
// A temporary directory holding a FIFO and a listening Unix socket.
class SpecialFiles {
public:
    // `mkdtemp` writes the chosen name over the six X's, so it needs a writable copy of the
    // pattern ending in a NUL. An unset or an empty TMPDIR both fall back to /tmp. `dir_` has to
    // be set before `fifo()` and `socketPath()` are used, as both build on it.
    SpecialFiles() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qelbor-special-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) throw std::runtime_error("cannot create a temporary directory");
        dir_ = name.data();
        if (mkfifo(fifo().c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
        listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // `sun_path` is a short fixed array. A path as long as the array is refused too, because
        // the copy below also writes the closing NUL.
        if (socketPath().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        std::strcpy(address.sun_path, socketPath().c_str());
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 1) != 0)
            throw std::runtime_error("cannot make a listening socket");
    }
    // `rmdir` removes only an empty directory, so the socket and the FIFO have to go first.
    // Closing the listener does not remove the socket's file.
    ~SpecialFiles() {
        if (listener_ >= 0) close(listener_);
        unlink(socketPath().c_str());
        unlink(fifo().c_str());
        rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }
    std::string fifo() const { return dir_ + "/fifo.mem"; }
    std::string socketPath() const { return dir_ + "/socket.mem"; }

private:
    std::string dir_;
    int listener_ = -1;
};
#endif

// The cases tell the two failure channels apart. A path of a refused kind raises an error, while a
// character device is opened and judged by its contents: /dev/zero gives zeros, which lack the
// wave file's mark, so that message is printed and the call returns.
TEST(Gateway, OnlyRegularFilesAndCharacterDevicesAreOpened) {
    SpecialFiles special;
    const struct {
        const char* what;
        std::string path;
        std::string error;
        std::string printed;
    } cases[] = {
#if defined(_WIN32)
        {"named pipe", special.fifo(), "Can't open file.\n", ""},
        {"directory", special.dir(), "Can't open file.\n", ""},
        {"character device", "NUL", "", ""},   // opened, and empty
#else
        {"FIFO", special.fifo(), "Can't open file.\n", ""},
        {"listening socket", special.socketPath(), "Can't open file.\n", ""},
        {"directory", special.dir(), "Can't open file.\n", ""},
        {"character device", "/dev/zero", "", "Not Wave file.\n"},
#endif
    };
    for (const auto& c : cases) {
        // An open that blocks (a FIFO without a writer) must fail the test, not hang it.
        auto pending = std::async(std::launch::async, [&] { return support::load(c.path); });
        // Ten seconds is far more than a refusal needs, so running out means the open is stuck.
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the call did not return within 10 s";
#if !defined(_WIN32)
            // A writer that comes and goes lets the blocked open return.
            int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            // Opened without blocking, a FIFO that has no reader gives an error and no descriptor,
            // so there may be nothing to close.
            if (writer >= 0) close(writer);
#endif
        }
        // `get` waits as long as the call lasts, so a stuck open must have been released by now or
        // the whole test program would hang here.
        support::Load load = pending.get();
        EXPECT_EQ(load.result.errored, !c.error.empty()) << c.what;
        EXPECT_EQ(load.result.error, c.error) << c.what;
        EXPECT_EQ(load.result.printed, c.printed) << c.what;
        for (const host::Array& o : load.result.outputs) EXPECT_FALSE(o) << c.what;
        EXPECT_EQ(load.result.liveBlocks, 0u) << c.what;
        EXPECT_EQ(load.filesLeftOpen, 0) << c.what;
    }
}

// MATLAB's characters are UTF-16; the name is opened as UTF-8 of them, each
// unit taking up to three bytes.
TEST(Gateway, ANameInAnyScriptIsOpened) {
    // The 44 units before the ending take 126 bytes as UTF-8: 6 for the first four and 3 for each
    // of the other 40. That is more than two bytes a unit, which would give only 88.
    std::vector<mxChar> units = {0xE4, ' ', 0xDF, ' '};   // "ä ß "
    units.insert(units.end(), 40, 0x6E2C);                // 測
    std::string name = "\xC3\xA4 \xC3\x9F ";
    for (int i = 0; i < 40; ++i) name += "\xE6\xB8\xAC";
    // A name of this process's own: the test's variants run at once.
    const std::string end = "-" + std::to_string(std::random_device{}()) + ".mem";
    name += end;
    // The ending is plain ASCII, so each byte is one unit.
    for (char c : end) units.push_back(static_cast<mxChar>(c));
    const std::string directory = support::tempDirectory();
    std::vector<mxChar> path(directory.begin(), directory.end());
    path.push_back('/');
    path.insert(path.end(), units.begin(), units.end());
    const std::string file = directory + "/" + name;
    std::FILE* f = support::openFile(file, "wb");
    ASSERT_TRUE(f);
    const writer::Bytes recording = support::oneChannelRecording(2, {{1, 2}});
    // The file has to be complete and closed before the call opens it, or a failure here would
    // look like a failure to read the name.
    ASSERT_EQ(std::fwrite(recording.data(), 1, recording.size(), f), recording.size());
    ASSERT_EQ(std::fclose(f), 0);
    const host::Array array = host::makeChars(path);
    const host::CallResult r = host::call(5, {array.get()});
    // Removed before the checks, so that an assertion that ends the test early leaves no file
    // behind.
    support::removeFile(file);
    EXPECT_FALSE(r.errored) << r.error;
    ASSERT_TRUE(r.outputs[2]);
    EXPECT_EQ(mxGetM(r.outputs[2].get()), 2u);
}

// C file functions stop at the first NUL, so a name passed on with one inside would open the file
// named by its front part. Here that file exists, and only a check of the name itself can refuse
// it.
TEST(Gateway, NameWithANulIsNotOpened) {
    // The name up to the NUL is a file that exists.
    support::TempFile file(support::oneChannelRecording(2, {{1, 2}}));
    const std::string path = file.path();
    // The same file under a name of an even length, for two rows.
    std::string evenPath = path;
    // A separator doubled: on Windows the temporary folder's are backslashes.
    const size_t separator = evenPath.find_last_of("/\\");
    // Two rows need an even number of characters. A doubled separator names the same file, so it
    // adds one character without changing what is opened.
    if (evenPath.size() % 2) evenPath.insert(separator, 1, evenPath[separator]);
    auto units = [](const std::string& s) { return std::vector<mxChar>(s.begin(), s.end()); };
    // Builds the name as units, not as a C string, so that the NUL and whatever follows it stay in
    // the array and count in its length.
    auto withNul = [&](const std::string& before, const std::string& after) {
        std::vector<mxChar> name = units(before);
        name.push_back(0);
        for (char c : after) name.push_back(static_cast<unsigned char>(c));
        return name;
    };
    const struct {
        const char* what;
        std::vector<mxChar> name;
        size_t rows;   // the host's char arrays are read column by column
        std::string error;
    } cases[] = {
        {"whole name", units(path), 1, ""},
        {"NUL inside", withNul(path, ".bak"), 1, "Can't open file.\n"},
        {"NUL at the end", withNul(path, ""), 1, "Can't open file.\n"},
        {"two rows, column by column", units(evenPath), 2, ""},
        {"two rows, NUL in the last column", withNul(evenPath, "x"), 2, "Can't open file.\n"},
    };
    for (const auto& c : cases) {
        // The columns are found by dividing, and a remainder would drop the last characters of the
        // name without a word.
        ASSERT_EQ(c.name.size() % c.rows, 0u) << c.what;
        host::Array name = host::makeChars(c.name);
        // Only the shape changes and the characters stay where they are. Read column by column,
        // the two rows give the name back in its order. The last case adds a NUL and an x to an
        // even length, so those two make up the last column.
        mxSetM(name.get(), c.rows);
        mxSetN(name.get(), c.name.size() / c.rows);
        const int before = support::openFileCount();
        host::CallResult r = host::call(5, {name.get()});
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.outputs[0] != nullptr, c.error.empty()) << c.what;
        EXPECT_EQ(r.liveBlocks, 0u) << c.what;
        EXPECT_EQ(support::openFileCount(), before) << c.what;
    }
}

TEST(Gateway, NameThatDoesNotFitItsBufferIsNotOpened) {
    // Three-byte characters overflow a buffer of two bytes per character, and
    // a name cut short could name another file.
    host::Array name = host::makeChars({0x2603, 0x2603, 0x2603});
    host::CallResult r = host::call(5, {name.get()});
    EXPECT_EQ(r.error, "Can't open file.\n");
    EXPECT_EQ(r.liveBlocks, 0u);
}

// Each case damages one place in a small good recording. Trouble found after the file is open
// never raises an error: the call returns, prints a message or stays silent, and has set either no
// outputs or all five.
TEST(Gateway, FailuresInTheFileArePrintedAndTheCallReturns) {
    auto axis = [](uint32_t points, std::vector<ListEntry> entries) {
        TimeAxis a;
        a.totalPoints = points;
        a.entries = std::move(entries);
        return a;
    };
    const Bytes good = support::oneChannelRecording(2, {{7, 8}});
    // Works on a copy, so `good` stays whole for the next case.
    auto changed = [&](size_t at, const std::string& bytes) {
        Bytes b = good;
        putText(b, at, bytes);
        return b;
    };
    // The information section starts right after the first 1024 bytes. The data section's place is
    // found by building the same section again and taking its size, so it follows the writer if
    // the section grows. The axis and settings here must match those of `good`.
    const size_t info = 1024;
    const size_t data = 1024 + infoSection({timeAxisBlock(axis(2, {analog(0, 0)})),
                                            analogSettingsBlock(unitSettings(0, 0))}).size();
    // The section header takes 32 bytes. The 80 after it are a block header of 32 and a point
    // record of 48, which is why the cases below spoil the block's tag at `data + 32` and the
    // record's at `data + 64`.
    const size_t samples = data + 32 + 80;   // after the section, block header and record
    // Samples are two bytes each. A file cut 3 bytes into them still gives the first point, 7, and
    // the second stays 0 with a message. Cut after 2 bytes, the same file is good for a call that
    // asks for one point only, and fails when both are wanted.
    const struct {
        const char* what;
        Bytes file;
        std::vector<double> args;
        std::string printed;
        int assigned;   // outputs assigned: 0 or 5
        std::vector<double> analog;
    } cases[] = {
        {"good", good, {}, "", 5, {7, 8}},
        {"short header", Bytes(good.begin(), good.begin() + 1000), {}, "", 0, {}},
        {"not a wave file", changed(512, "HX"), {}, "Not Wave file.\n", 0, {}},
        {"another model", changed(24, "R5T0"), {}, "Not R4T0 MEM file.\n", 0, {}},
        {"info offset without digits", [&] {
             // The offset of the information section is text at byte 540. Letters there give no
             // number, and the call ends silently with no outputs.
             Bytes b = good;
             putText(b, 540, "ZZZZZZZZ");
             return b;
         }(), {}, "", 0, {}},
        // The seek fails and reading goes on at byte 1024, where the section is.
        {"negative info offset", [&] {
             Bytes b = good;
             putText(b, 540, "-0000001");
             return b;
         }(), {}, "", 5, {7, 8}},
        {"no info section tag", changed(info, "LWBBWINX"), {}, "", 0, {}},
        {"time axis 2 missing", good, {2}, "Time Axis Error. \n", 0, {}},
        {"first point past the end", good, {1, 3}, "", 0, {}},
        {"empty channel list", support::simpleRecording(axis(2, {}), {}, {}), {}, "Data Error.\n", 0, {}},
        {"no points", support::simpleRecording(axis(0, {analog(0, 0)}), {}, {}), {}, "Data Error.\n", 0, {}},
        {"no data section tag", changed(data, "LWBBWINF"), {}, "Data Error.\n", 5, {0, 0}},
        {"no data block tag", changed(data + 32, "LXIIWBLX"), {}, "Data Error.\n", 5, {0, 0}},
        {"no point record tag", changed(data + 64, "SX__BLKQ"), {}, "Data Error.\n", 5, {0, 0}},
        {"cut in a sample word", Bytes(good.begin(), good.begin() + samples + 3), {}, "Data Error.\n", 5, {7, 0}},
        {"cut before the next block", Bytes(good.begin(), good.begin() + samples + 2), {1, 0, 1}, "", 5, {7}},
        {"ends where a block is due", Bytes(good.begin(), good.begin() + samples + 2), {}, "Data Error.\n", 5, {7, 0}},
    };
    for (const auto& c : cases) {
        // The arguments follow the path in the call's order, so {1, 3} asks for axis 1 from point
        // 3, which a recording of 2 points does not have.
        support::Load load = support::loadBytes(c.file, c.args);
        EXPECT_FALSE(load.result.errored) << c.what;
        EXPECT_EQ(load.result.printed, c.printed) << c.what;
        EXPECT_EQ(load.result.liveBlocks, 0u) << c.what;
        EXPECT_EQ(load.filesLeftOpen, 0) << c.what;
        int assigned = 0;
        // Any count other than 0 or 5 fails the next check, so a partly set row of outputs is
        // caught as well.
        for (const host::Array& o : load.result.outputs) assigned += o != nullptr;
        EXPECT_EQ(assigned, c.assigned) << c.what;
        if (assigned == 5) {
            // The values are compared even when the call printed an error: points read before the
            // damage are kept, and those never reached are 0.
            EXPECT_EQ(support::doubleValues(load.result.outputs[3].get()), c.analog) << c.what;
        }
    }
}

TEST(Gateway, RangeEndingAtABlockEndStillReadsTheNextHeader) {
    Bytes whole = support::oneChannelRecording(4, {{1, 2}, {3, 4}});
    // The second block is 32 bytes of header, 48 of point record and 4 for its two samples, so 84
    // bytes come off the end.
    Bytes cut(whole.begin(), whole.end() - (32 + 48 + 4));   // without the second block
    // Points 0 and 1 fill the first block exactly. The reader goes on to the next block's header
    // all the same, so the cut file gives a message although both points are there. A range that
    // ends inside a block does not look that far.
    EXPECT_EQ(support::loadBytes(whole, {1, 0, 2}).result.printed, "");
    EXPECT_EQ(support::loadBytes(cut, {1, 0, 2}).result.printed, "Data Error.\n");
}

TEST(Gateway, FileLeftOpenByAnEndedCallIsClosedByTheNext) {
    // MATLAB and Octave end the call when an allocation fails, past the
    // module's own cleanup.
    support::TempFile file(support::oneChannelRecording(2, {{1, 2}}));
    host::Array name = host::makeString(file.path());
    const int before = support::openFileCount();
    // A full call is counted first, because the allocation to fail is found by counting back from
    // the last one.
    const size_t allocations = host::call(5, {name.get()}).allocations;
    host::CallOptions options;
    options.failAllocationAt = allocations - 5;   // the first output
    options.failureEndsCall = true;
    host::CallResult ended = host::call(5, {name.get()}, options);
    EXPECT_EQ(ended.error, "Out of memory.\n");
    // One file more than before shows that the call really was ended past its cleanup. Without
    // this check the test could pass with nothing left open to close.
    EXPECT_EQ(support::openFileCount(), before + 1);
    host::CallResult next = host::call(5, {name.get()});
    EXPECT_FALSE(next.errored);
    // The second call has to close two files, its own and the one left behind, to bring the count
    // back.
    EXPECT_EQ(support::openFileCount(), before);
}

// The same leftover file as in the test above, but no call comes between the ended one and the
// unloading, since that call would close the file itself.
TEST(Gateway, UnloadingClosesAFileAnEndedCallLeftOpen) {
    // Unloading the module (Octave's and MATLAB's clear) before any later call.
    support::TempFile file(support::oneChannelRecording(2, {{1, 2}}));
    host::Array name = host::makeString(file.path());
    const int before = support::openFileCount();
    const size_t allocations = host::call(5, {name.get()}).allocations;
    host::CallOptions options;
    options.failAllocationAt = allocations - 5;   // the first output
    options.failureEndsCall = true;
    host::CallResult ended = host::call(5, {name.get()}, options);
    EXPECT_EQ(ended.error, "Out of memory.\n");
    EXPECT_EQ(support::openFileCount(), before + 1);
    // Stands in for the host's clear, and from here only the module's own exit work can close the
    // file.
    host::unloadModule();
    EXPECT_EQ(support::openFileCount(), before);
    // The module works on after a reload.
    support::Load again = support::load(file.path());
    EXPECT_FALSE(again.result.errored);
    EXPECT_EQ(again.filesLeftOpen, 0);
}

TEST(Gateway, OutputThatCannotBeCreated) {
    Bytes file = support::oneChannelRecording(2, {{1, 2}});
    host::CallOptions options;
    // With room for one element, every output that holds more fails to be made, while the one with
    // no elements still fits.
    options.maxArrayElements = 1;   // the 8 x 16 map cannot be made
    support::Load load = support::loadBytes(file, {}, options);
    // Both messages come from one call: the map that cannot be made is reported first, and the
    // call goes on far enough to report the data too. Nothing is raised.
    EXPECT_EQ(load.result.printed, "Memory Error.\nData Error.\n");
    EXPECT_FALSE(load.result.outputs[0]);
    EXPECT_FALSE(load.result.outputs[1]);   // 1 x 4
    EXPECT_FALSE(load.result.outputs[2]);   // 2 x 1
    EXPECT_TRUE(load.result.outputs[4]);    // the empty logic output is still made
    EXPECT_EQ(load.result.liveBlocks, 0u);
    EXPECT_EQ(load.filesLeftOpen, 0);
}

// Each output's class, dimensions and bytes, to compare calls bit for bit.
std::vector<std::vector<uint8_t>> outputBits(const host::CallResult& r) {
    // An output that is missing gives a single 0 byte. One that exists but is empty has its class
    // and dimensions as well, so the two never compare equal.
    std::vector<std::vector<uint8_t>> bits;
    for (const host::Array& o : r.outputs) {
        std::vector<uint8_t> b = {static_cast<uint8_t>(o ? mxGetClassID(o.get()) : 0)};
        if (o) {
            // The dimensions go in as raw bytes ahead of the data, so that a 2 x 3 and a 3 x 2
            // array with the same values differ.
            for (size_t d : host::dimensions(o.get()))
                b.insert(b.end(), reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d + 1));
            const uint8_t* data = host::bytes(o.get());
            b.insert(b.end(), data, data + mxGetNumberOfElements(o.get()) * mxGetElementSize(o.get()));
        }
        bits.push_back(b);
    }
    return bits;
}

TEST(Gateway, IgnoredThreadSettingWarnsOncePerProcess) {
    const char* before = std::getenv("QELBOR_THREADS");
    const bool wasSet = before != nullptr;
    // Copied into a string because the pointer from `getenv` may no longer hold once the variable
    // is changed.
    const std::string saved = wasSet ? before : "";
    support::TempFile file(recordings::rich());
    support::unsetEnv("QELBOR_THREADS");
    // Loaded with the variable unset, this is what each setting's outputs have to match bit for
    // bit, ignored or not.
    const support::Load reference = support::load(file.path());
    ASSERT_FALSE(reference.result.errored);
    ASSERT_TRUE(reference.result.outputs[3]);
    // The order of the rows matters. The first "abc" uses up the process's only warning, so the
    // second and the "0" after it are ignored in silence. A bad setting used earlier in the same
    // process would leave this row nothing to say.
    const struct {
        const char* setting;
        std::string warnings;
    } cases[] = {
        // Used as they are, or as 256 when larger: nothing to say.
        {"1", ""},
        {"300", ""},
        {"abc", "QELBOR_THREADS=abc is not a whole number of 1 or more: ignored\n"},
        // Said once per process: no more after the first.
        {"abc", ""},
        {"0", ""},
    };
    for (const auto& c : cases) {
        support::setEnv("QELBOR_THREADS", c.setting);
        const support::Load load = support::load(file.path());
        EXPECT_EQ(load.result.warnings, c.warnings) << c.setting;
        EXPECT_EQ(load.result.printed, "") << c.setting;
        EXPECT_FALSE(load.result.errored) << c.setting;
        EXPECT_EQ(load.result.liveBlocks, 0u) << c.setting;
        EXPECT_TRUE(outputBits(load.result) == outputBits(reference.result)) << c.setting;
    }
    // Taking the warning directly shows that none is still waiting to be passed on by a later
    // call.
    EXPECT_EQ(takeThreadsWarning(), nullptr);
    // A variable that was not set before is removed again, since an empty value is not the same as
    // none.
    if (wasSet) support::setEnv("QELBOR_THREADS", saved.c_str());
    else support::unsetEnv("QELBOR_THREADS");
}

// QELBOR_THREADS set for one test, then put back.
class ThreadSetting {
public:
    // The old value is copied before the new one is set, as setting it may end the life of the
    // text that `getenv` returned.
    explicit ThreadSetting(const char* value) {
        const char* before = std::getenv("QELBOR_THREADS");
        wasSet_ = before != nullptr;
        if (wasSet_) saved_ = before;
        support::setEnv("QELBOR_THREADS", value);
    }
    // Runs as well when a failed assertion leaves the test early, so the setting cannot leak into
    // the tests that follow.
    ~ThreadSetting() {
        if (wasSet_) support::setEnv("QELBOR_THREADS", saved_.c_str());
        else support::unsetEnv("QELBOR_THREADS");
    }

private:
    bool wasSet_ = false;
    std::string saved_;
};

TEST(Gateway, DecodingThreadsAreKeptBetweenCallsAndJoinedWhenTheModuleIsUnloaded) {
    ThreadSetting four("4");
    support::TempFile file(recordings::longRecording(20000));
    // Threads kept from earlier tests in this process would be counted in `alone`, so they are
    // ended first.
    host::unloadModule();
    const int alone = support::processThreadsOnceAtMost(support::processThreads());
    const support::Load first = support::load(file.path());
    ASSERT_FALSE(first.result.errored);
    // Four threads decode in all, and the calling thread is one of them, so the process has three
    // more than before.
    EXPECT_EQ(support::processThreads(), alone + 3);
    // A different range, so the kept threads are given new work and not a repeat of the first
    // call.
    const support::Load second = support::load(file.path(), {1, 5000, 10000});
    EXPECT_EQ(support::processThreads(), alone + 3);   // the same three, not three more
    host::unloadModule();
    // The count has to be back where it began, which shows that the threads are gone and not
    // merely idle.
    EXPECT_EQ(support::processThreadsOnceAtMost(alone), alone);
    // A reloaded module starts them again and reads the same.
    const support::Load again = support::load(file.path());
    EXPECT_EQ(support::processThreads(), alone + 3);
    EXPECT_TRUE(outputBits(again.result) == outputBits(first.result));
    // Leaves no decoding threads running for the tests after this one.
    host::unloadModule();
}

#if !defined(_WIN32)
// The parent loads once before the fork, so threads already exist that the child does not get:
// `fork` copies only the thread that calls it. The child has to start threads of its own, decode
// the same outputs, and get through its exit work.
TEST(Gateway, AChildOfForkDecodesOnThreadsOfItsOwnAndExits) {
    ThreadSetting four("4");
    support::TempFile file(recordings::longRecording(20000));
    const support::Load reference = support::load(file.path());
    ASSERT_FALSE(reference.result.errored);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's threads are not in the child: waiting on them at exit would hang.
        alarm(30);
        const support::Load load = support::load(file.path());
        // The child ends here and never returns into the test program, which would run the
        // remaining tests twice. `std::exit` also runs the exit work that is being tested, and the
        // code, 0 or 1, carries the comparison to the parent.
        std::exit(outputBits(load.result) == outputBits(reference.result) ? 0 : 1);
    }
    int status = 0;
    // The wait has a limit, because the child's alarm ends it by a signal after 30 seconds if it
    // hangs.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // An exit code means something only for a child that exited by itself. For one ended by a
    // signal, -1 stands in and fails the check.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}
#endif

}  // namespace
