// Distances of points from lines through the origin, and the NMF sensitivity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk {

// Norm of order ord of a vector (inf: largest magnitude, -inf: smallest).
double vec_norm(const double* v, int64_t d, double ord);

// Divides every row of l (m x d) by its norm of order ord, in place.
template <class T>
void normalize_rows(T* l, int64_t m, int64_t d, double ord);

// For every point (row of p, N x d): |norm(p)^ord - norm(p . l^T)^ord|^(1/ord), the rows of l
// (m x d) being unit lines. ord 2 gives the Euclidean distance from a single line.
template <class T>
void point_line_dist(const T* p, const T* l, int64_t N, int64_t m, int64_t d, double ord,
                     T* out);

// NMF sensitivity of the rows of X (n x d) given the components C (k x d):
// 2 * up1 / down1 + 4 * up2 / down2 + 16 / n, up1 the squared distance from the component
// lines, up2 the squared deviation of the coefficients X C^T from their mean; a term whose
// normaliser is 0 counts as 0. With row weights w (X then holds the rows scaled by sqrt(w)),
// every term follows the weights: up2 is w_i times the squared deviation of the row's own
// coefficients from their weighted mean and the uniform share is 16 * w_i / sum(w), so a
// row of weight 0 gets 0 and a row of weight r counts as r rows.
template <class T>
void nmf_sens(const T* X, const T* C, int64_t n, int64_t d, int64_t k, const double* w, T* out);

}  // namespace qk
