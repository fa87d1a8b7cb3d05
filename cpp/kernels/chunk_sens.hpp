// Lightweight k-means sensitivities of a chunk's rows in one pass over raw buffers, with the
// rounding the k-means module applies (no Python objects; safe without the GIL).
#pragma once

#include <cstdint>

namespace qk {

enum class ChunkSensStatus { ok, not_finite };

// X is n x d, row-major; w holds the n weights already in X's type. For n < 20 every row gets
// its share of the total weight (in out64, double); otherwise the lightweight bound against
// the weighted mean, the mean and the total weight rounded to T first (in outT). Returns
// not_finite, computing nothing, when X or w holds a NaN or an infinity.
template <class T>
ChunkSensStatus lightweight_rows(const T* X, const T* w, int64_t n, int64_t d, bool per_feature,
                                 T* outT, double* out64);

}  // namespace qk
