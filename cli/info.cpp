// `qelbor info`: what each recording holds, as text or as one JSON document.
#include <unistd.h>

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

int runInfo(const std::vector<std::string>& files, bool json) {
    int status = kExitOk;
    std::ostringstream text;
    Json document;
    document["files"] = Json::array();
    bool first = true;
    for (const std::string& path : files) {
        Json entry;
        entry["file"] = path;
        if (!validUtf8(path)) entry["fileBytes"] = hexBytes(path);
        try {
            const qelbor::RecordingInfo info = qelbor::describe(path);
            entry.update(qelbor::recordingJson(info));
            if (!json) {
                text << (first ? "" : "\n") << qelbor::recordingText(info, path);
                first = false;
            }
        } catch (const qelbor::Error& e) {
            status = kExitFailed;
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
    if (!writeAll(STDOUT_FILENO, all.data(), all.size())) {
        complain("cannot write standard output: " + errorText(errno));
        return kExitFailed;
    }
    return status;
}

}  // namespace cli
