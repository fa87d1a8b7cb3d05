// Row fingerprints (MD5) and frequency banding of the analytics table, over raw buffers.
#pragma once

#include <cstdint>
#include <cstring>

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

// A 128-bit hash of a stream of 64-bit words and byte strings: the same in every process (its
// digests are saved), each word taken in by a step that is one-to-one for the state it meets.
// For telling contents apart, not against forgery.
class ContentHash {
public:
    ContentHash() = default;
    ContentHash(uint64_t a, uint64_t b, uint64_t n) : a_(a), b_(b), n_(n) {}
    void word(uint64_t w) {
        a_ = rotl(a_ + w * kP2, 31) * kP1;
        b_ = rotl(b_ + w * kP4, 27) * kP3;
        ++n_;
    }
    // Its length, then its bytes in words (the last one padded with zeros).
    void bytes(const void* data, uint64_t len) {
        word(len);
        const auto* p = static_cast<const unsigned char*>(data);
        uint64_t full = len / 8;
        for (uint64_t i = 0; i < full; ++i) {
            uint64_t w;
            std::memcpy(&w, p + 8 * i, 8);
            word(w);
        }
        if (const uint64_t rest = len - 8 * full) {
            uint64_t w = 0;
            std::memcpy(&w, p + 8 * full, rest);
            word(w);
        }
    }
    // The digest: both halves depend on every word taken in.
    void finish(uint64_t out[2]) const {
        const uint64_t x = mix(a_ ^ rotl(b_, 17) ^ (n_ * kP5));
        out[0] = x;
        out[1] = mix(b_ ^ rotl(a_, 41) ^ x);
    }
    // The state, to go on with it later.
    uint64_t a() const { return a_; }
    uint64_t b() const { return b_; }
    uint64_t n() const { return n_; }

private:
    static constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL,
                              kP3 = 0x165667B19E3779F9ULL, kP4 = 0x85EBCA77C2B2AE63ULL,
                              kP5 = 0x27D4EB2F165667C5ULL;
    static uint64_t rotl(uint64_t x, int c) { return (x << c) | (x >> (64 - c)); }
    static uint64_t mix(uint64_t h) {
        h ^= h >> 33;
        h *= kP2;
        h ^= h >> 29;
        h *= kP3;
        h ^= h >> 32;
        return h;
    }
    uint64_t a_ = 0x6A09E667F3BCC908ULL, b_ = 0xBB67AE8584CAA73BULL, n_ = 0;
};

// The 32 lowercase hex digits of a 128-bit digest (hi then lo), written to `out`.
void hex128(const uint64_t d[2], char* out);

}  // namespace qk
