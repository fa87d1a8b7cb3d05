/*
 * Writes column sources into a row-major matrix and reduces its columns either to counts per code
 * or to a NaN-free sum with two tallies. fill_and_summarise runs fill_columns first, then takes a
 * column's summary straight from its source, and falls back to summarise_columns on a copy of the
 * column when the kind of source and the kind of summary differ. Bad positions or codes end the
 * work with false at once, leaving X or the summaries partly written, so the result must be tested
 * before either is used.
 */
#include "kernels/column_fill.hpp"
#include "kernels/pairwise_sum.hpp"

#include <cmath>
#include <limits>

namespace qk {

// Rows per tile: the sources are written tile by tile, so each row of X is brought in once.
constexpr int64_t kTile = 512;

bool fill_columns(double* X, int64_t n, int64_t d, const std::vector<FillSource>& sources) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t lo = 0; lo < n; lo += kTile) {
        const int64_t hi = lo + kTile < n ? lo + kTile : n;
        for (const FillSource& s : sources) {
            double* out = X + lo * d + s.pos;
            if (s.values) {
                const double* v = s.values + lo * s.stride;
                for (int64_t i = lo; i < hi; ++i, out += d, v += s.stride) *out = *v;
                continue;
            }
            for (int64_t i = lo; i < hi; ++i, out += d) {
                const int64_t r = s.rows[i];
                if (r < -1 || r >= s.n_idx) return false;
                *out = r < 0 ? nan : static_cast<double>(s.idx[r]);
            }
        }
    }
    return true;
}

// Takes one pass in row order. Plain columns are compacted into buffers of n doubles each, so
// memory grows with their number.
bool summarise_columns(const double* X, int64_t n, int64_t d, const int64_t* n_codes,
                       double limit, std::vector<ColumnSummary>& out) {
    out.assign(d, ColumnSummary());
    // the values of each plain column that are not NaN, gathered in one pass over the rows
    std::vector<std::vector<double>> kept(d);
    for (int64_t j = 0; j < d; ++j) {
        if (n_codes[j] >= 0)
            out[j].counts.assign(n_codes[j], 0);
        else
            kept[j].resize(n);
    }
    const double* row = X;
    for (int64_t i = 0; i < n; ++i, row += d) {
        for (int64_t j = 0; j < d; ++j) {
            const double x = row[j];
            if (std::isnan(x)) continue;
            ColumnSummary& s = out[j];
            if (n_codes[j] >= 0) {
                // The range is tested before the cast below, so the cast is exact and the index in
                // bounds. Infinities fail here too, while a NaN was already skipped as a gap.
                if (!(x >= 0) || x >= static_cast<double>(n_codes[j]) || x != std::floor(x))
                    return false;
                ++s.counts[static_cast<int64_t>(x)];
                continue;
            }
            // present is both the next free place in the buffer and the count, so only the first
            // present entries of kept[j] hold values.
            kept[j][s.present++] = x;
            if (std::fabs(x) > limit) ++s.beyond;
        }
    }
    // Summed only once compacted: pairwise grouping depends on how many values there are, so a
    // running total or zeros left for gaps could round differently.
    for (int64_t j = 0; j < d; ++j)
        if (n_codes[j] < 0) out[j].sum = numpy_pairwise_sum(kept[j].data(), out[j].present);
    return true;
}

bool fill_and_summarise(double* X, int64_t n, int64_t d, const std::vector<FillSource>& sources,
                        const int64_t* n_codes, double limit, std::vector<ColumnSummary>& out) {
    if (!fill_columns(X, n, d, sources)) return false;
    out.assign(d, ColumnSummary());
    // One buffer serves every source; each overwrites it from the start and sums only its own m
    // entries.
    std::vector<double> kept(n);
    for (const FillSource& src : sources) {
        ColumnSummary& s = out[src.pos];
        const int64_t codes = n_codes[src.pos];
        if (src.values && codes < 0) {
            int64_t m = 0;
            const double* v = src.values;
            for (int64_t i = 0; i < n; ++i, v += src.stride) {
                const double x = *v;
                if (std::isnan(x)) continue;
                kept[m++] = x;
                if (std::fabs(x) > limit) ++s.beyond;
            }
            s.present = m;
            s.sum = numpy_pairwise_sum(kept.data(), m);
        } else if (!src.values && codes >= 0) {
            s.counts.assign(codes, 0);
            for (int64_t i = 0; i < n; ++i) {
                const int64_t r = src.rows[i];
                // A gap is in no count, just as its NaN in X would be skipped. fill_columns has
                // already checked every position, so idx[r] is in range.
                if (r < 0) continue;
                const int64_t c = src.idx[r];
                if (c < 0 || c >= codes) return false;
                ++s.counts[c];
            }
        } else {
            // a column summarised otherwise than it was filled: read it back from X
            std::vector<ColumnSummary> one;
            std::vector<double> col(n);
            for (int64_t i = 0; i < n; ++i) col[i] = X[i * d + src.pos];
            // The copied column is passed as an n x 1 matrix, so &codes serves as its one-entry
            // n_codes.
            if (!summarise_columns(col.data(), n, 1, &codes, limit, one)) return false;
            s = one[0];
        }
    }
    return true;
}

}  // namespace qk
