// The decoder's threads: every tuning of how a decode is cut into pieces,
// how many threads take them, and how a thread waits, in one place. Each is
// a trade between the cost of a thread starting or waking late and the
// cost of holding a core that others could use; the figures that set them
// are in docs/performance.md.
#ifndef QELBOR_RUNTIME_POLICY_H
#define QELBOR_RUNTIME_POLICY_H

#include <chrono>
#include <cstdint>

// Output bytes a decoding thread is given at the least: below this, handing
// a thread its share costs more than it saves. The threads are kept between
// calls, so a window of a few MiB already gains from several.
constexpr uint64_t kOutputBytesPerThread = uint64_t(512) << 10;

// Output bytes of a piece, the rows a thread takes at a time: small enough
// that a thread that starts late or is put aside holds a call up by little,
// large enough that taking one costs nothing beside decoding it. Pieces are
// then made as many as fill whole rounds of the threads, so that they end
// together.
constexpr uint64_t kPieceBytes = uint64_t(256) << 10;

// How long a thread with nothing to do, or a caller whose last pieces are
// still being decoded, watches for work before it sleeps: long enough to
// bridge the gap between the calls of a loop of windows in Octave or
// Python, short enough that a busy machine loses little to it.
constexpr std::chrono::microseconds kSpin(300);

// While it watches, a thread looks at the clock and offers its core to any
// thread waiting for one every this many rounds: on a busy machine that may
// be the thread decoding the piece watched for.
constexpr unsigned kSpinsBetweenYields = 64;

// The pool's lock is held for a few instructions at a time: a thread that
// finds it taken tries it this many times before it sleeps on it, as an
// adaptive mutex does, since a sleeper wakes far later than the lock comes
// free.
constexpr int kLockWatch = 1000;

// Callers that called again within this time of their last call share the
// cores, each taking its part: the short decodes of many callers at once
// (dask's threaded workers) overlap little, yet they share the cores all
// the time. At most kRecentCallers are noted.
constexpr std::chrono::milliseconds kRecent(20);
constexpr int kRecentCallers = 64;

#endif
