#include "kernels/train_weights.hpp"

#include <cmath>

namespace qk {

bool effective_size_weights(const double* w, int64_t n, double* out) {
    double s1 = 0.0, s2 = 0.0, top = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        if (!(w[i] >= 0.0) || !std::isfinite(w[i])) return false;
        if (w[i] > top) top = w[i];
    }
    if (!(top > 0.0)) return false;
    // measured relative to the largest weight, so the squares neither overflow nor underflow
    for (int64_t i = 0; i < n; ++i) {
        double r = w[i] / top;
        s1 += r;
        s2 += r * r;
    }
    double scale = s1 / (s2 * top);
    for (int64_t i = 0; i < n; ++i) out[i] = w[i] * scale;
    return true;
}

}  // namespace qk
