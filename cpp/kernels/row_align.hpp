// A leaf's per-row coreset state restricted to the rows it stores, over raw buffers.
#pragma once

#include <cstdint>
#include <vector>

namespace qk {

// The leaf's rows are in ascending order of their ids and it stores its selected rows only:
// the per-row state keeps the distinct selected positions, ascending (`positions`); each kept
// row weighs what the selection gave it (the weights of its entries in idxs, summed in entry
// order: `data_w_new`), its sensitivity scaled by that weight over its former data weight (0
// when that was not positive); `mapped` renumbers the r selection entries into the kept rows.
// sens and data_w (nullptr: all 1) hold n values. Returns false when an entry is out of range.
bool align_selected_rows(const double* sens, const double* data_w, int64_t n, const int64_t* idxs,
                         const double* weights, int64_t r, std::vector<int64_t>& positions,
                         std::vector<double>& sens_new, std::vector<double>& data_w_new,
                         std::vector<int64_t>& mapped);

}  // namespace qk
