// The per-call record: reset to a defined state before every call.
#include <cstring>

#include "recording.h"

void resetContext(ReadContext* context) {
    std::memset(context, 0, sizeof *context);
    std::memset(context->channelMap, '0', 128);
    std::memset(context->probeFlags, '0', 4);
    context->timeAxis = 1;
}
