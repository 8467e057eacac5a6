// `qelbor info`: what each recording holds, as text or as one JSON document.
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "common.h"
#include "reader/reader.h"

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

std::string withoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string channelName(const qelbor::AnalogChannel& c) {
    return c.filled ? "u" + std::to_string(c.unit) + "c" + std::to_string(c.channel) : "(none)";
}

Json axisJson(const qelbor::AxisInfo& a) {
    Json j;
    j["present"] = a.present;
    j["points"] = a.points;
    j["pointsReadable"] = a.pointsReadable;
    j["dataEndsEarly"] = a.dataEndsEarly;
    const bool timed = a.present && a.points > 0;
    j["samplePeriod"] = a.present ? Json(a.samplePeriod) : Json(nullptr);
    j["zeroPoint"] = a.present ? Json(a.zeroPoint) : Json(nullptr);
    j["firstTime"] = timed ? Json(a.firstTime) : Json(nullptr);
    j["lastTime"] = timed ? Json(a.lastTime) : Json(nullptr);
    Json analog = Json::array();
    for (const qelbor::AnalogChannel& c : a.analogChannels)
        analog.push_back(c.filled ? Json::array({c.unit, c.channel}) : Json::array({nullptr, nullptr}));
    j["analogChannels"] = analog;
    j["logicUnits"] = a.logicUnits;
    Json probes = Json::array();
    for (int p = 0; p < 4; ++p)
        if (a.probes[p]) probes.push_back(p);
    j["probes"] = probes;
    if (a.present) {
        Json map = Json::array();
        for (int u = 0; u < 8; ++u) {
            std::string row;
            for (int c = 0; c < 16; ++c) row += a.channelMap[u + 8 * c];
            map.push_back(row);
        }
        j["channelMap"] = map;
    } else {
        j["channelMap"] = nullptr;
    }
    return j;
}

void printAxis(int number, const qelbor::AxisInfo& a) {
    std::cout << "  time axis " << number << ": ";
    if (!a.present) {
        std::cout << "not in the recording\n";
        return;
    }
    std::cout << a.points << " points";
    if (a.dataEndsEarly) std::cout << " (" << a.pointsReadable << " readable: the data ends early)";
    std::cout << ", period " << shortest(a.samplePeriod) << " s (" << readableSeconds(a.samplePeriod)
              << "), zero point " << a.zeroPoint << "\n";
    if (a.points > 0)
        std::cout << "    time: " << shortest(a.firstTime) << " s to " << shortest(a.lastTime) << " s ("
                  << readableSeconds(a.firstTime) << " to " << readableSeconds(a.lastTime) << ")\n";
    std::cout << "    analog channels";
    if (a.analogChannels.empty()) {
        std::cout << ": none\n";
    } else {
        std::cout << " (" << a.analogChannels.size() << ", in column order):";
        for (const qelbor::AnalogChannel& c : a.analogChannels) std::cout << " " << channelName(c);
        std::cout << "\n";
    }
    std::cout << "    logic units";
    if (a.logicUnits.empty()) {
        std::cout << ": none\n";
        return;
    }
    std::cout << " (" << a.logicUnits.size() << "):";
    for (int u : a.logicUnits) std::cout << " " << u;
    std::cout << "; probes in use:";
    bool any = false;
    for (int p = 0; p < 4; ++p)
        if (a.probes[p]) {
            std::cout << " " << p;
            any = true;
        }
    std::cout << (any ? "\n" : " none\n");
}

}  // namespace

int runInfo(const std::vector<std::string>& files, bool json) {
    int status = kExitOk;
    Json document;
    document["files"] = Json::array();
    bool first = true;
    for (const std::string& path : files) {
        Json entry;
        entry["file"] = path;
        try {
            const qelbor::RecordingInfo info = qelbor::describe(path);
            entry["size"] = info.fileSize;
            entry["axes"] = Json::array({axisJson(info.axes[0]), axisJson(info.axes[1])});
            if (!json) {
                std::cout << (first ? "" : "\n") << path << ": " << info.fileSize << " bytes\n";
                printAxis(1, info.axes[0]);
                printAxis(2, info.axes[1]);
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
    if (json) std::cout << document.dump(2) << "\n";
    std::cout.flush();
    return std::cout ? status : kExitFailed;
}

}  // namespace cli
