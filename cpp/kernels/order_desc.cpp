#include "kernels/order_desc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace qk {

namespace {

struct Keyed {
    uint64_t key;
    int64_t pos;
};

}  // namespace

void order_descending(const double* p, int64_t n, int64_t* order) {
    std::vector<Keyed> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
    // one pass: the keys (larger values first) and the byte histograms of all eight passes
    std::vector<int64_t> count(8 * 256, 0);
    for (int64_t i = 0; i < n; ++i) {
        const double v = p[i] == 0.0 ? 0.0 : p[i];  // -0.0 sorts with 0.0
        if (!(v >= 0.0)) {  // negative values or NaN: the comparison sort
            std::iota(order, order + n, 0);
            std::stable_sort(order, order + n, [p](int64_t x, int64_t y) { return p[x] > p[y]; });
            return;
        }
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const uint64_t key = ~bits;
        a[i] = {key, i};
        for (int k = 0; k < 8; ++k) ++count[k * 256 + ((key >> (8 * k)) & 0xFF)];
    }
    // least significant byte first; each pass is stable, so equal keys keep their positions
    Keyed* src = a.data();
    Keyed* dst = b.data();
    for (int k = 0; k < 8; ++k) {
        int64_t* c = count.data() + k * 256;
        if (std::find(c, c + 256, n) != c + 256) continue;  // one byte value: nothing to do
        int64_t start = 0;
        for (int v = 0; v < 256; ++v) {
            const int64_t cv = c[v];
            c[v] = start;
            start += cv;
        }
        const int shift = 8 * k;
        for (int64_t i = 0; i < n; ++i) dst[c[(src[i].key >> shift) & 0xFF]++] = src[i];
        std::swap(src, dst);
    }
    for (int64_t i = 0; i < n; ++i) order[i] = src[i].pos;
}

}  // namespace qk
