// Leaf-value re-fits of boosted trees from refinement rows, over raw buffers.
//
// Every loss works in the model's raw-score (margin) space: the leaf value is the step the
// library itself would take there, from the gradients and hessians of its own loss at the
// margin of the rounds before (Newton losses), or the weighted quantile of the residuals
// (order losses: absolute, quantile and relative absolute error).
#pragma once

#include <cstdint>

namespace qk {

// Outcome of one leaf re-fit.
enum LeafStatus : int8_t {
    kLeafUnreached = 0,  // no row reaches the leaf
    kLeafValue = 1,      // value computed
    kLeafNoData = 2,     // rows reach it but none is usable (or the denominator is not positive)
    kLeafThin = 3,       // usable rows fall short of the model's smallest leaf
};

enum class Loss : int32_t {
    kSquared = 0,   // (f - y)^2 / 2
    kLogistic,      // log-loss of sigmoid(s f), s = LossSpec::sigmoid, target y in [0, 1]
    kHinge,         // max(0, 1 - t f), t = +1 for y > 0.5, else -1
    kSoftmax,       // multinomial log-loss over k margin columns; y is a class index
    kOneVsAll,      // logistic loss of each column against y == column
    kPoisson,       // exp(f) - y f; hessian exp(f + param), param the library's safeguard
    kGamma,         // y exp(-f) + f
    kTweedie,       // variance power param in (1, 2)
    kPseudoHuber,   // slope param
    kHuber,         // gradient clipped to +-param, hessian 1
    kFair,          // c = param
    kSquaredLog,    // (log1p(f) - log1p(y))^2 / 2
    kQuantile,      // pinball loss at level param (0.5: absolute error); order loss
    kRelativeAbs,   // |y - f| / max(1, |y|); order loss
};

struct LossSpec {
    Loss kind = Loss::kSquared;
    double param = 0.0;
    double sigmoid = 1.0;        // scale of the logistic losses
    double pos_weight = 1.0;     // weight factor of rows whose target is 1 (logistic, hinge)
    double hess_factor = 1.0;    // factor of the softmax hessian
    double hess_floor = 0.0;     // smallest hessian a row contributes
    bool binary_labels = false;  // logistic targets above 0 count as 1
};

// How a leaf value follows from its sums: -l1(G, alpha) / (H + lambda), clipped to
// +-max_delta when that is above 0, times lr. A leaf whose usable rows number fewer than
// min_rows or whose hessian sum is below min_hess keeps its value (kLeafThin).
struct LeafRule {
    double alpha = 0.0, lambda = 0.0, max_delta = 0.0, lr = 1.0;
    double min_hess = 0.0;
    int64_t min_rows = 0;
};

// L1 soft threshold: s - a above a, s + a below -a, 0 in between.
double l1_threshold(double s, double alpha);

// Whether the loss takes one margin column per class (y a class index).
bool is_class_loss(Loss kind);

// Whether the leaf value is a weighted quantile of the residuals rather than a Newton step.
bool is_order_loss(Loss kind);

// First row whose target the loss cannot take (a class index outside [0, k) for the class
// losses), or -1.
int64_t first_bad_label(const LossSpec& loss, const double* y, int64_t n, int64_t k);

// Leaf values of k trees of one round in one pass over n rows. leaf and margin are n x k,
// row-major: the leaf each row reaches in tree t and the margin of column t before the round.
// Tree t has offsets[t+1] - offsets[t] leaf slots, stored at slots offsets[t] .. of value and
// status. w (per row, may be null) weighs each row's gradient and hessian. k must be 1 for
// every loss but the class losses. Rows whose gradient, hessian or residual is not finite are
// left out. Returns -1, or the first row whose leaf lies outside its tree's slots.
int64_t refit_leaf_values(const LossSpec& loss, const LeafRule& rule, const int64_t* leaf,
                          const double* margin, const double* y, const double* w, int64_t n,
                          int64_t k, const int64_t* offsets, double* value, int8_t* status);

}  // namespace qk
