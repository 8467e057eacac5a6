// Making the five outputs, one small file per host: the public API for
// MATLAB and our own host (outputs_mex.cpp), Octave's own arrays for Octave
// (outputs_octave.cpp), so that large outputs are handed back without a copy.
#ifndef QELBOR_OUTPUTS_H
#define QELBOR_OUTPUTS_H

#include "../recording/recording.h"

bool makeOutputs(const ReadContext* context, mxArray* outputs[], WaveformBuffers* buffers);

#endif
