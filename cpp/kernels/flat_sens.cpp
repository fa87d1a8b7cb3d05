/*
 * Fills per-row sensitivities, groups row positions by number and scatters scaled values; the
 * functions share no state and write into buffers the caller sizes.
 */
#include "kernels/flat_sens.hpp"

#include <vector>

namespace qk {

void uniform_sens(int64_t n, double* out) {
    if (n <= 0) return;
    const double v = 1.0 / static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) out[i] = v;
}

bool kmeans_uniform_sens(const int64_t* labels, int64_t n, int64_t k, double* out) {
    std::vector<int64_t> count(static_cast<size_t>(k > 0 ? k : 0), 0);
    for (int64_t i = 0; i < n; ++i) {
        // Labels are checked before out is touched, so a false return leaves it unwritten.
        if (labels[i] < 0 || labels[i] >= k) return false;
        ++count[labels[i]];
    }
    const double kk = static_cast<double>(k);
    for (int64_t i = 0; i < n; ++i) out[i] = kk * static_cast<double>(count[labels[i]]);
    return true;
}

bool group_rows(const int64_t* inv, int64_t n, int64_t m, int64_t* order, int64_t* offsets) {
    for (int64_t j = 0; j <= m; ++j) offsets[j] = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (inv[i] < 0 || inv[i] >= m) return false;
        ++offsets[inv[i] + 1];
    }
    // Counts sit one slot up, so the running sum turns them into group starts: inv {1, 0, 1} with
    // m = 2 gives offsets {0, 1, 3}.
    for (int64_t j = 0; j < m; ++j) offsets[j + 1] += offsets[j];
    // Placing rows advances this copy, so offsets keeps the starts.
    std::vector<int64_t> next(offsets, offsets + m);
    for (int64_t i = 0; i < n; ++i) order[next[inv[i]]++] = i;
    return true;
}

void scatter_scaled(const int64_t* idx, const double* vals, int64_t count, double factor,
                    double* out) {
    for (int64_t i = 0; i < count; ++i) out[idx[i]] = vals[i] * factor;
}

}  // namespace qk
