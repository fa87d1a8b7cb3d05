// Helpers the decision-tree sensitivity kernels share: the tiny value below which a total
// counts as zero, and the seeded generator (splitmix64) of the coverage seeding and the pilot.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qk {
namespace dtc_detail {

constexpr double kTiny = 1e-12;

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed ^ 0x9E3779B97F4A7C15ULL) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    int64_t below(int64_t m) { return static_cast<int64_t>(next() % static_cast<uint64_t>(m)); }
};

}  // namespace dtc_detail

using dtc_detail::kTiny;
using dtc_detail::Rng;

}  // namespace qk
