// Pilot models of a node's rows: a small gradient-boosted tree model over the quantile bins,
// cross-fitted so that every row gets the loss, gradient and hessian of a model that did not
// see it; and the stream pilot, fitted on a bounded sample of many chunks' rows and
// cross-fitted by a hash of each row's sample id.
#include "kernels/dtc_common.hpp"
#include "kernels/dtc_sens.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

namespace qk {

namespace {

struct Tree {
    std::vector<int> feat, thr, left, right;
    std::vector<double> value;
    int leaf_of(const uint8_t* row) const {
        int node = 0;
        while (feat[node] >= 0) node = row[feat[node]] <= thr[node] ? left[node] : right[node];
        return node;
    }
};

// Rows of one leaf of a grown tree: positions begin .. end of the rows it was grown on.
struct LeafRows {
    int node;
    int64_t begin, end;
};

struct Grower {
    const uint8_t* B;
    int64_t d;
    int nb;  // bins per feature, the missing bin included
    const PilotSpec& plan;
    std::vector<int> feats;  // features of this tree
    std::vector<double> hist;  // per node being split: g and h per feature and bin
    std::vector<LeafRows> leaves;  // of the last tree grown
    std::vector<uint8_t> goes_left;  // scratch of partition

    std::vector<uint8_t> cols;  // B column by column (partition reads one column)
    int64_t n;

    Grower(const uint8_t* B_, int64_t n_, int64_t d_, int n_bins, const PilotSpec& s)
        : B(B_), d(d_), nb(n_bins + 1), plan(s), n(n_) {
        cols.resize(static_cast<size_t>(n * d));
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < d; ++j) cols[j * n + i] = B[i * d + j];
    }

    size_t hist_size() const { return feats.size() * static_cast<size_t>(nb) * 2; }

    // GH: every row's gradient and hessian side by side; every cell adds them in row order.
    void build_hist(const int64_t* rows, int64_t m, const double* GH, double* out) const {
        std::fill(out, out + hist_size(), 0.0);
        const int64_t f = static_cast<int64_t>(feats.size());
        const int* fp = feats.data();
        for (int64_t t = 0; t < m; ++t) {
            const int64_t i = rows[t];
            const uint8_t* row = B + i * d;
#if defined(__SSE2__)
            const __m128d gh = _mm_loadu_pd(GH + 2 * i);
            for (int64_t s = 0; s < f; ++s) {
                double* cell = out + (s * nb + row[fp[s]]) * 2;
                _mm_storeu_pd(cell, _mm_add_pd(_mm_loadu_pd(cell), gh));
            }
#else
            const double g = GH[2 * i], h = GH[2 * i + 1];
            for (int64_t s = 0; s < f; ++s) {
                double* cell = out + (s * nb + row[fp[s]]) * 2;
                cell[0] += g;
                cell[1] += h;
            }
#endif
        }
    }

    // Moves the rows begin .. end whose bin of column f is at most b before the others, as a
    // two-ended exchange (the first row that goes right swaps with the last that goes left);
    // returns where the right side starts.
    int64_t partition(int64_t* rows, int64_t begin, int64_t end, int f, int b) {
        const uint8_t bb = static_cast<uint8_t>(b);
        goes_left.resize(static_cast<size_t>(end - begin));
        uint8_t* left = goes_left.data() - begin;
        const uint8_t* col = cols.data() + static_cast<int64_t>(f) * n;
        for (int64_t t = begin; t < end; ++t) left[t] = col[rows[t]] <= bb;
        int64_t lo = begin, hi = end;
        while (true) {
            while (lo != hi && left[lo]) ++lo;
            if (lo == hi) return lo;
            --hi;
            while (lo != hi && !left[hi]) --hi;
            if (lo == hi) return lo;
            std::swap(rows[lo], rows[hi]);
            ++lo;
        }
    }

    // Best split of a node (feature position, bin) from its histogram; false when none gains.
    bool best_split(const double* hs, double sg, double sh, int& best_s, int& best_b) const {
        const double lam = plan.lambda;
        const double parent = sg * sg / (sh + lam);
        double best = 1e-9;
        bool found = false;
        for (size_t s = 0; s < feats.size(); ++s) {
            const double* h = hs + s * nb * 2;
            double gl = 0.0, hl = 0.0;
            // the missing bin (last) always goes right
            for (int b = 0; b < nb - 2; ++b) {
                gl += h[b * 2];
                hl += h[b * 2 + 1];
                const double gr = sg - gl, hr = sh - hl;
                if (hl < plan.min_hess) continue;
                if (hr < plan.min_hess) break;
                const double gain = gl * gl / (hl + lam) + gr * gr / (hr + lam) - parent;
                if (gain > best) {
                    best = gain;
                    best_s = static_cast<int>(s);
                    best_b = b;
                    found = true;
                }
            }
        }
        return found;
    }

    // Grows one tree over `rows` (reordered in place: every leaf's rows together, as `leaves`
    // tells).
    Tree grow(std::vector<int64_t>& rows, const double* GH) {
        Tree tr;
        leaves.clear();
        struct Open {
            int node;
            int64_t begin, end;
            double sg, sh;
            std::vector<double> hist;
        };
        auto new_node = [&tr]() {
            tr.feat.push_back(-1);
            tr.thr.push_back(0);
            tr.left.push_back(-1);
            tr.right.push_back(-1);
            tr.value.push_back(0.0);
            return static_cast<int>(tr.feat.size()) - 1;
        };
        const int64_t m = static_cast<int64_t>(rows.size());
        double sg = 0.0, sh = 0.0;
        for (int64_t t = 0; t < m; ++t) {
            sg += GH[2 * rows[t]];
            sh += GH[2 * rows[t] + 1];
        }
        std::vector<Open> level;
        level.push_back({new_node(), 0, m, sg, sh, std::vector<double>(hist_size())});
        build_hist(rows.data(), m, GH, level[0].hist.data());
        auto set_leaf = [&](const Open& o) {
            tr.value[o.node] = -o.sg / (o.sh + plan.lambda) * plan.eta;
            leaves.push_back({o.node, o.begin, o.end});
        };
        for (int depth = 0; depth < plan.depth && !level.empty(); ++depth) {
            std::vector<Open> next;
            for (auto& o : level) {
                int s = -1, b = -1;
                if (o.end - o.begin < 2 || !best_split(o.hist.data(), o.sg, o.sh, s, b)) {
                    set_leaf(o);
                    continue;
                }
                const int64_t split = partition(rows.data(), o.begin, o.end, feats[s], b);
                const int f = feats[s];
                const double* hf = o.hist.data() + static_cast<size_t>(s) * nb * 2;
                double gl = 0.0, hl = 0.0;
                for (int bb = 0; bb <= b; ++bb) {
                    gl += hf[bb * 2];
                    hl += hf[bb * 2 + 1];
                }
                const int l = new_node(), r = new_node();
                tr.feat[o.node] = f;
                tr.thr[o.node] = b;
                tr.left[o.node] = l;
                tr.right[o.node] = r;
                Open lo{l, o.begin, split, gl, hl, {}};
                Open ro{r, split, o.end, o.sg - gl, o.sh - hl, {}};
                if (depth + 1 < plan.depth) {
                    // the smaller child's histogram is built, the other's is the difference
                    Open& small = (split - o.begin <= o.end - split) ? lo : ro;
                    Open& large = (&small == &lo) ? ro : lo;
                    small.hist.assign(hist_size(), 0.0);
                    build_hist(rows.data() + small.begin, small.end - small.begin, GH,
                               small.hist.data());
                    large.hist = std::move(o.hist);
                    for (size_t q = 0; q < large.hist.size(); ++q) large.hist[q] -= small.hist[q];
                }
                next.push_back(std::move(lo));
                next.push_back(std::move(ro));
            }
            level.swap(next);
        }
        for (auto& o : level) set_leaf(o);
        return tr;
    }
};

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Gradient and hessian of class `c` of row scores `fi` (K values) for the target `t`.
inline void grad_hess(PilotLoss loss, const double* fi, int64_t K, int64_t c, double t, double& g,
                      double& h) {
    if (loss == PilotLoss::squared) {
        g = fi[0] - t;
        h = 1.0;
    } else if (loss == PilotLoss::logistic) {
        const double p = sigmoid(fi[0]);
        g = p - (t > 0.5 ? 1.0 : 0.0);
        h = std::max(p * (1.0 - p), 1e-6);
    } else {
        double mx = fi[0];
        for (int64_t q = 1; q < K; ++q) mx = std::max(mx, fi[q]);
        double z = 0.0;
        for (int64_t q = 0; q < K; ++q) z += std::exp(fi[q] - mx);
        const double p = std::exp(fi[c] - mx) / z;
        g = p - (static_cast<int64_t>(t) == c ? 1.0 : 0.0);
        h = std::max(p * (1.0 - p), 1e-6);
    }
}

// Classes up to which a softmax round takes each class's gradients after the trees of the
// classes before it (a softmax per class and row); above, all from the scores at its start.
constexpr int64_t kSequentialClasses = 16;

// Softmax probabilities p (K values) of row scores fi.
inline void softmax(const double* fi, int64_t K, double* p) {
    double mx = fi[0];
    for (int64_t q = 1; q < K; ++q) mx = std::max(mx, fi[q]);
    double z = 0.0;
    for (int64_t q = 0; q < K; ++q) {
        p[q] = std::exp(fi[q] - mx);
        z += p[q];
    }
    for (int64_t q = 0; q < K; ++q) p[q] /= z;
}

// Loss of the target `t` (a class code, -1 for a class the model does not know, or a
// standardised value), gradient norm and hessian (summed over classes) at row scores `fi`.
// `unknown_p`: the probability given to a class the model does not know.
void row_values(PilotLoss loss, const double* fi, int64_t K, double t, double unknown_p,
                double& l, double& g, double& h) {
    if (loss == PilotLoss::squared) {
        if (!std::isfinite(t)) {
            l = g = 0.0;
            h = 1.0;
            return;
        }
        const double r = fi[0] - t;
        l = r * r;
        g = std::fabs(r);
        h = 1.0;
        return;
    }
    const int64_t yc = static_cast<int64_t>(t);
    if (loss == PilotLoss::logistic) {
        const double p = sigmoid(fi[0]);
        h = p * (1.0 - p);
        if (yc < 0) {
            l = -std::log(std::max(unknown_p, kTiny));
            g = std::sqrt(p * p + (1.0 - p) * (1.0 - p) + 1.0);
            return;
        }
        const bool pos = yc == 1;
        l = -std::log(std::max(pos ? p : 1.0 - p, kTiny));
        g = std::fabs(p - (pos ? 1.0 : 0.0));
        return;
    }
    double mx = fi[0];
    for (int64_t q = 1; q < K; ++q) mx = std::max(mx, fi[q]);
    double z = 0.0;
    for (int64_t q = 0; q < K; ++q) z += std::exp(fi[q] - mx);
    double g2 = yc < 0 ? 1.0 : 0.0, hs = 0.0;
    for (int64_t q = 0; q < K; ++q) {
        const double p = std::exp(fi[q] - mx) / z;
        const double gq = p - (q == yc ? 1.0 : 0.0);
        g2 += gq * gq;
        hs += p * (1.0 - p);
    }
    l = yc < 0 ? -std::log(std::max(unknown_p, kTiny))
               : -std::log(std::max(std::exp(fi[yc] - mx) / z, kTiny));
    g = std::sqrt(g2);
    h = hs;
}

// Base scores from the training rows: the weighted mean (squared), log-odds (logistic) or log
// class shares (softmax), smoothed.
std::vector<double> base_scores(PilotLoss loss, const double* target, const double* wt,
                                const std::vector<int64_t>& train, int64_t K) {
    std::vector<double> base(static_cast<size_t>(K), 0.0);
    double tw = 0.0;
    for (int64_t i : train) tw += wt[i];
    if (loss == PilotLoss::squared) {
        double s = 0.0;
        for (int64_t i : train) s += wt[i] * target[i];
        base[0] = tw > 0 ? s / tw : 0.0;
    } else if (loss == PilotLoss::logistic) {
        double s = 0.0;
        for (int64_t i : train) s += wt[i] * (target[i] > 0.5 ? 1.0 : 0.0);
        const double pb = (s + 0.5) / (tw + 1.0);
        base[0] = std::log(pb / (1.0 - pb));
    } else {
        std::vector<double> cnt(static_cast<size_t>(K), 0.0);
        for (int64_t i : train) cnt[static_cast<size_t>(target[i])] += wt[i];
        for (int64_t c = 0; c < K; ++c) base[c] = std::log((cnt[c] + 1.0) / (tw + K));
    }
    return base;
}

// Boosts plan.rounds x K trees (class-minor) on the rows `train` of B. Returns the trees;
// `base` gets the base scores. A softmax round of more than kSequentialClasses classes takes
// every class's gradients from the scores at its start (the K trees of a round learn side by
// side; the work per row is linear in K).
std::vector<Tree> boost(const uint8_t* B, int64_t n, int64_t d, int n_bins, PilotLoss loss,
                        const double* target, const double* wt, const std::vector<int64_t>& train,
                        const std::vector<int>& useful, int64_t K, const PilotSpec& plan, Rng& rng,
                        std::vector<double>& base) {
    base = base_scores(loss, target, wt, train, K);
    std::vector<Tree> trees;
    const int64_t m = static_cast<int64_t>(train.size());
    if (useful.empty() || m < 10 || plan.rounds <= 0) return trees;
    // scores of the training rows, by row
    std::vector<double> F(static_cast<size_t>(n * K));
    for (int64_t i : train)
        for (int64_t c = 0; c < K; ++c) F[i * K + c] = base[c];
    std::vector<double> GH(static_cast<size_t>(2 * n), 0.0);
    const bool at_start = loss == PilotLoss::softmax && K > kSequentialClasses;
    std::vector<double> P(at_start ? static_cast<size_t>(m * K) : 0);
    std::vector<int64_t> rows;
    Grower grower(B, n, d, n_bins, plan);
    trees.reserve(static_cast<size_t>(plan.rounds * K));
    for (int r = 0; r < plan.rounds; ++r) {
        // features of this round's trees
        std::vector<int> pool = useful;
        const size_t take = std::min(pool.size(), static_cast<size_t>(std::max(1, plan.max_features)));
        for (size_t t = 0; t < take; ++t)
            std::swap(pool[t], pool[t + static_cast<size_t>(rng.below(static_cast<int64_t>(pool.size() - t)))]);
        pool.resize(take);
        std::sort(pool.begin(), pool.end());
        grower.feats = pool;
        if (at_start)
            for (int64_t t = 0; t < m; ++t) softmax(F.data() + train[t] * K, K, P.data() + t * K);
        for (int64_t c = 0; c < K; ++c) {
            for (int64_t t = 0; t < m; ++t) {
                const int64_t i = train[t];
                double g, h;
                if (at_start) {
                    const double p = P[t * K + c];
                    g = p - (static_cast<int64_t>(target[i]) == c ? 1.0 : 0.0);
                    h = std::max(p * (1.0 - p), 1e-6);
                } else {
                    grad_hess(loss, F.data() + i * K, K, c, target[i], g, h);
                }
                GH[2 * i] = wt[i] * g;
                GH[2 * i + 1] = wt[i] * h;
            }
            rows = train;
            trees.push_back(grower.grow(rows, GH.data()));
            const Tree& tr = trees.back();
            for (const LeafRows& lr : grower.leaves) {
                const double v = tr.value[lr.node];
                for (int64_t t = lr.begin; t < lr.end; ++t) F[rows[t] * K + c] += v;
            }
        }
    }
    return trees;
}

// Weights scaled to mean 1 over the rows that weigh (non-finite and negative weights: 0).
std::vector<double> unit_weights(const double* w, int64_t n) {
    std::vector<double> wt(static_cast<size_t>(n), 1.0);
    double wsum = 0.0;
    int64_t wn = 0;
    for (int64_t i = 0; i < n; ++i) {
        wt[i] = w ? std::max(w[i], 0.0) : 1.0;
        if (!std::isfinite(wt[i])) wt[i] = 0.0;
        if (wt[i] > 0) {
            wsum += wt[i];
            ++wn;
        }
    }
    if (wn > 0)
        for (auto& v : wt) v *= static_cast<double>(wn) / wsum;
    return wt;
}

// Weighted mean and spread of y over `rows` (finite values); spread 0 when flat.
void mean_sd(const double* y, const double* wt, const std::vector<int64_t>& rows, double& mu,
             double& sd) {
    double sw = 0.0, s = 0.0;
    for (int64_t i : rows)
        if (std::isfinite(y[i])) {
            sw += wt[i];
            s += wt[i] * y[i];
        }
    mu = sw > 0 ? s / sw : 0.0;
    double var = 0.0;
    for (int64_t i : rows)
        if (std::isfinite(y[i])) var += wt[i] * (y[i] - mu) * (y[i] - mu);
    sd = sw > 0 ? std::sqrt(var / sw) : 0.0;
}

// Columns with more than one bin among the rows.
std::vector<int> useful_columns(const uint8_t* B, int64_t n, int64_t d) {
    std::vector<int> useful;
    for (int64_t j = 0; j < d; ++j) {
        uint8_t lo = 255, hi = 0;
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t b = B[i * d + j];
            lo = std::min(lo, b);
            hi = std::max(hi, b);
        }
        if (hi > lo) useful.push_back(static_cast<int>(j));
    }
    return useful;
}

// The classes a softmax pilot models, from the weights of the rows `train`: all of them up to
// plan.max_classes; above, the max_classes - 1 of largest weight (the lower code on ties) keep
// a score of their own, in code order, and the others share the last one. A pooled class's
// probability is the pool's times its share of the pool's weight, smoothed by one row per
// class: `shift` holds minus its log (0 for a class modelled alone).
struct ClassPool {
    int64_t K = 0;
    bool pooled = false;
    std::vector<int64_t> of;
    std::vector<double> shift;
};

ClassPool pool_classes(const int64_t* codes, const double* wt, const std::vector<int64_t>& train,
                       int64_t n_classes, int64_t max_classes) {
    ClassPool cp;
    cp.of.resize(static_cast<size_t>(n_classes));
    cp.shift.assign(static_cast<size_t>(n_classes), 0.0);
    std::iota(cp.of.begin(), cp.of.end(), int64_t{0});
    cp.K = n_classes;
    if (max_classes < 3 || n_classes <= max_classes) return cp;
    std::vector<double> cw(static_cast<size_t>(n_classes), 0.0);
    for (int64_t i : train)
        if (codes[i] >= 0 && codes[i] < n_classes) cw[codes[i]] += wt[i];
    std::vector<int64_t> order(static_cast<size_t>(n_classes));
    std::iota(order.begin(), order.end(), int64_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return cw[a] > cw[b]; });
    std::vector<char> alone(static_cast<size_t>(n_classes), 0);
    for (int64_t r = 0; r < max_classes - 1; ++r) alone[order[r]] = 1;
    double pool_w = 0.0;
    for (int64_t c = 0; c < n_classes; ++c)
        if (!alone[c]) pool_w += cw[c];
    const double pool_n = static_cast<double>(n_classes - (max_classes - 1));
    int64_t next = 0;
    for (int64_t c = 0; c < n_classes; ++c) {
        if (alone[c]) {
            cp.of[c] = next++;
        } else {
            cp.of[c] = max_classes - 1;
            cp.shift[c] = -std::log((cw[c] + 1.0) / (pool_w + pool_n));
        }
    }
    cp.K = max_classes;
    cp.pooled = true;
    return cp;
}

inline uint64_t mix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

void pilot_crossfit(const uint8_t* B, int64_t n, int64_t d, int n_bins, PilotLoss loss,
                    const int64_t* codes, int64_t n_classes, const double* y, const double* w,
                    const PilotSpec& plan, uint64_t seed, double* loss_out, double* grad_out,
                    double* hess_out) {
    Rng rng(seed);
    const bool soft = loss == PilotLoss::softmax;
    const int64_t K = soft ? (plan.max_classes >= 3 ? std::min(n_classes, plan.max_classes)
                                                     : n_classes)
                           : 1;
    std::vector<double> wt = unit_weights(w, n);
    // the target: class codes, or the regression target in units of its spread
    std::vector<double> target(static_cast<size_t>(n), 0.0);
    if (loss == PilotLoss::squared) {
        std::vector<int64_t> all;
        for (int64_t i = 0; i < n; ++i)
            if (wt[i] > 0) all.push_back(i);
        double mu, sd;
        mean_sd(y, wt.data(), all, mu, sd);
        for (int64_t i = 0; i < n; ++i)
            target[i] = (sd > kTiny && std::isfinite(y[i])) ? (y[i] - mu) / sd : 0.0;
    } else {
        for (int64_t i = 0; i < n; ++i) target[i] = static_cast<double>(codes[i]);
    }
    std::vector<int> useful = useful_columns(B, n, d);
    int folds = plan.folds;
    if (n < 60) folds = std::min(folds, 2);
    std::vector<int> fold(static_cast<size_t>(n));
    {
        // folds of equal size in a random order
        std::vector<int64_t> perm(static_cast<size_t>(n));
        std::iota(perm.begin(), perm.end(), 0);
        for (int64_t i = n - 1; i > 0; --i) std::swap(perm[i], perm[rng.below(i + 1)]);
        for (int64_t t = 0; t < n; ++t) fold[perm[t]] = static_cast<int>(t % folds);
    }
    const bool can_boost = n >= 20 && (loss == PilotLoss::squared || n_classes >= 2);
    std::vector<double> oof(static_cast<size_t>(n * K), 0.0);
    // many classes: every fold models its own pool of them; the rows it scores keep their
    // modelled class and their class's share of its pool
    std::vector<double> modelled, shift;
    if (soft && K < n_classes) {
        modelled.assign(static_cast<size_t>(n), 0.0);
        shift.assign(static_cast<size_t>(n), 0.0);
    }
    std::vector<double> fold_target;
    for (int f = 0; f < folds; ++f) {
        std::vector<int64_t> train;
        for (int64_t i = 0; i < n; ++i)
            if (fold[i] != f && wt[i] > 0) train.push_back(i);
        const double* tgt = target.data();
        if (!modelled.empty()) {
            const ClassPool cp = pool_classes(codes, wt.data(), train, n_classes, plan.max_classes);
            fold_target.resize(static_cast<size_t>(n));
            for (int64_t i = 0; i < n; ++i) {
                fold_target[i] = static_cast<double>(cp.of[codes[i]]);
                if (fold[i] == f) {
                    modelled[i] = fold_target[i];
                    shift[i] = cp.shift[codes[i]];
                }
            }
            tgt = fold_target.data();
        }
        std::vector<double> base;
        std::vector<Tree> trees =
            boost(B, n, d, n_bins, loss, tgt, wt.data(), train,
                  can_boost ? useful : std::vector<int>(), K, plan, rng, base);
        for (int64_t i = 0; i < n; ++i) {
            if (fold[i] != f) continue;
            double* fi = oof.data() + i * K;
            for (int64_t c = 0; c < K; ++c) fi[c] = base[c];
            for (size_t t = 0; t < trees.size(); ++t)
                fi[t % K] += trees[t].value[trees[t].leaf_of(B + i * d)];
        }
    }
    for (int64_t i = 0; i < n; ++i) {
        row_values(loss, oof.data() + i * K, K, modelled.empty() ? target[i] : modelled[i], 0.0,
                   loss_out[i], grad_out[i], hess_out[i]);
        if (!shift.empty() && shift[i] != 0.0) loss_out[i] += shift[i];
    }
}

// ---------------------------------------------------------------- stream pilot

int pilot_fold(int64_t id, uint64_t salt, int folds) {
    return static_cast<int>(mix64(static_cast<uint64_t>(id) ^ salt) % static_cast<uint64_t>(folds));
}

void pilot_hash(const int64_t* ids, int64_t n, uint64_t salt, uint64_t* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = mix64(static_cast<uint64_t>(ids[i]) ^ salt);
}

void pilot_text_keys(const char* data, const int64_t* offsets, int64_t n, int64_t* out) {
    for (int64_t i = 0; i < n; ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(data + offsets[i]);
        const int64_t len = offsets[i + 1] - offsets[i];
        uint64_t h = mix64(static_cast<uint64_t>(len) ^ 0x243F6A8885A308D3ULL);
        for (int64_t at = 0; at < len; at += 8) {
            // the next (up to) 8 bytes as a little-endian word, whatever the machine
            uint64_t v = 0;
            const int64_t k = std::min<int64_t>(8, len - at);
            for (int64_t b = 0; b < k; ++b) v |= static_cast<uint64_t>(p[at + b]) << (8 * b);
            h = mix64(h ^ v);
        }
        out[i] = static_cast<int64_t>(h);
    }
}

namespace {

// fn(lo, hi) over `count` items cut into contiguous ranges, one per thread (at most `threads`).
template <class Fn>
void in_parallel(int64_t count, int threads, Fn fn) {
    const int64_t t = std::max<int64_t>(1, std::min<int64_t>(threads, count));
    if (t == 1) {
        fn(0, count);
        return;
    }
    std::vector<std::thread> pool;
    for (int64_t k = 1; k < t; ++k)
        pool.emplace_back([&, k]() { fn(k * count / t, (k + 1) * count / t); });
    fn(0, count / t);
    for (auto& th : pool) th.join();
}

}  // namespace

void stream_pilot_fit(const double* X, int64_t n, int64_t d, const int64_t* ids, PilotLoss loss,
                      const int64_t* codes, int64_t n_classes, const double* y, const double* w,
                      const PilotSpec& plan, int n_bins, uint64_t seed, uint64_t salt,
                      int n_threads, PilotForest& out) {
    const int folds = std::max(2, plan.folds);
    const bool soft = loss == PilotLoss::softmax;
    const bool pooled = soft && plan.max_classes >= 3 && n_classes > plan.max_classes;
    const int64_t K = soft ? (pooled ? plan.max_classes : n_classes) : 1;
    out = PilotForest();
    out.K = K;
    out.n_classes = n_classes;
    if (pooled) {
        out.class_of.assign(static_cast<size_t>(folds * n_classes), 0);
        out.class_shift.assign(static_cast<size_t>(folds * n_classes), 0.0);
    }
    out.folds = folds;
    out.n_train.assign(static_cast<size_t>(folds), 0.0);
    out.base.assign(static_cast<size_t>(folds * K), 0.0);
    out.y_mu.assign(static_cast<size_t>(folds), 0.0);
    out.y_sd.assign(static_cast<size_t>(folds), 1.0);
    out.tree_root.assign(static_cast<size_t>(folds) + 1, 0);
    // cut values of every column: at most n_bins - 1 quantiles of its values (the columns
    // side by side on the fit's threads)
    std::vector<std::vector<double>> edges(static_cast<size_t>(d));
    in_parallel(d, n_threads, [&](int64_t j0, int64_t j1) {
        std::vector<double> v;
        for (int64_t j = j0; j < j1; ++j) {
            v.clear();
            for (int64_t i = 0; i < n; ++i)
                if (!std::isnan(X[i * d + j])) v.push_back(X[i * d + j]);
            std::sort(v.begin(), v.end());
            const int64_t m = static_cast<int64_t>(v.size());
            auto& e = edges[j];
            for (int q = 1; q < n_bins && m > 0; ++q) {
                const double c = v[static_cast<size_t>(q * m / n_bins)];
                if (c > v.front() && (e.empty() || c > e.back())) e.push_back(c);
            }
        }
    });
    std::vector<uint8_t> B(static_cast<size_t>(n * d));
    in_parallel(n, n_threads, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i)
            for (int64_t j = 0; j < d; ++j) {
                const double x = X[i * d + j];
                const auto& e = edges[j];
                B[i * d + j] = static_cast<uint8_t>(
                    std::isnan(x) ? n_bins : std::upper_bound(e.begin(), e.end(), x) - e.begin());
            }
    });
    std::vector<double> wt = unit_weights(w, n);
    std::vector<int> fold(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        fold[i] = pilot_fold(ids[i], salt, folds);
        const bool known = loss == PilotLoss::squared ? std::isfinite(y[i]) : codes[i] >= 0;
        if (!known) wt[i] = 0.0;
    }
    std::vector<int> useful = useful_columns(B.data(), n, d);
    const bool can_boost = loss == PilotLoss::squared || n_classes >= 2;
    std::vector<std::vector<Tree>> fold_trees(static_cast<size_t>(folds));
    auto fit_fold = [&](int f) {
        Rng rng(seed + 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(f + 1));
        std::vector<int64_t> train;
        for (int64_t i = 0; i < n; ++i)
            if (fold[i] != f && wt[i] > 0) train.push_back(i);
        out.n_train[f] = static_cast<double>(train.size());
        std::vector<double> target(static_cast<size_t>(n), 0.0);
        if (loss == PilotLoss::squared) {
            double mu, sd;
            mean_sd(y, wt.data(), train, mu, sd);
            if (!(sd > kTiny)) sd = 1.0;
            out.y_mu[f] = mu;
            out.y_sd[f] = sd;
            for (int64_t i : train) target[i] = (y[i] - mu) / sd;
        } else if (pooled) {
            const ClassPool cp = pool_classes(codes, wt.data(), train, n_classes, plan.max_classes);
            std::copy(cp.of.begin(), cp.of.end(), out.class_of.begin() + f * n_classes);
            std::copy(cp.shift.begin(), cp.shift.end(), out.class_shift.begin() + f * n_classes);
            for (int64_t i : train) target[i] = static_cast<double>(cp.of[codes[i]]);
        } else {
            for (int64_t i : train) target[i] = static_cast<double>(codes[i]);
        }
        std::vector<double> base;
        fold_trees[f] = boost(B.data(), n, d, n_bins, loss, target.data(), wt.data(), train,
                              can_boost ? useful : std::vector<int>(), K, plan, rng, base);
        for (int64_t c = 0; c < K; ++c) out.base[f * K + c] = base[c];
    };
    in_parallel(folds, n_threads, [&](int64_t f0, int64_t f1) {
        for (int64_t f = f0; f < f1; ++f) fit_fold(static_cast<int>(f));
    });
    // the trees in one flat table of nodes; a split on bin b becomes x < the column's cut b
    for (int f = 0; f < folds; ++f) {
        for (const Tree& tr : fold_trees[f]) {
            const int32_t offset = static_cast<int32_t>(out.feat.size());
            out.tree_start.push_back(offset);
            for (size_t q = 0; q < tr.feat.size(); ++q) {
                const int fq = tr.feat[q];
                out.feat.push_back(fq);
                double thr = 0.0;
                if (fq >= 0) {
                    const auto& e = edges[static_cast<size_t>(fq)];
                    thr = tr.thr[q] < static_cast<int>(e.size())
                              ? e[static_cast<size_t>(tr.thr[q])]
                              : std::numeric_limits<double>::infinity();
                }
                out.thr.push_back(thr);
                out.left.push_back(tr.left[q] >= 0 ? tr.left[q] + offset : -1);
                out.right.push_back(tr.right[q] >= 0 ? tr.right[q] + offset : -1);
                out.value.push_back(tr.value[q]);
            }
        }
        out.tree_root[f + 1] = static_cast<int64_t>(out.tree_start.size());
    }
}

namespace {

// A forest's trees as complete binary trees of one depth D: node s has children 2s + 1 and
// 2s + 2; a leaf above depth D becomes splits that send every row right (threshold NaN) down to
// copies of its value. Every row then takes D steps without a branch, to the same leaf.
struct DenseForest {
    int depth = 0;
    int64_t inner = 0, leaves = 0;  // per tree: 2^D - 1 splits, 2^D leaves
    std::vector<int32_t> feat;
    std::vector<double> thr, value;
};

constexpr int kMaxDenseDepth = 12;

void dense_fill(const PilotForestView& m, int32_t node, int64_t slot, int level,
                DenseForest& df, int32_t* feat, double* thr, double* value) {
    if (level == df.depth) {
        value[slot - df.inner] = m.value[node];
        return;
    }
    const bool leaf = m.feat[node] < 0;
    feat[slot] = leaf ? 0 : m.feat[node];
    thr[slot] = leaf ? std::numeric_limits<double>::quiet_NaN() : m.thr[node];
    dense_fill(m, leaf ? node : m.left[node], 2 * slot + 1, level + 1, df, feat, thr, value);
    dense_fill(m, leaf ? node : m.right[node], 2 * slot + 2, level + 1, df, feat, thr, value);
}

// False when a tree is deeper than kMaxDenseDepth.
bool dense_forest(const PilotForestView& m, int64_t n_trees, DenseForest& df) {
    int depth = 0;
    std::vector<std::pair<int32_t, int>> stack;
    for (int64_t t = 0; t < n_trees; ++t) {
        stack.assign(1, {m.tree_start[t], 0});
        while (!stack.empty()) {
            const auto [node, level] = stack.back();
            stack.pop_back();
            if (m.feat[node] < 0) {
                depth = std::max(depth, level);
                continue;
            }
            if (level >= kMaxDenseDepth) return false;
            stack.push_back({m.left[node], level + 1});
            stack.push_back({m.right[node], level + 1});
        }
    }
    df.depth = depth;
    df.inner = (int64_t{1} << depth) - 1;
    df.leaves = int64_t{1} << depth;
    df.feat.assign(static_cast<size_t>(n_trees * df.inner), 0);
    df.thr.assign(static_cast<size_t>(n_trees * df.inner), 0.0);
    df.value.assign(static_cast<size_t>(n_trees * df.leaves), 0.0);
    for (int64_t t = 0; t < n_trees; ++t)
        dense_fill(m, m.tree_start[t], 0, 0, df, df.feat.data() + t * df.inner,
                   df.thr.data() + t * df.inner, df.value.data() + t * df.leaves);
    return true;
}

// Adds the leaf values of the trees t0 .. t1 at `row` to the class scores fi (tree t to class
// (t - t0) % K), in tree order; four trees are walked side by side.
void dense_scores(const DenseForest& df, int64_t t0, int64_t t1, const double* row, int64_t K,
                  double* fi) {
    const int D = df.depth;
    const int64_t I = df.inner, L = df.leaves;
    const int32_t* feat = df.feat.data();
    const double* thr = df.thr.data();
    const double* value = df.value.data();
    int64_t t = t0, c = 0;
    auto next = [&]() { c = c + 1 == K ? 0 : c + 1; };
    for (; t + 4 <= t1; t += 4) {
        const int32_t *f0 = feat + t * I, *f1 = f0 + I, *f2 = f1 + I, *f3 = f2 + I;
        const double *h0 = thr + t * I, *h1 = h0 + I, *h2 = h1 + I, *h3 = h2 + I;
        int64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (int lev = 0; lev < D; ++lev) {
            s0 = 2 * s0 + 1 + static_cast<int64_t>(!(row[f0[s0]] < h0[s0]));
            s1 = 2 * s1 + 1 + static_cast<int64_t>(!(row[f1[s1]] < h1[s1]));
            s2 = 2 * s2 + 1 + static_cast<int64_t>(!(row[f2[s2]] < h2[s2]));
            s3 = 2 * s3 + 1 + static_cast<int64_t>(!(row[f3[s3]] < h3[s3]));
        }
        const double* v = value + t * L - I;
        fi[c] += v[s0];
        next();
        fi[c] += v[L + s1];
        next();
        fi[c] += v[2 * L + s2];
        next();
        fi[c] += v[3 * L + s3];
        next();
    }
    for (; t < t1; ++t) {
        const int32_t* f = feat + t * I;
        const double* h = thr + t * I;
        int64_t s = 0;
        for (int lev = 0; lev < D; ++lev) s = 2 * s + 1 + static_cast<int64_t>(!(row[f[s]] < h[s]));
        fi[c] += value[t * L + s - I];
        next();
    }
}

}  // namespace

void stream_pilot_score(const PilotForestView& m, PilotLoss loss, uint64_t salt, const double* X,
                        int64_t n, int64_t d, const int64_t* ids, const int64_t* codes,
                        const double* y, double* loss_out, double* grad_out, double* hess_out) {
    const int64_t K = m.K;
    DenseForest df;
    const bool dense = dense_forest(m, m.tree_root[m.folds], df);
    std::vector<double> fi(static_cast<size_t>(K));
    for (int64_t i = 0; i < n; ++i) {
        const int f = pilot_fold(ids[i], salt, m.folds);
        for (int64_t c = 0; c < K; ++c) fi[c] = m.base[f * K + c];
        const double* row = X + i * d;
        const int64_t t0 = m.tree_root[f], t1 = m.tree_root[f + 1];
        if (dense) {
            dense_scores(df, t0, t1, row, K, fi.data());
        } else {
            for (int64_t t = t0; t < t1; ++t) {
                int32_t node = m.tree_start[t];
                while (m.feat[node] >= 0)
                    node = row[m.feat[node]] < m.thr[node] ? m.left[node] : m.right[node];
                fi[(t - t0) % K] += m.value[node];
            }
        }
        double target, shift = 0.0;
        if (loss == PilotLoss::squared) {
            target = std::isfinite(y[i]) ? (y[i] - m.y_mu[f]) / m.y_sd[f] : y[i];
        } else if (m.class_of && codes[i] >= 0) {
            target = static_cast<double>(m.class_of[f * m.n_classes + codes[i]]);
            shift = m.class_shift[f * m.n_classes + codes[i]];
        } else {
            target = static_cast<double>(codes[i]);
        }
        row_values(loss, fi.data(), K, target, 1.0 / (1.0 + m.n_train[f]), loss_out[i],
                   grad_out[i], hess_out[i]);
        if (shift != 0.0) loss_out[i] += shift;
    }
}

}  // namespace qk
