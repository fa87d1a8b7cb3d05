// Kernels of the uniform and class-wise coresets over raw buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk {

// out[i] = 1 / n for every row.
void uniform_sens(int64_t n, double* out);

// out[i] = k * (number of rows that carry label[i]); labels lie in [0, k).
// Returns false when a label is out of range.
bool kmeans_uniform_sens(const int64_t* labels, int64_t n, int64_t k, double* out);

// Stable counting sort of the rows by group number inv[i] in [0, m): order (n) lists the rows
// group by group, ascending within a group; offsets (m + 1) delimit the groups.
bool group_rows(const int64_t* inv, int64_t n, int64_t m, int64_t* order, int64_t* offsets);

// out[idx[i]] = vals[i] * factor for i < count.
void scatter_scaled(const int64_t* idx, const double* vals, int64_t count, double factor,
                    double* out);

}  // namespace qk
