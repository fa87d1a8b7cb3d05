// Coverage term of a node's rows: per class, a weighted k-means++ seeding on the quantile
// scale; a row's term is half its share of its class's cost, half one over its cluster's size.
#include "kernels/dtc_common.hpp"
#include "kernels/dtc_sens.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace qk {

namespace {

// Position drawn with probability proportional to p (total `sum` > 0) among `rows`.
int64_t draw(const std::vector<int64_t>& rows, const std::vector<double>& p, double sum, Rng& rng) {
    // Walks the running total until it passes u. With p = {1, 0, 3}, sum = 4 and u = 1, the totals
    // 1 and 1 do not exceed u but 4 does, giving position 2. The strict comparison keeps an entry
    // of zero weight from being drawn.
    double u = rng.uniform() * sum, acc = 0.0;
    for (size_t i = 0; i < rows.size(); ++i) {
        acc += p[i];
        if (u < acc) return static_cast<int64_t>(i);
    }
    // u can round up to the whole sum, and then no running total exceeds it. The last entry of
    // positive weight is taken, so a zero entry is still not chosen.
    for (size_t i = rows.size(); i-- > 0;)
        if (p[i] > 0) return static_cast<int64_t>(i);
    return 0;
}

constexpr int64_t kTile = 8;  // rows whose distances are summed side by side (four SSE2 pairs)

// Squared distances s of the rows `rows` (m of them) of Z (row-major, d columns) to the point c,
// eight rows side by side; every row's sum runs over the columns in order.
void row_distances(const double* Z, int64_t d, const int64_t* rows, int64_t m, const double* c,
                   double* s) {
    int64_t t = 0;
#if defined(__SSE2__)
    for (; t + kTile <= m; t += kTile) {
        const double* r0 = Z + rows[t] * d;
        const double* r1 = Z + rows[t + 1] * d;
        const double* r2 = Z + rows[t + 2] * d;
        const double* r3 = Z + rows[t + 3] * d;
        const double* r4 = Z + rows[t + 4] * d;
        const double* r5 = Z + rows[t + 5] * d;
        const double* r6 = Z + rows[t + 6] * d;
        const double* r7 = Z + rows[t + 7] * d;
        // Each accumulator holds the sums of two rows, the lower row in the low half, so the
        // stores after the loop put the eight results in the order of rows.
        __m128d a0 = _mm_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t j = 0; j < d; ++j) {
            const __m128d cj = _mm_set1_pd(c[j]);
            const __m128d d0 = _mm_sub_pd(_mm_loadh_pd(_mm_load_sd(r0 + j), r1 + j), cj);
            const __m128d d1 = _mm_sub_pd(_mm_loadh_pd(_mm_load_sd(r2 + j), r3 + j), cj);
            const __m128d d2 = _mm_sub_pd(_mm_loadh_pd(_mm_load_sd(r4 + j), r5 + j), cj);
            const __m128d d3 = _mm_sub_pd(_mm_loadh_pd(_mm_load_sd(r6 + j), r7 + j), cj);
            a0 = _mm_add_pd(a0, _mm_mul_pd(d0, d0));
            a1 = _mm_add_pd(a1, _mm_mul_pd(d1, d1));
            a2 = _mm_add_pd(a2, _mm_mul_pd(d2, d2));
            a3 = _mm_add_pd(a3, _mm_mul_pd(d3, d3));
        }
        _mm_storeu_pd(s + t, a0);
        _mm_storeu_pd(s + t + 2, a1);
        _mm_storeu_pd(s + t + 4, a2);
        _mm_storeu_pd(s + t + 6, a3);
    }
#endif
    // The rows left after the full tiles: with m = 19, 16 go through the tiles and 3 come here.
    // Without SSE2 every row does.
    for (; t < m; ++t) {
        const double* zi = Z + rows[t] * d;
        double sum = 0.0;
        for (int64_t j = 0; j < d; ++j) {
            const double diff = zi[j] - c[j];
            sum += diff * diff;
        }
        s[t] = sum;
    }
}

}  // namespace

// One generator serves the classes in code order, and a class may stop drawing early, so changing
// one class's rows can change the centres of later classes. Results are repeatable only for the
// same seed, row order and class order.
void class_coverage(const double* Z, int64_t n, int64_t d, const int64_t* codes,
                    int64_t n_classes, const double* w, int k, uint64_t seed, double* out,
                    CoverageFit* fit) {
    Rng rng(seed);
    std::fill(out, out + n, 0.0);
    if (fit) {
        fit->centres.clear();
        fit->owner.clear();
        fit->size.clear();
        // cost and k_of have one entry per class and stay 0 for a class without rows. The three
        // lists cleared above grow by one entry per centre instead (d values in centres), with
        // owner telling the class.
        fit->cost.assign(static_cast<size_t>(n_classes), 0.0);
        fit->k_of.assign(static_cast<size_t>(n_classes), 0.0);
    }
    std::vector<std::vector<int64_t>> members(static_cast<size_t>(std::max<int64_t>(n_classes, 0)));
    for (int64_t i = 0; i < n; ++i) {
        const double wi = w ? w[i] : 1.0;
        // Rows with a code outside the classes, or a weight that is zero, negative or NaN, join no
        // class and keep the 0 written above.
        if (codes[i] >= 0 && codes[i] < n_classes && wi > 0) members[codes[i]].push_back(i);
    }
    std::vector<double> d2, p, wr, s;
    std::vector<int64_t> label, at;
    std::vector<std::vector<double>> centres;
    // the class's rows side by side: every centre's pass then reads only them
    std::vector<double> Zc;
    for (int64_t c = 0; c < n_classes; ++c) {
        const auto& rows = members[c];
        const int64_t m = static_cast<int64_t>(rows.size());
        if (m == 0) continue;
        Zc.resize(static_cast<size_t>(m * d));
        at.resize(static_cast<size_t>(m));
        for (int64_t t = 0; t < m; ++t) {
            std::copy(Z + rows[t] * d, Z + rows[t] * d + d, Zc.data() + t * d);
            // The rows are already gathered in Zc, so the index list is the identity and s[t],
            // d2[t] and label[t] all refer to rows[t].
            at[t] = t;
        }
        s.resize(static_cast<size_t>(m));
        // Infinity lets the first centre claim every row at a finite distance.
        d2.assign(static_cast<size_t>(m), std::numeric_limits<double>::infinity());
        label.assign(static_cast<size_t>(m), 0);
        p.resize(static_cast<size_t>(m));
        wr.resize(static_cast<size_t>(m));
        centres.clear();
        double total_w = 0.0;
        for (int64_t t = 0; t < m; ++t) {
            wr[t] = w ? w[rows[t]] : 1.0;
            // The first centre is drawn by weight alone; later draws use weight times squared
            // distance to the nearest centre so far.
            p[t] = wr[t];
            total_w += p[t];
        }
        int64_t pick = draw(rows, p, total_w, rng);
        const int64_t k_c = std::min<int64_t>(k, m);
        for (int64_t kk = 0; kk < k_c; ++kk) {
            const double* zc = Z + rows[pick] * d;
            centres.emplace_back(zc, zc + d);
            row_distances(Zc.data(), d, at.data(), m, centres.back().data(), s.data());
            // The strict comparison leaves a tie with the earlier centre. The picked row itself
            // drops to distance 0, so its p becomes 0 and it is not drawn again.
            for (int64_t t = 0; t < m; ++t)
                if (s[t] < d2[t]) {
                    d2[t] = s[t];
                    label[t] = kk;
                }
            double sum = 0.0;
            for (int64_t t = 0; t < m; ++t) {
                p[t] = wr[t] * d2[t];
                sum += p[t];
            }
            // Stops when the remaining cost is negligible, as draw needs a positive total. Three
            // identical rows with k = 4 end with a single centre.
            if (kk + 1 == k_c || sum <= kTiny) break;
            pick = draw(rows, p, sum, rng);
        }
        // The centres really placed, which may be fewer than k_c; the terms below must divide by
        // this number for their sum to hold.
        const int64_t k_used = static_cast<int64_t>(centres.size());
        std::vector<double> size(static_cast<size_t>(k_used), 0.0);
        double cost = 0.0;
        for (int64_t t = 0; t < m; ++t) {
            const double wi = w ? w[rows[t]] : 1.0;
            size[label[t]] += wi;
            cost += wi * d2[t];
        }
        for (int64_t t = 0; t < m; ++t) {
            // Weighted by w, the far parts of a class add up to 1, and so do the rare parts: two
            // clusters of sizes 3 and 1 give 1/6 and 1/2, and 3 * 1/6 + 1 * 1/2 = 1. The class's
            // outputs therefore total 1, or 0.5 when its cost is negligible and far is 0.
            const double far = cost > kTiny ? d2[t] / cost : 0.0;
            const double rare = 1.0 / (static_cast<double>(k_used) * std::max(size[label[t]], kTiny));
            out[rows[t]] = 0.5 * far + 0.5 * rare;
        }
        if (fit) {
            for (int64_t kk = 0; kk < k_used; ++kk) {
                // Centres are stored end to end, in the order they were picked, matching the
                // entries of owner and size.
                fit->centres.insert(fit->centres.end(), centres[kk].begin(), centres[kk].end());
                fit->owner.push_back(c);
                fit->size.push_back(size[kk]);
            }
            fit->cost[c] = cost;
            fit->k_of[c] = static_cast<double>(k_used);
        }
    }
}

}  // namespace qk
