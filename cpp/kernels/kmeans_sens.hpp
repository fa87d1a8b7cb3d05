// k-means sensitivity kernels over raw row-major buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qk {

// Weighted mean of the rows of X (n x d) into mu (d); returns the total weight.
// With a total weight of 0 the plain mean is used.
template <class T>
double weighted_mean(const T* X, const T* w, int64_t n, int64_t d, double* mu);

// Lightweight bound: 0.5 * w / w_sum + 0.5 * di / (di_sum + 1e-20), di being the weighted
// squared deviation from mu (per row, or per row and feature when per_feature).
// di_sum holds 1 value (plain) or d values (per feature); it is read when have_di_sum,
// else computed into it.
template <class T>
void lightweight(const T* X, const T* w, int64_t n, int64_t d, const double* mu, double w_sum,
                 bool per_feature, bool have_di_sum, double* di_sum, T* out);

// Result of one pass over the n x k distance matrix.
struct ClusterStats {
    std::vector<int64_t> clusters;  // centre numbers that received rows, ascending
    std::vector<double> sizes;      // weighted size per element of clusters
    std::vector<double> inertia;    // sum of w * d^2 per element of clusters
    double total_inertia = 0.0;
};

// Nearest centre of every row (lower number on ties) into closest, its distance into
// center_dist, and the per-cluster sums, all in one pass.
template <class W>
ClusterStats assign_clusters(const double* dists, const W* w, int64_t n, int64_t k,
                             int64_t* closest, double* center_dist);

// Practical bound (alpha given) or offline bound (alpha < 0), per row, from the cluster stats
// (center_dist holds distances, squared here). Every term scales with the row's weight (a row
// stands for that many points); both bounds are unchanged when the data are scaled.
template <class W>
void kmeans_bound(const double* center_dist, const W* w, const int64_t* closest, int64_t n,
                  int64_t k, const ClusterStats& st, double alpha, double eps, double* out);

// Completes a drawn k-means sample so that every cluster weighs exactly its size: the drawn
// weights of a cluster are scaled to its size (in place); a cluster with no drawn row gets its
// centre appended with the whole size (app_*).
// Returns false when an index or cluster number is out of range.
bool centre_residuals(const int64_t* idxs, double* weights, int64_t r, const int64_t* pred,
                      int64_t n_pred, const int64_t* centres, const double* sizes, int64_t c,
                      std::vector<int64_t>& app_idx, std::vector<double>& app_w);

// Cluster arrays of the kept rows pos[0..r) of an n-row clustering (w: their weights):
// new_pred gets each kept row's cluster number, new_centres each cluster's centre as a kept
// row of positive weight (its old centre when so kept, else its kept row of most weight),
// new_sizes each cluster's kept weight. Clusters left without weight are dropped and the
// numbers close up (their rows, all of weight 0, get -1). Returns false when a position or
// cluster number is out of range.
bool restrict_clusters(const int64_t* pred, int64_t n, const int64_t* pos, const double* w,
                       int64_t r, const int64_t* centres, int64_t c,
                       std::vector<int64_t>& new_pred, std::vector<int64_t>& new_centres,
                       std::vector<double>& new_sizes);

}  // namespace qk
