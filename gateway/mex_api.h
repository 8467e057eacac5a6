// The host's declarations, for the gateway. Every build finds its host's
// own mex.h on its include path: MATLAB's `mex` and Octave's `mkoctfile
// --mex` put theirs there, the test build our own host's (host/mex.h).
#ifndef QELBOR_MEX_API_H
#define QELBOR_MEX_API_H

#if defined(QELBOR_OCTAVE_INTERNALS)
// The one file that makes Octave's arrays itself sees Octave's own mxArray
// class, where mex.h gives an opaque type; the operations are the same
// C functions.
#include <octave/oct.h>
#include <octave/mxarray.h>
#include <octave/mexproto.h>
#else
#include <mex.h>
#endif

#if !defined(QELBOR_OWN_HOST)
// A real host's new numeric arrays are zero; our own host declares its answer.
inline bool freshArraysZeroed() { return true; }
#endif

// mexSetTrapFlag exists in Octave, in our host and in MATLAB's older API;
// current MATLAB ends any call that uses it.
#if defined(HAVE_OCTAVE) || defined(QELBOR_OWN_HOST) || defined(QELBOR_MATLAB_TRAP_FLAG)
#define QELBOR_HAS_TRAP_FLAG 1
#else
#define QELBOR_HAS_TRAP_FLAG 0
#endif

#endif
