// Reconstruction error of a low-rank projection, over raw buffers.
#pragma once

#include <cstdint>

namespace qk {

// Frobenius norm of X - P * M for X (n x d), P (n x k) and M (k x d), all row-major,
// computed row by row without forming the residual matrix.
double lowrank_residual_norm(const double* X, const double* P, const double* M, int64_t n,
                             int64_t d, int64_t k);

}  // namespace qk
