// What the two versions of MAT-file share: the recording's facts that both
// store, and the reasons matio and HDF5 give for a failure.
#ifndef QELBOR_CLI_MAT_H
#define QELBOR_CLI_MAT_H

#include <cstdint>
#include <string>
#include <vector>

#include "plan.h"

namespace cli {

// The variables of both versions, named here only: the three data
// variables, the two labels and the struct of the recording's facts.
enum MatVariable { kTimeVariable, kAnalogVariable, kLogicVariable, kChannelMapVariable, kProbeFlagsVariable,
                   kRecordingVariable, kMatVariableCount };
extern const char* const kMatVariableNames[kMatVariableCount];
inline const char* variableName(MatVariable variable) { return kMatVariableNames[variable]; }

// A char variable: the channel map (8 x 16) and the probe flags (1 x 4),
// as Qelbor returns them.
struct Label {
    const char* name;
    uint64_t rows, columns;
    std::string text;   // column-major
};
std::vector<Label> labelsOf(const Job& job);

// A field of the struct `recording`: a double matrix, column-major; in the
// order the struct lists them.
struct Fact {
    const char* name;
    uint64_t rows, columns;
    std::vector<double> values;   // empty for a field of no elements
};
std::vector<Fact> factsOf(const Job& job);

// The libraries' reasons for a failure are kept from here on, none so far.
void catchLibraryReasons();
// Before a matio call, so that a message is that call's own.
void forgetMatioMessage();
// A reason HDF5's own calls cannot give (the sync of its descriptor).
void setHdf5Reason(const std::string& reason);
// `what` and the libraries' reason, if they gave one:
// "cannot write p.mat: No space left on device".
std::string withReason(const std::string& what);

}  // namespace cli

#endif
