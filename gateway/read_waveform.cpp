// A call's data section: the outputs made for the host, then the walk (or
// the block index) and the decode on the threads the size calls for.
#include <cstdint>

#include "outputs.h"
#include "../reader/verdict.h"
#include "../recording/index.h"
#include "../runtime/runtime.h"

bool readWaveform(ReadContext* context, const ChannelEntry* table, mxArray* outputs[], RecordingFile* file) {
    if (context->entryCount <= 0 || context->totalPoints == 0) return false;
    // Outputs that cannot fit are refused before any is made or touched.
    uint64_t bytes = 0;
    if (!windowFitsMemory(context->pointCount, static_cast<uint64_t>(context->analogColumns),
                          static_cast<uint64_t>(logicColumnsOf(context)), &bytes)) {
        sayMessage(kMessageMemory);
        return false;
    }
    WaveformBuffers buffers = {nullptr, nullptr, nullptr, false};
    if (!makeOutputs(context, outputs, &buffers)) {
        sayMessage(kMessageMemory);
        return false;
    }

    WaveformPlan plan;
    bool ok = planWaveform(context, file, &plan);
    if (!ok) plan.spanCount = 0;   // decode nothing; the time vector is still filled
    WaveformArrival arrived;
    const bool decoded = decodeWaveform(context, table, &plan, file, &buffers, waveformThreads(bytes), &arrived);
    const bool complete = plan.complete;
    releaseWaveformPlan(&plan);
    if (!ok || !decoded) {
        sayMessage(kMessageMemory);
        return false;
    }
    // The call is its own open: there is no earlier state of the file to
    // differ from. A read that failed says "Data Error." as an early end
    // does: the module's messages are its callers' contract.
    qelbor::Arrival arrival;
    arrival.rows = context->pointCount;
    arrival.rowsWhole = arrived.rows;
    arrival.cut = arrived.cut;
    arrival.endOffset = arrived.endOffset;
    arrival.errorNumber = arrived.fault.errorNumber;
    arrival.walkComplete = complete;
    return !qelbor::judgeWindow(arrival).dataError;
}
