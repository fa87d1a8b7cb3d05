/*
 * Turns the feature rows of a node into a purely numeric matrix in two steps. node_categories
 * picks the codes of one column that deserve an indicator; encode_node_rows then takes such code
 * lists for the categorical columns, prepares fill values and look-up tables once, and writes the
 * rows in a single pass.
 */
#include "kernels/node_encode.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qk {

bool node_categories(const double* X, int64_t n, int64_t d, int64_t col, double floor,
                     int64_t room, std::vector<int64_t>& codes) {
    std::vector<int64_t> counts;
    for (int64_t i = 0; i < n; ++i) {
        const double v = X[i * d + col];
        if (!(v >= 0)) continue;  // gaps and negative codes
        // Tested before the cast and the resize: it bounds the size of counts and keeps infinity
        // away from the integer conversion. codes is still untouched on this return.
        if (v > double(kMaxCategoryCode)) return false;
        const int64_t c = static_cast<int64_t>(v);
        if (c >= static_cast<int64_t>(counts.size())) counts.resize(c + 1, 0);
        ++counts[c];
    }
    codes.clear();
    // The test for a positive count keeps unseen codes out even when floor is 0.
    for (int64_t c = 0; c < static_cast<int64_t>(counts.size()); ++c)
        if (counts[c] > 0 && double(counts[c]) >= floor) codes.push_back(c);
    if (room > 0 && static_cast<int64_t>(codes.size()) > room) {
        // codes is ascending here, so the stable sort leaves ties in code order. With counts 3, 9,
        // 3 for codes 5, 7, 9 and room 2 it keeps 7 and 5, which the second sort returns as 5, 7.
        std::stable_sort(codes.begin(), codes.end(),
                         [&](int64_t a, int64_t b) { return counts[a] > counts[b]; });
        codes.resize(room);
        std::sort(codes.begin(), codes.end());
    }
    return true;
}

void encode_node_rows(const double* X, int64_t n, int64_t d, const int64_t* out_col,
                      const int64_t* cat_start, const int64_t* cat_len, const int64_t* codes,
                      bool fill, const double* rep, double* out, int64_t width) {
    // fill values of the numeric columns: the sums run over the rows in order, as a column
    // sum of the matrix does
    std::vector<double> value(d, 0.0);
    if (fill) {
        std::vector<double> sum(d, 0.0);
        std::vector<int64_t> count(d, 0);
        for (int64_t i = 0; i < n; ++i) {
            const double* row = X + i * d;
            for (int64_t j = 0; j < d; ++j) {
                if (std::isnan(row[j])) continue;
                sum[j] += row[j];
                ++count[j];
            }
        }
        for (int64_t j = 0; j < d; ++j)
            value[j] = !std::isnan(rep[j]) ? rep[j]
                       : count[j] > 0     ? sum[j] / double(count[j])
                                          : 0.0;
    }
    // per categorical column, a table from code to output slot (-1: the other bucket)
    std::vector<std::vector<int64_t>> slot(d);
    for (int64_t j = 0; j < d; ++j) {
        if (cat_start[j] < 0) continue;
        const int64_t* c = codes + cat_start[j];
        int64_t top = -1;
        for (int64_t k = 0; k < cat_len[j]; ++k) top = std::max(top, c[k]);
        // An empty code list leaves an empty table, and every present value then lands in the
        // other bucket.
        slot[j].assign(top + 1, -1);
        for (int64_t k = 0; k < cat_len[j]; ++k) slot[j][c[k]] = k;
    }
    for (int64_t i = 0; i < n; ++i) {
        const double* row = X + i * d;
        double* o = out + i * width;
        for (int64_t j = 0; j < d; ++j) {
            const double v = row[j];
            if (cat_start[j] < 0) {
                o[out_col[j]] = (fill && std::isnan(v)) ? value[j] : v;
                continue;
            }
            if (std::isnan(v)) continue;
            const auto& table = slot[j];
            const int64_t top = static_cast<int64_t>(table.size()) - 1;
            int64_t k = -1;
            // The range is checked before the table is indexed, and fractions match no code. With
            // codes 5 and 7, the value 7 finds slot 1, while 6 and 7.5 stay at -1 and go to slot
            // 2, the other bucket.
            if (v >= 0 && v <= double(top) && v == std::floor(v)) k = table[static_cast<int64_t>(v)];
            o[out_col[j] + (k >= 0 ? k : cat_len[j])] = 1.0;
        }
    }
}

}  // namespace qk
