// Sensitivity sampling of a coreset over raw buffers: no Python objects, safe to run with
// the GIL released, reproducible from a 64-bit seed.
//
// Scheme (default, replace == false): the rows with infinite sensitivity and the
// `deterministic` rows of highest sensitivity are taken first with their own weights; the
// other `size - taken` rows are drawn without replacement with inclusion probabilities
// pi_i = min(1, c * s_i) summing to the number still asked for, each weighted
// data_w_i / pi_i (Horvitz-Thompson, unbiased): the rows with pi_i = 1 are taken, the others by
// one systematic pass with a random start. Given the rows' values (plan.rows), the pass runs
// along a spatial order of the rows (spatial_order.hpp), which spreads the sample evenly over
// the data (spatially balanced sampling); without them, along a random order.
// A node asked for m rows out of more than m thus gets exactly m distinct rows.
// With replace == true the rows are drawn i.i.d. with probability s_i / sum(s) and weighted
// data_w_i * count_i / (draws * p_i); duplicates are merged unless keep_duplicates.
//
// Call:
//     qk::SampleSpec plan;
//     plan.size = m; plan.deterministic = det; plan.replace = false; plan.seed = seed;
//     plan.rows = {X, d, is_float32};   // optional: the n x d rows the sensitivities are of
//     std::vector<int64_t> pos; std::vector<double> w;
//     qk::SampleStatus st = qk::sensitivity_sample(sens, data_w_or_nullptr, n, plan, pos, w);
// pos receives row positions (0 .. n-1), w their weights, aligned. The same inputs and seed
// give the same result on any thread. The seed is mixed with the sensitivities, so nodes
// sharing one seed still draw independently. CoresetBase.sample passes
// seed = coreset._rng.integers(2**63) (one draw of the coreset's generator per sample call).
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/spatial_order.hpp"

namespace qk {

enum class DetWeights { keep, autoscale, inverse };  // "keep", "auto", "inv"
enum class SampleOrder { none, sort, random };        // None, "sort", "random"

struct SampleSpec {
    int64_t size = 0;           // rows asked for (m); m >= n returns every row of non-zero weight
    int64_t deterministic = 0;  // rows taken by rank before drawing, at most size
    bool replace = false;
    bool keep_duplicates = false;   // with replace: one entry per draw
    bool sum_to_previous = false;   // scale the weights to the total data weight
    DetWeights det_weights = DetWeights::keep;
    SampleOrder order = SampleOrder::sort;
    uint64_t seed = 0;
    RowView rows;  // the n rows, when known: the draw is spread over them
};

enum class SampleStatus { ok, bad_sensitivity, bad_size };

// sens: n non-negative sensitivities (+inf allowed: always taken); data_w: n weights of the
// rows or nullptr for all 1. Clears and fills positions and weights.
SampleStatus sensitivity_sample(const double* sens, const double* data_w, int64_t n,
                                const SampleSpec& plan, std::vector<int64_t>& positions,
                                std::vector<double>& weights);

// Inclusion probabilities min(1, c * p_i) summing to m over the rows with p_i > 0
// (requires m < number of such rows); written into pi.
void inclusion_probabilities(const double* p, int64_t n, int64_t m, double* pi);

// A draw's weights scaled per class (post-stratification): codes[i] is the class of row i of
// the n rows drawn from (-1: none), dw their data weights (null: all 1), idxs the m rows drawn
// and w their weights. Every class drawn gets w * total / got (total: the data weight of its
// rows, got: the weight drawn of it; unchanged where got is 0), sums taken in row order as
// NumPy's bincount takes them. Returns CalibrateStatus::missing, writing nothing, when a class
// of positive total has no row drawn; out_of_range when a code or a row is out of range.
enum class CalibrateStatus { ok, missing, out_of_range };
CalibrateStatus calibrate_draw(const int64_t* codes, const double* dw, int64_t n,
                               const int64_t* idxs, const double* w, int64_t m, double* out);

}  // namespace qk
