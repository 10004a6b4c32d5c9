#pragma once
// Sorting a whole list of indices by the doubles they select, for lists long enough that the
// cost of the sort shows (the nearest-lights sort of the lighting manager runs it every frame the
// camera moves). Same order as sortIndicesByValue (Hash.h) over the whole list, with equal values
// kept in their incoming order; pure functions of their arguments, callable from any thread.

#include <cstdint>
#include <vector>

// Sorts every entry of `indices` so that the values they select ascend. NaN values end last.
// Each index must select an existing value. The sort orders 64-bit keys made of each value's
// leading bits and its position, then sorts the runs whose leading bits tie by the full values,
// so the result is exact.
void sortAllIndicesByValue(const std::vector<double>& values, std::vector<uint32_t>& indices);
