// Row copies of fixed-size-element arrays over raw buffers (no Python objects).
#pragma once

#include <cstdint>

namespace qk {

// out receives rows pos[0..m) of the row-major array src, each `row_bytes` bytes long.
// Returns false when a position is out of [0, n).
bool gather_rows(const char* src, int64_t n, int64_t row_bytes, const int64_t* pos, int64_t m,
                 char* out);

// out receives the row blocks parts[0..k), block b holding rows[b] rows of `row_bytes` bytes,
// one after the other.
void concat_rows(const char* const* parts, const int64_t* rows, int64_t k, int64_t row_bytes,
                 char* out);

}  // namespace qk
