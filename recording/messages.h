// The module's messages: each kind and its exact text, the one table every
// door takes them from. The readers say a message by its kind; a MEX call
// prints it through the host, any other caller can listen for the kinds.
#ifndef QELBOR_RECORDING_MESSAGES_H
#define QELBOR_RECORDING_MESSAGES_H

enum Message {
    kMessageParameter,     // the call's argument or output counts
    kMessageFile,          // the file argument is not text
    kMessageTimeAxisArgument,
    kMessagePoint,         // the first point
    kMessageNumber,        // the number of points
    kMessageCannotOpen,
    kMessageNotWave,       // not a recorder file
    kMessageNotR4T0,       // a recorder file of another model or kind
    kMessageNoTimeAxis,    // the recording has no such time axis
    kMessageMemory,
    kMessageData,          // the data could not be read whole
    // QelborInfo's own, never said by the readers: a read the system failed,
    // a format of the byte (%llu) and the system's reason (%s).
    kMessageReadFailed,
    kMessageWidth,         // QelborEnvelope's own: the width
    kMessageCount
};

// The text, final newline included, irregularities and all.
const char* messageText(Message message);

// What the readers said on one thread while a caller listened, in order.
enum { kMaxReported = 8 };
struct MessageReport {
    Message said[kMaxReported];
    int count;
};

// From now on this thread's messages go into `report` instead of the host's
// window; null goes back to printing. Gives the report listened to before,
// for the caller to put back.
MessageReport* listenForMessages(MessageReport* report);

// The one way the readers say something.
void sayMessage(Message message);

// Whether `report` holds `message`.
bool reportHolds(const MessageReport* report, Message message);

#endif
