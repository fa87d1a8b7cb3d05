// Weighted label counting and label selection of the array encoder, over raw buffers.
#pragma once

#include <cstdint>

namespace qk {

// True when every w[i] equals w[0] (n >= 1).
bool all_equal(const double* w, int64_t n);

// acc[codes[i]] += (w ? w[rows[i]] : 1) for i < n; acc has m entries and is zeroed first.
// Returns false when a code is outside [0, m) or a row outside [0, n_rows).
bool weighted_label_counts(const int64_t* codes, const int64_t* rows, int64_t n,
                           const double* w, int64_t n_rows, int64_t m, double* acc);

// order = 0..m-1 sorted by counts descending, ties (and NaN counts, which go last) by
// position ascending.
void order_by_count_desc(const double* counts, int64_t m, int64_t* order);

enum class Threshold { None = 0, Fraction = 1, Absolute = 2 };

// Positions of the labels kept from counts (already in count order): at most `cap` leading
// ones (cap < 0: no cap), then those whose count is at least the threshold, which is
// `value` times the sum of all counts (Fraction) or `value` itself (Absolute).
// Writes the kept positions, in order, to keep and returns how many there are.
int64_t select_labels(const double* counts, int64_t m, int64_t cap, Threshold mode,
                      double value, int64_t* keep);

}  // namespace qk
