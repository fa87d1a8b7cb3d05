#include "kernels/key_index.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qk {

namespace {

// A segment's live keys with one position each, and the room that holds them when they are
// not the segment's own arrays.
struct Stream {
    const char* keys = nullptr;
    int64_t width = 0;
    const int64_t* pos = nullptr;
    int64_t n = 0;
    std::vector<char> own_keys;
    std::vector<int64_t> own_pos;
};

void open_stream(const KeySegment& s, const uint8_t* alive, Stream& out) {
    out.keys = s.keys;
    out.width = s.width;
    out.n = s.n;
    out.pos = s.pos;
    if (!s.pos) {
        out.own_pos.resize(static_cast<size_t>(s.n));
        for (int64_t r = 0; r < s.n_runs && s.n; ++r) {
            const int64_t end = r + 1 < s.n_runs ? s.run_at[r + 1] : s.n;
            for (int64_t i = s.run_at[r], p = s.run_pos[r]; i < end; ++i, ++p)
                out.own_pos[static_cast<size_t>(i)] = p;
        }
        out.pos = out.own_pos.data();
    }
    if (!alive) return;
    // the live flags of the rows, gathered first: the reads are independent of each other
    std::vector<uint8_t> live(static_cast<size_t>(s.n));
    int64_t m = 0;
    for (int64_t i = 0; i < s.n; ++i) m += live[static_cast<size_t>(i)] = alive[out.pos[i]] ? 1 : 0;
    if (m == s.n) return;
    std::vector<char> keys(static_cast<size_t>(m * s.width));
    std::vector<int64_t> pos(static_cast<size_t>(m));
    for (int64_t i = 0, j = 0; i < s.n; ++i) {
        if (!live[static_cast<size_t>(i)]) continue;
        std::memcpy(keys.data() + j * s.width, s.keys + i * s.width, static_cast<size_t>(s.width));
        pos[static_cast<size_t>(j++)] = out.pos[i];
    }
    out.own_keys = std::move(keys);
    out.own_pos = std::move(pos);
    out.keys = out.own_keys.data();
    out.pos = out.own_pos.data();
    out.n = m;
}

// Two sorted int64 key streams merged into out; a's keys go first among equal ones.
int64_t merge_ints(const Stream& a, const Stream& b, int64_t* keys, int64_t* pos) {
    const int64_t *ka = reinterpret_cast<const int64_t*>(a.keys),
                  *kb = reinterpret_cast<const int64_t*>(b.keys);
    int64_t i = 0, j = 0, o = 0;
    while (i < a.n && j < b.n) {
        const int64_t x = ka[i], y = kb[j];
        const bool take_b = y < x;
        keys[o] = take_b ? y : x;
        pos[o++] = take_b ? b.pos[j] : a.pos[i];
        j += take_b;
        i += !take_b;
    }
    for (; i < a.n; ++i, ++o) {
        keys[o] = ka[i];
        pos[o] = a.pos[i];
    }
    for (; j < b.n; ++j, ++o) {
        keys[o] = kb[j];
        pos[o] = b.pos[j];
    }
    return o;
}

bool any_set(const unsigned char* p, int64_t n) {
    for (int64_t j = 0; j < n; ++j)
        if (p[j]) return true;
    return false;
}

// Bytes x (wx wide) against y (wy wide), the shorter padded with zero bytes.
int compare_bytes(const unsigned char* x, int64_t wx, const unsigned char* y, int64_t wy) {
    const int64_t w = std::min(wx, wy);
    if (w > 0) {
        const int c = std::memcmp(x, y, static_cast<size_t>(w));
        if (c) return c;
    }
    if (wx > wy) return any_set(x + w, wx - w) ? 1 : 0;
    if (wy > wx) return any_set(y + w, wy - w) ? -1 : 0;
    return 0;
}

void put_bytes(char* out, int64_t width, const char* key, int64_t w) {
    std::memcpy(out, key, static_cast<size_t>(w));
    std::memset(out + w, 0, static_cast<size_t>(width - w));
}

// Two sorted byte key streams merged into out (keys `width` bytes wide); a's keys go first
// among equal ones.
int64_t merge_bytes(const Stream& a, const Stream& b, char* keys, int64_t width, int64_t* pos) {
    const auto* ka = reinterpret_cast<const unsigned char*>(a.keys);
    const auto* kb = reinterpret_cast<const unsigned char*>(b.keys);
    int64_t i = 0, j = 0, o = 0;
    while (i < a.n && j < b.n) {
        if (compare_bytes(kb + j * b.width, b.width, ka + i * a.width, a.width) < 0) {
            put_bytes(keys + o * width, width, b.keys + j * b.width, b.width);
            pos[o++] = b.pos[j++];
        } else {
            put_bytes(keys + o * width, width, a.keys + i * a.width, a.width);
            pos[o++] = a.pos[i++];
        }
    }
    for (; i < a.n; ++i, ++o) {
        put_bytes(keys + o * width, width, a.keys + i * a.width, a.width);
        pos[o] = a.pos[i];
    }
    for (; j < b.n; ++j, ++o) {
        put_bytes(keys + o * width, width, b.keys + j * b.width, b.width);
        pos[o] = b.pos[j];
    }
    return o;
}

void copy_stream(const Stream& a, char* keys, int64_t width, int64_t* pos) {
    if (a.n == 0) return;
    if (a.width == width) {
        std::memcpy(keys, a.keys, static_cast<size_t>(a.n * width));
    } else {
        for (int64_t i = 0; i < a.n; ++i)
            put_bytes(keys + i * width, width, a.keys + i * a.width, a.width);
    }
    std::memcpy(pos, a.pos, static_cast<size_t>(a.n) * sizeof(int64_t));
}

}  // namespace

MergedKeys merge_key_segments(const KeySegment* segs, int64_t k, bool text, const uint8_t* alive,
                              char* keys_out, int64_t out_width, int64_t* pos_out) {
    const int64_t width = text ? out_width : 8;
    std::vector<Stream> streams(static_cast<size_t>(k));
    for (int64_t j = 0; j < k; ++j) open_stream(segs[j], alive, streams[static_cast<size_t>(j)]);
    // From the newest segments (the smallest) to the oldest: each merge takes the next older
    // segment, whose keys go first among equal ones. The merges write by turns to one room of
    // their own and to the output, the last one to the output.
    int64_t rest = 1;
    for (int64_t j = 1; j < k; ++j) rest += streams[static_cast<size_t>(j)].n;
    std::vector<char> keys;
    std::vector<int64_t> pos;
    Stream acc;
    if (k == 1) {
        copy_stream(streams[0], keys_out, width, pos_out);
        acc.n = streams[0].n;
    } else if (k > 1) {
        const Stream& newest = streams[static_cast<size_t>(k - 1)];
        acc.keys = newest.keys;
        acc.width = newest.width;
        acc.pos = newest.pos;
        acc.n = newest.n;
    }
    for (int64_t j = k - 2; j >= 0; --j) {
        char* ko = keys_out;
        int64_t* po = pos_out;
        if (j % 2) {
            if (pos.empty()) {
                keys.resize(static_cast<size_t>(rest * width));
                pos.resize(static_cast<size_t>(rest));
            }
            ko = keys.data();
            po = pos.data();
        }
        const Stream& s = streams[static_cast<size_t>(j)];
        const int64_t n = text ? merge_bytes(s, acc, ko, width, po)
                               : merge_ints(s, acc, reinterpret_cast<int64_t*>(ko), po);
        acc.keys = ko;
        acc.width = width;
        acc.pos = po;
        acc.n = n;
    }
    MergedKeys out{acc.n, 0};
    for (int64_t i = 0; i < acc.n; ++i)
        if (i == 0 || pos_out[i] != pos_out[i - 1] + 1) ++out.n_runs;
    return out;
}

int64_t run_starts(const int64_t* pos, int64_t n, int64_t* run_at, int64_t room) {
    int64_t r = 0;
    for (int64_t i = 0; i < n; ++i)
        if (i == 0 || pos[i] != pos[i - 1] + 1) {
            if (r < room) run_at[r] = i;
            ++r;
        }
    return r;
}

void key_filter(const char* keys, int64_t width, bool text, int64_t n, int shift, uint8_t* packed) {
    constexpr uint64_t mix = 0x9E3779B97F4A7C15ULL;
    if (!text) {
        for (int64_t i = 0; i < n; ++i) {
            uint64_t h;
            std::memcpy(&h, keys + 8 * i, 8);
            const uint64_t slot = (h * mix) >> shift;
            packed[slot >> 3] |= static_cast<uint8_t>(1u << (slot & 7));
        }
        return;
    }
    const int64_t full = width / 8, tail = width % 8;
    for (int64_t i = 0; i < n; ++i) {
        const char* key = keys + width * i;
        uint64_t h = 0xCBF29CE484222325ULL;
        for (int64_t j = 0; j < full; ++j) {
            uint64_t word;
            std::memcpy(&word, key + 8 * j, 8);
            h = (h ^ word) * 0x100000001B3ULL;
        }
        if (tail) {
            uint64_t word = 0;
            std::memcpy(&word, key + 8 * full, static_cast<size_t>(tail));
            h = (h ^ word) * 0x100000001B3ULL;
        }
        const uint64_t slot = (h * mix) >> shift;
        packed[slot >> 3] |= static_cast<uint8_t>(1u << (slot & 7));
    }
}

namespace {

constexpr int kSideBySide = 16;

template <class Less>
void search_groups(int64_t n, int64_t m, int64_t* out, const char* keys, int64_t width,
                   Less less) {
    for (int64_t b = 0; b < m; b += kSideBySide) {
        const int g = static_cast<int>(std::min<int64_t>(kSideBySide, m - b));
        int64_t base[kSideBySide] = {};
        // every query of the group is at `base` within a range of `len` keys
        for (int64_t len = n; len > 1;) {
            const int64_t half = len / 2;
            for (int j = 0; j < g; ++j) {
                __builtin_prefetch(keys + width * (base[j] + half / 2));
                __builtin_prefetch(keys + width * (base[j] + half + half / 2));
            }
            for (int j = 0; j < g; ++j) base[j] = less(base[j] + half, b + j) ? base[j] + half : base[j];
            len -= half;
        }
        for (int j = 0; j < g; ++j) out[b + j] = base[j] + (n > 0 && less(base[j], b + j) ? 1 : 0);
    }
}

}  // namespace

void search_sorted(const char* keys, int64_t n, int64_t width, bool text, const char* q, int64_t m,
                   int64_t* out) {
    if (!text) {
        const auto* k = reinterpret_cast<const int64_t*>(keys);
        const auto* v = reinterpret_cast<const int64_t*>(q);
        search_groups(n, m, out, keys, 8, [&](int64_t i, int64_t j) { return k[i] < v[j]; });
        return;
    }
    search_groups(n, m, out, keys, width, [&](int64_t i, int64_t j) {
        return std::memcmp(keys + width * i, q + width * j, static_cast<size_t>(width)) < 0;
    });
}

}  // namespace qk
