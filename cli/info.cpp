// `qelbor info`: its options, then what each recording holds, as text or as
// one JSON document.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <iostream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "output.h"
#include "reader/describe.h"
#include "reader/reader.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

// The JSON writer is the judge of what it can write as it stands.
bool validUtf8(const std::string& text) {
    // With its default error handler dump() throws type_error on a byte sequence that is not
    // UTF-8; the text it returns is not needed.
    try {
        Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

// A name's bytes as lowercase hex, two digits a byte.
std::string hexBytes(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned: a negative char would give a negative index into digits.
    // 0xE9 becomes "e9".
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string withoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

// Takes the files one by one and gathers the whole output in memory, to be written once at the
// end. A file that cannot be read gets its complaint and, in the JSON, an error entry; the loop
// goes on and only the exit status remembers it.
int runInfo(const std::vector<std::string>& files, bool json) {
    int status = kExitOk;
    std::ostringstream text;
    Json document;
    // Set before the loop, so that an empty list of files still gives an array and not null.
    document["files"] = Json::array();
    bool first = true;
    for (const std::string& path : files) {
        Json entry;
        entry["file"] = path;
        // Added before the recording is read, so an entry that ends in an error carries the bytes
        // too.
        if (!validUtf8(path)) entry["fileBytes"] = hexBytes(path);
        try {
            const qelbor::RecordingInfo info = qelbor::describe(path);
            // Merges the recording's keys into the entry after "file"; ordered_json keeps them in
            // the order they were added.
            entry.update(qelbor::recordingJson(info));
            if (!json) {
                // The blank line goes before each description but the first one shown. `first`
                // changes only here, so a failed file at the start leaves no empty line at the
                // top.
                text << (first ? "" : "\n") << qelbor::recordingText(info, path);
                first = false;
            }
        } catch (const qelbor::Error& e) {
            status = kExitFailed;
            // When describe throws, the entry holds no more than the name and perhaps its bytes,
            // so the error stands in place of the recording's keys.
            entry["error"] = Json{{"kind", qelbor::kindName(e.kind())},
                                  {"message", withoutNewline(e.moduleMessage())},
                                  {"description", e.what()}};
            complain(path + ": " + e.what());
        }
        document["files"].push_back(entry);
    }
    // Replacement characters only where a name is not UTF-8, which
    // fileBytes then gives whole: the document is always valid JSON.
    if (json) text << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    const std::string all = text.str();
    // A failed write decides the status even when every recording was read, since the caller did
    // not get the output.
    if (!writeAll(STDOUT_FILENO, all.data(), all.size())) {
        complain("cannot write standard output: " + errorText(errno));
        return kExitFailed;
    }
    return status;
}

namespace {

// This text documents the keys and the exit statuses for users, so a change to the entries built
// in runInfo has to be made here too.
const char* kInfoFooter = R"(For each file, and each of the recording's two time axes: the points the axis
declares and, when the data section ends early or is damaged, how many of them
it holds whole; the sample period, the zero point (the point at time 0) and the
time of the first and last point, by Qelbor's rule (point - zero point) x period;
the analog channels as u<unit>c<channel> (u0c3: unit 0, channel 3) in the order
of Qelbor's analog columns; the logic units in the order of the logic columns
(16 per unit) and the probes in use; the file's size, numbers to 15 significant
digits (--json gives them exactly). Only the header, the info section and the
block headers are read: instant on a recording of any size.

--json writes one document: {"files": [{"file", "fileSize", "size" (fileSize's older
name), "axes": [axis 1, axis 2]}]},
each axis {"present", "points", "pointsReadable", "dataEndsEarly", "samplePeriod",
"zeroPoint", "firstTime", "lastTime", "analogChannels": [[unit, channel], ...],
"logicUnits", "probes", "channelMap": [8 strings of 16 '0'/'1', one per unit]};
a file that cannot be read has {"file", "error": {"kind", "message", "description"}}.
A name that is not UTF-8 has U+FFFD for each invalid byte in "file", and all its
bytes as lowercase hex in "fileBytes".

Exit status: 0, or 1 when a file cannot be read (the others are still shown).
A file whose data ends early is described, with its readable points: status 0.)";

// CLI11 stores the parsed values straight into the members that add() binds, so the object must
// stay alive and in place from add() through the parse to run().
class InfoCommand : public Command {
public:
    CLI::App* add(CLI::App& app) override {
        CLI::App* info = app.add_subcommand("info", "Show what each recording holds");
        info->add_option("FILE", files_, "Recordings")->required();
        info->add_flag("--json", json_, "Write one JSON document");
        // Where kWildcardHelp is empty, the footer ends without two stray line breaks.
        info->footer(std::string(kInfoFooter) + (*kWildcardHelp ? "\n\n" : "") + kWildcardHelp);
        return info;
    }

    // The patterns are expanded only now, after the parse has filled files_, so runInfo gets the
    // resulting list.
    int run() override { return runInfo(expandWildcards(files_), json_); }

private:
    std::vector<std::string> files_;
    bool json_ = false;
};

}  // namespace

std::unique_ptr<Command> infoCommand() { return std::make_unique<InfoCommand>(); }

}  // namespace cli
