/*
 * Allocates the arrays a decode writes into, trims them when fewer rows were read, and hands them
 * to NumPy without a copy. allocateWindow makes the three blocks, complete tells whether they can
 * be used, cutRows packs and shortens them, and adopt passes ownership on. Columns lie one after
 * another, so the row count fixes where each column starts.
 */
#include "array_memory.h"

#include <cstring>
#include <vector>

#include "reader/reader.h"

namespace qelbor::binding {

Memory allocate(uint64_t bytes, bool cleared) {
    if (bytes == 0) return Memory();
    if (bytes > SIZE_MAX) return Memory();
    const size_t size = static_cast<size_t>(bytes);
    Memory m(static_cast<unsigned char*>(cleared ? std::calloc(size, 1) : std::malloc(size)));
    if (m) qelbor::adviseHugePages(m.get(), static_cast<size_t>(bytes));
    return m;
}

py::array adopt(Memory memory, const py::dtype& type, uint64_t rows, uint64_t columns, bool matrix) {
    const py::ssize_t item = type.itemsize();
    const py::ssize_t n = static_cast<py::ssize_t>(rows), k = static_cast<py::ssize_t>(columns);
    std::vector<py::ssize_t> shape = matrix ? std::vector<py::ssize_t>{n, k} : std::vector<py::ssize_t>{n};
    // Column-major: 100 rows of 8-byte items step 8 bytes to the next row and 800 to the next
    // column.
    std::vector<py::ssize_t> strides =
        matrix ? std::vector<py::ssize_t>{item, item * n} : std::vector<py::ssize_t>{item};
    if (!memory) return py::array(type, shape, strides);   // no elements
    void* data = memory.get();
    // Until the capsule exists `memory` still owns the block, so a throw here frees it; releasing
    // earlier would leak it.
    py::capsule owner(data, [](void* p) { std::free(p); });
    memory.release();
    return py::array(type, shape, strides, data, owner);
}

void compact(unsigned char* data, size_t item, uint64_t columns, uint64_t from, uint64_t to) {
    // Column 0 is already in place. Needs to <= from, and ascending columns, so no source is
    // overwritten before it is moved. Source and target may overlap: from 10 to 8, column 1 moves
    // from elements 10-17 to 8-15.
    for (uint64_t c = 1; c < columns; ++c) std::memmove(data + c * to * item, data + c * from * item, to * item);
}

Memory shrink(Memory memory, uint64_t bytes) {
    if (!memory || bytes == 0) return Memory();
    void* smaller = std::realloc(memory.get(), static_cast<size_t>(bytes));
    // A failed realloc leaves the old block valid, so it is kept at its full size.
    if (!smaller) return memory;
    memory.release();
    return Memory(static_cast<unsigned char*>(smaller));
}

WindowArrays allocateWindow(uint64_t rows, uint64_t analogColumns, uint64_t logicColumns) {
    const uint64_t timeBytes = 8 * rows, analogBytes = 8 * rows * analogColumns, logicBytes = rows * logicColumns;
    const bool timeCleared = qelbor::clearedBySystem(timeBytes), analogCleared = qelbor::clearedBySystem(analogBytes),
               logicCleared = qelbor::clearedBySystem(logicBytes);
    WindowArrays arrays;
    arrays.time = allocate(timeBytes, timeCleared);
    arrays.analog = allocate(analogBytes, analogCleared);
    arrays.logic = allocate(logicBytes, logicCleared);
    // An array without elements cannot spoil the flag.
    arrays.cleared = timeCleared && (analogBytes == 0 || analogCleared) && (logicBytes == 0 || logicCleared);
    return arrays;
}

bool complete(const WindowArrays& arrays, uint64_t rows, uint64_t analogColumns, uint64_t logicColumns) {
    return rows == 0 || (arrays.time && (!analogColumns || arrays.analog) && (!logicColumns || arrays.logic));
}

void cutRows(WindowArrays* arrays, uint64_t analogColumns, uint64_t logicColumns, uint64_t from, uint64_t to) {
    // Packing comes before shrinking, which would otherwise cut off the later columns.
    compact(arrays->analog.get(), 8, analogColumns, from, to);
    compact(arrays->logic.get(), 1, logicColumns, from, to);
    arrays->time = shrink(std::move(arrays->time), 8 * to);
    arrays->analog = shrink(std::move(arrays->analog), 8 * to * analogColumns);
    arrays->logic = shrink(std::move(arrays->logic), to * logicColumns);
}

}  // namespace qelbor::binding
