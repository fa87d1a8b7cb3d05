// Membership, first positions and sorted distinct values over texts. The texts of one side
// lie end to end in one byte buffer (UTF-8, whose byte order is the order of code points).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qk {

// Text i is data[offsets[i] .. offsets[i + 1]); offsets holds n + 1 entries.
struct Texts {
    const char* data;
    const int64_t* offsets;
    int64_t n;
};

// mask[i] = 1 when text a[i] occurs in b, else 0. One hash table over the shorter side.
void text_isin(const Texts& a, const Texts& b, uint8_t* mask);

// pos[i] = position of the first text of b equal to a[i], or -1. One hash table over the
// shorter side.
void text_first_positions(const Texts& a, const Texts& b, int64_t* pos);

// Positions of the first occurrence of every distinct text of a, ordered by their texts
// (bytewise); returns their number (first holds room for a.n).
int64_t text_distinct_sorted(const Texts& a, int64_t* first);

// A set of texts kept for many membership tests: its own copy of the bytes, hashed once.
class TextSet {
public:
    TextSet(std::string bytes, std::vector<int64_t> offsets);
    ~TextSet();
    int64_t size() const;
    // mask[i] = 1 when text a[i] is in the set, else 0.
    void mask(const Texts& a, uint8_t* mask) const;
    // pos[i] = position of the first text of the set equal to a[i], or -1.
    void positions(const Texts& a, int64_t* pos) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qk
