// Making the five outputs, one small file per host: the public API for
// MATLAB and our own host (outputs_mex.cpp), Octave's own arrays for Octave
// (outputs_octave.cpp), so that large outputs are handed back without a copy.
#ifndef QELBOR_OUTPUTS_H
#define QELBOR_OUTPUTS_H

#include "mex_api.h"
#include "../recording/recording.h"

// Makes the five outputs in slot order, assigning each slot as it is made,
// and points `buffers` at the data of slots 3 to 5. False when any of them
// could not be made; every one is still attempted.
//
// C linkage: the Octave file sees mxArray as Octave's class, the rest of the
// module as mex.h's opaque type; both are the same pointer.
extern "C" bool makeOutputs(const ReadContext* context, mxArray* outputs[], WaveformBuffers* buffers);

// Slots 1 and 2, the channel map (8 x 16) and the probe flags, alike in every host.
inline void makeLabelOutputs(const ReadContext* context, mxArray* outputs[]) {
    outputs[0] = mxCreateString(context->channelMap);
    if (outputs[0]) {
        mxSetN(outputs[0], 16);
        mxSetM(outputs[0], 8);
    }
    outputs[1] = mxCreateString(context->probeFlags);
}

// The data section of a call: makes the five outputs (or says "Memory
// Error." when they cannot be had), walks the chain from the file's
// position and decodes the call's points into them. False when the data
// could not be read whole, for the gateway's "Data Error.".
bool readWaveform(ReadContext* context, const ChannelEntry* table, mxArray* outputs[], RecordingFile* file);

#endif
