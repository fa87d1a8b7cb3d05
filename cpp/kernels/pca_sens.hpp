// PCA and QDA sensitivities over raw buffers (no Python objects; safe without the GIL).
//
// The PCA sensitivity of row i of the weighted data Xw (row i scaled by sqrt(w_i)) is its
// leverage in the subspace of the top `n_components` right singular vectors, plus its share
// of the residual cost outside that subspace when the residual is above rounding level.
// Both come from the d x d Gram matrix Xw^T Xw and its eigen-decomposition: with eigen pairs
// (lambda_j, v_j), leverage_i = sum over kept j of (Xw_i . v_j)^2 / lambda_j and
// residual_i = sum over the other significant j of (Xw_i . v_j)^2. Directions whose singular
// value is below the rank threshold carry no leverage.
#pragma once

#include <cstdint>

namespace qk {

struct PcaSpec {
    int64_t n_components = 0;  // clamped to [1, min(rows, d)]
    bool single = false;       // values are rounded to single precision first (dtype float32)
};

// Sensitivities of the n rows X[rows[r] * d ...] (rows == nullptr: rows 0..n-1) with the
// weights w[rows[r]] (w == nullptr: all 1); out[r] receives the value of the r-th row, times
// `scale`. X is row-major with d columns.
void pca_sensitivity(const double* X, int64_t d, const int64_t* rows, int64_t n, const double* w,
                     const PcaSpec& plan, double scale, double* out);

// QDA: for every class c in [0, m) the PCA sensitivity of its rows among the rows of the
// class (label[i] is the class of row i), times priors[c]; classes at or past n_priors keep 0.
// n_components applies to every class. Returns false when a label is out of range.
bool qda_sensitivity(const double* X, int64_t n, int64_t d, const int64_t* label, int64_t m,
                     const double* w, const double* priors, int64_t n_priors,
                     const PcaSpec& plan, double* out);

// Logistic-regression sensitivities of the n rows of X (row-major, d columns) with weights w
// (nullptr: all 1), into out. Default ("unified"): sqrt(w_i * l_i) plus a share w_i / W of
// the same total, where l_i is the leverage of row i among the rows [x, 1] scaled by sqrt(w)
// (W the total weight). `lightweight`: half w_i / W, half w_i times the squared distance from
// the weighted mean over the weighted total of those distances. Both grow linearly with w_i.
void logistic_sensitivity(const double* X, int64_t n, int64_t d, const double* w,
                          bool lightweight, double* out);

// Eigen-decomposition of the symmetric d x d matrix A (row-major; destroyed): eigenvalues in
// descending order into values, the matching unit eigenvectors as the columns of V.
void symmetric_eigen(double* A, int64_t d, double* values, double* V);

}  // namespace qk
