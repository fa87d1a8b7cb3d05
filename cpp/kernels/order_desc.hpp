// Orders of values over raw buffers.
#pragma once

#include <cstdint>

namespace qk {

// order receives 0..n-1 sorted by p descending, equal values in ascending position: the order
// std::stable_sort gives with the comparison p[a] > p[b]. Non-negative values (no NaN) are
// ordered by a radix sort of their bits; any other input takes the comparison sort.
void order_descending(const double* p, int64_t n, int64_t* order);

}  // namespace qk
