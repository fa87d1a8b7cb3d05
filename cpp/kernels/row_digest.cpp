/*
 * Turns byte records and matrix rows into MD5 hex digests, sorts frequencies into bands and spells
 * 128-bit hashes in hex. Records and rows all go through `md5_hex`, which feeds 64-byte pieces to
 * `block` and then a padded tail. Matrix rows become text first, doubles by way of
 * `format_double_repr`, so a digest depends on the exact spelling of the values and on the
 * separator. Nothing is kept between calls, and the text written to the caller's buffers has no
 * terminating zero.
 */
#include "kernels/row_digest.hpp"

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <string>

namespace qk {
namespace {

const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c has to stay within 1 to 31, because a shift by 32 is undefined; the amounts in S run from 4 to
// 23.
inline uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

// Folds one 64-byte piece into the running state h. Words are assembled byte by byte, low byte
// first, so the result does not depend on the machine's byte order and p needs no alignment.
void block(uint32_t h[4], const unsigned char* p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(p[4 * i]) | (uint32_t(p[4 * i + 1]) << 8) |
               (uint32_t(p[4 * i + 2]) << 16) | (uint32_t(p[4 * i + 3]) << 24);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Every round of 16 steps reads each message word once, in its own order; this one
            // starts 1, 6, 11, 0.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + K[i] + m[g], S[i]);
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

void md5_hex(const unsigned char* data, uint64_t len, char* out) {
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    uint64_t full = len / 64;
    for (uint64_t i = 0; i < full; ++i) block(h, data + 64 * i);
    unsigned char tail[128];
    const uint64_t rest = len - 64 * full;
    std::memset(tail, 0, sizeof tail);
    if (rest) std::memcpy(tail, data + 64 * full, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the 8 length bytes need 9 bytes after the rest: 55 still fits one block
    // (55 + 9 = 64), while 56 needs a second.
    const uint64_t tlen = rest < 56 ? 64 : 128;
    const uint64_t bits = len * 8;
    for (int i = 0; i < 8; ++i) tail[tlen - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    block(h, tail);
    if (tlen == 128) block(h, tail + 64);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            // Low byte first, so a state word 0x67452301 is written as 01234567.
            const unsigned v = (h[i] >> (8 * j)) & 0xff;
            out[8 * i + 2 * j] = hex[v >> 4];
            out[8 * i + 2 * j + 1] = hex[v & 15];
        }
}

void md5_hex_records(const unsigned char* buf, int64_t width, const int64_t* lens, int64_t n,
                     char* out) {
    for (int64_t i = 0; i < n; ++i)
        md5_hex(buf + i * width, static_cast<uint64_t>(lens[i]), out + 32 * i);
}

void md5_hex_concat(const unsigned char* buf, const int64_t* offsets, int64_t n, char* out) {
    // Offsets must not decrease: a negative difference would turn into a huge unsigned length.
    for (int64_t i = 0; i < n; ++i)
        md5_hex(buf + offsets[i], static_cast<uint64_t>(offsets[i + 1] - offsets[i]), out + 32 * i);
}

int format_double_repr(double v, char* out) {
    if (std::isnan(v)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    if (std::isinf(v)) {
        if (v < 0) {
            std::memcpy(out, "-inf", 4);
            return 4;
        }
        std::memcpy(out, "inf", 3);
        return 3;
    }
    char sci[64];
    // Gives the shortest digits that read back as the same double. Only the sign, digits and
    // exponent are used from here; the layout is rebuilt below.
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* end = res.ptr;
    *res.ptr = '\0';
    const char* p = sci;
    int len = 0;
    if (*p == '-') {
        out[len++] = '-';
        ++p;
    }
    char digits[32];
    int nd = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    const int exp10 = std::atoi(p + 1);  // "e+16" / "e-05"
    // Number of digits before the decimal point: 12.5 arrives as 1.25e+01, so the digits are 125
    // and decpt is 2.
    const int decpt = exp10 + 1;
    // 0.0001 has decpt -3 and stays positional, 1e-05 has -4 and gets an exponent; at the other
    // end 1e+15 has 16 and 1e+16 has 17.
    if (decpt <= -4 || decpt > 16) {
        out[len++] = digits[0];
        if (nd > 1) {
            out[len++] = '.';
            for (int i = 1; i < nd; ++i) out[len++] = digits[i];
        }
        out[len++] = 'e';
        out[len++] = exp10 < 0 ? '-' : '+';
        int e = exp10 < 0 ? -exp10 : exp10;
        char eb[8];
        int ne = 0;
        // The exponent's digits come out last first, are padded to two, and are then copied in
        // reverse.
        do {
            eb[ne++] = static_cast<char>('0' + e % 10);
            e /= 10;
        } while (e);
        if (ne < 2) eb[ne++] = '0';
        while (ne) out[len++] = eb[--ne];
    } else if (decpt <= 0) {
        out[len++] = '0';
        out[len++] = '.';
        // 0.025 has digits 25 and decpt -1, hence one zero after the point.
        for (int i = 0; i < -decpt; ++i) out[len++] = '0';
        for (int i = 0; i < nd; ++i) out[len++] = digits[i];
    } else if (decpt < nd) {
        for (int i = 0; i < decpt; ++i) out[len++] = digits[i];
        out[len++] = '.';
        for (int i = decpt; i < nd; ++i) out[len++] = digits[i];
    } else {
        for (int i = 0; i < nd; ++i) out[len++] = digits[i];
        // 100.0 has the single digit 1 and decpt 3, so two zeros are filled in; the closing ".0"
        // keeps whole doubles distinct from integers.
        for (int i = nd; i < decpt; ++i) out[len++] = '0';
        out[len++] = '.';
        out[len++] = '0';
    }
    return len;
}

namespace {
template <typename T, typename F>
void md5_rows(const T* X, int64_t n, int64_t k, const char* sep, int64_t seplen, char* out, F fmt) {
    std::string row;
    // The longest double text takes 24 chars and the longest int64 20, so either fits.
    char buf[40];
    for (int64_t i = 0; i < n; ++i) {
        row.clear();
        for (int64_t j = 0; j < k; ++j) {
            if (j) row.append(sep, static_cast<size_t>(seplen));
            row.append(buf, static_cast<size_t>(fmt(X[i * k + j], buf)));
        }
        md5_hex(reinterpret_cast<const unsigned char*>(row.data()), row.size(), out + 32 * i);
    }
}
}  // namespace

void md5_hex_rows_f64(const double* X, int64_t n, int64_t k, const char* sep, int64_t seplen,
                      char* out) {
    md5_rows(X, n, k, sep, seplen, out, [](double v, char* b) { return format_double_repr(v, b); });
}

void md5_hex_rows_i64(const int64_t* X, int64_t n, int64_t k, const char* sep, int64_t seplen,
                      char* out) {
    md5_rows(X, n, k, sep, seplen, out, [](int64_t v, char* b) {
        return static_cast<int>(std::to_chars(b, b + 32, v).ptr - b);
    });
}

void band_levels(const double* freq, int64_t n, const double* bounds, int64_t m,
                 int64_t* levels) {
    for (int64_t i = 0; i < n; ++i) {
        int64_t lv = 0;
        for (int64_t j = 0; j < m; ++j)
            if (bounds[j] < freq[i]) {
                // With bounds {100, 10, 1}, 200 gives 2, 50 gives 1 and 5 gives 0; a frequency
                // equal to a bound falls through to the next one.
                lv = m - j - 1;
                break;
            }
        levels[i] = lv;
    }
}

void hex128(const uint64_t d[2], char* out) {
    static const char hex[] = "0123456789abcdef";
    // The shift starts at 60, so each half is written from its highest hex digit down.
    for (int h = 0; h < 2; ++h)
        for (int i = 0; i < 16; ++i) out[16 * h + i] = hex[(d[h] >> (60 - 4 * i)) & 15];
}

}  // namespace qk
