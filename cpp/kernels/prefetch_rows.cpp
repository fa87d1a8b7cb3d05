#include "kernels/prefetch_rows.hpp"

#include <algorithm>

namespace qk {

namespace {

// First position in [from, n) of keys (ascending) not below v: a galloping search from
// `from`, cheap when the values asked for ascend in small steps.
int64_t gallop(const int64_t* keys, int64_t n, int64_t from, int64_t v) {
    int64_t step = 1, lo = from, hi = from;
    while (hi < n && keys[hi] < v) {
        lo = hi + 1;
        hi += step;
        step <<= 1;
    }
    if (hi > n) hi = n;
    return std::lower_bound(keys + lo, keys + hi, v) - keys;
}

}  // namespace

bool prefetch_lookup(const int64_t* keys, int64_t n, const int64_t* order, const int64_t* query,
                     int64_t m, const int64_t* removed, int64_t r, const int64_t* record,
                     int64_t k, std::vector<int64_t>& rows, std::vector<uint8_t>& in_query) {
    // the query's distinct ids, ascending (ids of one node come that way already)
    std::vector<int64_t> copy;
    const int64_t* ids = query;
    bool ascending = true;
    for (int64_t i = 1; i < m && ascending; ++i) ascending = query[i - 1] < query[i];
    if (!ascending) {
        copy.assign(query, query + m);
        std::sort(copy.begin(), copy.end());
        copy.erase(std::unique(copy.begin(), copy.end()), copy.end());
        ids = copy.data();
        m = static_cast<int64_t>(copy.size());
    }
    in_query.assign(static_cast<size_t>(k), 0);
    for (int64_t j = 0; j < k; ++j)
        in_query[j] = std::binary_search(ids, ids + m, record[j]) ? 1 : 0;
    rows.clear();
    rows.reserve(static_cast<size_t>(m));
    int64_t at = 0, gone = 0;  // search starts in keys and removed
    for (int64_t i = 0; i < m; ++i) {
        const int64_t v = ids[i];
        gone = gallop(removed, r, gone, v);
        if (gone < r && removed[gone] == v) continue;
        at = gallop(keys, n, at, v);
        if (at >= n || keys[at] != v) return false;
        rows.push_back(order ? order[at] : at);
    }
    return true;
}

}  // namespace qk
