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

// Concatenated records: record i is buf[offsets[i] .. offsets[i + 1]) (offsets has n + 1 entries).
void md5_hex_concat(const unsigned char* buf, const int64_t* offsets, int64_t n, char* out);

// The interpreter's shortest text of a double (1.0, 0.25, 1e-05, 1e+16, nan, -inf); out holds
// at least 32 chars. Returns the length written.
int format_double_repr(double v, char* out);

// Row fingerprints of an n x k C-ordered matrix: each row's values as text (doubles as above,
// integers in decimal) joined by sep (seplen bytes), digested to out + 32 * i.
void md5_hex_rows_f64(const double* X, int64_t n, int64_t k, const char* sep, int64_t seplen,
                      char* out);
void md5_hex_rows_i64(const int64_t* X, int64_t n, int64_t k, const char* sep, int64_t seplen,
                      char* out);

// For each freq[i], the band level: bounds (m of them, highest first) are visited in order and
// the first bound strictly below freq[i] at position j gives m - j - 1; none gives 0 (NaN too).
void band_levels(const double* freq, int64_t n, const double* bounds, int64_t m,
                 int64_t* levels);

}  // namespace qk
