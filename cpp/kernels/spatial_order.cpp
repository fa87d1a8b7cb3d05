/*
 * Orders rows by reducing each selected one to K floats through random projections, then
 * partitioning groups of them around pivots, driven by an explicit stack instead of recursion. A
 * group's indices sit in one of two buffers, and a split writes its children into the other one
 * over the same range, so each group carries the number of the buffer that holds it. Finished
 * groups are copied into the result at their own range. The result holds positions within sel, not
 * row numbers of the source data.
 */
#include "kernels/spatial_order.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numeric>

namespace qk {

namespace {

constexpr int K = kSpatialDirs;
constexpr int64_t kProbe = 9;  // rows of a group read to choose its projection and pivot

inline uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Standard normal values by the Box-Muller transform.
void gaussians(uint64_t seed, float* out, int64_t count) {
    const double two_pi = 6.283185307179586;
    for (int64_t i = 0; i < count; i += 2) {
        // The shift leaves 53 random bits; adding 1 puts u1 in (0, 1], so the logarithm never gets
        // zero.
        const double u1 = (static_cast<double>(splitmix64(seed) >> 11) + 1.0) * 0x1.0p-53;
        const double u2 = static_cast<double>(splitmix64(seed) >> 11) * 0x1.0p-53;
        const double radius = std::sqrt(-2.0 * std::log(u1));
        out[i] = static_cast<float>(radius * std::cos(two_pi * u2));
        // With an odd count the second value of the last pair has no slot and is dropped.
        if (i + 1 < count) out[i + 1] = static_cast<float>(radius * std::sin(two_pi * u2));
    }
}

// Row t of P belongs to sel[t], so later steps index P by position and never touch the wide rows
// again.
template <class T>
void project(const T* X, int64_t d, const int64_t* sel, int64_t r, const float* dirs, float* P) {
    for (int64_t t = 0; t < r; ++t) {
        const T* x = X + sel[t] * d;
        float acc[K] = {0.0f};
        for (int64_t f = 0; f < d; ++f) {
            const float v = static_cast<float>(x[f]);
            const float* g = dirs + f * K;
            for (int j = 0; j < K; ++j) acc[j] += v * g[j];
        }
        // A NaN would break the ordering that nth_element and the pivot test rely on. Sums that
        // overflow float end up here too.
        for (int j = 0; j < K; ++j) P[t * K + j] = std::isfinite(acc[j]) ? acc[j] : 0.0f;
    }
}

}  // namespace

void spatial_order(const RowView& rows, const int64_t* sel, int64_t r, const double* mass,
                   uint64_t seed, std::vector<int64_t>& order) {
    order.resize(static_cast<size_t>(r));
    std::iota(order.begin(), order.end(), int64_t{0});
    // These cases keep the identity order just filled in. The upper bound exists because the
    // working buffers store positions as int32_t.
    if (r <= 2 || rows.data == nullptr || rows.d <= 0 || r > INT32_MAX) return;
    std::vector<float> dirs(static_cast<size_t>(rows.d * K));
    gaussians(seed, dirs.data(), static_cast<int64_t>(dirs.size()));
    std::vector<float> P(static_cast<size_t>(r * K));
    if (rows.f32) project(static_cast<const float*>(rows.data), rows.d, sel, r, dirs.data(), P.data());
    else project(static_cast<const double*>(rows.data), rows.d, sel, r, dirs.data(), P.data());
    std::vector<int32_t> bufs[2] = {std::vector<int32_t>(static_cast<size_t>(r)),
                                    std::vector<int32_t>(static_cast<size_t>(r))};
    std::iota(bufs[0].begin(), bufs[0].end(), 0);
    std::vector<float> m32(mass ? static_cast<size_t>(r) : 0);
    std::vector<uint8_t> below(static_cast<size_t>(r));
    double total = 0.0;
    for (int64_t t = 0; t < static_cast<int64_t>(m32.size()); ++t) {
        // The total is summed from the rounded floats, the same values the splits add up later.
        // Without mass the loop does not run.
        m32[t] = static_cast<float>(mass[t]);
        total += m32[t];
    }
    struct G { int64_t lo, hi; double mass; int buf; };
    std::vector<G> todo{{0, r, total, 0}};
    float probe[kProbe];
    while (!todo.empty()) {
        const G g = todo.back();
        todo.pop_back();
        const int64_t lo = g.lo, hi = g.hi, len = hi - lo;
        const int32_t* idx = bufs[g.buf].data();
        // Rows of mass 0.4, 0.3 and 0.2 sum to 0.9 and stay together unsplit, while 0.6, 0.3 and
        // 0.2 sum to 1.1 and are split.
        const bool split = len > 2 && !(mass && g.mass <= 1.0);
        int dim = 0;
        float pivot = 0.0f;
        if (split) {
            const int64_t n_probe = std::min(len, kProbe);
            // Probes are evenly spaced: 20 rows give a step of 2 and read offsets 0, 2, up to 16;
            // 9 rows or fewer are all read.
            const int64_t step = len / n_probe;
            float mn[K], mx[K];
            for (int j = 0; j < K; ++j) mn[j] = mx[j] = P[idx[lo] * K + j];
            for (int64_t i = 1; i < n_probe; ++i) {
                const float* p = P.data() + idx[lo + i * step] * K;
                for (int j = 0; j < K; ++j) {
                    mn[j] = std::min(mn[j], p[j]);
                    mx[j] = std::max(mx[j], p[j]);
                }
            }
            for (int j = 1; j < K; ++j)
                if (mx[j] - mn[j] > mx[dim] - mn[dim]) dim = j;
            for (int64_t i = 0; i < n_probe; ++i) probe[i] = P[idx[lo + i * step] * K + dim];
            std::nth_element(probe, probe + n_probe / 2, probe + n_probe);
            // This is the median of the probed rows, so for larger groups the two sides are only
            // roughly equal.
            pivot = probe[n_probe / 2];
        }
        int64_t n_lo = 0;
        double low = 0.0;
        if (split) {
            // the sides first (loads that do not wait on one another), then the moves
            const float* Pd = P.data() + dim;
            uint8_t* side = below.data();
            // The test is strict, so the pivot's own row falls on the high side. That side is
            // never empty, and only n_lo needs checking for progress.
            for (int64_t t = lo; t < hi; ++t) side[t] = Pd[idx[t] * K] < pivot;
            if (mass) {
                const float* mw = m32.data();
                float acc = 0.0f;
                for (int64_t t = lo; t < hi; ++t) acc += static_cast<float>(side[t]) * mw[idx[t]];
                low = acc;
            }
            int32_t* dst = bufs[1 - g.buf].data();
            int64_t n_hi = 0;
            for (int64_t t = lo; t < hi; ++t) {
                const int32_t x = idx[t];
                const int64_t c = side[t];
                // Each index is written at both ends and only its own side's counter moves, so the
                // stray copy is overwritten later; for the last row both slots coincide. Indices
                // 5, 6, 7, 8 with sides 1, 0, 1, 0 become 5, 7, 8, 6: the high side comes out
                // reversed.
                dst[lo + n_lo] = x;
                dst[hi - 1 - n_hi] = x;
                n_lo += c;
                n_hi += 1 - c;
            }
        }
        // When no row lies below the pivot, as with identical rows, the group ends here even if it
        // is long or heavy. The split wrote only to the other buffer, so idx is still intact.
        if (!split || n_lo == 0) {
            for (int64_t t = lo; t < hi; ++t) order[t] = idx[t];
            continue;
        }
        const int64_t mid = lo + n_lo;
        todo.push_back({mid, hi, g.mass - low, 1 - g.buf});
        todo.push_back({lo, mid, low, 1 - g.buf});
    }
}

}  // namespace qk
