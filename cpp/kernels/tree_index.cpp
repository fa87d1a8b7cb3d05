/*
 * Maps positions among the kept rows back to positions among all rows, and subtracts one set of
 * integers from another.
 */
#include "kernels/tree_index.hpp"

#include <algorithm>
#include <vector>

namespace qk {

bool take_kept_positions(int64_t n, const int64_t* removed, int64_t n_removed,
                         const int64_t* idxs, int64_t n_idxs, int64_t* out) {
    // With nothing removed, kept[p] is p, so the list need not be built and the cost does not grow
    // with n.
    if (n_removed == 0) {
        for (int64_t i = 0; i < n_idxs; ++i) {
            int64_t p = idxs[i] < 0 ? idxs[i] + n : idxs[i];
            if (p < 0 || p >= n) return false;
            out[i] = p;
        }
        return true;
    }
    // One flag per position, so a position listed twice in `removed` counts once.
    std::vector<char> keep(static_cast<size_t>(n), 1);
    for (int64_t j = 0; j < n_removed; ++j) {
        int64_t r = removed[j] < 0 ? removed[j] + n : removed[j];
        if (r < 0 || r >= n) return false;
        keep[static_cast<size_t>(r)] = 0;
    }
    std::vector<int64_t> kept;
    kept.reserve(static_cast<size_t>(n));
    for (int64_t p = 0; p < n; ++p)
        if (keep[static_cast<size_t>(p)]) kept.push_back(p);
    const int64_t m = static_cast<int64_t>(kept.size());
    for (int64_t i = 0; i < n_idxs; ++i) {
        // Negative entries count from the end of the kept rows, not of all n. With n = 5 and 1, 3
        // removed, kept is 0, 2, 4, and -1 becomes 2, then position 4.
        int64_t p = idxs[i] < 0 ? idxs[i] + m : idxs[i];
        if (p < 0 || p >= m) return false;
        out[i] = kept[static_cast<size_t>(p)];
    }
    return true;
}

int64_t sorted_setdiff(const int64_t* a, int64_t na, const int64_t* b, int64_t nb, int64_t* out) {
    std::vector<int64_t> sa(a, a + na);
    // unique drops only neighbouring duplicates, so the order must come first.
    if (!std::is_sorted(sa.begin(), sa.end())) std::sort(sa.begin(), sa.end());
    sa.erase(std::unique(sa.begin(), sa.end()), sa.end());
    std::vector<int64_t> sb(b, b + nb);
    if (!std::is_sorted(sb.begin(), sb.end())) std::sort(sb.begin(), sb.end());
    int64_t k = 0;
    // Both lists ascend, so j never moves back. a = 5, 1, 5, 3 without b = 3 gives 1, 5.
    size_t j = 0;
    for (int64_t v : sa) {
        while (j < sb.size() && sb[j] < v) ++j;
        if (j < sb.size() && sb[j] == v) continue;
        out[k++] = v;
    }
    return k;
}

}  // namespace qk
