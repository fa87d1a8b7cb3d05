// Distinct values of an integer array of a narrow range, found by counting.
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// Sorted distinct values of a[0..n) (n >= 1); when `codes` is given, the position of every
// entry among them (NumPy's unique with return_inverse), when `counts` is, the entries of each
// (with return_counts). Returns false, touching nothing, when max - min exceeds `max_range`
// (the caller sorts instead).
template <class T>
bool distinct_narrow(const T* a, int64_t n, uint64_t max_range, std::vector<T>& values,
                     int64_t* codes, std::vector<int64_t>* counts = nullptr) {
    T lo = a[0], hi = a[0];
    for (int64_t i = 1; i < n; ++i) {
        const T v = a[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    // the span in unsigned arithmetic: exact for signed and unsigned types alike
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    if (span > max_range) return false;
    // entries of each value first, then its position among the values present
    std::vector<int64_t> slot(span + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++slot[static_cast<uint64_t>(a[i]) - static_cast<uint64_t>(lo)];
    values.clear();
    if (counts) counts->clear();
    int64_t k = 0;
    for (uint64_t j = 0; j <= span; ++j) {
        if (slot[j] == 0) continue;
        if (counts) counts->push_back(slot[j]);
        slot[j] = k++;
        values.push_back(static_cast<T>(static_cast<uint64_t>(lo) + j));
    }
    if (codes)
        for (int64_t i = 0; i < n; ++i)
            codes[i] = slot[static_cast<uint64_t>(a[i]) - static_cast<uint64_t>(lo)];
    return true;
}

}  // namespace qk
