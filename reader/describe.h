// What a recording holds, as text and as JSON: the one formatter of
// `qelbor info` and of Python's str(qelbor.info(...)), and the one JSON
// writer of `qelbor info --json` and of the dict the Python package reads.
#ifndef QELBOR_READER_DESCRIBE_H
#define QELBOR_READER_DESCRIBE_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader.h"

namespace qelbor {

// A double for people: rounded to 15 significant digits, so that a period
// of 10 µs reads "1e-05" and not the 9.999999999999999e-06 it is in binary
// (the JSON keeps that), then as Python's repr writes it: fixed notation
// from 1e-4 up to 1e16 ("0.0005", "0.0", "-858993.4602"), scientific beyond
// ("2.5e-05", "1e+16").
std::string numberText(double value);

// Seconds in the unit that suits them best, to six significant digits:
// "25 µs", "-1.5 ms", "0 s", "11.9304 h".
std::string readableSeconds(double seconds);

// The names of the columns, as the CSV's header, the Python package and
// its xarray backend give them. Analog column `column`: "u0c3", or
// "unfilled5" for a column no channel fills.
std::string analogColumnName(const AnalogChannel& channel, int column);
// Logic column `column`, 16 a logic unit: "logic1_p2b3" for column
// 16 * 1 + 4 * 2 + 3, bit 3 of probe 2 of the axis's second logic unit.
std::string logicColumnName(int column);
// Every analog or logic column of the axis, in column order.
std::vector<std::string> analogColumnNames(const AxisInfo& axis);
std::vector<std::string> logicColumnNames(const AxisInfo& axis);

// Time axis `number` (1 or 2), its first line "time axis N: ..." and the
// lines after it indented by two more spaces, each line after `indent`
// and ending in a newline.
std::string axisText(const AxisInfo& axis, int number, const std::string& indent);

// "NAME: SIZE bytes" and both axes below it, indented by two.
std::string recordingText(const RecordingInfo& info, const std::string& name);

// {"fileSize": ..., "size": (the same), "axes": [axis 1, axis 2]}; each axis
// as its fields are named in AxisInfo, with null where an absent axis has no
// value (probeFlags and wordsPerPoint are not written).
nlohmann::ordered_json recordingJson(const RecordingInfo& info);

}  // namespace qelbor

#endif
