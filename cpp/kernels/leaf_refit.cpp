#include "kernels/leaf_refit.hpp"

#include <cmath>
#include <vector>

namespace qk {

double l1_threshold(double s, double alpha) {
    if (s > alpha) return s - alpha;
    if (s < -alpha) return s + alpha;
    return 0.0;
}

int64_t residual_leaf_values(const int64_t* leaf, const double* y, const double* pred,
                             double base, const double* w, int64_t n, int64_t m,
                             double alpha, double lambda, double lr, double* value,
                             int8_t* status) {
    std::vector<double> swr(static_cast<size_t>(m), 0.0), sw(static_cast<size_t>(m), 0.0);
    std::vector<int64_t> reached(static_cast<size_t>(m), 0), kept(static_cast<size_t>(m), 0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t s = leaf[i];
        if (s < 0 || s >= m) return i;
        ++reached[s];
        const double r = y[i] - (pred ? pred[i] : base);
        if (!std::isfinite(r)) continue;
        const double wi = w ? w[i] : 1.0;
        swr[s] += wi * r;
        sw[s] += wi;
        ++kept[s];
    }
    for (int64_t s = 0; s < m; ++s) {
        value[s] = 0.0;
        if (reached[s] == 0) {
            status[s] = kLeafUnreached;
            continue;
        }
        const double den = sw[s] + lambda;
        if (kept[s] == 0 || !(den > 0.0)) {
            status[s] = kLeafNoData;
            continue;
        }
        value[s] = l1_threshold(swr[s], alpha) / den * lr;
        status[s] = kLeafValue;
    }
    return -1;
}

int64_t newton_leaf_values(const int64_t* leaf, const double* p, const double* y, int64_t n,
                           int64_t k, const int64_t* offsets, double ct, double alpha,
                           double lambda, double lr, double* value, int8_t* status) {
    const int64_t m = offsets[k];
    std::vector<double> g(static_cast<size_t>(m), 0.0), h(static_cast<size_t>(m), 0.0);
    std::vector<int64_t> reached(static_cast<size_t>(m), 0);
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t t = 0; t < k; ++t) {
            const int64_t l = leaf[i * k + t];
            if (l < 0 || l >= offsets[t + 1] - offsets[t]) return i;
            const int64_t s = offsets[t] + l;
            const double pi = p[i * k + t];
            const double target = k == 1 ? y[i] : (y[i] == static_cast<double>(t) ? 1.0 : 0.0);
            g[s] += pi - target;
            h[s] += ct * pi * (1.0 - pi);
            ++reached[s];
        }
    }
    for (int64_t s = 0; s < m; ++s) {
        value[s] = 0.0;
        const double den = h[s] + lambda;
        if (!(den > 0.0)) {
            status[s] = reached[s] ? kLeafNoData : kLeafUnreached;
            continue;
        }
        value[s] = -l1_threshold(g[s], alpha) / den * lr;
        status[s] = kLeafValue;
    }
    return -1;
}

int64_t first_bad_label(const double* y, int64_t n, int64_t k) {
    for (int64_t i = 0; i < n; ++i) {
        const double v = y[i];
        if (!(v >= 0.0 && v < static_cast<double>(k)) || v != std::floor(v)) return i;
    }
    return -1;
}

}  // namespace qk
