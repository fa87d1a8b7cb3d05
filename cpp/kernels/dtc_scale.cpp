// Quantile scale of a node's rows: every column's grid of quantiles, the rows' positions on it
// in [0, 1] (piecewise linear, missing values at 0.5) and their equal-frequency bins.
#include "kernels/dtc_sens.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace qk {

namespace {

inline uint64_t bits_of(double x) {
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double double_of(uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// Sorts the values v (m of them, no NaN, no -0.0: equal values have equal bits, so the result
// is the one std::sort gives) through keys that order as the values do: an LSD radix sort on
// the keys' high 32 bits (the digits that differ among them), then every run of keys with the
// same high bits sorted whole.
void radix_sort(double* v, int64_t m, std::vector<uint64_t>& keys) {
    constexpr int kBits = 11, kBuckets = 1 << kBits, kPasses = 3, kLow = 32;
    keys.resize(static_cast<size_t>(2 * m));
    uint64_t *src = keys.data(), *dst = src + m;
    uint64_t all_or = 0, all_and = ~0ULL;
    std::vector<uint32_t> count(static_cast<size_t>(kPasses * kBuckets), 0u);
    for (int64_t i = 0; i < m; ++i) {
        const uint64_t u = bits_of(v[i]);
        const uint64_t k = (u >> 63) ? ~u : (u | 0x8000000000000000ULL);
        src[i] = k;
        all_or |= k;
        all_and &= k;
        for (int p = 0; p < kPasses; ++p)
            ++count[p * kBuckets + ((k >> (kLow + kBits * p)) & (kBuckets - 1))];
    }
    for (int p = 0; p < kPasses; ++p) {
        const int shift = kLow + kBits * p;
        if ((((all_or ^ all_and) >> shift) & (kBuckets - 1)) == 0) continue;  // a digit all share
        uint32_t* c = count.data() + p * kBuckets;
        uint32_t acc = 0;
        for (int b = 0; b < kBuckets; ++b) {
            const uint32_t k = c[b];
            c[b] = acc;
            acc += k;
        }
        for (int64_t i = 0; i < m; ++i) dst[c[(src[i] >> shift) & (kBuckets - 1)]++] = src[i];
        std::swap(src, dst);
    }
    for (int64_t i = 0; i < m;) {
        int64_t e = i + 1;
        while (e < m && (src[e] >> kLow) == (src[i] >> kLow)) ++e;
        if (e - i > 1) std::sort(src + i, src + e);
        i = e;
    }
    for (int64_t i = 0; i < m; ++i) {
        const uint64_t k = src[i];
        v[i] = double_of((k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k);
    }
}

// np.interp's table of one column of a grid: the unique grid values and the level of each
// value's first occurrence. Returns their number.
int interp_table(const double* grid, int64_t d, int n_q, int64_t j, double* g, double* lev) {
    int k = 0;
    // grid values are sorted; equal values keep the first level
    for (int q = 0; q <= n_q; ++q) {
        const double v = grid[static_cast<int64_t>(q) * d + j];
        if (k == 0 || v > g[k - 1]) {
            g[k] = v;
            lev[k] = static_cast<double>(q) / n_q;
            ++k;
        }
    }
    return k;
}

// Scaled value of x given a column's table (k values): np.interp(x, g, lev), clamped at both
// ends; a missing value at 0.5, every value of a column with one grid value at 0.
inline double scaled(double x, const double* g, const double* lev, int k) {
    if (k <= 1) return 0.0;
    if (std::isnan(x)) return 0.5;
    if (x <= g[0]) return lev[0];
    if (x >= g[k - 1]) return lev[k - 1];
    // first grid value above x, by halving without branches (g[0] < x < g[k - 1])
    const double* base = g;
    int left = k;
    while (left > 1) {
        const int half = left / 2;
        base = base[half] <= x ? base + half : base;
        left -= half;
    }
    const int64_t hi = (base - g) + 1;
    const int64_t lo = hi - 1;
    const double span = g[hi] - g[lo];
    return lev[lo] + (span > 0 ? (x - g[lo]) / span : 0.0) * (lev[hi] - lev[lo]);
}

inline uint8_t bin_of(double x, double z, int n_bins) {
    int b = n_bins;
    if (!std::isnan(x)) b = std::min(n_bins - 1, static_cast<int>(z * n_bins));
    return static_cast<uint8_t>(std::max(b, 0));
}

// How a column's values map to the scale: np.interp's table of its grid (k values of g and lev)
// and, for a column whose values hold at most two bit patterns (ua, ub), the scaled value and
// bin of a missing value, ua and ub (by index (x is ua) + 2 (x is ub)).
struct ColumnMap {
    const double* g = nullptr;
    const double* lev = nullptr;
    int k = 0;
    bool two = false;
    uint64_t ua = 0, ub = 0;
    double zs[4] = {};
    uint8_t bs[4] = {};
};

// One column's quantile grid (written with stride d) from its values x (n of them); whether
// its values hold at most two bit patterns (ua, ub). v, keys: scratch.
void column_grid(const double* x, int64_t n, int64_t d, int n_q, int64_t max_sample,
                 double* grid, ColumnMap& cm, std::vector<double>& v,
                 std::vector<uint64_t>& keys) {
    // the first value present (ua) and the first other one (ub; ua when there is none)
    int64_t i0 = 0;
    while (i0 < n && std::isnan(x[i0])) ++i0;
    const uint64_t ua = i0 < n ? bits_of(x[i0]) : 0;
    uint64_t ub = ua;
    for (int64_t i = i0 + 1; i < n; ++i)
        if (!std::isnan(x[i]) && bits_of(x[i]) != ua) {
            ub = bits_of(x[i]);
            break;
        }
    // copies of ua, of ua or ub and missing values, up to the first other value (checked every
    // 64 values)
    int64_t n_a = 0, n_two = 0, n_nan = 0;
    bool two = i0 < n && (ua == ub || double_of(ua) != double_of(ub));
    for (int64_t i = 0; two && i < n; i += 64) {
        const int64_t e = std::min(n, i + 64);
        for (int64_t t = i; t < e; ++t) {
            const uint64_t u = bits_of(x[t]);
            n_a += u == ua;
            n_two += (u == ua) | (u == ub);
            n_nan += std::isnan(x[t]);
        }
        two = n_two + n_nan == e;
    }
    // at most two values, unequal when two (not -0.0 and 0.0): ranks follow from counts
    cm.two = two;
    cm.ua = ua;
    cm.ub = ub;
    // the values present, every (m_all / max_sample)-th of them when there are more
    int64_t m = 0, n_neg0 = 0;
    auto present = [&]() {
        v.resize(static_cast<size_t>(n));
        int64_t m_all = 0;
        for (int64_t i = 0; i < n; ++i) {
            v[m_all] = x[i];
            n_neg0 += bits_of(x[i]) == 0x8000000000000000ULL;
            m_all += std::isnan(x[i]) ? 0 : 1;
        }
        m = m_all;
        if (max_sample > 0 && m_all > max_sample) {
            for (int64_t t = 0; t < max_sample; ++t) v[t] = v[t * m_all / max_sample];
            m = max_sample;
        }
    };
    double low = 0.0, high = 0.0;
    int64_t n_low = 0;  // copies of `low`: the ranks below n_low
    if (two) {
        const bool a_low = double_of(ua) < double_of(ub);
        low = double_of(a_low ? ua : ub);
        high = double_of(a_low ? ub : ua);
        m = n - n_nan;
        if (max_sample > 0 && m > max_sample) {
            present();
            const uint64_t ul = bits_of(low);
            for (int64_t i = 0; i < m; ++i) n_low += bits_of(v[i]) == ul;
        } else {
            n_low = a_low ? n_a : n_two - n_a;
        }
    } else {
        present();
        if (n_neg0 == 0)
            radix_sort(v.data(), m, keys);
        else
            std::sort(v.begin(), v.begin() + m);
    }
    for (int q = 0; q <= n_q; ++q) {
        double val = 0.0;
        if (m > 0) {
            const double h = static_cast<double>(q) / n_q * static_cast<double>(m - 1);
            const int64_t lo = static_cast<int64_t>(std::floor(h));
            const int64_t hi = std::min(lo + 1, m - 1);
            const double v_lo = cm.two ? (lo < n_low ? low : high) : v[lo];
            const double v_hi = cm.two ? (hi < n_low ? low : high) : v[hi];
            val = v_lo + (h - lo) * (v_hi - v_lo);
            if (!std::isfinite(val)) val = std::isinf(v_lo) ? v_lo : v_hi;
            if (!std::isfinite(val)) val = 0.0;
        }
        grid[static_cast<int64_t>(q) * d] = val;
    }
    // the grid is made non-decreasing (interpolating neighbours of equal values rounds)
    for (int q = 1; q <= n_q; ++q) {
        double& cur = grid[static_cast<int64_t>(q) * d];
        cur = std::max(cur, grid[static_cast<int64_t>(q - 1) * d]);
    }
}

}  // namespace

void quantile_scale(const double* X, int64_t n, int64_t d, int n_q, int n_bins,
                    int64_t max_sample, double* grid, double* Z, uint8_t* B) {
    const int64_t stride = n_q + 1;
    std::vector<double> g(static_cast<size_t>(d * stride)), lev(g.size());
    std::vector<ColumnMap> cols(static_cast<size_t>(d));
    {
        // the grids: a block of columns at a time copied out of the rows
        constexpr int64_t kBlock = 8;
        std::vector<double> xb(static_cast<size_t>(std::min(d, kBlock) * n)), v;
        std::vector<uint64_t> keys;
        for (int64_t j0 = 0; j0 < d; j0 += kBlock) {
            const int64_t nb = std::min(kBlock, d - j0);
            if (nb == kBlock) {
                for (int64_t i = 0; i < n; ++i)
                    for (int64_t c = 0; c < kBlock; ++c) xb[c * n + i] = X[i * d + j0 + c];
            } else {
                for (int64_t i = 0; i < n; ++i)
                    for (int64_t c = 0; c < nb; ++c) xb[c * n + i] = X[i * d + j0 + c];
            }
            for (int64_t c = 0; c < nb; ++c)
                column_grid(xb.data() + c * n, n, d, n_q, max_sample, grid + j0 + c,
                            cols[j0 + c], v, keys);
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t j = 0; j < d; ++j) {
        ColumnMap& cm = cols[j];
        cm.g = g.data() + j * stride;
        cm.lev = lev.data() + j * stride;
        cm.k = interp_table(grid, d, n_q, j, g.data() + j * stride, lev.data() + j * stride);
        if (!cm.two) continue;
        const double xs[4] = {nan, double_of(cm.ua), double_of(cm.ub), double_of(cm.ua)};
        for (int t = 0; t < 4; ++t) {
            cm.zs[t] = scaled(xs[t], cm.g, cm.lev, cm.k);
            cm.bs[t] = bin_of(xs[t], cm.zs[t], n_bins);
        }
    }
    for (int64_t i = 0; i < n; ++i) {
        const double* xi = X + i * d;
        double* zi = Z + i * d;
        uint8_t* bi = B + i * d;
        for (int64_t j = 0; j < d; ++j) {
            const ColumnMap& cm = cols[j];
            const double x = xi[j];
            if (cm.two) {
                const uint64_t u = bits_of(x);
                const int t = static_cast<int>(u == cm.ua) | (static_cast<int>(u == cm.ub) << 1);
                zi[j] = cm.zs[t];
                bi[j] = cm.bs[t];
            } else {
                zi[j] = scaled(x, cm.g, cm.lev, cm.k);
                bi[j] = bin_of(x, zi[j], n_bins);
            }
        }
    }
}

void apply_quantile_grid(const double* X, int64_t n, int64_t d, const double* grid, int n_q,
                         double* Z) {
    const int64_t stride = n_q + 1;
    std::vector<double> g(static_cast<size_t>(d * stride)), lev(g.size());
    std::vector<int> k(static_cast<size_t>(d));
    for (int64_t j = 0; j < d; ++j)
        k[j] = interp_table(grid, d, n_q, j, g.data() + j * stride, lev.data() + j * stride);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < d; ++j)
            Z[i * d + j] = scaled(X[i * d + j], g.data() + j * stride, lev.data() + j * stride, k[j]);
}

}  // namespace qk
