/*
 * Measures how far points lie from lines through the origin and scores rows by their NMF
 * sensitivity, accumulating in double even when the buffers hold float. vec_norm is the shared
 * base: normalize_rows divides rows by it, and point_line_dist, which expects lines already scaled
 * that way, sets the norm of a point against the norm of its projections. nmf_sens stands apart:
 * it scales its own copy of the components and gathers its totals over the rows before it writes a
 * score.
 */
#include "kernels/line_dist.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace qk {

double vec_norm(const double* v, int64_t d, double ord) {
    if (std::isinf(ord)) {
        // The start values are neutral for max and min, so an empty vector gives 0 for inf and
        // infinity for -inf.
        double r = ord > 0 ? 0.0 : std::numeric_limits<double>::infinity();
        for (int64_t j = 0; j < d; ++j) {
            const double a = std::fabs(v[j]);
            r = ord > 0 ? std::max(r, a) : std::min(r, a);
        }
        return r;
    }
    double s = 0.0;
    if (ord == 2.0) {
        for (int64_t j = 0; j < d; ++j) s += v[j] * v[j];
        return std::sqrt(s);
    }
    for (int64_t j = 0; j < d; ++j) s += std::pow(std::fabs(v[j]), ord);
    return std::pow(s, 1.0 / ord);
}

template <class T>
void normalize_rows(T* l, int64_t m, int64_t d, double ord) {
    std::vector<double> row(static_cast<size_t>(d));
    for (int64_t i = 0; i < m; ++i) {
        for (int64_t j = 0; j < d; ++j) row[j] = static_cast<double>(l[i * d + j]);
        // The norm is rounded to T before the division, so the quotient is formed in T's own
        // precision. The row must have a non-zero norm.
        const T nrm = static_cast<T>(vec_norm(row.data(), d, ord));
        for (int64_t j = 0; j < d; ++j) l[i * d + j] = l[i * d + j] / nrm;
    }
}

template <class T>
void point_line_dist(const T* p, const T* l, int64_t N, int64_t m, int64_t d, double ord,
                     T* out) {
    std::vector<double> row(static_cast<size_t>(d)), proj(static_cast<size_t>(m));
    for (int64_t i = 0; i < N; ++i) {
        for (int64_t j = 0; j < d; ++j) row[j] = static_cast<double>(p[i * d + j]);
        for (int64_t r = 0; r < m; ++r) {
            double s = 0.0;
            for (int64_t j = 0; j < d; ++j) s += row[j] * static_cast<double>(l[r * d + j]);
            proj[r] = s;
        }
        const double np_ = vec_norm(row.data(), d, ord);
        const double pr = vec_norm(proj.data(), m, ord);
        double v;
        // Pythagoras for ord 2: the point (3, 4) and the line (1, 0) give norms 5 and 3, hence
        // sqrt(25 - 9) = 4. Rounding, or several lines that are not orthogonal, can make the
        // projection the larger one; the absolute value keeps the root from turning into NaN.
        if (ord == 2.0)
            v = std::sqrt(std::fabs(np_ * np_ - pr * pr));
        else
            v = std::pow(std::fabs(std::pow(np_, ord) - std::pow(pr, ord)), 1.0 / ord);
        out[i] = static_cast<T>(v);
    }
}

template <class T>
void nmf_sens(const T* X, const T* C, int64_t n, int64_t d, int64_t k, const double* w, T* out) {
    // unit component lines; the coefficients use the components as fitted
    std::vector<double> unit(static_cast<size_t>(k * d));
    for (int64_t r = 0; r < k; ++r) {
        double s = 0.0;
        for (int64_t j = 0; j < d; ++j) s += static_cast<double>(C[r * d + j]) * C[r * d + j];
        const double nrm = std::sqrt(s);
        for (int64_t j = 0; j < d; ++j) unit[r * d + j] = static_cast<double>(C[r * d + j]) / nrm;
    }
    // The tolerance follows T rather than double, since the input carries the rounding of its own
    // type.
    const double tol = 64.0 * std::numeric_limits<T>::epsilon();
    std::vector<double> q(static_cast<size_t>(n * k)), up1(static_cast<size_t>(n));
    std::vector<double> mean(static_cast<size_t>(k), 0.0);
    double down1 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const T* row = X + i * d;
        double sq = 0.0, proj = 0.0;
        for (int64_t j = 0; j < d; ++j) sq += static_cast<double>(row[j]) * row[j];
        for (int64_t r = 0; r < k; ++r) {
            double a = 0.0, b = 0.0;
            for (int64_t j = 0; j < d; ++j) {
                a += static_cast<double>(row[j]) * static_cast<double>(C[r * d + j]);
                b += static_cast<double>(row[j]) * unit[r * d + j];
            }
            q[i * k + r] = a;
            // This plain sum serves the unweighted case; with weights it is cleared and rebuilt
            // below.
            mean[r] += a;
            proj += b * b;
        }
        // rows on the lines up to rounding count as on them
        const double diff = std::fabs(sq - proj);
        up1[i] = diff <= tol * sq ? 0.0 : diff;
        down1 += up1[i];
    }
    // weighted rows: q_i = sqrt(w_i) x_i C^T, the weighted mean is sum sqrt(w_i) q_i / W and
    // a row's deviation, scaled by sqrt(w_i), is q_i - sqrt(w_i) * mean
    std::vector<double> root(w ? static_cast<size_t>(n) : 0);
    double total = static_cast<double>(n);
    if (w) {
        total = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            // Negative weights count as 0, which also keeps the square root real.
            root[i] = std::sqrt(std::max(w[i], 0.0));
            total += root[i] * root[i];
        }
        std::fill(mean.begin(), mean.end(), 0.0);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t r = 0; r < k; ++r) mean[r] += root[i] * q[i * k + r];
    }
    // When the weights sum to 0 there is no weighted mean to form: the divisor becomes n and the
    // later terms take their unweighted form, which avoids 0 / 0.
    const bool weighted = w && total > 0.0;
    for (int64_t r = 0; r < k; ++r) mean[r] /= weighted || !w ? total : static_cast<double>(n);
    std::vector<double> up2(static_cast<size_t>(n));
    double down2 = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        double s = 0.0, scale = 0.0;
        const double at = weighted ? root[i] : 1.0;
        for (int64_t r = 0; r < k; ++r) {
            // A row of weight 4 with coefficient 3 and mean 1 has q = 6 and at * mean = 2, so v *
            // v = 16, the same as 4 * (3 - 1)^2.
            const double v = q[i * k + r] - at * mean[r];
            s += v * v;
            scale += q[i * k + r] * q[i * k + r];
        }
        // Both sides are sums of squares, so the tolerance is squared too.
        up2[i] = s <= tol * tol * scale ? 0.0 : s;
        down2 += s;
    }
    for (int64_t i = 0; i < n; ++i) {
        const double t1 = down1 != 0.0 ? 2.0 * up1[i] / down1 : 0.0;
        const double t2 = down2 != 0.0 ? 4.0 * up2[i] / down2 : 0.0;
        // The uniform shares sum to 16 over the rows: weights 1 and 3 give 4 and 12.
        const double uni = weighted ? 16.0 * root[i] * root[i] / total
                                    : 16.0 / static_cast<double>(n);
        out[i] = static_cast<T>(t1 + t2 + uni);
    }
}

// The template bodies live in this source file, so callers can link only against the types
// instantiated here; a further element type needs its own QK_INST line.
#define QK_INST(T)                                                                          \
    template void normalize_rows<T>(T*, int64_t, int64_t, double);                         \
    template void point_line_dist<T>(const T*, const T*, int64_t, int64_t, int64_t, double, \
                                     T*);                                                   \
    template void nmf_sens<T>(const T*, const T*, int64_t, int64_t, int64_t, const double*, T*);
QK_INST(float)
QK_INST(double)
#undef QK_INST

}  // namespace qk
