// Array memory: the decode writes into blocks of its own, which NumPy then
// owns without a copy.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qelbor::binding {

namespace py = pybind11;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Memory = std::unique_ptr<unsigned char, FreeDeleter>;

// A large block calloc'd, so that pages the decoder skips cost nothing and
// the block comes straight from the system untouched; a smaller one as
// malloc gives it, the decoder writing every element (clearedBySystem).
// Null for 0 bytes, and when the memory is not there.
Memory allocate(uint64_t bytes, bool cleared);

// Hands the memory to NumPy: the array's base is a capsule that frees it.
py::array adopt(Memory memory, const py::dtype& type, uint64_t rows, uint64_t columns, bool matrix);

// Moves columns of `from` rows down to `to` rows, in place: the arrays stay
// column-major and hold only the rows read.
void compact(unsigned char* data, size_t item, uint64_t columns, uint64_t from, uint64_t to);

// The first `bytes` of the block, the rest given back (null for 0).
Memory shrink(Memory memory, uint64_t bytes);

// The time, analog and logic arrays of a window: 8, 8 and 1 bytes an element.
struct WindowArrays {
    Memory time, analog, logic;
    bool cleared = false;   // every element zero before the decode writes
};
WindowArrays allocateWindow(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns);
// Whether each array that has elements got its memory.
bool complete(const WindowArrays& arrays, uint64_t rows, uint64_t analogColumns, uint64_t logicColumns);
// Arrays of `from` rows cut to their first `to`.
void cutRows(WindowArrays* arrays, uint64_t analogColumns, uint64_t logicColumns, uint64_t from, uint64_t to);

}  // namespace qelbor::binding
