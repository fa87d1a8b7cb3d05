/*
 * Answers which texts of one side occur in the other, and where, through a hash table of one
 * side's distinct texts. TextTable numbers those texts in order of first appearance, and `first`
 * leads from a number back to a position. The two free matching functions build a table for one
 * call over the shorter side, while TextSet keeps one over its own bytes. Hash values differ
 * between runs, but results do not, because numbers follow the order of the input. A table holds
 * pointers into the buffers it was built from, so these must outlive it.
 */
#include "kernels/text_sets.hpp"

#include "kernels/text_hash.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qk {

namespace {

// The distinct texts of one side: `slot` of every text, `first` position of every distinct
// text, and lookups of other texts.
class TextTable {
public:
    explicit TextTable(const Texts& t) : t_(t), key_(text_hash_key()) {
        // A power of two lets `& mask_` stand in for a modulo, and at least twice n cells keeps
        // the table half empty or more, so every probe ends at a free cell. For n = 8 cap stays
        // 16; for n = 9 it becomes 32.
        size_t cap = 16;
        while (cap < static_cast<size_t>(t.n) * 2) cap <<= 1;
        mask_ = cap - 1;
        table_.assign(cap, -1);
        slot.resize(static_cast<size_t>(t.n));
        for (int64_t i = 0; i < t.n; ++i) {
            const char* p = t.data + t.offsets[i];
            const int64_t len = t.offsets[i + 1] - t.offsets[i];
            size_t at = hash(p, len) & mask_;
            while (true) {
                const int64_t d = table_[at];
                if (d < 0) {
                    // The new number is first.size() before the push, so the push must come last.
                    // Texts x, y, x give slot = 0, 1, 0 and first = 0, 1.
                    table_[at] = static_cast<int64_t>(first.size());
                    slot[static_cast<size_t>(i)] = static_cast<int64_t>(first.size());
                    first.push_back(i);
                    break;
                }
                if (same(first[static_cast<size_t>(d)], p, len)) {
                    slot[static_cast<size_t>(i)] = d;
                    break;
                }
                // The cell holds a different text: try the next one, wrapping from the last cell
                // to cell 0.
                at = (at + 1) & mask_;
            }
        }
    }

    // The distinct text equal to bytes p[0 .. len), or -1.
    int64_t find(const char* p, int64_t len) const {
        size_t at = hash(p, len) & mask_;
        while (true) {
            const int64_t d = table_[at];
            // Nothing is ever taken out of the table, so a free cell proves that the text is
            // absent.
            if (d < 0) return -1;
            if (same(first[static_cast<size_t>(d)], p, len)) return d;
            at = (at + 1) & mask_;
        }
    }

    std::vector<int64_t> slot, first;

private:
    uint64_t hash(const char* p, int64_t len) const {
        return text_hash(p, static_cast<size_t>(len), key_);
    }

    bool same(int64_t i, const char* p, int64_t len) const {
        const int64_t a = t_.offsets[i], n = t_.offsets[i + 1] - a;
        // Lengths are compared first, so memcmp stays within both texts, and it is not called at
        // all for empty ones.
        return n == len && (len == 0 || std::memcmp(t_.data + a, p, static_cast<size_t>(len)) == 0);
    }

    // A copy of the pointers and the count, not of the bytes.
    const Texts t_;
    const TextHashKey key_;
    size_t mask_ = 0;
    // Each cell holds the number of a distinct text, or -1 when free.
    std::vector<int64_t> table_;
};

inline const char* at(const Texts& t, int64_t i) { return t.data + t.offsets[i]; }
inline int64_t len(const Texts& t, int64_t i) { return t.offsets[i + 1] - t.offsets[i]; }

}  // namespace

void text_isin(const Texts& a, const Texts& b, uint8_t* mask) {
    if (b.n <= a.n) {
        TextTable tb(b);
        for (int64_t i = 0; i < a.n; ++i) mask[i] = tb.find(at(a, i), len(a, i)) >= 0;
        return;
    }
    // b is longer, so the table is over a, and b's texts only mark the distinct texts they meet.
    // With a = x, y, x and b = y, z, y, w, hit becomes 0, 1 and the mask 0, 1, 0.
    TextTable ta(a);
    std::vector<uint8_t> hit(ta.first.size(), 0);
    for (int64_t j = 0; j < b.n; ++j) {
        const int64_t d = ta.find(at(b, j), len(b, j));
        if (d >= 0) hit[static_cast<size_t>(d)] = 1;
    }
    for (int64_t i = 0; i < a.n; ++i) mask[i] = hit[static_cast<size_t>(ta.slot[static_cast<size_t>(i)])];
}

void text_first_positions(const Texts& a, const Texts& b, int64_t* pos) {
    if (b.n <= a.n) {
        TextTable tb(b);
        for (int64_t i = 0; i < a.n; ++i) {
            const int64_t d = tb.find(at(a, i), len(a, i));
            // The table was filled in ascending order, so tb.first holds the earliest position of
            // each text in b.
            pos[i] = d >= 0 ? tb.first[static_cast<size_t>(d)] : -1;
        }
        return;
    }
    TextTable ta(a);
    // Positions in b by number of a's distinct texts, unlike ta.first, which holds positions in a.
    std::vector<int64_t> first(ta.first.size(), -1);
    for (int64_t j = 0; j < b.n; ++j) {
        const int64_t d = ta.find(at(b, j), len(b, j));
        // Only the first match is stored; later duplicates in b must not overwrite it.
        if (d >= 0 && first[static_cast<size_t>(d)] < 0) first[static_cast<size_t>(d)] = j;
    }
    for (int64_t i = 0; i < a.n; ++i) pos[i] = first[static_cast<size_t>(ta.slot[static_cast<size_t>(i)])];
}

// Members are destroyed in reverse order, so the table goes before the buffers it points into.
struct TextSet::Impl {
    std::string bytes;
    std::vector<int64_t> offsets;
    Texts texts;
    std::unique_ptr<TextTable> table;
};

TextSet::TextSet(std::string bytes, std::vector<int64_t> offsets) : impl_(new Impl) {
    impl_->bytes = std::move(bytes);
    impl_->offsets = std::move(offsets);
    // The pointers are taken after the moves, since a short string may keep its bytes inside the
    // string object itself. Offsets number one more than the texts: an empty set has one offset,
    // giving n = 0.
    impl_->texts = {impl_->bytes.data(), impl_->offsets.data(),
                    static_cast<int64_t>(impl_->offsets.size()) - 1};
    impl_->table.reset(new TextTable(impl_->texts));
    // only look-ups follow: the slot of every text is not needed
    std::vector<int64_t>().swap(impl_->table->slot);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
TextSet::~TextSet() = default;

// Counts distinct texts: a set built from x, y, x has size 2.
int64_t TextSet::size() const { return static_cast<int64_t>(impl_->table->first.size()); }

void TextSet::mask(const Texts& a, uint8_t* mask) const {
    for (int64_t i = 0; i < a.n; ++i) mask[i] = impl_->table->find(at(a, i), len(a, i)) >= 0;
}

void TextSet::positions(const Texts& a, int64_t* pos) const {
    const TextTable& t = *impl_->table;
    for (int64_t i = 0; i < a.n; ++i) {
        const int64_t d = t.find(at(a, i), len(a, i));
        pos[i] = d >= 0 ? t.first[static_cast<size_t>(d)] : -1;
    }
}

int64_t text_distinct_sorted(const Texts& a, int64_t* first) {
    TextTable ta(a);
    // Sorted in place, which breaks the link between numbers and positions, so ta.find must not be
    // used afterwards.
    std::vector<int64_t>& f = ta.first;
    std::sort(f.begin(), f.end(), [&a](int64_t x, int64_t y) {
        const int64_t nx = len(a, x), ny = len(a, y);
        const int c = std::memcmp(at(a, x), at(a, y), static_cast<size_t>(std::min(nx, ny)));
        // When one text is a prefix of the other, the shorter comes first: "ab" before "abc".
        // Distinct texts never tie, so an unstable sort still gives one fixed order.
        return c != 0 ? c < 0 : nx < ny;
    });
    std::copy(f.begin(), f.end(), first);
    return static_cast<int64_t>(f.size());
}

}  // namespace qk
