// The 1024-byte file header: marks, messages and the two offset texts.
#include <gtest/gtest.h>

#include "support.h"

namespace {

// Both sections are empty, so the tests see what the header alone decides.
writer::Bytes header(const writer::FileHeader& h) { return writer::recordingFile(h, {}, {}); }

std::string runHeader(const writer::Bytes& contents) {
    support::OpenRecording f(contents);
    host::CallResult r = support::runInHost([&] {
        // No case expects an offset of -7, so "no -7 -7" shows that a rejected header leaves both
        // results unwritten.
        int32_t info = -7, data = -7;
        bool ok = readFileHeader(f.file(), &info, &data);
        // The position shows how much was consumed: a wrong mark still leaves the file at 1024,
        // past the whole header, while a file of 1023 bytes leaves it at its end.
        mexPrintf("%s %d %d @%lld", ok ? "ok" : "no", info, data, static_cast<long long>(f.file()->position));
    });
    EXPECT_EQ(r.liveBlocks, 0u);
    return r.printed;
}

TEST(Header, MarksAndTheirMessagesInOrder) {
    // Starts from a header that is accepted, so a case's result comes from its own change. The
    // offsets differ, 0x400 = 1024 and 0x800 = 2048, so swapped results would show.
    auto with = [](auto change) {
        writer::FileHeader h;
        h.infoText = "00000400";
        h.dataText = "00000800";
        change(h);
        return header(h);
    };
    const struct { writer::Bytes file; std::string printed; } cases[] = {
        {with([](auto&) {}), "ok 1024 2048 @1024"},
        {with([](auto& h) { h.model = "R4TX"; }), "ok 1024 2048 @1024"},   // fourth character free
        {with([](auto& h) { h.wave = "HX"; }), "Not Wave file.\nno -7 -7 @1024"},
        // No "HM": the wave message wins over a wrong model.
        {with([](auto& h) { h.hm = "hm"; h.model = "XXXX"; }), "Not Wave file.\nno -7 -7 @1024"},
        {with([](auto& h) { h.model = "R3T0"; }), "Not R4T0 MEM file.\nno -7 -7 @1024"},
        {with([](auto& h) { h.mem = "MEN"; }), "Not R4T0 MEM file.\nno -7 -7 @1024"},
    };
    for (const auto& c : cases) EXPECT_EQ(runHeader(c.file), c.printed);
}

TEST(Header, ShortFileIsRejectedSilently) {
    writer::Bytes h = header({});
    EXPECT_EQ(runHeader(writer::Bytes(h.begin(), h.begin() + 1023)), "no -7 -7 @1023");
    EXPECT_EQ(runHeader(writer::Bytes(h.begin(), h.begin() + 1024)), "ok 1024 1024 @1024");
}

TEST(Header, OffsetTextsFollowStrtolRules) {
    // The texts are hexadecimal: 1F0 is 256 + 15 * 16 = 496. The second case passes the length 8
    // because a std::string made from a bare literal ends at its first NUL. 80000000 is one more
    // than int32_t holds and must not turn negative.
    const struct { std::string text; int32_t expected; } cases[] = {
        {"000001F0", 496},
        {std::string("1F0\0\0\0\0\0", 8), 496},
        {"  \t1f0zz", 496},          // leading white space, stops at a non-digit
        {"+0x1F0\0\0", 496},
        {"-10\0\0\0\0\0", -16},
        {"0x\0\0\0\0\0\0", 0},       // "0" then a stop
        {"ZZZZZZZZ", 0},
        {"        ", 0},
        {"7FFFFFFF", 2147483647},
        {"80000000", 2147483647},    // clamped
        {"FFFFFFFF", 2147483647},
    };
    for (const auto& c : cases) {
        writer::FileHeader h;
        h.infoText = c.text;
        h.dataText = "0000ABCD";
        EXPECT_EQ(runHeader(header(h)), "ok " + std::to_string(c.expected) + " 43981 @1024") << c.text;
    }
}

TEST(Header, EachOffsetComesFromItsOwnEightBytes) {
    writer::FileHeader h;
    h.infoText = "00000400";   // no NUL: must not run on into bytes 548...
    h.dataText = "0000000A";
    writer::Bytes file = header(h);
    // Run on, the first text would read 00000400FFFF and clamp to 2147483647; the second would
    // read 0000000A1234, which is 660020 instead of 10.
    writer::putText(file, 548, "FFFF");
    writer::putText(file, 572, "1234");
    EXPECT_EQ(runHeader(file), "ok 1024 10 @1024");
}

}  // namespace
