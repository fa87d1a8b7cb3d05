// Checks of a chunk's feature values over raw buffers (no Python objects).
#pragma once

#include <cstdint>

namespace qk {

// Where a feature matrix holds values that are not finite.
struct NonFinite {
    int64_t inf_row = -1;  // first +/- infinity in row order (-1: none)
    int64_t inf_col = -1;
    bool has_nan = false;  // a NaN somewhere before the first infinity (or anywhere, without one)
};

// Scans an n x d matrix whose element (i, j) is at X[i * row_stride + j * col_stride]
// (strides in elements); stops at the first infinity.
template <class T>
NonFinite scan_nonfinite(const T* X, int64_t n, int64_t d, int64_t row_stride, int64_t col_stride);

}  // namespace qk
