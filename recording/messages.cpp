/*
 * Sends a message's text to the host for printing or, while the thread has a report set, stores
 * just its kind there.
 */
#include "messages.h"

#include "operations.h"

namespace {

// Indexed by the enum's value, so the order must match it; a text missing at the end would be
// null.
const char* const kTexts[kMessageCount] = {
    "Parameter Error.\n",
    "File Error.\n",
    "Time-axis Error.\n",
    "Point parameter Error.\n",
    "Number parameter Error.\n",
    "Can't open file.\n",
    "Not Wave file.\n",
    "Not R4T0 MEM file.\n",
    "Time Axis Error. \n",
    "Memory Error.\n",
    "Data Error.\n",
    "Can't read file at byte %llu: %s.\n",
    "Width parameter Error.\n",
};

// Per thread: the doors read recordings on several threads at once, and
// each listens only to its own.
thread_local MessageReport* listening = nullptr;

}  // namespace

const char* messageText(Message message) {
    return message >= 0 && message < kMessageCount ? kTexts[message] : "";
}

MessageReport* listenForMessages(MessageReport* report) {
    MessageReport* before = listening;
    // The report's count is not reset here: the caller sets it beforehand.
    listening = report;
    return before;
}

void sayMessage(Message message) {
    if (!listening) {
        hostPrint(messageText(message));
        return;
    }
    // A full report keeps its first eight and drops the ninth.
    if (listening->count < kMaxReported) listening->said[listening->count++] = message;
}

bool reportHolds(const MessageReport* report, Message message) {
    for (int i = 0; i < report->count; ++i)
        if (report->said[i] == message) return true;
    return false;
}
