/*
 * Recomputes the leaf values of trees whose structure is fixed, from each row's leaf number,
 * margin and label. refit_leaf_values sends the quantile-type losses to order, which sorts
 * residuals within each leaf, and the rest to newton, which sums gradients and hessians per leaf.
 * Leaves of all trees share one flat array of slots, leaf l of tree t being slot offsets[t] + l.
 * Both paths return -1, or the first row with a leaf number out of range, in which case value and
 * status are not written. Neither checks labels; first_bad_label does that for class losses.
 */
#include "kernels/leaf_refit.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qk {

// Shrinks s towards 0 by alpha: with alpha = 1, 3 becomes 2, -3 becomes -2 and 0.5 becomes 0.
double l1_threshold(double s, double alpha) {
    if (s > alpha) return s - alpha;
    if (s < -alpha) return s + alpha;
    return 0.0;
}

bool is_class_loss(Loss kind) { return kind == Loss::kSoftmax || kind == Loss::kOneVsAll; }

bool is_order_loss(Loss kind) { return kind == Loss::kQuantile || kind == Loss::kRelativeAbs; }

int64_t first_bad_label(const LossSpec& loss, const double* y, int64_t n, int64_t k) {
    if (!is_class_loss(loss.kind)) return -1;
    for (int64_t i = 0; i < n; ++i) {
        const double v = y[i];
        // The range test is negated so that a NaN label fails it too; the floor test rejects
        // fractions such as 1.5.
        if (!(v >= 0.0 && v < static_cast<double>(k)) || v != std::floor(v)) return i;
    }
    return -1;
}

namespace {

double sigmoid(double x) {
    // Each branch passes exp an argument of at most 0, so it cannot overflow. The second form
    // alone would give inf / inf for large x.
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

// Gradient and hessian of one row and column of a Newton loss at margin f; p is the class
// probability of the column for kSoftmax.
void grad_hess(const LossSpec& L, double f, double y, double p, int64_t col, double* g,
               double* h) {
    switch (L.kind) {
        case Loss::kSquared:
            *g = f - y;
            *h = 1.0;
            return;
        case Loss::kLogistic:
        case Loss::kOneVsAll: {
            // One-vs-all first turns the class number into 1 for its own column and 0 elsewhere.
            // pos_weight then applies only to a target of exactly 1, so fractional targets keep
            // scale 1.
            double t = L.kind == Loss::kOneVsAll ? (y == static_cast<double>(col) ? 1.0 : 0.0) : y;
            if (L.binary_labels) t = t > 0.0 ? 1.0 : 0.0;
            const double s = L.sigmoid, q = sigmoid(s * f);
            const double scale = t == 1.0 ? L.pos_weight : 1.0;
            *g = scale * s * (q - t);
            *h = scale * std::max(s * s * q * (1.0 - q), L.hess_floor);
            return;
        }
        case Loss::kHinge: {
            const double t = y > 0.5 ? 1.0 : -1.0;
            const double scale = y > 0.5 ? L.pos_weight : 1.0;
            // A row beyond the hinge has no gradient but still a tiny positive hessian, so a leaf
            // holding only such rows gets value 0 rather than a zero denominator.
            if (f * t < 1.0) {
                *g = -t * scale;
                *h = scale;
            } else {
                *g = 0.0;
                *h = std::max(L.hess_floor, 1e-38);
            }
            return;
        }
        case Loss::kSoftmax: {
            const double t = y == static_cast<double>(col) ? 1.0 : 0.0;
            *g = p - t;
            *h = std::max(L.hess_factor * p * (1.0 - p), L.hess_floor);
            return;
        }
        // A positive param enlarges the hessian beyond exp(f), which shortens the Newton step.
        case Loss::kPoisson:
            *g = std::exp(f) - y;
            *h = std::exp(f + L.param);
            return;
        case Loss::kGamma: {
            const double e = y * std::exp(-f);
            *g = 1.0 - e;
            *h = e;
            return;
        }
        case Loss::kTweedie: {
            const double rho = L.param;
            const double a = std::exp((1.0 - rho) * f), b = std::exp((2.0 - rho) * f);
            *g = -y * a + b;
            *h = -y * (1.0 - rho) * a + (2.0 - rho) * b;
            return;
        }
        // With f - y = 3 and param 4, s is 1.5625 and r is 1.25, giving gradient 2.4 and hessian
        // 0.512.
        case Loss::kPseudoHuber: {
            const double z = f - y, d = L.param;
            const double s = 1.0 + (z / d) * (z / d), r = std::sqrt(s);
            *g = z / r;
            *h = 1.0 / (s * r);
            return;
        }
        // The gradient is clipped at param in size while the hessian stays 1, so a far outlier
        // pulls no harder than a row at distance param.
        case Loss::kHuber: {
            const double d = f - y, a = L.param;
            *g = std::fabs(d) <= a ? d : std::copysign(a, d);
            *h = 1.0;
            return;
        }
        case Loss::kFair: {
            const double x = f - y, c = L.param, den = std::fabs(x) + c;
            *g = c * x / den;
            *h = c * c / (den * den);
            return;
        }
        case Loss::kSquaredLog: {
            // The clamp keeps log1p finite for margins at or below -1. The floor on the hessian
            // matters when f is far above y, where the formula turns negative.
            const double ff = std::max(f, -1.0 + 1e-6);
            const double lf = std::log1p(ff), ly = std::log1p(y);
            *g = (lf - ly) / (ff + 1.0);
            *h = std::max((-lf + ly + 1.0) / ((ff + 1.0) * (ff + 1.0)), 1e-6);
            return;
        }
        // NaN makes newton skip the row, so leaves under an unhandled loss end as kLeafNoData.
        default:
            *g = *h = std::nan("");
    }
}

// Value of one slot from its sums, or the reason it has none.
int8_t leaf_from_sums(const LeafRule& R, double G, double H, int64_t kept, double* value) {
    // Tested before the minimums, so a leaf without usable rows is reported as kLeafNoData and not
    // as kLeafThin.
    if (kept == 0) return kLeafNoData;
    if (kept < R.min_rows || H < R.min_hess) return kLeafThin;
    const double den = H + R.lambda;
    // Written negated so that a NaN denominator is refused as well as zero or a negative one.
    if (!(den > 0.0)) return kLeafNoData;
    // With G = -6, H = 2, lambda = 1, alpha = 3 and lr = 0.1, the thresholded gradient is -3, v is
    // 1 and the stored value 0.1. The cap max_delta applies before the learning rate.
    double v = -l1_threshold(G, R.alpha) / den;
    if (R.max_delta > 0.0 && std::fabs(v) > R.max_delta) v = std::copysign(R.max_delta, v);
    *value = v * R.lr;
    return std::isfinite(*value) ? kLeafValue : kLeafNoData;
}

// Newton re-fit of k trees.
int64_t newton(const LossSpec& L, const LeafRule& R, const int64_t* leaf, const double* F,
               const double* y, const double* w, int64_t n, int64_t k, const int64_t* offsets,
               double* value, int8_t* status) {
    const int64_t m = offsets[k];
    std::vector<double> G(static_cast<size_t>(m), 0.0), H(static_cast<size_t>(m), 0.0);
    std::vector<int64_t> reached(static_cast<size_t>(m), 0), kept(static_cast<size_t>(m), 0);
    std::vector<double> p(static_cast<size_t>(k), 0.0);
    for (int64_t i = 0; i < n; ++i) {
        const double* f = F + i * k;
        if (L.kind == Loss::kSoftmax) {
            // Subtracting the largest margin leaves the class probabilities unchanged and makes
            // the largest exponent 0, so exp cannot overflow for finite margins and the sum is at
            // least 1.
            double top = f[0];
            for (int64_t t = 1; t < k; ++t) top = std::max(top, f[t]);
            double sum = 0.0;
            for (int64_t t = 0; t < k; ++t) sum += p[t] = std::exp(f[t] - top);
            for (int64_t t = 0; t < k; ++t) p[t] /= sum;
        }
        const double wi = w ? w[i] : 1.0;
        for (int64_t t = 0; t < k; ++t) {
            const int64_t l = leaf[i * k + t];
            if (l < 0 || l >= offsets[t + 1] - offsets[t]) return i;
            const int64_t s = offsets[t] + l;
            // Counted before the finite test below, so a leaf whose rows were all skipped is told
            // apart from one that no row reached.
            ++reached[s];
            double g, h;
            grad_hess(L, f[t], y[i], p[t], t, &g, &h);
            g *= wi;
            h *= wi;
            if (!std::isfinite(g) || !std::isfinite(h)) continue;
            G[s] += g;
            H[s] += h;
            ++kept[s];
        }
    }
    for (int64_t s = 0; s < m; ++s) {
        value[s] = 0.0;
        status[s] = reached[s] ? leaf_from_sums(R, G[s], H[s], kept[s], &value[s])
                               : static_cast<int8_t>(kLeafUnreached);
    }
    return -1;
}

struct OrderRow {
    int64_t slot;
    double r, w;
};

// Level-q quantile of the sorted residuals rows[b, e), interpolated between neighbours at
// position q (n + 1).
double interpolated_quantile(const std::vector<OrderRow>& rows, size_t b, size_t e, double q) {
    const double n = static_cast<double>(e - b);
    // These two returns keep k and k + 1 inside the range for the interpolation. For residuals 1,
    // 2, 4, 8 and q = 0.5, x is 2.5, k is 1 and d is 0.5, giving 2 + 0.5 * 2 = 3.
    if (q <= 1.0 / (n + 1.0)) return rows[b].r;
    if (q >= n / (n + 1.0)) return rows[e - 1].r;
    const double x = q * (n + 1.0);
    const size_t k = static_cast<size_t>(std::floor(x)) - 1;
    const double d = x - std::floor(x);
    return rows[b + k].r + d * (rows[b + k + 1].r - rows[b + k].r);
}

// Smallest sorted residual of rows[b, e) whose cumulative weight reaches q of the total.
double weighted_quantile(const std::vector<OrderRow>& rows, size_t b, size_t e, double q,
                         double total) {
    // Residuals 1, 5, 9 with weights 1, 1, 2 and q = 0.5 have target 2, reached at the second row,
    // so the result is 5. If the target is not reached, the largest residual is returned.
    const double target = q * total;
    double cum = 0.0;
    for (size_t j = b; j < e; ++j) {
        cum += rows[j].w;
        if (cum >= target) return rows[j].r;
    }
    return rows[e - 1].r;
}

// Weighted quantile re-fit of one tree: the residuals y - f of each leaf, at level q.
int64_t order(const LossSpec& L, const LeafRule& R, const int64_t* leaf, const double* F,
              const double* y, const double* w, int64_t n, int64_t m, double* value,
              int8_t* status) {
    using Row = OrderRow;
    std::vector<Row> rows;
    rows.reserve(static_cast<size_t>(n));
    std::vector<int64_t> reached(static_cast<size_t>(m), 0);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t s = leaf[i];
        if (s < 0 || s >= m) return i;
        ++reached[s];
        double wi = w ? w[i] : 1.0;
        // Dividing by the label's size makes the error relative: a row with y = 50 counts 1/50,
        // while labels within -1 to 1 keep their full weight.
        if (L.kind == Loss::kRelativeAbs) wi /= std::max(1.0, std::fabs(y[i]));
        const double r = y[i] - F[i];
        // Dropping NaN residuals here also keeps the sort's comparison valid.
        if (!std::isfinite(r) || !std::isfinite(wi) || !(wi > 0.0)) continue;
        rows.push_back({s, r, wi});
    }
    // Puts each leaf's rows side by side with residuals ascending, as the grouping loop and both
    // quantile functions need.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.slot != b.slot ? a.slot < b.slot : a.r < b.r;
    });
    // Slots start as having no data or unreached; the loop below overwrites those with usable
    // rows.
    for (int64_t s = 0; s < m; ++s) {
        value[s] = 0.0;
        status[s] = reached[s] ? static_cast<int8_t>(kLeafNoData) : static_cast<int8_t>(kLeafUnreached);
    }
    const double q = L.param;
    // Interpolation treats rows as equal, so it is used only without weights. kRelativeAbs makes
    // its own weights even when w is null.
    const bool unit = w == nullptr && L.kind == Loss::kQuantile;
    for (size_t b = 0; b < rows.size();) {
        size_t e = b;
        double total = 0.0;
        while (e < rows.size() && rows[e].slot == rows[b].slot) total += rows[e++].w;
        const int64_t s = rows[b].slot;
        const int64_t count = static_cast<int64_t>(e - b);
        // Total weight takes the place of the hessian in the minimum test. Of the rule, only the
        // two minimums and lr act here; alpha, lambda and max_delta do not.
        if (count < R.min_rows || total < R.min_hess) {
            status[s] = kLeafThin;
            b = e;
            continue;
        }
        const double v = unit ? interpolated_quantile(rows, b, e, q)
                              : weighted_quantile(rows, b, e, q, total);
        value[s] = v * R.lr;
        status[s] = kLeafValue;
        b = e;
    }
    return -1;
}

}  // namespace

int64_t refit_leaf_values(const LossSpec& loss, const LeafRule& rule, const int64_t* leaf,
                          const double* margin, const double* y, const double* w, int64_t n,
                          int64_t k, const int64_t* offsets, double* value, int8_t* status) {
    // order handles a single tree: it reads one margin and one leaf per row and takes offsets[1]
    // as the number of slots, so k must be 1 for these losses.
    if (is_order_loss(loss.kind))
        return order(loss, rule, leaf, margin, y, w, n, offsets[1], value, status);
    return newton(loss, rule, leaf, margin, y, w, n, k, offsets, value, status);
}

}  // namespace qk
