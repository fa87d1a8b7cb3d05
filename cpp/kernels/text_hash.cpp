#include "kernels/text_hash.hpp"

#include <chrono>
#include <random>

namespace qk {

namespace {

uint64_t draw() {
    uint64_t v = 0;
    try {
        std::random_device rd;
        v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    } catch (...) {
    }
    // with no entropy source: the clock and an address, which differ between runs
    static int here;
    v ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    v ^= reinterpret_cast<uintptr_t>(&here) * 0x9E3779B97F4A7C15ULL;
    return v;
}

}  // namespace

const TextHashKey& text_hash_key() {
    static const TextHashKey key = [] {
        TextHashKey k{draw(), draw()};
        // top bit set: k1 ^ n, a factor of the last product, is never zero for a length n
        k.k1 |= 1ULL << 63;
        return k;
    }();
    return key;
}

}  // namespace qk
