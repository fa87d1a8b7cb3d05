// Spatial order of rows: consecutive rows of the order lie close together, so that a systematic
// pass over it spreads a sample evenly over the data (spatially balanced sampling).
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// Rows given as an n x d row-major buffer of float (f32) or double values.
struct RowView {
    const void* data = nullptr;
    int64_t d = 0;
    bool f32 = false;
};

// Fills order with a permutation of 0..r-1 that lists the rows sel[0..r) of `rows` along a
// k-d split order: the rows are projected on kSpatialDirs Gaussian directions drawn from
// `seed`, then every group of rows is halved at the median of its widest projection, the lower
// half first, until groups of two rows are left or, given mass (r values, e.g. inclusion
// probabilities), groups of mass at most 1. Deterministic for the same values and seed;
// non-finite projections count as 0.
constexpr int kSpatialDirs = 8;
void spatial_order(const RowView& rows, const int64_t* sel, int64_t r, const double* mass,
                   uint64_t seed, std::vector<int64_t>& order);

}  // namespace qk
