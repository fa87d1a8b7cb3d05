#include "kernels/chunk_sens.hpp"

#include <cmath>
#include <vector>

#include "kernels/chunk_checks.hpp"
#include "kernels/kmeans_sens.hpp"

namespace qk {

template <class T>
ChunkSensStatus lightweight_rows(const T* X, const T* w, int64_t n, int64_t d, bool per_feature,
                                 T* outT, double* out64) {
    // A NaN or an infinity in X or w shows in the total weight, the mean or the results
    // (finite inputs too large for the sums show the same way, and are refused alike).
    if (n < 20) {
        double total = 0.0;
        for (int64_t i = 0; i < n; ++i) total += static_cast<double>(w[i]);
        for (int64_t i = 0; i < n; ++i) out64[i] = 1.0 / total * static_cast<double>(w[i]);
        const NonFinite xs = scan_nonfinite(X, n, d, d, 1);
        if (xs.has_nan || xs.inf_row >= 0 || !std::isfinite(total))
            return ChunkSensStatus::not_finite;
        return ChunkSensStatus::ok;
    }
    std::vector<double> mu(static_cast<size_t>(d));
    const double wsum = weighted_mean<T>(X, w, n, d, mu.data());
    // the mean and the total weight travel in X's type
    bool finite = std::isfinite(static_cast<double>(static_cast<T>(wsum)));
    for (auto& m : mu) {
        m = static_cast<double>(static_cast<T>(m));
        finite = finite && std::isfinite(m);
    }
    if (!finite) return ChunkSensStatus::not_finite;
    const double w_sum = static_cast<double>(static_cast<T>(wsum));
    std::vector<double> di_sum(static_cast<size_t>(per_feature ? d : 1), 0.0);
    lightweight<T>(X, w, n, d, mu.data(), w_sum, per_feature, false, di_sum.data(), outT);
    for (int64_t j = 0; j < static_cast<int64_t>(di_sum.size()); ++j)
        if (!std::isfinite(di_sum[j])) return ChunkSensStatus::not_finite;
    const NonFinite os = scan_nonfinite(outT, n, 1, 1, 1);
    if (os.has_nan || os.inf_row >= 0) return ChunkSensStatus::not_finite;
    return ChunkSensStatus::ok;
}

template ChunkSensStatus lightweight_rows<double>(const double*, const double*, int64_t, int64_t,
                                                  bool, double*, double*);
template ChunkSensStatus lightweight_rows<float>(const float*, const float*, int64_t, int64_t,
                                                 bool, float*, double*);

}  // namespace qk
