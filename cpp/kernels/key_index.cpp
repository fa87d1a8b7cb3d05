#include "kernels/key_index.hpp"

#include "kernels/text_hash.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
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

// Keys of a stream from key i on.
struct Cursor {
    const char* keys = nullptr;
    int64_t width = 0;
    const int64_t* pos = nullptr;
    int64_t n = 0;
    int64_t i = 0;
    int64_t left() const { return n - i; }
};

// A cursor at the first key of a stream.
Cursor cursor(const Stream& s) {
    Cursor c;
    c.keys = s.keys;
    c.width = s.width;
    c.pos = s.pos;
    c.n = s.n;
    return c;
}

// Moves up to `room` keys of c to out (keys `width` bytes wide); returns how many.
int64_t take(Cursor& c, char* keys, int64_t width, int64_t* pos, int64_t room) {
    const int64_t m = std::min(room, c.left());
    if (m <= 0) return 0;
    if (c.width == width) {
        std::memcpy(keys, c.keys + c.i * width, static_cast<size_t>(m * width));
    } else {
        for (int64_t t = 0; t < m; ++t)
            put_bytes(keys + t * width, width, c.keys + (c.i + t) * c.width, c.width);
    }
    std::memcpy(pos, c.pos + c.i, static_cast<size_t>(m) * sizeof(int64_t));
    c.i += m;
    return m;
}

// Merges a and b into out until either runs out or `room` keys are written; a's keys go
// first among equal ones. Returns how many were written.
int64_t merge_ints(Cursor& a, Cursor& b, char* out, int64_t* pos, int64_t room) {
    const auto* ka = reinterpret_cast<const int64_t*>(a.keys);
    const auto* kb = reinterpret_cast<const int64_t*>(b.keys);
    auto* keys = reinterpret_cast<int64_t*>(out);
    int64_t i = a.i, j = b.i, o = 0;
    for (;;) {
        // steps that cannot run past either side or the room
        int64_t steps = std::min(room - o, std::min(a.n - i, b.n - j));
        if (steps <= 0) break;
        for (; steps > 0; --steps) {
            const int64_t x = ka[i], y = kb[j];
            const bool take_b = y < x;
            keys[o] = take_b ? y : x;
            pos[o++] = take_b ? b.pos[j] : a.pos[i];
            j += take_b;
            i += !take_b;
        }
    }
    a.i = i;
    b.i = j;
    return o;
}

int64_t merge_bytes(Cursor& a, Cursor& b, char* keys, int64_t width, int64_t* pos,
                    int64_t room) {
    const auto* ka = reinterpret_cast<const unsigned char*>(a.keys);
    const auto* kb = reinterpret_cast<const unsigned char*>(b.keys);
    int64_t o = 0;
    for (; o < room && a.i < a.n && b.i < b.n; ++o) {
        Cursor& c = compare_bytes(kb + b.i * b.width, b.width, ka + a.i * a.width, a.width) < 0
                        ? b : a;
        put_bytes(keys + o * width, width, c.keys + c.i * c.width, c.width);
        pos[o] = c.pos[c.i++];
    }
    return o;
}

// Keys merged in blocks held in the cache.
constexpr int64_t kBlock = 4096;

// A chain of two-way merges: level j merges segment j with what level j + 1 gives (the
// newest segment itself for the last level), so segment j's keys go first among equal
// ones. The levels below the first hand their keys over in blocks.
class Chain {
public:
    Chain(std::vector<Stream>& streams, bool text, int64_t width)
        : text_(text), width_(width), levels_(streams.size() > 1 ? streams.size() - 1 : 0) {
        const size_t k = streams.size();
        for (size_t j = 0; j < levels_.size(); ++j) {
            Level& l = levels_[j];
            l.a = cursor(streams[j]);
            if (j + 1 == levels_.size()) {
                l.b = cursor(streams[k - 1]);
                l.below_done = true;
            } else {
                l.b.width = width;
            }
            if (j > 0) {
                l.keys.resize(static_cast<size_t>(kBlock * width));
                l.pos.resize(static_cast<size_t>(kBlock));
            }
        }
    }

    // Writes every key to out; returns their number.
    int64_t run(char* keys, int64_t* pos) {
        return fill(0, keys, pos, std::numeric_limits<int64_t>::max());
    }

private:
    struct Level {
        Cursor a, b;
        bool below_done = false;  // b holds the last keys of the levels below
        std::vector<char> keys;   // the block this level hands over
        std::vector<int64_t> pos;
    };

    // Up to `room` merged keys of level j written to out; fewer only once it has no more.
    int64_t fill(size_t j, char* keys, int64_t* pos, int64_t room) {
        Level& l = levels_[j];
        int64_t o = 0;
        while (o < room) {
            if (!l.b.left() && !l.below_done) {
                Level& next = levels_[j + 1];
                l.b.keys = next.keys.data();
                l.b.pos = next.pos.data();
                l.b.n = fill(j + 1, next.keys.data(), next.pos.data(), kBlock);
                l.b.i = 0;
                l.below_done = l.b.n < kBlock;
            }
            if (!l.b.left()) {
                o += take(l.a, keys + o * width_, width_, pos + o, room - o);
                break;
            }
            if (!l.a.left()) {
                o += take(l.b, keys + o * width_, width_, pos + o, room - o);
                continue;
            }
            o += text_ ? merge_bytes(l.a, l.b, keys + o * width_, width_, pos + o, room - o)
                       : merge_ints(l.a, l.b, keys + o * width_, pos + o, room - o);
        }
        return o;
    }

    bool text_;
    int64_t width_;
    std::vector<Level> levels_;
};

}  // namespace

MergedKeys merge_key_segments(const KeySegment* segs, int64_t k, bool text, const uint8_t* alive,
                              char* keys_out, int64_t out_width, int64_t* pos_out) {
    const int64_t width = text ? out_width : 8;
    std::vector<Stream> streams(static_cast<size_t>(k));
    for (int64_t j = 0; j < k; ++j) open_stream(segs[j], alive, streams[static_cast<size_t>(j)]);
    MergedKeys out{0, 0};
    if (k == 1) {
        Cursor c = cursor(streams[0]);
        out.n = take(c, keys_out, width, pos_out, c.n);
    } else if (k > 1) {
        out.n = Chain(streams, text, width).run(keys_out, pos_out);
    }
    out.n_runs = run_starts(pos_out, out.n, nullptr, 0);
    return out;
}

void concat_keys(const KeySegment* segs, int64_t k, char* out, int64_t width) {
    for (int64_t j = 0; j < k; ++j) {
        const KeySegment& s = segs[j];
        if (s.n == 0) continue;
        if (s.width == width) {
            std::memcpy(out, s.keys, static_cast<size_t>(s.n * width));
        } else {
            for (int64_t i = 0; i < s.n; ++i)
                put_bytes(out + i * width, width, s.keys + i * s.width, s.width);
        }
        out += s.n * width;
    }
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

namespace {

inline uint64_t key_hash(const char* keys, int64_t width, bool text, int64_t i,
                         const TextHashKey& key) {
    constexpr uint64_t mix = 0x9E3779B97F4A7C15ULL;
    const char* k = keys + width * i;
    if (!text) {
        uint64_t h;
        std::memcpy(&h, k, 8);
        return h * mix;
    }
    // NumPy's bytes end at their last nonzero byte
    int64_t len = width;
    while (len > 0 && k[len - 1] == 0) --len;
    return text_hash(k, static_cast<size_t>(len), key) * mix;
}

}  // namespace

void key_hashes(const char* keys, int64_t width, bool text, int64_t n, uint64_t* out) {
    const TextHashKey& key = text_hash_key();
    for (int64_t i = 0; i < n; ++i) out[i] = key_hash(keys, width, text, i, key);
}

void key_filter(const char* keys, int64_t width, bool text, int64_t n, int shift, uint8_t* packed) {
    const TextHashKey& key = text_hash_key();
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t slot = key_hash(keys, width, text, i, key) >> shift;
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
            for (int j = 0; j < g; ++j)
                base[j] = less(base[j] + half, b + j) ? base[j] + half : base[j];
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
