// Membership and per-class ranking over sample index arrays.
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// mask[i] = 1 when a[i] occurs in b, else 0; neither side needs to be unique or sorted. A
// table over b's range when that range is dense (O(n + m)), else a sorted copy of b
// (O((n + m) log m)).
void isin_i64(const int64_t* a, int64_t n, const int64_t* b, int64_t m, uint8_t* mask);

// As isin_i64, with `keys` already sorted ascending (repeats allowed): O(n log m), for many
// lookups against one set of keys.
void isin_sorted_i64(const int64_t* a, int64_t n, const int64_t* keys, int64_t m, uint8_t* mask);

// Number of entries of `a` that occur in the sorted `keys`.
int64_t count_in_sorted_i64(const int64_t* a, int64_t n, const int64_t* keys, int64_t m);

// Per-class importance: codes[i] in [0, k) names the class of row i, -1 a row without class.
// out[i] = s[i] / (largest s of its class) when that largest value is above 0, else 0.
// Returns false when a code is out of range.
bool normalize_by_class(const int64_t* codes, const double* s, int64_t n, int64_t k, double* out);

// Positions of the first occurrence of every distinct value of a, ordered by value ascending
// (the order of NumPy's unique with return_index). Writes at most n positions into pos and
// returns how many were written.
int64_t first_positions_sorted(const int64_t* a, int64_t n, int64_t* pos);

// Positions of the rows of `build` (n sample ids) that are no longer among `now` (m ids), counted
// among the rows `kept` holds (k ids; every row when k < 0): a row that `kept` does not hold is
// skipped and moves the later positions down by one. Neither id set needs to be
// sorted or unique.
std::vector<int64_t> gone_positions(const int64_t* build, int64_t n, const int64_t* now, int64_t m,
                                    const int64_t* kept, int64_t k);

}  // namespace qk
