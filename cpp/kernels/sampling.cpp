/*
 * Draws a weighted sample of rows by sensitivity and rescales drawn weights per class.
 * `sensitivity_sample` checks its input, takes the infinite and top-ranked rows outright, and
 * draws the remaining places from the other rows with probability proportional to sensitivity.
 * Each drawn row's weight is divided by its chance of being drawn, or by its expected number of
 * draws, so that weighted totals hold on average. A single generator, seeded from the plan and the
 * sensitivities, serves the draw and then the final shuffle, so the order of its calls is part of
 * the result. `calibrate_draw` works separately on a finished selection.
 */
#include "kernels/sampling.hpp"
#include "kernels/order_desc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

namespace qk {

namespace {

// Advances x through the reference, so successive calls give a sequence.
inline uint64_t splitmix64(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// xoshiro256** seeded through splitmix64.
class Rng {
public:
    // The generator would stay at zero forever from an all-zero state; four successive splitmix64
    // outputs are distinct, so that cannot arise here.
    explicit Rng(uint64_t seed) {
        for (auto& s : s_) s = splitmix64(seed);
    }
    uint64_t next() {
        const uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform integer in [0, bound).
    uint64_t below(uint64_t bound) {
        // rejection keeps the draw exactly uniform
        const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
        // Only values below a multiple of bound are accepted, so every remainder is equally
        // likely. For bound 10 the six highest 64-bit values are drawn again. bound must not be 0.
        uint64_t x;
        do x = next();
        while (x >= limit);
        return x % bound;
    }
    template <class T>
    void shuffle(std::vector<T>& v) {
        // Swaps from the end down, each place with one at or before it. The smallest bound asked
        // for is 2, so empty and one-element vectors use no random numbers.
        for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[below(i)]);
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t s_[4];
};

// The seed also depends on the sensitivities (their count, and their sum and largest finite
// value rounded to single precision, so that last-bit differences of the computation do not
// change the draw): nodes sharing one random state still draw independently, and the same
// node draws alike on every road.
uint64_t mix_seed(uint64_t seed, const double* sens, int64_t n) {
    double sum = 0.0, top = 0.0;
    for (int64_t i = 0; i < n; ++i)
        if (std::isfinite(sens[i])) {
            sum += sens[i];
            top = std::max(top, sens[i]);
        }
    uint64_t h = seed;
    // Called only to advance h; its result is dropped.
    splitmix64(h);
    h ^= static_cast<uint64_t>(n) * 0x9E3779B97F4A7C15ULL;
    for (double v : {sum, top}) {
        const float f = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        h = splitmix64(h) ^ bits;
    }
    return splitmix64(h);
}

inline double weight_of(const double* data_w, int64_t i) { return data_w ? data_w[i] : 1.0; }

// Rows drawn without replacement from `rest` (positions into the data) with probabilities p:
// the rows of inclusion probability 1 are taken, the others by a systematic pass along the
// spatial order of their rows (or a random order without rows).
void draw_without_replacement(const std::vector<int64_t>& rest, const std::vector<double>& p,
                              const double* data_w, int64_t m, const RowView& rows, Rng& rng,
                              std::vector<int64_t>& pos, std::vector<double>& w) {
    const int64_t r = static_cast<int64_t>(rest.size());
    int64_t positive = 0;
    for (double v : p) positive += v > 0;
    // With no more candidates than places there is nothing to draw: each row of positive
    // probability is taken with its own weight, so fewer than m rows may come back. Past this
    // point r is larger than m, which `inclusion_probabilities` relies on.
    if (positive <= m) {
        for (int64_t j = 0; j < r; ++j)
            if (p[j] > 0) {
                pos.push_back(rest[j]);
                w.push_back(weight_of(data_w, rest[j]));
            }
        return;
    }
    std::vector<double> pi(static_cast<size_t>(r));
    inclusion_probabilities(p.data(), r, m, pi.data());
    std::vector<int64_t> hit, open;  // positions into rest: taken for sure, to be drawn
    double total = 0.0;
    for (int64_t j = 0; j < r; ++j) {
        if (pi[j] >= 1.0) {
            hit.push_back(j);
        } else if (pi[j] > 0.0) {
            open.push_back(j);
            total += pi[j];
        }
    }
    const int64_t m_open = m - static_cast<int64_t>(hit.size());
    if (m_open > 0 && !open.empty()) {
        // Holds positions into `open`: open[order[t]] leads to `rest`, and `rest` leads to the
        // data.
        std::vector<int64_t> order;
        if (rows.data) {
            std::vector<int64_t> at(open.size());
            std::vector<double> mass(open.size());
            for (size_t t = 0; t < open.size(); ++t) {
                at[t] = rest[open[t]];
                mass[t] = pi[open[t]];
            }
            spatial_order(rows, at.data(), static_cast<int64_t>(at.size()), mass.data(),
                          rng.next(), order);
        } else {
            order.resize(open.size());
            std::iota(order.begin(), order.end(), int64_t{0});
            rng.shuffle(order);
        }
        // Lays the open rows end to end, each as long as its inclusion probability, and sets
        // m_open evenly spaced marks from a random start; a row is drawn when a mark falls in its
        // stretch. With four rows of 0.5 and two places, step is 1; a start of 0.3 puts marks at
        // 0.3 and 1.3, which pick the first and third. Marks are computed from k rather than
        // summed up, so rounding does not build up.
        const double step = total / static_cast<double>(m_open);
        const double start = rng.uniform() * step;
        int64_t k = 0;
        double cum = 0.0, mark = start;
        for (size_t t = 0; t < order.size() && k < m_open; ++t) {
            const int64_t j = open[order[t]];
            cum += pi[j];
            if (mark < cum) {
                hit.push_back(j);
                // one mark per row: pi < 1 keeps the marks of a row below two
                while (k < m_open && mark < cum) mark = start + static_cast<double>(++k) * step;
            }
        }
        // marks left past the end by rounding belong to the last row of the order
        if (k < m_open && (hit.empty() || hit.back() != open[order.back()]))
            hit.push_back(open[order.back()]);
    }
    // Merges sure and drawn rows back into the order of `rest`, undoing the spatial or random
    // order of the pass.
    std::sort(hit.begin(), hit.end());
    for (int64_t j : hit) {
        pos.push_back(rest[j]);
        // A row drawn with probability 0.25 stands for four like it, so its weight is multiplied
        // by 4; sure rows keep theirs.
        w.push_back(weight_of(data_w, rest[j]) / std::min(1.0, pi[j]));
    }
}

void draw_with_replacement(const std::vector<int64_t>& rest, const std::vector<double>& p,
                           const double* data_w, int64_t m, bool keep_duplicates, Rng& rng,
                           std::vector<int64_t>& pos, std::vector<double>& w) {
    const size_t r = rest.size();
    std::vector<double> cum(r);
    double acc = 0.0;
    // The running sum is kept as accumulated, and draws are scaled by its final value, so p need
    // not add up to exactly 1.
    for (size_t j = 0; j < r; ++j) cum[j] = (acc += p[j]);
    std::vector<int64_t> draws(static_cast<size_t>(m));
    for (auto& d : draws) {
        const double u = rng.uniform() * acc;
        // Finds the first running sum strictly above u; a row of probability 0 adds nothing to the
        // sum and is stepped over.
        size_t j = static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
        if (j >= r) j = r - 1;
        while (p[j] <= 0 && j > 0) --j;  // rounding never lands on a row of probability 0
        d = static_cast<int64_t>(j);
    }
    const double md = static_cast<double>(m);
    if (keep_duplicates) {
        for (int64_t j : draws) {
            pos.push_back(rest[j]);
            // m draws hit this row m * p times on average, so each hit carries that fraction of
            // its weight.
            w.push_back(weight_of(data_w, rest[j]) / (md * p[j]));
        }
        return;
    }
    std::vector<int64_t> counts(r, 0);
    for (int64_t j : draws) ++counts[j];
    for (size_t j = 0; j < r; ++j)
        if (counts[j]) {
            pos.push_back(rest[j]);
            // Same total as separate entries: weight 1, p = 0.5 and 3 hits in 4 draws give 3 / (4
            // * 0.5) = 1.5.
            w.push_back(weight_of(data_w, rest[j]) * static_cast<double>(counts[j]) / (md * p[j]));
        }
}

}  // namespace

// Finds probabilities proportional to p, capped at 1, that sum to m. Needs m <= n, since the
// capping loop reads the m largest values. For p = {0.7, 0.2, 0.1} and m = 2, plain scaling would
// give the first row 1.4; it is capped at 1 and the others share the remaining place as 2/3 and
// 1/3.
void inclusion_probabilities(const double* p, int64_t n, int64_t m, double* pi) {
    std::vector<int64_t> order(static_cast<size_t>(n));
    order_descending(p, n, order.data());
    // tail[t] = sum of the sorted p from t on
    std::vector<double> tail(static_cast<size_t>(n) + 1, 0.0);
    // Adding from the smallest value up loses less to rounding.
    for (int64_t t = n - 1; t >= 0; --t) tail[t] = tail[t + 1] + p[order[t]];
    int64_t capped = m;
    // Stops at the first row whose scaled share fits within 1; the rows after it are no larger, so
    // theirs fit too.
    for (int64_t t = 0; t < m; ++t)
        if (static_cast<double>(m - t) * p[order[t]] <= tail[t]) {
            capped = t;
            break;
        }
    for (int64_t t = 0; t < capped; ++t) pi[order[t]] = 1.0;
    const double scale = tail[capped] > 0 ? static_cast<double>(m - capped) / tail[capped] : 0.0;
    for (int64_t t = capped; t < n; ++t) pi[order[t]] = std::min(1.0, scale * p[order[t]]);
}

SampleStatus sensitivity_sample(const double* sens, const double* data_w, int64_t n,
                                const SampleSpec& plan, std::vector<int64_t>& positions,
                                std::vector<double>& weights) {
    positions.clear();
    weights.clear();
    if (plan.size < 0 || plan.deterministic < 0) return SampleStatus::bad_size;
    // Infinity is allowed and means the row must be taken. NaN has to be turned away here because
    // it would break the ordering used for ranking below.
    for (int64_t i = 0; i < n; ++i)
        if (std::isnan(sens[i]) || sens[i] < 0) return SampleStatus::bad_sensitivity;
    Rng rng(mix_seed(plan.seed, sens, n));
    const int64_t m = plan.size;

    if (m >= n) {
        // every row that weighs anything
        for (int64_t i = 0; i < n; ++i)
            if (weight_of(data_w, i) != 0.0) {
                positions.push_back(i);
                weights.push_back(weight_of(data_w, i));
            }
    } else {
        // rows taken by rank: every infinite sensitivity, then the highest finite ones
        const int64_t det_n = std::min(plan.deterministic, m);
        std::vector<int64_t> det, finite;
        // Both lists are filled in ascending position. Infinite rows are taken even when they
        // outnumber the places; m_r is then negative and nothing is drawn.
        for (int64_t i = 0; i < n; ++i) (std::isinf(sens[i]) ? det : finite).push_back(i);
        const int64_t top = det_n - static_cast<int64_t>(det.size());
        if (top > 0) {
            auto by_rank = [sens](int64_t a, int64_t b) {
                return sens[a] > sens[b] || (sens[a] == sens[b] && a < b);
            };
            // Only the set of the top rows matters, so a partial selection is enough; breaking
            // ties by lower position makes that set unique. Since m < n here, top stays below the
            // number of finite rows.
            std::nth_element(finite.begin(), finite.begin() + (top - 1), finite.end(), by_rank);
            det.insert(det.end(), finite.begin(), finite.begin() + top);
        }
        std::sort(det.begin(), det.end());
        std::vector<char> is_det(static_cast<size_t>(n), 0);
        for (int64_t i : det) is_det[i] = 1;
        const int64_t m_r = m - static_cast<int64_t>(det.size());
        double det_scale = 1.0;
        if (plan.det_weights == DetWeights::inverse && !det.empty() && m_r > 0)
            det_scale = static_cast<double>(m) / static_cast<double>(det.size() + m_r);
        for (int64_t i : det) {
            positions.push_back(i);
            weights.push_back(weight_of(data_w, i) * det_scale);
        }
        std::vector<int64_t> rest;
        rest.reserve(static_cast<size_t>(n) - det.size());
        for (int64_t i = 0; i < n; ++i)
            if (!is_det[i]) rest.push_back(i);
        if (m_r > 0 && !rest.empty()) {
            // The infinite rows are already out, otherwise the division would give inf / inf. When
            // all remaining sensitivities are 0, the rows are drawn with equal probability.
            double total = 0.0;
            for (int64_t i : rest) total += sens[i];
            std::vector<double> p(rest.size());
            for (size_t j = 0; j < rest.size(); ++j)
                p[j] = total > 0 ? sens[rest[j]] / total : 1.0 / static_cast<double>(rest.size());
            if (plan.replace)
                draw_with_replacement(rest, p, data_w, m_r, plan.keep_duplicates, rng, positions,
                                      weights);
            else
                draw_without_replacement(rest, p, data_w, m_r, plan.rows, rng, positions,
                                         weights);
        }
    }

    // Scales the sample to the total data weight of all n rows: weights summing to 8 against a
    // total of 10 are multiplied by 1.25. A zero sum is left alone.
    if (plan.sum_to_previous && !weights.empty()) {
        double have = 0.0, want = 0.0;
        for (double v : weights) have += v;
        for (int64_t i = 0; i < n; ++i) want += weight_of(data_w, i);
        if (have > 0)
            for (double& v : weights) v *= want / have;
    }
    // Without reordering, the rows taken by rank come first and the drawn ones follow. The shuffle
    // continues the generator used for the draw.
    if (plan.order != SampleOrder::none) {
        std::vector<size_t> idx(positions.size());
        std::iota(idx.begin(), idx.end(), 0);
        if (plan.order == SampleOrder::sort)
            std::stable_sort(idx.begin(), idx.end(),
                             [&](size_t a, size_t b) { return positions[a] < positions[b]; });
        else
            rng.shuffle(idx);
        // Positions and weights go through the same permutation, so each weight stays with its
        // row.
        std::vector<int64_t> p2(idx.size());
        std::vector<double> w2(idx.size());
        for (size_t k = 0; k < idx.size(); ++k) {
            p2[k] = positions[idx[k]];
            w2[k] = weights[idx[k]];
        }
        positions.swap(p2);
        weights.swap(w2);
    }
    return SampleStatus::ok;
}

// Scales the weights of each class's selected entries so that they add up to the class's data
// weight. Entries of code -1 belong to no class and keep their weight. Codes and indices are
// checked before the first write, so out is untouched on failure.
CalibrateStatus calibrate_draw(const int64_t* codes, const double* dw, int64_t n,
                               const int64_t* idxs, const double* w, int64_t m, double* out) {
    int64_t k = 0;  // classes: the largest code + 1
    for (int64_t i = 0; i < n; ++i) {
        if (codes[i] < -1) return CalibrateStatus::out_of_range;
        if (codes[i] >= k) k = codes[i] + 1;
    }
    // Sized by the largest code, so memory grows with that value and not with the number of
    // distinct classes.
    std::vector<double> total(k, 0.0), got(k, 0.0);
    std::vector<int64_t> count(k, 0);
    for (int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) total[codes[i]] += dw ? dw[i] : 1.0;
    for (int64_t j = 0; j < m; ++j) {
        if (idxs[j] < 0 || idxs[j] >= n) return CalibrateStatus::out_of_range;
        const int64_t c = codes[idxs[j]];
        if (c < 0) continue;
        // Counted apart from the weight, so a class drawn only with weight 0 is not reported as
        // missing.
        ++count[c];
        got[c] += w[j];
    }
    for (int64_t c = 0; c < k; ++c)
        if (total[c] > 0 && count[c] == 0) return CalibrateStatus::missing;
    for (int64_t j = 0; j < m; ++j) {
        const int64_t c = codes[idxs[j]];
        // A class of data weight 10 whose entries weigh 4 together gets the factor 2.5; when they
        // weigh nothing the factor is 1, which avoids dividing by zero.
        out[j] = c < 0 ? w[j] : w[j] * (got[c] > 0 ? total[c] / got[c] : 1.0);
    }
    return CalibrateStatus::ok;
}

}  // namespace qk
