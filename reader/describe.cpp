/*
 * Formats an already filled RecordingInfo in two ways and keeps no state between calls. For text,
 * recordingText runs axisText on both axes, which passes times through numberText and
 * readableSeconds and takes its channel names from analogColumnNames. For JSON, recordingJson runs
 * axisJson on both axes and stores the doubles as they are, without the rounding of the text. The
 * logic column names stand apart from both paths.
 */
#include "describe.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "recording/recording.h"

namespace qelbor {

namespace {

using Json = nlohmann::ordered_json;

// Json keeps insertion order, so the order of the assignments here is the order of the keys in the
// output.
Json axisJson(const AxisInfo& a) {
    Json j;
    j["present"] = a.present;
    j["points"] = a.points;
    j["pointsReadable"] = a.pointsReadable;
    j["dataEndsEarly"] = a.dataEndsEarly;
    // A present axis without points still has a period and a zero point, but no first or last
    // time, so those two become null.
    const bool timed = a.present && a.points > 0;
    j["samplePeriod"] = a.present ? Json(a.samplePeriod) : Json(nullptr);
    j["zeroPoint"] = a.present ? Json(a.zeroPoint) : Json(nullptr);
    j["firstTime"] = timed ? Json(a.firstTime) : Json(nullptr);
    j["lastTime"] = timed ? Json(a.lastTime) : Json(nullptr);
    // Starting from an array makes an axis without channels give [] and not null. An unfilled
    // channel stays in as [null, null], so that an index in the list is still the column number.
    Json analog = Json::array();
    for (const AnalogChannel& c : a.analogChannels)
        analog.push_back(c.filled ? Json::array({c.unit, c.channel}) : Json::array({nullptr, nullptr}));
    j["analogChannels"] = analog;
    j["logicUnits"] = a.logicUnits;
    j["probes"] = a.probes;
    if (a.present) {
        Json map = Json::array();
        for (int u = 0; u < 8; ++u) {
            std::string row;
            // The map is stored with u running fastest: row 2, character 3 comes from index 2 + 8
            // * 3 = 26.
            for (int c = 0; c < 16; ++c) row += a.channelMap[u + 8 * c];
            map.push_back(row);
        }
        j["channelMap"] = map;
    } else {
        j["channelMap"] = nullptr;
    }
    return j;
}

}  // namespace

std::string numberText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The rounded digits and the exponent, without trailing zeros; the
    // layout is then Python's.
    char text[64];
    // One digit before the point and 14 after it make 15. Rounding comes before the exponent is
    // read, so a carry such as 9.99... to 1.00... is already in it. to_chars writes no terminator;
    // r.ptr marks the end.
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 14);
    const std::string s(text, r.ptr);
    const size_t e = s.find('e');
    const bool negative = s[0] == '-';
    // At least one digit is kept, so zero leaves "0" with exponent 0 and comes out as "0.0".
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (s[i] != '.') digits += s[i];
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exponent = std::atoi(s.c_str() + e + 1);
    std::string out = negative ? "-" : "";
    if (exponent < -4 || exponent >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char tail[16];
        std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + tail;
    }
    // 0.0005 has digits "5" and exponent -4, which gives three zeros after the point.
    if (exponent < 0) return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    // Digits before the point. 1200 has digits "12" and exponent 3, so whole is 4 and two zeros
    // are added: "1200.0".
    const size_t whole = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0') + ".0";
    return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

std::string readableSeconds(double seconds) {
    struct Unit {
        double scale;
        const char* name;
    };
    static const Unit units[] = {{3600, "h"},     {60, "min"},    {1, "s"},       {1e-3, "ms"},
                                 {1e-6, "µs"}, {1e-9, "ns"}, {1e-12, "ps"}};
    const double size = std::fabs(seconds);
    // Zero, NaN and infinities skip the search and stay in seconds.
    const Unit* unit = &units[2];
    if (size != 0 && std::isfinite(size))
        for (const Unit& u : units) {
            unit = &u;
            // The units run from large to small, and the first that fits wins. The factor allows
            // for the six-digit rounding: 0.9999996 s reads "1 s", where an exact comparison would
            // give "1000 ms". Below a picosecond the loop runs out and leaves ps.
            if (size >= u.scale * 0.9999995) break;
        }
    char text[64];
    std::snprintf(text, sizeof text, "%.6g %s", seconds / unit->scale, unit->name);
    return text;
}

std::string analogColumnName(const AnalogChannel& c, int column) {
    // The position is used only for unfilled columns, where it keeps their names apart.
    return c.filled ? "u" + std::to_string(c.unit) + "c" + std::to_string(c.channel)
                    : "unfilled" + std::to_string(column);
}

// The number after "logic" is the unit's position on the axis, not its entry in logicUnits: if
// that holds only unit 3, its columns still start with "logic0".
std::string logicColumnName(int column) {
    const int within = column % kLogicColumnsPerUnit;
    const int bits = kLogicColumnsPerUnit / kProbesPerUnit;
    return "logic" + std::to_string(column / kLogicColumnsPerUnit) + "_p" + std::to_string(within / bits) + "b" +
           std::to_string(within % bits);
}

std::vector<std::string> analogColumnNames(const AxisInfo& axis) {
    std::vector<std::string> names;
    for (size_t c = 0; c < axis.analogChannels.size(); ++c)
        names.push_back(analogColumnName(axis.analogChannels[c], static_cast<int>(c)));
    return names;
}

std::vector<std::string> logicColumnNames(const AxisInfo& axis) {
    std::vector<std::string> names;
    for (size_t c = 0; c < axis.logicUnits.size() * kLogicColumnsPerUnit; ++c)
        names.push_back(logicColumnName(static_cast<int>(c)));
    return names;
}

std::string axisText(const AxisInfo& a, int number, const std::string& indent) {
    std::string out = indent + "time axis " + std::to_string(number) + ": ";
    if (!a.present) return out + "not in the recording\n";
    const std::string more = indent + "  ";
    out += std::to_string(a.points) + " points";
    if (a.dataEndsEarly) out += " (" + std::to_string(a.pointsReadable) + " readable: the data ends early)";
    out += ", period " + numberText(a.samplePeriod) + " s (" + readableSeconds(a.samplePeriod) + "), zero point " +
           std::to_string(a.zeroPoint) + "\n";
    if (a.points > 0)
        out += more + "time: " + numberText(a.firstTime) + " s to " + numberText(a.lastTime) + " s (" +
               readableSeconds(a.firstTime) + " to " + readableSeconds(a.lastTime) + ")\n";
    out += more + "analog channels";
    if (a.analogChannels.empty()) {
        out += ": none\n";
    } else {
        out += " (" + std::to_string(a.analogChannels.size()) + ", in column order):";
        for (const std::string& name : analogColumnNames(a)) out += " " + name;
        out += "\n";
    }
    out += more + "logic units";
    // Without logic units the text ends here, and the probes are not listed.
    if (a.logicUnits.empty()) return out + ": none\n";
    out += " (" + std::to_string(a.logicUnits.size()) + "):";
    for (int u : a.logicUnits) out += " " + std::to_string(u);
    out += "; probes in use:";
    for (int p : a.probes) out += " " + std::to_string(p);
    return out + (a.probes.empty() ? " none\n" : "\n");
}

std::string recordingText(const RecordingInfo& info, const std::string& name) {
    return name + ": " + std::to_string(info.fileSize) + " bytes\n" + axisText(info.axes[0], 1, "  ") +
           axisText(info.axes[1], 2, "  ");
}

nlohmann::ordered_json recordingJson(const RecordingInfo& info) {
    Json j;
    j["fileSize"] = info.fileSize;
    j["size"] = info.fileSize;   // the name of old, for the documents and scripts that read it
    j["axes"] = Json::array({axisJson(info.axes[0]), axisJson(info.axes[1])});
    return j;
}

}  // namespace qelbor
