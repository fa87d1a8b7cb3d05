/*
 * Collapses a selection that may repeat rows into one entry per distinct row, rescaling each kept
 * row's sensitivity along with its weight. `rank` first flags the selected rows and then holds
 * their new numbers, which the last pass reads back for each selection entry.
 */
#include "kernels/row_align.hpp"

#include <cstddef>

namespace qk {

bool align_selected_rows(const double* sens, const double* data_w, int64_t n, const int64_t* idxs,
                         const double* weights, int64_t r, std::vector<int64_t>& positions,
                         std::vector<double>& sens_new, std::vector<double>& data_w_new,
                         std::vector<int64_t>& mapped) {
    std::vector<double> picked(static_cast<std::size_t>(n), 0.0);
    std::vector<int64_t> rank(static_cast<std::size_t>(n), -1);
    for (int64_t e = 0; e < r; ++e) {
        if (idxs[e] < 0 || idxs[e] >= n) return false;
        picked[idxs[e]] += weights[e];
        rank[idxs[e]] = 0;
    }
    positions.clear();
    for (int64_t i = 0; i < n; ++i)
        if (rank[i] == 0) {
            // With idxs {4, 1, 4} the kept positions are {1, 4}, ranked 0 and 1, so mapped becomes
            // {1, 0, 1}.
            rank[i] = static_cast<int64_t>(positions.size());
            positions.push_back(i);
        }
    const std::size_t k = positions.size();
    sens_new.resize(k);
    data_w_new.resize(k);
    for (std::size_t j = 0; j < k; ++j) {
        const int64_t i = positions[j];
        const double stand_for = picked[i];
        const double old = data_w ? data_w[i] : 1.0;
        const double ratio = old > 0 ? stand_for / old : 0.0;
        // A row going from data weight 2 to 6 has its sensitivity tripled.
        sens_new[j] = ratio > 0 ? sens[i] * ratio : 0.0;
        data_w_new[j] = stand_for;
    }
    mapped.resize(static_cast<std::size_t>(r));
    for (int64_t e = 0; e < r; ++e) mapped[e] = rank[idxs[e]];
    return true;
}

}  // namespace qk
