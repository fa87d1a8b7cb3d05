// Mixture of a node's sensitivity terms: the share of the loss the pilot explains, and the
// uniform, coverage and hardness terms mixed into every row's sensitivity.
#include "kernels/dtc_common.hpp"
#include "kernels/dtc_sens.hpp"
#include "kernels/pairwise_sum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace qk {

namespace {

// NumPy's nan_to_num of a loss: NaN and +inf become 0, -inf the lowest double.
inline double finite_loss(double v) {
    if (std::isnan(v) || v == std::numeric_limits<double>::infinity()) return 0.0;
    if (v == -std::numeric_limits<double>::infinity()) return -std::numeric_limits<double>::max();
    return v;
}

// NumPy's nan_to_num(v, nan=0.0).
inline double finite_or_zero(double v) {
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v))
        return v > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
    return v;
}

}  // namespace

// Adding 0.0 turns a sum of negative zero into positive zero and changes no other value.
double pairwise_sum(const double* a, int64_t n) { return 0.0 + numpy_pairwise_sum(a, n); }

// One minus the pilot's weighted loss over a baseline, clipped to 0..1. The baseline is the
// weighted neglog of each row's class when given, else a loss of 1 per unit of weight. With total
// weight 4 and weighted loss 3 the result is 0.25; a loss of 5 gives 0. Codes index neglog
// unchecked, so they must be valid there.
double pilot_explained(const double* loss, const double* w, int64_t n, const int64_t* codes,
                       const double* neglog) {
    const double sw = pairwise_sum(w, n);
    if (sw <= kTiny) return 0.0;
    std::vector<double> t(static_cast<size_t>(n));
    double base = sw;
    if (neglog) {
        for (int64_t i = 0; i < n; ++i) t[i] = w[i] * neglog[codes[i]];
        base = pairwise_sum(t.data(), n);
    }
    if (base <= kTiny) return 0.0;
    for (int64_t i = 0; i < n; ++i) t[i] = w[i] * finite_loss(loss[i]);
    const double f = 1.0 - pairwise_sum(t.data(), n) / base;
    return std::min(std::max(f, 0.0), 1.0);
}

double mix_terms(int64_t n, const int64_t* codes, const double* class_w, const double* share,
                 const double* cov, const double* loss, const double* grad, const double* hess,
                 const double* w, const double* neglog, const MixSpec& plan, double* out) {
    // the hardness term: a parent's hessian (classes), else the gradient's size
    std::vector<double> hard(static_cast<size_t>(n));
    if (plan.parent && !plan.regression) {
        bool finite = true;
        for (int64_t i = 0; i < n && finite; ++i) finite = std::isfinite(hess[i]);
        // A single non-finite hessian sends the whole node through the replacement, which leaves
        // the finite ones as they are.
        for (int64_t i = 0; i < n; ++i) hard[i] = finite ? hess[i] : finite_or_zero(hess[i]);
    } else {
        const double lam = plan.mvs_lambda;
        for (int64_t i = 0; i < n; ++i)
            hard[i] = std::sqrt(grad[i] * grad[i] + lam * (hess[i] * hess[i]));
    }
    std::vector<double> t(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) t[i] = w[i] * hard[i];
    const double total = pairwise_sum(t.data(), n);
    double m0 = plan.mix[0], m1 = plan.mix[1], m2 = plan.mix[2];
    // When the draws are few for the number of groups, coverage and hardness shrink and the
    // uniform term takes the rest. With draw_size 50, 10 draws per group and 10 groups, f = 0.5,
    // so a mix of 0.2, 0.4, 0.4 becomes 0.6, 0.2, 0.2.
    if (plan.draw_size && plan.n_groups) {
        const double f = std::min(
            1.0, static_cast<double>(plan.draw_size) /
                     (plan.draws_per_group * static_cast<double>(plan.n_groups)));
        const double a = 1.0 - f * (m1 + m2), b = f * m1, c = f * m2;
        m0 = a;
        m1 = b;
        m2 = c;
    }
    // -1 is returned when the pilot was not consulted, which sets it apart from a real result of
    // 0.
    double explained = -1.0;
    if (plan.has_y && total > kTiny) {
        explained = pilot_explained(loss, w, n, codes, plan.regression ? nullptr : neglog);
        const double kept = m0 + m1;
        // The unexplained part of the hardness share goes to the other two in proportion, keeping
        // the total. From 0.6, 0.2, 0.2 with explained = 0.25, moved is 0.15 and the mix becomes
        // 0.7125, 0.2375, 0.05.
        const double moved = m2 * (1.0 - explained);
        const double a = m0 + moved * m0 / kept, b = m1 + moved * m1 / kept, c = m2 * explained;
        m0 = a;
        m1 = b;
        m2 = c;
    }
    // Without targets or any hardness to share out, the term is dropped and den rescales the other
    // two; this also avoids dividing by a negligible total.
    const double mh = plan.has_y && total > kTiny ? m2 : 0.0;
    const double den = m0 + m1 + mh;
    for (int64_t i = 0; i < n; ++i) {
        const int64_t g = codes[i];
        const double uniform = share[g] / std::max(class_w[g], kTiny);
        // class_coverage's terms are relative to their own class, so share[g] brings them to the
        // scale of the node.
        const double coverage = cov[i] * share[g];
        const double hardness = mh != 0.0 ? hard[i] / total : 0.0;
        out[i] = (m0 * uniform + m1 * coverage + mh * hardness) / den * w[i];
    }
    return explained;
}

}  // namespace qk
