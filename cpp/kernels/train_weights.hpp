// Scale of sample weights handed to a model's training.
#pragma once

#include <cstdint>

namespace qk {

// out[i] = w[i] * (sum w) / (sum w^2): the weights keep their ratios and sum to the effective
// sample size (sum w)^2 / (sum w^2), the number of equally weighted rows carrying as much
// information. Equal weights become 1. Returns false (out untouched) when a weight is negative
// or not finite, or when all are 0.
bool effective_size_weights(const double* w, int64_t n, double* out);

}  // namespace qk
