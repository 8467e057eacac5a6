// `qelbor info` from the outside: its text and JSON, and what it says of the
// files it cannot read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli_support.h"
#include "writer/recordings.h"

namespace {

using namespace clitest;

// Each test writes recordings into a temporary directory of its own, runs the tool there with
// relative names, and checks its exit status, standard error and standard output. Running in that
// directory keeps its path out of the output, so whole reports can be compared as fixed strings.
// The text report is matched byte for byte, while JSON is parsed first, so its spacing and line
// breaks are free to change. The constant below is the report of the undamaged recording, which
// the first test puts in front of the reports of the other files.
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

// Data that end early are no error for info: the shortfall stands in the report, standard error
// stays empty and the status is 0.
TEST(CliInfo, GoldenTextOfWholeCutAndDamagedRecordings) {
    TempDir dir;
    dir.write("rich.mem", recordings::rich());
    dir.write("cut.mem", recordings::cut());
    dir.write("damaged.mem", recordings::damaged());
    dir.write("one_axis.mem", recordings::analogOnly());
    const Outcome r = run({"info", "rich.mem", "cut.mem", "damaged.mem", "one_axis.mem"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The raw string opens with a line break, which makes the blank line between two files. Times
    // run from -zero point to (points - 1 - zero point), times the period: (0 - 3) * 25 µs = -75
    // µs and (23 - 3) * 25 µs = 500 µs. They count all 24 points even where 13 are readable. The
    // zero point of one_axis.mem is 2^32 + 5, so arithmetic that kept only 32 bits would start at
    // -0.001 s instead.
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

TEST(CliInfo, GoldenJsonWithAFileThatCannotBeRead) {
    TempDir dir;
    dir.write("cut.mem", recordings::cut());
    dir.write("logic.mem", recordings::logicOnly());
    // The missing file comes last and turns the status to 1, yet the two before it are still
    // reported in full.
    const Outcome r = run({"info", "--json", "cut.mem", "logic.mem", "missing.mem"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qelbor: missing.mem: cannot open: No such file or directory\n");
    // ordered_json keeps keys in the order written and compares them in that order, so moving a
    // key fails the test. Numbers must match exactly: 2.4999999999999998e-05 is a different double
    // from 2.5e-05, though the text report shows the latter. A channelMap string is a unit and its
    // characters are channels: "1001..." in first place gives [0,0] and [0,3].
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
    // Declared outside the macro because the comparison below still needs it.
    nlohmann::ordered_json got;
    ASSERT_NO_THROW(got = nlohmann::ordered_json::parse(r.out)) << r.out;
    EXPECT_EQ(got, golden) << got.dump(1);
}

TEST(CliInfo, UnreadableFilesSayWhyWithTheModulesMessage) {
    TempDir dir;
    writer::FileHeader header;
    // The model is the one header field changed here, so it is what the error kind must come from.
    header.model = "R5T0";
    dir.write("other.mem", writer::recordingFile(header, writer::infoSection({}), writer::dataSection({})));
    dir.write("short.mem", writer::Bytes(100, 0));
    // The last argument is the temporary directory itself.
    const Outcome r = run({"info", "--json", "other.mem", "short.mem", "."}, dir.path());
    EXPECT_EQ(r.status, 1);
    // One line for each file, including the short one, whose JSON message is empty.
    EXPECT_EQ(lineCount(r.err), 3) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["files"][0]["error"]["kind"], "notR4T0");
    EXPECT_EQ(j["files"][0]["error"]["message"], "Not R4T0 MEM file.");
    EXPECT_EQ(j["files"][1]["error"]["kind"], "notWave");
    // An empty message does not mean success, so a reader of the JSON has to go by the error's
    // kind.
    EXPECT_EQ(j["files"][1]["error"]["message"], "") << "Qelbor prints nothing for a file shorter than its header";
    EXPECT_EQ(j["files"][2]["error"]["description"], "cannot open: Is a directory");
}

// File names that are not UTF-8 keep the JSON valid: the name with
// replacement characters, and its bytes in fileBytes.
TEST(CliInfo, JsonStaysValidForNamesThatAreNotUtf8) {
    TempDir dir;
    // A hex escape takes in every hex digit that follows; it ends here only because a dot comes
    // next. A name going on with a digit or a letter from a to f would need the literal split.
    const std::string bad = "bad\xff\xfe.mem";
    dir.write(bad, recordings::rich());
    dir.write("\xc3\xa9t\xc3\xa9.mem", recordings::rich());
    const Outcome r = run({"info", "--json", bad, "\xc3\xa9t\xc3\xa9.mem", "missing\xff.mem"}, dir.path());
    EXPECT_EQ(r.status, 1);
    nlohmann::json j;
    ASSERT_NO_THROW(j = nlohmann::json::parse(r.out)) << r.out;
    // Stops here on a wrong count, since indexing a non-const array past its end would add null
    // entries instead of failing.
    ASSERT_EQ(j["files"].size(), 3u);
    // Each bad byte becomes one U+FFFD (ef bf bd), so ff fe gives two. Different bad names can
    // thus look the same here, and only fileBytes tells them apart.
    EXPECT_EQ(j["files"][0]["file"], "bad\xef\xbf\xbd\xef\xbf\xbd.mem");
    // Two hex digits a byte, over the whole name: 62 61 64 is "bad", then ff fe, then 2e 6d 65 6d
    // for ".mem".
    EXPECT_EQ(j["files"][0]["fileBytes"], "626164fffe2e6d656d");
    EXPECT_EQ(j["files"][0]["size"], 4016);
    EXPECT_EQ(j["files"][1]["file"], "\xc3\xa9t\xc3\xa9.mem");
    // Bytes above 7f alone do not call for fileBytes: this name is valid UTF-8 and passes
    // unchanged.
    EXPECT_FALSE(j["files"][1].contains("fileBytes"));
    // An entry that holds an error carries the bytes too.
    EXPECT_EQ(j["files"][2]["fileBytes"], "6d697373696e67ff2e6d656d");
    EXPECT_EQ(j["files"][2]["error"]["kind"], "cannotOpen");
}

}  // namespace
