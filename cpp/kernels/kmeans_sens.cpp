/*
 * Scores the rows of a data set for k-means sampling and keeps cluster arrays consistent once rows
 * are drawn or dropped. The mean and total weight from weighted_mean feed lightweight; the closest
 * centres, distances and ClusterStats from assign_clusters feed kmeans_bound, which needs all of
 * them from the same pass. centre_residuals rescales a drawn sample and restrict_clusters
 * renumbers clusters for a subset; both check row and cluster numbers before writing any output.
 * Sums are kept in double even when the buffers hold floats.
 */
#include "kernels/kmeans_sens.hpp"

#include <cmath>

namespace qk {

template <class T>
double weighted_mean(const T* X, const T* w, int64_t n, int64_t d, double* mu) {
    std::vector<double> acc(static_cast<size_t>(d), 0.0);
    double wsum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double wi = static_cast<double>(w[i]);
        const T* row = X + i * d;
        wsum += wi;
        for (int64_t j = 0; j < d; ++j) acc[j] += wi * static_cast<double>(row[j]);
    }
    // The weighted sums are cleared first, since weights of both signs could cancel to 0 and leave
    // them nonzero. The returned 0 tells the caller that mu is the plain mean; with no rows mu is
    // all zeros.
    if (wsum == 0.0) {
        for (int64_t j = 0; j < d; ++j) acc[j] = 0.0;
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < d; ++j) acc[j] += static_cast<double>(X[i * d + j]);
        for (int64_t j = 0; j < d; ++j) mu[j] = n > 0 ? acc[j] / static_cast<double>(n) : 0.0;
        return wsum;
    }
    for (int64_t j = 0; j < d; ++j) mu[j] = acc[j] / wsum;
    return wsum;
}

template <class T>
void lightweight(const T* X, const T* w, int64_t n, int64_t d, const double* mu, double w_sum,
                 bool per_feature, bool have_di_sum, double* di_sum, T* out) {
    // Keeps the division defined when every row sits on mu: the deviation half becomes 0 / 1e-20 =
    // 0 and the weight half remains.
    constexpr double tiny = 1e-20;
    if (!per_feature) {
        // Each row's deviation is held back because the denominator may not be known until all
        // rows are summed. For one feature with rows 0, 0, 3 of weight 1: mu is 1, di is 1, 1, 4
        // with sum 6, and the scores are 1/6 + 1/12 = 0.25 twice and 1/6 + 1/3 = 0.5.
        std::vector<double> di(static_cast<size_t>(n));
        double total = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const T* row = X + i * d;
            double sq = 0.0;
            for (int64_t j = 0; j < d; ++j) {
                const double v = static_cast<double>(row[j]) - mu[j];
                sq += v * v;
            }
            di[i] = sq * static_cast<double>(w[i]);
            total += di[i];
        }
        // A sum passed in wins over the one just computed, so a block of rows can be scored
        // against a total taken over more rows.
        if (!have_di_sum) di_sum[0] = total;
        const double den = di_sum[0] + tiny;
        for (int64_t i = 0; i < n; ++i)
            out[i] = static_cast<T>(0.5 * (static_cast<double>(w[i]) / w_sum) + 0.5 * (di[i] / den));
        return;
    }
    if (!have_di_sum) {
        for (int64_t j = 0; j < d; ++j) di_sum[j] = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const T* row = X + i * d;
            const double wi = static_cast<double>(w[i]);
            for (int64_t j = 0; j < d; ++j) {
                const double v = static_cast<double>(row[j]) - mu[j];
                di_sum[j] += wi * v * v;
            }
        }
    }
    std::vector<double> inv(static_cast<size_t>(d));
    // The factor 0.5 is folded in here, so s below needs no further halving. Each feature is
    // divided by its own sum, so a feature with large values does not drown the others.
    for (int64_t j = 0; j < d; ++j) inv[j] = 0.5 / (di_sum[j] + tiny);
    for (int64_t i = 0; i < n; ++i) {
        const T* row = X + i * d;
        const double wi = static_cast<double>(w[i]);
        double s = 0.0;
        for (int64_t j = 0; j < d; ++j) {
            const double v = static_cast<double>(row[j]) - mu[j];
            s += wi * v * v * inv[j];
        }
        out[i] = static_cast<T>(0.5 * (wi / w_sum) + s);
    }
}

template <class W>
ClusterStats assign_clusters(const double* dists, const W* w, int64_t n, int64_t k,
                             int64_t* closest, double* center_dist) {
    // Sums are indexed by centre number here and compacted to the centres in use at the end.
    std::vector<double> size(static_cast<size_t>(k), 0.0), inert(static_cast<size_t>(k), 0.0);
    std::vector<int64_t> count(static_cast<size_t>(k), 0);
    for (int64_t i = 0; i < n; ++i) {
        const double* row = dists + i * k;
        int64_t best = 0;
        double bd = row[0];
        // The strict comparison keeps the lower number on a tie: distances 3, 1, 1 give centre 1.
        // The loop stops at a NaN, since no later comparison may replace it. k must be at least 1,
        // as row[0] is read unconditionally.
        for (int64_t j = 1; j < k && !std::isnan(bd); ++j)
            if (row[j] < bd || std::isnan(row[j])) {  // the first NaN wins, as in argmin
                bd = row[j];
                best = j;
            }
        closest[i] = best;
        center_dist[i] = bd;
        const double wi = static_cast<double>(w[i]);
        size[best] += wi;
        inert[best] += bd * bd * wi;
        ++count[best];
    }
    ClusterStats st;
    for (int64_t j = 0; j < k; ++j) {
        // The test is on rows, not weight, so every number written to closest has an entry in the
        // stats, which the lookup in kmeans_bound relies on.
        if (count[j] == 0) continue;
        st.clusters.push_back(j);
        st.sizes.push_back(size[j]);
        st.inertia.push_back(inert[j]);
        st.total_inertia += inert[j];
    }
    return st;
}

template <class W>
void kmeans_bound(const double* center_dist, const W* w, const int64_t* closest, int64_t n,
                  int64_t k, const ClusterStats& st, double alpha, double eps, double* out) {
    // position of every centre number among the clusters found
    std::vector<int64_t> pos(static_cast<size_t>(k), 0);
    // Centres without rows keep position 0, which is not read as long as closest and st come from
    // the same assignment.
    for (size_t p = 0; p < st.clusters.size(); ++p) pos[st.clusters[p]] = static_cast<int64_t>(p);
    const double I = st.total_inertia;
    double total = 0.0;
    for (double v : st.sizes) total += v;
    if (alpha >= 0.0) {
        // alpha d^2 / c + 2 alpha Q_j / (W_j c) + 4 T / W_j per point, c = I / T being the mean
        // cost of a point (T the total weight); a row stands for w_i points.
        const double per_cost = total / (I + eps);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t p = pos[closest[i]];
            const double W_ = st.sizes[p];
            const double wi = static_cast<double>(w[i]);
            const double d2 = center_dist[i] * center_dist[i];
            double s = alpha * d2 * per_cost;
            s += 2.0 * alpha * st.inertia[p] * per_cost / W_;
            s += 4.0 * total / W_;
            out[i] = wi * s;
        }
    } else {
        // half the row's share of the cost, half an equal share of its cluster's (of k)
        const double den1 = 2.0 * I + eps;
        // k counts all centres, empty ones included, so the second halves add up to less than 0.5
        // when some centre got no rows. Two rows of weight 1 at distance 1 with k = 1 and eps = 0
        // get 1/4 + 1/4 = 0.5 each.
        const double kk = 2.0 * static_cast<double>(k);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t p = pos[closest[i]];
            const double wi = static_cast<double>(w[i]);
            out[i] = wi * center_dist[i] * center_dist[i] / den1 + wi / (kk * st.sizes[p]);
        }
    }
}

bool centre_residuals(const int64_t* idxs, double* weights, int64_t r, const int64_t* pred,
                      int64_t n_pred, const int64_t* centres, const double* sizes, int64_t c,
                      std::vector<int64_t>& app_idx, std::vector<double>& app_w) {
    std::vector<double> drawn_w(static_cast<size_t>(c), 0.0);
    std::vector<int64_t> centre_entry(static_cast<size_t>(c), -1);
    // All range checks on the draws happen in this pass, so a false return leaves weights and the
    // app_ vectors as they were. A row drawn several times adds its weight each time.
    for (int64_t e = 0; e < r; ++e) {
        const int64_t i = idxs[e];
        if (i < 0 || i >= n_pred) return false;
        const int64_t j = pred[i];
        if (j < 0 || j >= c) return false;
        drawn_w[j] += weights[e];
        if (i == centres[j] && centre_entry[j] < 0) centre_entry[j] = e;
    }
    // Each cluster ends up weighing exactly its size: its drawn weights are scaled to it; a
    // cluster with no drawn row is stood for by its centre.
    std::vector<double> scale(static_cast<size_t>(c), 1.0);
    for (int64_t j = 0; j < c; ++j) {
        if (drawn_w[j] > 0) {
            // A cluster of size 10 with drawn weights 2 and 3 gets scale 2, making them 4 and 6.
            scale[j] = sizes[j] / drawn_w[j];
        } else if (sizes[j] > 0) {
            // Entries are added behind whatever the vectors already hold; they are not cleared
            // here. The scale stays 1 for such a cluster, so draws of weight 0 in it remain 0.
            app_idx.push_back(centres[j]);
            app_w.push_back(sizes[j]);
        }
    }
    for (int64_t e = 0; e < r; ++e) weights[e] *= scale[pred[idxs[e]]];
    return true;
}

bool restrict_clusters(const int64_t* pred, int64_t n, const int64_t* pos, const double* w,
                       int64_t r, const int64_t* centres, int64_t c,
                       std::vector<int64_t>& new_pred, std::vector<int64_t>& new_centres,
                       std::vector<double>& new_sizes) {
    // Maps an old row number to its place among the kept rows, -1 for a dropped row. If pos
    // repeats a row, the last place wins.
    std::vector<int64_t> kept_at(static_cast<size_t>(n), -1);
    std::vector<int64_t> centre(static_cast<size_t>(c), -1);
    std::vector<double> size(static_cast<size_t>(c), 0.0), best_w(static_cast<size_t>(c), -1.0);
    for (int64_t e = 0; e < r; ++e) {
        if (pos[e] < 0 || pos[e] >= n) return false;
        kept_at[pos[e]] = e;
        const int64_t j = pred[pos[e]];
        if (j < 0 || j >= c) return false;
        size[j] += w[e];
        if (w[e] > 0 && w[e] > best_w[j]) {
            best_w[j] = w[e];
            centre[j] = e;
        }
    }
    // An old centre that was kept with positive weight replaces the heaviest row, even when it is
    // lighter.
    for (int64_t j = 0; j < c; ++j)
        if (centres[j] >= 0 && centres[j] < n && kept_at[centres[j]] >= 0 &&
            w[kept_at[centres[j]]] > 0)
            centre[j] = kept_at[centres[j]];
    std::vector<int64_t> renum(static_cast<size_t>(c), -1);
    new_centres.clear();
    new_sizes.clear();
    // If cluster 1 of three has no positive weight, renum becomes 0, -1, 1.
    for (int64_t j = 0; j < c; ++j)
        if (best_w[j] >= 0) {
            renum[j] = static_cast<int64_t>(new_centres.size());
            new_centres.push_back(centre[j]);
            new_sizes.push_back(size[j]);
        }
    new_pred.resize(static_cast<size_t>(r));
    for (int64_t e = 0; e < r; ++e) new_pred[e] = renum[pred[pos[e]]];
    return true;
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here.
#define QK_INST(T)                                                                        \
    template double weighted_mean<T>(const T*, const T*, int64_t, int64_t, double*);     \
    template void lightweight<T>(const T*, const T*, int64_t, int64_t, const double*,    \
                                 double, bool, bool, double*, T*);                       \
    template ClusterStats assign_clusters<T>(const double*, const T*, int64_t, int64_t,  \
                                             int64_t*, double*);                         \
    template void kmeans_bound<T>(const double*, const T*, const int64_t*, int64_t,      \
                                  int64_t, const ClusterStats&, double, double, double*);
QK_INST(float)
QK_INST(double)
#undef QK_INST

}  // namespace qk
