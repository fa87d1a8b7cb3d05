// Decision-tree coreset sensitivities of one node's rows over raw buffers (no Python objects;
// safe without the GIL; one thread; reproducible from a 64-bit seed).
//
// * quantile scale: every column mapped to [0, 1] through a grid of its quantiles (piecewise
//   linear, missing values at 0.5), and cut into `n_bins` equal-frequency bins (missing values
//   in a bin of their own);
// * coverage: per class (or target stratum), a weighted k-means++ seeding on the quantile
//   scale; a row's term is half its share of its class's cost and half one over its cluster's
//   weight times the number of clusters;
// * pilot: a small gradient-boosted tree model over the bins (logistic, softmax or squared
//   loss), cross-fitted: each row is scored by a model fitted on the other folds, so that its
//   loss of its given target, its gradient and its hessian are those of a model that did not
//   see it;
// * stream pilot: the same kind of model fitted once on a bounded sample of many chunks' rows,
//   cross-fitted by a fold drawn from a hash of each row's sample id, so that a row of any
//   chunk is scored by the fold model that never saw it. Its trees compare raw feature values
//   (a missing value goes right), so scoring a row needs no binning.
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

enum class PilotLoss { logistic, softmax, squared };

struct PilotSpec {
    int folds = 3;          // cross-fitting folds (fewer when there are few rows)
    int rounds = 20;        // boosting rounds
    int depth = 3;          // levels of every tree
    int max_features = 16;  // features tried per tree (sampled among the non-constant ones)
    double eta = 0.3;       // learning rate
    double lambda = 1.0;    // L2 penalty on leaf values
    double min_hess = 1.0;  // smallest hessian weight of a leaf
    // classes a softmax pilot models: above, the largest keep their own scores and the others
    // share one (fewer than 3: no bound)
    int64_t max_classes = 32;
};

// Quantile grid (n_q + 1 levels per column, row-major (n_q + 1) x d, missing values left out,
// grid of a column without values all 0), the rows' scaled values Z (n x d, row-major) and
// their bins B (n x d, values 0 .. n_bins, n_bins for a missing value). At most `max_sample`
// values of a column set its grid (evenly spaced in the column's row order).
void quantile_scale(const double* X, int64_t n, int64_t d, int n_q, int n_bins,
                    int64_t max_sample, double* grid, double* Z, uint8_t* B);

// Row positions of the scaled rows given a grid (as quantile_scale makes it).
void apply_quantile_grid(const double* X, int64_t n, int64_t d, const double* grid, int n_q,
                         double* Z);

struct CoverageFit {
    std::vector<double> centres;  // k_total x d, row-major
    std::vector<int64_t> owner;   // class of every centre
    std::vector<double> size;     // weight of every centre's cluster
    std::vector<double> cost;     // per class: weighted squared distance to the nearest centre
    std::vector<double> k_of;     // per class: its number of centres
};

// Coverage term of every row (out, n). codes: class of every row in 0 .. n_classes - 1 (rows
// of another code get 0); w: weights (nullptr: all 1).
void class_coverage(const double* Z, int64_t n, int64_t d, const int64_t* codes,
                    int64_t n_classes, const double* w, int k, uint64_t seed, double* out,
                    CoverageFit* fit);

// Cross-fitted pilot over the bins B (n x d, values 0 .. n_bins). Classification (logistic for
// two classes, softmax for more, at most plan.max_classes of them modelled, the smallest
// pooled): codes in 0 .. n_classes - 1; regression (squared):
// target y. w: weights (nullptr: all 1). Writes per row the loss of its given target (log-loss,
// or the squared residual in units of the target's spread), the norm of the gradient and the
// hessian (summed over classes) at the out-of-fold prediction.
void pilot_crossfit(const uint8_t* B, int64_t n, int64_t d, int n_bins, PilotLoss loss,
                    const int64_t* codes, int64_t n_classes, const double* y, const double* w,
                    const PilotSpec& plan, uint64_t seed, double* loss_out, double* grad_out,
                    double* hess_out);

// Fold of a sample id among `folds` (a hash of the id and `salt`).
int pilot_fold(int64_t id, uint64_t salt, int folds);

// Hash of every sample id with `salt` (uniform over 64 bits).
void pilot_hash(const int64_t* ids, int64_t n, uint64_t salt, uint64_t* out);

// The integer a stream pilot takes for each text sample id (text i is data[offsets[i] ..
// offsets[i + 1]), UTF-8): a 64-bit hash of its bytes and length, the same on every machine
// and in every process, so that a text id gets one fold and one keep rank.
void pilot_text_keys(const char* data, const int64_t* offsets, int64_t n, int64_t* out);

// The fold models of a stream pilot: every tree's nodes in one flat table.
struct PilotForest {
    int64_t K = 1;                     // scores per row (classes for softmax, else 1)
    int folds = 2;
    std::vector<int32_t> feat;         // split column, -1 at a leaf
    std::vector<double> thr;           // a row goes left when its value is below
    std::vector<int32_t> left, right;  // node positions in the table
    std::vector<double> value;         // leaf value
    std::vector<int32_t> tree_start;   // first node of every tree (fold, round, class order)
    std::vector<int64_t> tree_root;    // first tree of every fold (folds + 1 entries)
    std::vector<double> base;          // folds x K base scores
    std::vector<double> y_mu, y_sd;    // per fold: the regression target's scale
    std::vector<double> n_train;       // per fold: its training rows
    // with more classes than the model has scores: per fold and class (folds x n_classes) the
    // modelled class and minus the log of the class's share of it; empty otherwise
    int64_t n_classes = 0;
    std::vector<int64_t> class_of;
    std::vector<double> class_shift;
};

struct PilotForestView {
    int64_t K;
    int folds;
    const int32_t *feat, *left, *right, *tree_start;
    const double *thr, *value, *base, *y_mu, *y_sd, *n_train;
    const int64_t* tree_root;
    int64_t n_classes = 0;
    const int64_t* class_of = nullptr;  // null: every class has its own score
    const double* class_shift = nullptr;
};

// Fits the fold models on the rows X (n x d, row-major; NaN missing) with sample ids `ids`:
// fold f's model learns from the rows whose id falls in another fold. Targets as for
// pilot_crossfit (codes -1 and non-finite y: rows left out). Folds are fitted on up to
// `n_threads` threads; the result does not depend on their number.
void stream_pilot_fit(const double* X, int64_t n, int64_t d, const int64_t* ids, PilotLoss loss,
                      const int64_t* codes, int64_t n_classes, const double* y, const double* w,
                      const PilotSpec& plan, int n_bins, uint64_t seed, uint64_t salt,
                      int n_threads, PilotForest& out);

// Loss of the given target, gradient norm and hessian of every row under the model of its
// id's fold. A class code of -1 (a class the model does not know) gets probability
// 1 / (1 + the fold's training rows); a pooled class, the pool's probability times its share.
void stream_pilot_score(const PilotForestView& m, PilotLoss loss, uint64_t salt, const double* X,
                        int64_t n, int64_t d, const int64_t* ids, const int64_t* codes,
                        const double* y, double* loss_out, double* grad_out, double* hess_out);

// Sum of a[0 .. n) in NumPy's pairwise order (the add reduction of a contiguous float64
// array), so that sums here equal NumPy's bit for bit.
double pairwise_sum(const double* a, int64_t n);

// Share of a constant model's loss the pilot explains, in [0, 1] (see
// CoresetDTC._explained): `loss` with NaN and +inf taken as 0, -inf as the lowest double;
// `neglog` is -log of each group's prior share (null for a regression target, whose constant
// model's loss is the total weight).
double pilot_explained(const double* loss, const double* w, int64_t n, const int64_t* codes,
                       const double* neglog);

struct MixSpec {
    double mix[3];        // shares of the uniform, coverage and hardness terms
    double mvs_lambda;    // weight of the hessian in a row's gradient size
    int64_t draw_size;    // rows of the draw that follows (0: not known)
    double draws_per_group;
    int64_t n_groups;
    bool parent;          // a parent's rows: hardness is the hessian (classes)
    bool regression;
    bool has_y;
};

// The unified sensitivities of n rows (CoresetDTC._pilot_terms after the terms are known):
// out[i] = (m0 uniform + m1 coverage + mh hardness) / (m0 + m1 + mh) * w[i], the shares moved
// towards uniform for a small draw and by the share of the loss the pilot explains. `cov` is
// the coverage term before the class share. Returns that explained share (-1 when not taken).
double mix_terms(int64_t n, const int64_t* codes, const double* class_w, const double* share,
                 const double* cov, const double* loss, const double* grad, const double* hess,
                 const double* w, const double* neglog, const MixSpec& plan, double* out);

}  // namespace qk
