// Columns of an encoded feature matrix: filled from per-column sources and summarised, over
// raw buffers (no Python objects).
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// One source column of a fill: values (n of them, `stride` elements apart), or category
// codes given as each row's position among the batch's distinct values (`rows`, -1 for a gap)
// and each distinct value's code (`idx`, n_idx of them). Gaps become NaN.
struct FillSource {
    int64_t pos = 0;
    const double* values = nullptr;
    int64_t stride = 1;
    const int64_t* rows = nullptr;
    const int64_t* idx = nullptr;
    int64_t n_idx = 0;
};

// Fills column s.pos of the row-major n x d matrix X from each source. False when a row's
// position is out of [-1, n_idx) (X is then partly filled).
bool fill_columns(double* X, int64_t n, int64_t d, const std::vector<FillSource>& sources);

// Summary of column j of the row-major n x d matrix X. For a column of category codes
// (n_codes[j] >= 0): counts[c] is the number of rows of code c (n_codes[j] counts); else the
// sum of the values that are not NaN (added in the order and grouping of NumPy's pairwise sum
// of those values, so equal to it bit for bit), their number, and the number of values beyond
// +-limit (infinite ones included).
struct ColumnSummary {
    double sum = 0.0;
    int64_t present = 0;
    int64_t beyond = 0;
    std::vector<int64_t> counts;
};

// False when a code is not a whole number in [0, n_codes[j]).
bool summarise_columns(const double* X, int64_t n, int64_t d, const int64_t* n_codes,
                       double limit, std::vector<ColumnSummary>& out);

// fill_columns, and the summary of X that summarise_columns gives, taken from the sources as
// they are read (every column of X has one source). False as either would be.
bool fill_and_summarise(double* X, int64_t n, int64_t d, const std::vector<FillSource>& sources,
                        const int64_t* n_codes, double limit, std::vector<ColumnSummary>& out);

}  // namespace qk
