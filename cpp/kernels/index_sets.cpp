/*
 * Answers membership, per-class scaling and first-occurrence questions over raw id arrays, mostly
 * by binary search in sorted keys. The functions that take `keys` rely on the caller having sorted
 * them ascending, while isin_i64 and gone_positions accept any order and sort copies where they
 * need to. No state is kept between calls.
 */
#include "kernels/index_sets.hpp"

#include <algorithm>
#include <numeric>
#include <vector>

namespace qk {

void isin_i64(const int64_t* a, int64_t n, const int64_t* b, int64_t m, uint8_t* mask) {
    if (m == 0 || n == 0) {
        std::fill(mask, mask + n, uint8_t{0});
        return;
    }
    const auto [lo_it, hi_it] = std::minmax_element(b, b + m);
    const int64_t lo = *lo_it, hi = *hi_it;
    // the distance hi - lo, taken unsigned so that any two int64 values give it exactly
    const uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // With n = m = 100 the limit is 864, so the table never exceeds 864 bytes; a wider range goes
    // to the sorted copy.
    if (range < static_cast<uint64_t>(4 * (n + m) + 64)) {
        // a table over b's range, when it is not much larger than the two arrays
        std::vector<uint8_t> in(static_cast<size_t>(range) + 1, 0);
        for (int64_t j = 0; j < m; ++j) in[static_cast<uint64_t>(b[j]) - static_cast<uint64_t>(lo)] = 1;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t v = a[i];
            // The bounds tests come first because they keep the table index in range.
            mask[i] = (v >= lo && v <= hi && in[static_cast<uint64_t>(v) - static_cast<uint64_t>(lo)]) ? 1 : 0;
        }
        return;
    }
    std::vector<int64_t> keys(b, b + m);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (int64_t i = 0; i < n; ++i) {
        const int64_t v = a[i];
        mask[i] = (v >= lo && v <= hi && std::binary_search(keys.begin(), keys.end(), v)) ? 1 : 0;
    }
}

void isin_sorted_i64(const int64_t* a, int64_t n, const int64_t* keys, int64_t m, uint8_t* mask) {
    for (int64_t i = 0; i < n; ++i)
        mask[i] = (m > 0 && std::binary_search(keys, keys + m, a[i])) ? 1 : 0;
}

int64_t count_in_sorted_i64(const int64_t* a, int64_t n, const int64_t* keys, int64_t m) {
    // Leaving here on an empty key set makes keys[0] and keys[m - 1] valid below. Repeats in a
    // count each time: {5, 5} against {5} gives 2.
    if (m == 0) return 0;
    int64_t c = 0;
    for (int64_t i = 0; i < n; ++i)
        if (a[i] >= keys[0] && a[i] <= keys[m - 1] && std::binary_search(keys, keys + m, a[i])) ++c;
    return c;
}

bool normalize_by_class(const int64_t* codes, const double* s, int64_t n, int64_t k, double* out) {
    std::vector<double> top(static_cast<size_t>(k > 0 ? k : 0), 0.0);
    std::vector<uint8_t> seen(top.size(), 0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        if (c < 0) continue;
        if (c >= k) return false;
        // NaN sensitivities never become a class maximum.
        if (s[i] != s[i]) continue;
        if (!seen[c] || s[i] > top[c]) {
            top[c] = s[i];
            seen[c] = 1;
        }
    }
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        // Values 2 and 4 in one class give 0.5 and 1. A class whose maximum is not above 0, or
        // that holds only NaN, gives 0; a NaN row in a class with a positive maximum stays NaN.
        out[i] = (c >= 0 && seen[c] && top[c] > 0.0) ? s[i] / top[c] : 0.0;
    }
    return true;
}

int64_t first_positions_sorted(const int64_t* a, int64_t n, int64_t* pos) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), int64_t{0});
    // Stability keeps equal values in row order, so the head of each run is its first occurrence:
    // {7, 3, 7} sorts to positions {1, 0, 2} and yields {1, 0}.
    std::stable_sort(order.begin(), order.end(),
                     [a](int64_t x, int64_t y) { return a[x] < a[y]; });
    int64_t out = 0;
    for (int64_t j = 0; j < n; ++j) {
        if (j > 0 && a[order[j]] == a[order[j - 1]]) continue;
        pos[out++] = order[j];
    }
    return out;
}

namespace {

// The ids sorted ascending (a copy only when they are not sorted already).
const int64_t* sorted_ids(const int64_t* a, int64_t n, std::vector<int64_t>& store) {
    // The result may point into a or into store, so both must outlive its use.
    if (std::is_sorted(a, a + n)) return a;
    store.assign(a, a + n);
    std::sort(store.begin(), store.end());
    return store.data();
}

}  // namespace

std::vector<int64_t> gone_positions(const int64_t* build, int64_t n, const int64_t* now, int64_t m,
                                    const int64_t* kept, int64_t k) {
    std::vector<int64_t> now_store, kept_store, out;
    const int64_t* now_s = sorted_ids(now, m, now_store);
    const int64_t* kept_s = k >= 0 ? sorted_ids(kept, k, kept_store) : nullptr;
    int64_t skipped = 0;
    for (int64_t p = 0; p < n; ++p) {
        // Tested before `now`, so a row outside `kept` is never reported, even when it is gone
        // too. With build {10, 20, 30, 40}, kept {10, 30, 40} and now {10, 40}, row 1 is skipped
        // and 30 at row 2 is reported as 1. With k = 0 every row is skipped.
        if (k >= 0 && !std::binary_search(kept_s, kept_s + k, build[p])) {
            ++skipped;
            continue;
        }
        if (!std::binary_search(now_s, now_s + m, build[p])) out.push_back(p - skipped);
    }
    return out;
}

}  // namespace qk
