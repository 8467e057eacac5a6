// The reductions an envelope is made of, for the tests: what the pixels'
// and the summary's least and greatest values follow.
#ifndef QELBOR_READER_ENVELOPE_H
#define QELBOR_READER_ENVELOPE_H

#include <cstddef>
#include <cstdint>

namespace qelbor {

// The least and greatest of x[0, n) other than NaN; both the first NaN when
// all are NaN (NaN for n 0). Of equal zeros the least is -0.0 if one is,
// the greatest +0.0 if one is.
void reduceValues(const double* x, size_t n, double* lo, double* hi);

// Bit 0 set when some x is 0, bit 1 when some x is 1.
uint8_t reduceBits(const uint8_t* x, size_t n);

// The summaries this process has built, for the tests: one kept between
// opens is not built again.
uint64_t summariesBuilt();

}  // namespace qelbor

#endif
