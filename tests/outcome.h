// What a call may come back with, whatever the file holds: an argument
// error, or one of the module's printed messages with the outputs that go
// with it. Shared by the hostile-file tests and the fuzz target, so it
// depends on the host only.
#ifndef QELBOR_TESTS_OUTCOME_H
#define QELBOR_TESTS_OUTCOME_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_call.h"

namespace outcome {

namespace detail {

inline bool isMapText(const mxArray* array) {
    for (char c : host::text(array))
        if (c != '0' && c != '1') return false;
    return true;
}

inline std::string dims(const mxArray* array) {
    std::string out;
    for (size_t d : host::dimensions(array)) out += (out.empty() ? "" : "x") + std::to_string(d);
    return out;
}

// Each assigned slot holds what its creation made: the right class and a
// shape that agrees with the time vector's rows where that is assigned.
inline std::string checkShapes(const host::CallResult& r) {
    const mxArray* map = r.outputs[0].get();
    const mxArray* probes = r.outputs[1].get();
    const mxArray* time = r.outputs[2].get();
    const mxArray* analog = r.outputs[3].get();
    const mxArray* logic = r.outputs[4].get();
    if (map && (!mxIsChar(map) || dims(map) != "8x16" || !isMapText(map))) return "bad channel map " + dims(map);
    if (probes && (!mxIsChar(probes) || dims(probes) != "1x4" || !isMapText(probes)))
        return "bad probe flags " + dims(probes);
    if (time && (mxGetClassID(time) != mxDOUBLE_CLASS || mxGetN(time) != 1)) return "bad time " + dims(time);
    const bool haveRows = time != nullptr;
    const size_t rows = haveRows ? mxGetM(time) : 0;
    if (analog) {
        if (mxGetClassID(analog) != mxDOUBLE_CLASS) return "analog not double";
        bool empty = mxGetM(analog) == 0 && mxGetN(analog) == 0;
        if (!empty && haveRows && mxGetM(analog) != rows) return "analog rows " + dims(analog);
    }
    if (logic) {
        bool empty = mxGetClassID(logic) == mxDOUBLE_CLASS && mxGetM(logic) == 0 && mxGetN(logic) == 0;
        if (!empty) {
            if (mxGetClassID(logic) != mxUINT8_CLASS) return "logic not uint8";
            if (mxGetN(logic) == 0 || mxGetN(logic) % 16 != 0) return "logic columns " + dims(logic);
            if (haveRows && mxGetM(logic) != rows) return "logic rows " + dims(logic);
            const uint8_t* bits = host::bytes(logic);
            const size_t count = mxGetNumberOfElements(logic);
            // Eight at a time, where no byte has a bit above the lowest.
            size_t i = 0;
            for (uint64_t word = 0; i + 8 <= count; i += 8) {
                std::memcpy(&word, bits + i, 8);
                if (word & 0xFEFEFEFEFEFEFEFEull) break;
            }
            for (; i < count; ++i)
                if (bits[i] > 1) return "logic value " + std::to_string(bits[i]);
        }
    }
    return "";
}

}  // namespace detail

// Empty when the call's result is one the module defines; otherwise what is wrong.
inline std::string check(const host::CallResult& r) {
    if (r.liveBlocks != 0) return std::to_string(r.liveBlocks) + " mxMalloc blocks left live";
    if (r.outputs.size() != 5) return "not five output slots";
    size_t assigned = 0;
    for (const host::Array& out : r.outputs) assigned += out != nullptr;

    if (r.errored) {
        static const std::vector<std::string> errors = {
            "Parameter Error.\n", "Number parameter Error.\n", "Point parameter Error.\n",
            "Time-axis Error.\n", "File Error.\n",             "Can't open file.\n"};
        bool known = false;
        for (const std::string& e : errors) known = known || r.error == e;
        if (!known) return "unknown error \"" + r.error + "\"";
        // Argument errors come before the file is opened: nothing is printed.
        if (!r.printed.empty()) return "printed \"" + r.printed + "\" before an error";
        return "";
    }
    const std::string& p = r.printed;
    if (p == "Not Wave file.\n" || p == "Not R4T0 MEM file.\n" || p == "Time Axis Error. \n") {
        if (assigned != 0) return "outputs assigned after \"" + p + "\"";
        return "";
    }
    if (p == "" || p == "Data Error.\n") {
        if (assigned != 0 && assigned != 5) return std::to_string(assigned) + " outputs after \"" + p + "\"";
        return detail::checkShapes(r);
    }
    // Every creation is attempted; each slot holds what its creation returned.
    if (p == "Memory Error.\nData Error.\n") return detail::checkShapes(r);
    return "unknown printed text \"" + p + "\"";
}

}  // namespace outcome

#endif
