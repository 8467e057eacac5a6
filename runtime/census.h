// What the decoder's threads hold, for the tests: no door calls these.
// They are defined beside the state they read (pool.cpp).
#ifndef QELBOR_RUNTIME_CENSUS_H
#define QELBOR_RUNTIME_CENSUS_H

// The decoder's threads started now, and the most threads (callers
// included) that decoded at once since the process began or since
// resetDecodeCensus.
struct DecodeCensus {
    int threads;
    int mostDecoding;
};
DecodeCensus decodeCensus();
void resetDecodeCensus();

#endif
