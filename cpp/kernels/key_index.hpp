// An id index's sorted segments: keys with the stored positions of their rows, merged, and
// filters of their keys. Keys are int64, or fixed-width bytes compared byte by byte
// (unsigned), the shorter key padded with zero bytes (as NumPy compares its bytes arrays).
#pragma once

#include <cstdint>

namespace qk {

// n sorted keys (repeats allowed) of `width` bytes each, and the positions of their rows:
// one per key in `pos`, or (pos null) as runs of consecutive positions: run r starts at key
// run_at[r] (run_at[0] is 0) with position run_pos[r].
struct KeySegment {
    const char* keys;
    int64_t width;
    int64_t n;
    const int64_t* pos;
    const int64_t* run_at;
    const int64_t* run_pos;
    int64_t n_runs;
};

struct MergedKeys {
    int64_t n;       // keys written
    int64_t n_runs;  // runs of consecutive positions among them
};

// Merges the k segments into keys_out (int64 keys, or byte keys of out_width bytes, at
// least every segment's width) and pos_out, both with room for every key, leaving out the
// keys of dead rows (alive[p] == 0; alive null: every row is live). Equal keys keep the
// order of their segments, then their order in a segment: the result is what a stable sort
// of the segments' live keys laid end to end gives. A chain of two-way merges from the newest
// segment on, the keys between them in blocks held in the cache: segments of falling sizes
// (an index's) pass every key through about two merges in all.
MergedKeys merge_key_segments(const KeySegment* segs, int64_t k, bool text, const uint8_t* alive,
                              char* keys_out, int64_t out_width, int64_t* pos_out);

// The keys of the k segments laid end to end into out (keys `width` bytes wide, at least
// every segment's; shorter ones padded with zero bytes).
void concat_keys(const KeySegment* segs, int64_t k, char* out, int64_t width);

// The index of the first entry of every run of consecutive positions in pos (n entries),
// written to run_at (the first `room` of them); returns their number.
int64_t run_starts(const int64_t* pos, int64_t n, int64_t* run_at, int64_t room);

// out[i] = the index of the first of the n sorted keys not below q[i] (as NumPy's
// searchsorted, side "left"), for m queries of the keys' width (int64 keys: text false).
// Groups of queries are searched side by side, the next probes of each fetched ahead.
void search_sorted(const char* keys, int64_t n, int64_t width, bool text, const char* q, int64_t m,
                   int64_t* out);

// 64-bit hashes of the n keys of `width` bytes (int64 keys: text false), their high bits well
// mixed: an int64 key's bits times 0x9E3779B97F4A7C15; a text key's bytes up to its last
// nonzero one under this process's hash key (see text_hash.hpp: the hashes never leave the
// process).
void key_hashes(const char* keys, int64_t width, bool text, int64_t n, uint64_t* out);

// Sets bit (hash >> shift) of the bit array `packed` (bit b is bit b % 8 of byte b / 8) for
// every key's hash (key_hashes'); packed holds 2^(64 - shift) bits.
void key_filter(const char* keys, int64_t width, bool text, int64_t n, int shift, uint8_t* packed);

}  // namespace qk
