// Row fingerprints (MD5) and frequency banding of the analytics table, over raw buffers.
#pragma once

#include <cstdint>

namespace qk {

// MD5 digest of `len` bytes of `data`, written to `out` as 32 lowercase hex digits.
void md5_hex(const unsigned char* data, uint64_t len, char* out);

// n records of `width` bytes each at `buf`; record i holds lens[i] meaningful bytes.
// Writes the 32-digit hex digest of record i to out + 32 * i.
void md5_hex_records(const unsigned char* buf, int64_t width, const int64_t* lens, int64_t n,
                     char* out);

// For each freq[i], the band level: bounds (m of them, highest first) are visited in order and
// the first bound strictly below freq[i] at position j gives m - j - 1; none gives 0 (NaN too).
void band_levels(const double* freq, int64_t n, const double* bounds, int64_t m,
                 int64_t* levels);

}  // namespace qk
