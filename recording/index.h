// The block index kept between calls. Per file and time axis it holds the
// blocks of points the chain walk has met, in order, and where the walk
// stopped: a call finds its window by a binary search, and walks on only
// past what is held. What it gives a call is what walkWaveform gives, span
// for span: only the time a call takes changes.
//
// An entry is kept only for a regular file whose modification and change
// times are at least 2 s older than the clock, under the file's identity
// (device, inode, size, both times to the nanosecond) and what the walk takes
// from the readers; a file that changes has another identity, and its entry
// goes. At most 32 files and 64 MiB of blocks, the least recently used
// dropped first; no file is held open. QELBOR_BLOCK_INDEX=0 turns it off.
#ifndef QELBOR_RECORDING_INDEX_H
#define QELBOR_RECORDING_INDEX_H

#include <cstddef>

#include "recording.h"

// walkWaveform's plan and result for the call, from the index where it holds
// the file, walked and added to it where the file may be kept. Safe on
// several threads; it calls host operations (hostAllocate for the spans) only
// outside its lock.
bool planWaveform(const ReadContext* context, RecordingFile* file, WaveformPlan* plan);

// The index's rule for what may be kept between calls, for what else is
// kept by a file's identity (an envelope's summary): an identity whose
// times are at least 2 s older than the clock, and two identities that are
// one.
bool identitySettled(const FileIdentity& identity);
bool sameFileIdentity(const FileIdentity& a, const FileIdentity& b);

// Frees everything the index holds; for the module's unload. Process exit
// does the same by itself.
void releaseBlockIndex();

#endif
