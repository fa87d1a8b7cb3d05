/*
 * Subtracts from a copy of each row its combination of the k rows of M and sums the squares left
 * over, so the working memory is a single row.
 */
#include "kernels/lowrank.hpp"

#include <cmath>
#include <vector>

namespace qk {

double lowrank_residual_norm(const double* X, const double* P, const double* M, int64_t n,
                             int64_t d, int64_t k) {
    std::vector<double> r(static_cast<size_t>(d));
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double* x = X + i * d;
        const double* p = P + i * k;
        for (int64_t j = 0; j < d; ++j) r[j] = x[j];
        for (int64_t c = 0; c < k; ++c) {
            const double pc = p[c];
            const double* mc = M + c * d;
            // Going component by component reads M along its rows.
            for (int64_t j = 0; j < d; ++j) r[j] -= pc * mc[j];
        }
        for (int64_t j = 0; j < d; ++j) sum += r[j] * r[j];
    }
    return std::sqrt(sum);
}

}  // namespace qk
