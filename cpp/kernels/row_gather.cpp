/*
 * Copies whole rows as raw bytes, either picked by position or block after block; source and
 * destination must not overlap, as memcpy requires.
 */
#include "kernels/row_gather.hpp"

#include <cstring>

namespace qk {

bool gather_rows(const char* src, int64_t n, int64_t row_bytes, const int64_t* pos, int64_t m,
                 char* out) {
    for (int64_t r = 0; r < m; ++r) {
        const int64_t i = pos[r];
        // Rows before the bad position have already been written to out by then.
        if (i < 0 || i >= n) return false;
        std::memcpy(out + r * row_bytes, src + i * row_bytes, static_cast<size_t>(row_bytes));
    }
    return true;
}

void concat_rows(const char* const* parts, const int64_t* rows, int64_t k, int64_t row_bytes,
                 char* out) {
    for (int64_t b = 0; b < k; ++b) {
        const size_t bytes = static_cast<size_t>(rows[b] * row_bytes);
        // An empty block's pointer is never handed to memcpy, so it may be null.
        if (bytes) std::memcpy(out, parts[b], bytes);
        out += bytes;
    }
}

}  // namespace qk
