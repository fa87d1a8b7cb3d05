/*
 * Scores rows by their leverage, the share they hold in the main directions of the data, for PCA,
 * QDA and logistic models. pca_sensitivity is the core: it forms the Gram matrix of the weighted
 * rows, has symmetric_eigen decompose it, and projects the rows on the eigenvectors.
 * qda_sensitivity runs it once per class on that class's rows, and logistic_sensitivity runs it on
 * rows extended by an intercept, unless the lightweight variant needs only distances from the
 * mean.
 */
#include "kernels/pca_sens.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace qk {

namespace {

// Sum of x[i] * y[i], in eight independent partial sums.
double dot(const double* x, const double* y, int64_t n) {
    // The grouping of the partial sums fixes the rounding, so another block size or another order
    // of the final additions can change the last bits of the result.
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) acc[k] += x[i + k] * y[i + k];
    double s = 0.0;
    for (; i < n; ++i) s += x[i] * y[i];
    return s + ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// y += a * x
void axpy(double a, const double* x, double* y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) y[i + k] += a * x[i + k];
    for (; i < n; ++i) y[i] += a * x[i];
}

// y += f * x^2
void add_squares(const double* x, double f, double* y, int64_t n) {
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) y[i + k] += f * (x[i + k] * x[i + k]);
    for (; i < n; ++i) y[i] += f * (x[i] * x[i]);
}

}  // namespace

// A is used as workspace and ends up nearly diagonal. The eigenvalues come out in descending
// order, and column j of V is the eigenvector of values[j].
void symmetric_eigen(double* A, int64_t d, double* values, double* V) {
    for (int64_t i = 0; i < d * d; ++i) V[i] = 0.0;
    for (int64_t i = 0; i < d; ++i) V[i * d + i] = 1.0;
    // Rotations preserve the sum of squares of all entries, so this total stays a valid yardstick
    // for the off-diagonal part in every sweep.
    double total = 0.0;
    for (int64_t i = 0; i < d * d; ++i) total += A[i] * A[i];
    // Cyclic Jacobi rotations until the off-diagonal part is at rounding level.
    for (int sweep = 0; sweep < 64; ++sweep) {
        double off = 0.0;
        for (int64_t p = 0; p < d; ++p)
            for (int64_t q = p + 1; q < d; ++q) off += A[p * d + q] * A[p * d + q];
        if (off <= 1e-34 * total || off == 0.0) break;
        for (int64_t p = 0; p < d; ++p) {
            for (int64_t q = p + 1; q < d; ++q) {
                const double apq = A[p * d + q];
                if (apq == 0.0) continue;
                const double app = A[p * d + p], aqq = A[q * d + q];
                // t is the smaller root for the tangent, which keeps the angle within 45 degrees.
                // For app = aqq = 2 and apq = 1, theta is 0 and t is 1, so c = s = 0.707 and the
                // diagonal becomes 1 and 3.
                const double theta = (aqq - app) / (2.0 * apq);
                const double t = (theta >= 0 ? 1.0 : -1.0) /
                                 (std::abs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int64_t k = 0; k < d; ++k) {  // columns p and q
                    const double akp = A[k * d + p], akq = A[k * d + q];
                    A[k * d + p] = c * akp - s * akq;
                    A[k * d + q] = s * akp + c * akq;
                }
                for (int64_t k = 0; k < d; ++k) {  // rows p and q
                    const double apk = A[p * d + k], aqk = A[q * d + k];
                    A[p * d + k] = c * apk - s * aqk;
                    A[q * d + k] = s * apk + c * aqk;
                }
                // The rotation makes this pair zero in exact arithmetic; storing the zero removes
                // the rounding left behind.
                A[p * d + q] = A[q * d + p] = 0.0;
                for (int64_t k = 0; k < d; ++k) {
                    const double vkp = V[k * d + p], vkq = V[k * d + q];
                    V[k * d + p] = c * vkp - s * vkq;
                    V[k * d + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    std::vector<int64_t> order(static_cast<size_t>(d));
    std::iota(order.begin(), order.end(), 0);
    // The eigenvalues sit on the diagonal in no particular order. Sorting indices lets values and
    // the columns of V be rearranged alike.
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return A[a * d + a] > A[b * d + b]; });
    std::vector<double> sorted(static_cast<size_t>(d * d));
    for (int64_t j = 0; j < d; ++j) {
        values[j] = A[order[j] * d + order[j]];
        for (int64_t k = 0; k < d; ++k) sorted[k * d + j] = V[k * d + order[j]];
    }
    std::copy(sorted.begin(), sorted.end(), V);
}

// out is indexed by position in rows, not by row of X, whereas w is indexed by row of X. A null
// rows means the first n rows, and a null w means unit weights.
void pca_sensitivity(const double* X, int64_t d, const int64_t* rows, int64_t n, const double* w,
                     const PcaSpec& plan, double scale, double* out) {
    if (n == 0) return;
    if (d == 0) {
        for (int64_t r = 0; r < n; ++r) out[r] = 0.0;
        return;
    }
    // In single mode the inputs are rounded to float, while the arithmetic after that stays in
    // double.
    auto round = [&](double v) { return plan.single ? static_cast<double>(static_cast<float>(v)) : v; };
    // The weighted rows, gathered column by column (column j at Bt + j * n).
    std::vector<double> Bt(static_cast<size_t>(n * d));
    for (int64_t r = 0; r < n; ++r) {
        const int64_t i = rows ? rows[r] : r;
        // The square root of the weight goes on the row, so products of two columns carry the full
        // weight.
        const double root = w ? std::sqrt(round(w[i])) : 1.0;
        const double* x = X + i * d;
        for (int64_t j = 0; j < d; ++j) Bt[j * n + r] = round(x[j]) * root;
    }
    std::vector<double> G(static_cast<size_t>(d * d), 0.0);
    for (int64_t a = 0; a < d; ++a)
        for (int64_t c = a; c < d; ++c) G[a * d + c] = G[c * d + a] = dot(&Bt[a * n], &Bt[c * n], n);
    double trace = 0.0;
    for (int64_t a = 0; a < d; ++a) trace += G[a * d + a];
    std::vector<double> lambda(static_cast<size_t>(d)), V(static_cast<size_t>(d * d));
    symmetric_eigen(G.data(), d, lambda.data(), V.data());

    const double eps = plan.single ? static_cast<double>(std::numeric_limits<float>::epsilon())
                                   : std::numeric_limits<double>::epsilon();
    // At least one direction is kept, even if n_components is 0.
    const int64_t k = std::max<int64_t>(1, std::min({plan.n_components, n, d}));
    const double lmax = std::max(lambda[0], 0.0);
    // Below this an eigenvalue of the Gram matrix is rounding noise of its computation.
    const double floor = lmax * 1e-12;
    // This cut applies to singular values, the square roots of the eigenvalues, which is why
    // lambda[j] is rooted before the comparison.
    const double rank_cut = std::sqrt(lmax) * static_cast<double>(std::max(n, d)) * eps;
    std::vector<double> lev(static_cast<size_t>(n), 0.0), res(static_cast<size_t>(n), 0.0);
    std::vector<double> z(static_cast<size_t>(n));
    // Projections on one eigenvector at a time: z = Bt^T v_j.
    for (int64_t j = 0; j < d; ++j) {
        if (!(lambda[j] > floor)) continue;
        // The eigenvalues are sorted, so j < k selects the largest ones. A direction that misses
        // either test still counts, but towards the residual.
        const bool kept = j < k && std::sqrt(lambda[j]) > rank_cut;
        std::fill(z.begin(), z.end(), 0.0);
        for (int64_t a = 0; a < d; ++a) axpy(V[a * d + j], &Bt[a * n], z.data(), n);
        // The squares of z sum to lambda[j], so a kept direction hands out leverages that sum to
        // 1: projections 3 and 4 with lambda 25 give 0.36 and 0.64. Other directions add their
        // plain squared lengths to res.
        add_squares(z.data(), kept ? 1.0 / lambda[j] : 1.0, kept ? lev.data() : res.data(), n);
    }
    double total = 0.0;
    for (int64_t r = 0; r < n; ++r) total += res[r];
    // A residual at rounding level means the rows lie in the subspace.
    const double noise = (64 * eps) * (64 * eps) * trace;
    const bool add = total > noise;
    // Dividing by total makes the residual shares sum to 1, so the rows together get scale times
    // the number of kept directions, plus scale when the residual counts.
    for (int64_t r = 0; r < n; ++r) out[r] = scale * (add ? lev[r] + res[r] / total : lev[r]);
}

bool qda_sensitivity(const double* X, int64_t n, int64_t d, const int64_t* label, int64_t m,
                     const double* w, const double* priors, int64_t n_priors,
                     const PcaSpec& plan, double* out) {
    // A counting sort by class. Counts are stored one place up so that the running sum turns them
    // into start offsets: labels 1, 0, 1 give offsets 0, 1, 3 and the order 1, 0, 2.
    std::vector<int64_t> count(static_cast<size_t>(m) + 1, 0);
    for (int64_t i = 0; i < n; ++i) {
        // A label out of range ends the call before out is written.
        if (label[i] < 0 || label[i] >= m) return false;
        ++count[label[i] + 1];
    }
    for (int64_t c = 0; c < m; ++c) count[c + 1] += count[c];
    std::vector<int64_t> order(static_cast<size_t>(n));
    // The cursors are a copy because count must still hold the class bounds for the loop below.
    std::vector<int64_t> next(count.begin(), count.end() - 1);
    for (int64_t i = 0; i < n; ++i) order[next[label[i]]++] = i;
    for (int64_t i = 0; i < n; ++i) out[i] = 0.0;
    std::vector<double> part;
    // Rows of classes without a prior keep the 0 set above. An empty class is harmless, as
    // pca_sensitivity returns at once for n = 0.
    for (int64_t c = 0; c < m && c < n_priors; ++c) {
        const int64_t lo = count[c], hi = count[c + 1];
        part.assign(static_cast<size_t>(hi - lo), 0.0);
        pca_sensitivity(X, d, order.data() + lo, hi - lo, w, plan, priors[c], part.data());
        for (int64_t r = lo; r < hi; ++r) out[order[r]] = part[r - lo];
    }
    return true;
}

void logistic_sensitivity(const double* X, int64_t n, int64_t d, const double* w,
                          bool lightweight, double* out) {
    if (n == 0) return;
    auto weight = [&](int64_t i) { return w ? std::max(w[i], 0.0) : 1.0; };
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) total += weight(i);
    // Written as a negation so that a NaN total also ends here, before it is used as a divisor.
    if (!(total > 0.0)) {
        for (int64_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    if (lightweight) {
        std::vector<double> mu(static_cast<size_t>(d), 0.0);
        for (int64_t i = 0; i < n; ++i) axpy(weight(i) / total, X + i * d, mu.data(), d);
        double spread = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (int64_t j = 0; j < d; ++j) s += (X[i * d + j] - mu[j]) * (X[i * d + j] - mu[j]);
            out[i] = s;
            spread += weight(i) * s;
        }
        // Half the mass follows the weights and half the weighted squared distance, so the scores
        // sum to 1. Points 0, 0, 3 with unit weights have mean 1 and squared distances 1, 1, 4,
        // which gives 0.25, 0.25, 0.5. Without spread both halves follow the weights.
        for (int64_t i = 0; i < n; ++i)
            out[i] = 0.5 * weight(i) / total +
                     (spread > 0.0 ? 0.5 * weight(i) * out[i] / spread : 0.5 * weight(i) / total);
        return;
    }
    // the rows with an intercept column; leverages over every significant direction
    const int64_t e = d + 1;
    std::vector<double> Z(static_cast<size_t>(n * e));
    for (int64_t i = 0; i < n; ++i) {
        std::copy(X + i * d, X + (i + 1) * d, &Z[i * e]);
        Z[i * e + d] = 1.0;
    }
    // The clamped weights are passed on rather than w, because pca_sensitivity takes their square
    // roots.
    std::vector<double> wz;
    if (w) {
        wz.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) wz[i] = weight(i);
    }
    PcaSpec plan;
    // Asking for all e directions leaves for the residual only those below the rank cut.
    plan.n_components = e;
    pca_sensitivity(Z.data(), e, nullptr, n, w ? wz.data() : nullptr, plan, 1.0, out);
    double mass = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        // The leverage already contains the weight once, so multiplying by it again under the root
        // makes the score proportional to the weight itself.
        out[i] = std::sqrt(weight(i) * std::max(out[i], 0.0));
        mass += out[i];
    }
    if (!(mass > 0.0)) mass = 1.0;
    // The added part sums to mass as well, so half of the final total follows the weights and a
    // row of positive weight never scores 0.
    for (int64_t i = 0; i < n; ++i) out[i] += mass * weight(i) / total;
}

}  // namespace qk
