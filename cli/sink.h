// The formats of `qelbor export`, each a sink: begun on the open output, given
// the export's windows in order, and ended before the output is committed.
#ifndef QELBOR_CLI_SINK_H
#define QELBOR_CLI_SINK_H

#include <memory>

#include "output.h"
#include "plan.h"
#include "point_windows.h"

namespace cli {

class Sink {
public:
    virtual ~Sink() = default;
    // How many times the windows are read: once, but once per variable
    // (0: none) for a format that gathers each variable whole in memory.
    // Known before anything is written, for the progress bar.
    virtual int passes() const { return 1; }
    // The output is open and empty.
    virtual Outcome begin(const Output& output) = 0;
    // The next window of the current pass.
    virtual Outcome window(const Windows& windows) = 0;
    // After the last window of a pass that went well.
    virtual Outcome endPass() { return Outcome::done; }
    // Always called last, with how the rest went: the sink completes what it
    // wrote, or gives it up. The export's outcome.
    virtual Outcome end(Outcome outcome) = 0;
    // Memory ran out in begin, window or endPass: true once the sink said
    // so (a format that holds whole variables); false lets it go on.
    virtual bool saysOutOfMemory() { return false; }
};

std::unique_ptr<Sink> csvSink(const Job& job);
// Null once stderr says why a version 5 MAT-file cannot hold the job.
std::unique_ptr<Sink> mat5Sink(const Job& job);
std::unique_ptr<Sink> mat73Sink(const Job& job);

}  // namespace cli

#endif
