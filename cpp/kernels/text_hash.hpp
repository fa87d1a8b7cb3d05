// A keyed hash of byte strings for the hash tables of texts that live in one process. The
// key is drawn once per process, so no set of texts can be made in advance to fall into one
// slot. Nothing this hash gives may be stored or leave the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace qk {

struct TextHashKey {
    uint64_t seed, k1;
};

// The key of this process (random; drawn at the first call).
const TextHashKey& text_hash_key();

namespace text_hash_detail {

// The 128-bit product of a and b, its halves folded by xor.
inline uint64_t mum(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
#else
    uint64_t hi;
    const uint64_t lo = _umul128(a, b, &hi);
    return lo ^ hi;
#endif
}

inline uint64_t r8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

inline uint64_t r4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace text_hash_detail

// Hash of the n bytes at p under `key`; reads no byte outside them.
inline uint64_t text_hash(const char* p, size_t n, const TextHashKey& key) {
    using namespace text_hash_detail;
    uint64_t a = 0, b = 0, s = key.seed;
    if (n <= 16) {
        if (n >= 4) {
            // bytes 0..7 and n-8..n-1 (overlapping for fewer than 16)
            const size_t q = (n >> 3) << 2;
            a = (r4(p) << 32) | r4(p + q);
            b = (r4(p + n - 4) << 32) | r4(p + n - 4 - q);
        } else if (n > 0) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            a = (static_cast<uint64_t>(u[0]) << 16) | (static_cast<uint64_t>(u[n >> 1]) << 8) |
                u[n - 1];
        }
    } else {
        size_t left = n;
        for (; left > 16; left -= 16, p += 16) s = mum(r8(p) ^ key.k1, r8(p + 8) ^ s);
        a = r8(p + left - 16);
        b = r8(p + left - 8);
    }
    return mum(key.k1 ^ n, mum(a ^ key.k1, b ^ s));
}

}  // namespace qk
