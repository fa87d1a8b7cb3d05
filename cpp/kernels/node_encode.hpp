// Encoding of a node's feature rows: gaps of numeric columns filled, categorical columns of
// stored codes one-hot encoded (plain buffers, no Python objects).
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// Largest category code a column may hold for a look-up table to be used.
constexpr int64_t kMaxCategoryCode = int64_t(1) << 24;

// Codes one-hot encoded in column `col` of the row-major n x d matrix X, in code order: the
// present whole parts of non-negative values counted, those seen at least `floor` times kept
// (and at least once), at most `room` of them when room > 0 (the most frequent, ties to the
// lower code). Returns false when a code exceeds kMaxCategoryCode.
bool node_categories(const double* X, int64_t n, int64_t d, int64_t col, double floor,
                     int64_t room, std::vector<int64_t>& codes);

// Writes the encoded rows into `out` (n x width, row-major, zeroed by the caller). For each
// column j of X: a numeric column (cat_start[j] < 0) is copied to output column out_col[j],
// its gaps filled with rep[j] (a column mean of the present values where rep[j] is NaN, 0 for
// a column with none) when `fill`; a categorical column gets an indicator per code of
// codes[cat_start[j] .. cat_start[j] + cat_len[j]) from output column out_col[j] on, then an
// "other" indicator for every present value that is none of them (gaps get none).
void encode_node_rows(const double* X, int64_t n, int64_t d, const int64_t* out_col,
                      const int64_t* cat_start, const int64_t* cat_len, const int64_t* codes,
                      bool fill, const double* rep, double* out, int64_t width);

}  // namespace qk
