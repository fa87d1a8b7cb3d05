// Index arithmetic of the coreset tree: positions of kept rows and sorted set differences.
#pragma once

#include <cstdint>

namespace qk {

// With kept = the positions 0..n-1 not listed in `removed`, in ascending order:
// out[i] = kept[idxs[i]] (negative entries count from the end, as in NumPy). Returns false
// when an entry of `removed` or `idxs` is out of range; `out` then holds no meaningful values.
bool take_kept_positions(int64_t n, const int64_t* removed, int64_t n_removed,
                         const int64_t* idxs, int64_t n_idxs, int64_t* out);

// The distinct values of `a` that are not in `b`, in ascending order, written to `out`
// (room for `na` values). Returns the number of values written. O((na + nb) log(na + nb)).
int64_t sorted_setdiff(const int64_t* a, int64_t na, const int64_t* b, int64_t nb, int64_t* out);

}  // namespace qk
