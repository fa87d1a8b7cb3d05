// Leaf-value re-fits of boosted trees from refinement rows, over raw buffers.
#pragma once

#include <cstdint>

namespace qk {

// Outcome of one leaf re-fit.
enum LeafStatus : int8_t {
    kLeafUnreached = 0,  // no row reaches the leaf
    kLeafValue = 1,      // value computed
    kLeafNoData = 2,     // rows reach it but none is usable (or the denominator is 0)
};

// L1 soft threshold: s - a above a, s + a below -a, 0 in between.
double l1_threshold(double s, double alpha);

// Residual re-fit of m leaf slots in one pass over n rows.
// Row i goes to slot leaf[i]; its residual is y[i] - (pred ? pred[i] : base). Rows with a
// non-finite residual are left out. Each slot's value is
//   l1_threshold(sum w*r, alpha) / (sum w + lambda) * lr
// over its usable rows (w = 1 when w is null). Writes value[m] and status[m].
// Returns -1, or the first row whose leaf lies outside [0, m).
int64_t residual_leaf_values(const int64_t* leaf, const double* y, const double* pred,
                             double base, const double* w, int64_t n, int64_t m,
                             double alpha, double lambda, double lr, double* value,
                             int8_t* status);

// Newton re-fit of the leaves of k trees (one per class column) in one pass over n rows.
// leaf and p are n x k, row-major; tree t has offsets[t+1] - offsets[t] leaf slots, stored at
// slots offsets[t] .. offsets[t+1]-1 of value and status. The target of row i in column t is
// y[i] when k == 1 and (y[i] == t) otherwise; grad = p - target, hess = ct * p * (1 - p).
// Each slot's value is -l1_threshold(G, alpha) / (H + lambda) * lr; a slot whose H + lambda is
// not positive gets kLeafNoData. Unreached slots get the value of G = H = 0 too.
// Returns -1, or the first row whose leaf lies outside its tree's slots.
int64_t newton_leaf_values(const int64_t* leaf, const double* p, const double* y, int64_t n,
                           int64_t k, const int64_t* offsets, double ct, double alpha,
                           double lambda, double lr, double* value, int8_t* status);

// First i whose y[i] is not a whole number in [0, k), or -1.
int64_t first_bad_label(const double* y, int64_t n, int64_t k);

}  // namespace qk
