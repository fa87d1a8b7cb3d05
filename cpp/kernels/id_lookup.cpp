#include "kernels/id_lookup.hpp"

#include <algorithm>

namespace qk {

void member_positions(const int64_t* a, int64_t n, const int64_t* b, int64_t m,
                      std::vector<int64_t>& out) {
    out.clear();
    if (n == 0 || m == 0) return;
    const auto [lo_it, hi_it] = std::minmax_element(b, b + m);
    const int64_t lo = *lo_it, hi = *hi_it;
    // a table of b's range when it is not much larger than the two arrays (and fits an int64)
    const bool dense = hi - lo >= 0 && static_cast<uint64_t>(hi - lo) < static_cast<uint64_t>(4 * (n + m) + 64);
    if (dense) {
        std::vector<uint8_t> in(static_cast<size_t>(hi - lo + 1), 0);
        for (int64_t j = 0; j < m; ++j) in[static_cast<size_t>(b[j] - lo)] = 1;
        for (int64_t i = 0; i < n; ++i)
            if (a[i] >= lo && a[i] <= hi && in[static_cast<size_t>(a[i] - lo)]) out.push_back(i);
        return;
    }
    std::vector<int64_t> keys(b, b + m);
    std::sort(keys.begin(), keys.end());
    for (int64_t i = 0; i < n; ++i)
        if (std::binary_search(keys.begin(), keys.end(), a[i])) out.push_back(i);
}

}  // namespace qk
