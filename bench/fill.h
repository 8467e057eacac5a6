// Filling the three data outputs of a full load without decoding anything:
// the work the module cannot avoid, shared by the native floor and the
// Octave floor MEX. Each thread writes its own rows of every column, as the
// decoder splits a load.
#ifndef QELBOR_BENCH_FILL_H
#define QELBOR_BENCH_FILL_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace bench {

inline void fillRows(double* time, double* analog, size_t analogColumns, uint8_t* logic, size_t logicColumns,
                     size_t rows, size_t first, size_t end) {
    for (size_t r = first; r < end; ++r) time[r] = static_cast<double>(r) * 1e-6;
    for (size_t c = 0; c < analogColumns; ++c)
        for (size_t r = first; r < end; ++r) analog[c * rows + r] = static_cast<double>(r + c);
    for (size_t c = 0; c < logicColumns; ++c)
        for (size_t r = first; r < end; ++r) logic[c * rows + r] = static_cast<uint8_t>((r >> c) & 1u);
}

struct FillJob {
    double* time;
    double* analog;
    size_t analogColumns;
    uint8_t* logic;
    size_t logicColumns;
    size_t rows, first, end;
};

inline void* fillJob(void* argument) {
    const FillJob* j = static_cast<const FillJob*>(argument);
    fillRows(j->time, j->analog, j->analogColumns, j->logic, j->logicColumns, j->rows, j->first, j->end);
    return nullptr;
}

// Writes every element once on `threads` threads (the calling one among
// them); nothing here calls the host. POSIX threads and plain arrays, no
// standard templates, so that a MEX built with it exports nothing but
// mexFunction.
inline void fillOutputs(double* time, double* analog, size_t analogColumns, uint8_t* logic, size_t logicColumns,
                        size_t rows, unsigned threads) {
    enum { kMaxThreads = 256 };
    if (threads < 1) threads = 1;
    if (threads > kMaxThreads) threads = kMaxThreads;
    FillJob jobs[kMaxThreads];
    pthread_t ids[kMaxThreads];
    bool started[kMaxThreads] = {};
    for (unsigned t = 0; t < threads; ++t) {
        auto start = [&](unsigned k) { return rows / threads * k + (k < rows % threads ? k : rows % threads); };
        jobs[t] = {time, analog, analogColumns, logic, logicColumns, rows, start(t), start(t + 1)};
    }
    for (unsigned t = 1; t < threads; ++t) started[t] = pthread_create(&ids[t], nullptr, fillJob, &jobs[t]) == 0;
    fillJob(&jobs[0]);
    for (unsigned t = 1; t < threads; ++t) {
        if (started[t]) pthread_join(ids[t], nullptr);
        else fillJob(&jobs[t]);
    }
}

}  // namespace bench

#endif
