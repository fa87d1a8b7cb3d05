// Lookups of sample ids over raw buffers (no Python objects).
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// The positions i (ascending) with a[i] among the m values of b: NumPy's
// flatnonzero(isin(a, b)). A table over b's range when it is dense, else a sorted copy of b.
void member_positions(const int64_t* a, int64_t n, const int64_t* b, int64_t m,
                      std::vector<int64_t>& out);

}  // namespace qk
