// What the two versions of MAT-file share: the recording's facts that both
// store, and the reasons matio and HDF5 give for a failure.
#ifndef QELBOR_CLI_MAT_H
#define QELBOR_CLI_MAT_H

#include <string>
#include <vector>

#include "plan.h"

namespace cli {

// The fields of the struct `recording`, alike in both versions.
extern const char* kFactNames[6];

struct Facts {
    double axis, first, samplePeriod, zero;
    std::vector<double> channels;   // columns x 2: [unit channel], NaN for a column no channel fills
    std::vector<double> units;
    std::string probes;             // "1010": Qelbor's probe flags
};

Facts factsOf(const Job& job);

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
