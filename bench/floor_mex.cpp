// The Octave floor of a full load: the module's five outputs for N points,
// made by the module's own makeOutputs, then filled on every usable core
// without reading a file. A load cannot be faster than this in the same host.
//
//   [map, probes, t, analog, logic] = qelbor_floor(points)
#include "bench/fill.h"
#include "gateway/outputs.h"
#include "runtime/runtime.h"

extern "C" __attribute__((visibility("default"))) void mexFunction(int nlhs, mxArray* plhs[], int nrhs,
                                                                  const mxArray* prhs[]) {
    if (nlhs != 5 || nrhs != 1 || !mxIsDouble(prhs[0]) || mxGetNumberOfElements(prhs[0]) != 1)
        mexErrMsgTxt("usage: [map, probes, t, analog, logic] = qelbor_floor(points)");
    const double points = *mxGetPr(prhs[0]);
    if (!(points >= 1 && points < 4294967296.0)) mexErrMsgTxt("points must lie in 1 to 2^32 - 1");

    // The shape of the benchmark's recordings: eight analog columns and one
    // logic row of four probes.
    ReadContext context;
    resetContext(&context);
    context.entryCount = 9;
    context.analogColumns = 8;
    context.logicProbes = 4;
    context.totalPoints = static_cast<uint32_t>(points);
    context.pointCount = context.totalPoints;
    WaveformBuffers buffers = {nullptr, nullptr, nullptr, false};
    if (!makeOutputs(&context, plhs, &buffers)) mexErrMsgTxt("the outputs could not be made");

    bench::fillOutputs(buffers.time, buffers.analog, 8, buffers.logic, 16, context.pointCount,
                       static_cast<unsigned>(usableCores()));
}
