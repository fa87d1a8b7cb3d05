#include "kernels/chunk_checks.hpp"

// the scan is a vectorisable OR over the exponent bits
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <cmath>
#include <cstring>

namespace qk {

namespace {

template <class T>
struct Exponent;
template <>
struct Exponent<double> {
    using U = uint64_t;
    static constexpr U mask = 0x7FF0000000000000ULL;
};
template <>
struct Exponent<float> {
    using U = uint32_t;
    static constexpr U mask = 0x7F800000U;
};

// True when any of the m values at p (unit stride) is NaN or infinite: all exponent bits set.
template <class T>
bool any_special(const T* p, int64_t m) {
    using U = typename Exponent<T>::U;
    constexpr U mask = Exponent<T>::mask;
    U hit = 0;
    for (int64_t k = 0; k < m; ++k) {
        U b;
        std::memcpy(&b, p + k, sizeof(U));
        hit |= static_cast<U>((b & mask) == mask);
    }
    return hit != 0;
}

}  // namespace

template <class T>
NonFinite scan_nonfinite(const T* X, int64_t n, int64_t d, int64_t row_stride,
                         int64_t col_stride) {
    NonFinite r;
    const bool contiguous = col_stride == 1 && (row_stride == d || n <= 1);
    // Blocks of whole rows are tested at once; a block with a hit is looked at value by value.
    const int64_t rows_per_block = d > 0 ? (4096 + d - 1) / d : n;
    for (int64_t r0 = 0; r0 < n; r0 += rows_per_block) {
        const int64_t r1 = r0 + rows_per_block < n ? r0 + rows_per_block : n;
        bool hit = false;
        if (contiguous) {
            hit = any_special(X + r0 * d, (r1 - r0) * d);
        } else {
            for (int64_t i = r0; i < r1 && !hit; ++i) {
                if (col_stride == 1) {
                    hit = any_special(X + i * row_stride, d);
                } else {
                    for (int64_t j = 0; j < d && !hit; ++j)
                        hit = !std::isfinite(X[i * row_stride + j * col_stride]);
                }
            }
        }
        if (!hit) continue;
        for (int64_t i = r0; i < r1; ++i)
            for (int64_t j = 0; j < d; ++j) {
                const T v = X[i * row_stride + j * col_stride];
                if (std::isinf(v)) {
                    r.inf_row = i;
                    r.inf_col = j;
                    return r;
                }
                if (std::isnan(v)) r.has_nan = true;
            }
    }
    return r;
}

template NonFinite scan_nonfinite<double>(const double*, int64_t, int64_t, int64_t, int64_t);
template NonFinite scan_nonfinite<float>(const float*, int64_t, int64_t, int64_t, int64_t);

}  // namespace qk
