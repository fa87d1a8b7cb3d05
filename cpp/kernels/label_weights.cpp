/*
 * Counts labels by code, orders them by count and picks those to keep. select_labels returns
 * positions in the ordered counts, so the caller maps them back through the order array.
 */
#include "kernels/label_weights.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qk {

bool all_equal(const double* w, int64_t n) {
    // A NaN compares unequal even to itself, so it makes the result false once n is at least 2.
    for (int64_t i = 1; i < n; ++i)
        if (!(w[i] == w[0])) return false;
    return true;
}

bool weighted_label_counts(const int64_t* codes, const int64_t* rows, int64_t n,
                           const double* w, int64_t n_rows, int64_t m, double* acc) {
    std::fill(acc, acc + m, 0.0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        if (c < 0 || c >= m) return false;
        if (w) {
            const int64_t r = rows[i];
            if (r < 0 || r >= n_rows) return false;
            acc[c] += w[r];
        } else {
            acc[c] += 1.0;
        }
    }
    return true;
}

void order_by_count_desc(const double* counts, int64_t m, int64_t* order) {
    std::iota(order, order + m, int64_t{0});
    // NaN is ranked explicitly because a plain > would break the strict weak ordering that
    // stable_sort requires.
    std::stable_sort(order, order + m, [counts](int64_t a, int64_t b) {
        const double ca = counts[a], cb = counts[b];
        if (std::isnan(ca)) return false;
        if (std::isnan(cb)) return true;
        return ca > cb;
    });
}

int64_t select_labels(const double* counts, int64_t m, int64_t cap, Threshold mode,
                      double value, int64_t* keep) {
    double threshold = value;
    if (mode == Threshold::Fraction) {
        double total = 0.0;
        for (int64_t i = 0; i < m; ++i) total += counts[i];
        threshold = value * total;
    }
    // The Fraction total includes labels beyond the cap: counts 6, 3, 1 with value 0.2 give
    // threshold 2 and keep positions 0 and 1.
    const int64_t end = (cap >= 0 && cap < m) ? cap : m;
    int64_t kept = 0;
    for (int64_t i = 0; i < end; ++i)
        if (mode == Threshold::None || counts[i] >= threshold) keep[kept++] = i;
    return kept;
}

}  // namespace qk
