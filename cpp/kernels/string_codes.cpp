#include "kernels/string_codes.hpp"

#include <cstring>

#include "kernels/text_hash.hpp"

namespace qk {

namespace {

// The first n < 8 bytes at p as a word (the bytes after them zero); `end` bounds the buffer,
// so that a whole word is read where it can be.
inline uint64_t short_word(const char* p, size_t n, const char* end) {
    if (n == 0) return 0;
    uint64_t w = 0;
    if (end - p >= 8) {
        std::memcpy(&w, p, 8);
        return w & (~0ULL >> (64 - 8 * n));
    }
    std::memcpy(&w, p, n);
    return w;
}

// A value: its bytes, and for one of at most 8 bytes those bytes as a word.
struct Key {
    const char* p;
    size_t n;
    uint64_t word;
    uint64_t hash;
};

inline Key key_of(const char* p, size_t n, const char* end, const TextHashKey& key) {
    Key k{p, n, 0, text_hash(p, n, key)};
    if (n == 8)
        std::memcpy(&k.word, p, 8);
    else if (n < 8)
        k.word = short_word(p, n, end);
    return k;
}

// Open addressing over the numbers of the distinct values, each slot holding a value's hash
// and number.
class CodeTable {
public:
    explicit CodeTable(std::vector<std::string_view>& distinct) : distinct_(distinct) {
        grow(1024);
    }

    int64_t code_of(const Key& k) {
        size_t at = static_cast<size_t>(k.hash) & mask_;
        while (true) {
            const Slot& s = slots_[at];
            if (s.code < 0) break;
            if (s.hash == k.hash && same(s, k)) return s.code;
            at = (at + 1) & mask_;
        }
        const int64_t c = static_cast<int64_t>(distinct_.size());
        distinct_.emplace_back(k.p, k.n);
        slots_[at] = Slot{k.hash, k.word, c};
        if (2 * distinct_.size() > slots_.size()) grow(2 * slots_.size());
        return c;
    }

private:
    struct Slot {
        uint64_t hash = 0;
        uint64_t word = 0;  // the value's bytes, for one of at most 8
        int64_t code = -1;
    };

    bool same(const Slot& s, const Key& k) const {
        const std::string_view& v = distinct_[s.code];
        if (v.size() != k.n) return false;
        if (k.n <= 8) return s.word == k.word;
        return std::memcmp(v.data(), k.p, k.n) == 0;
    }

    void grow(size_t size) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(size, Slot());
        mask_ = size - 1;
        for (const Slot& s : old) {
            if (s.code < 0) continue;
            size_t at = static_cast<size_t>(s.hash) & mask_;
            while (slots_[at].code >= 0) at = (at + 1) & mask_;
            slots_[at] = s;
        }
    }

    std::vector<std::string_view>& distinct_;
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

}  // namespace

bool string_codes(const std::vector<StringChunk>& chunks, int64_t* rows,
                  std::vector<std::string_view>& distinct) {
    distinct.clear();
    CodeTable table(distinct);
    const TextHashKey& key = text_hash_key();
    for (const StringChunk& ch : chunks) {
        const char* end = ch.data ? ch.data + ch.data_size : nullptr;
        for (int64_t i = 0; i < ch.length; ++i, ++rows) {
            const int64_t k = ch.offset + i;
            if (ch.validity && !((ch.validity[k >> 3] >> (k & 7)) & 1)) {
                *rows = -1;
                continue;
            }
            const int64_t b = ch.offsets32 ? ch.offsets32[k] : ch.offsets64[k];
            const int64_t e = ch.offsets32 ? ch.offsets32[k + 1] : ch.offsets64[k + 1];
            if (b < 0 || e < b || e > ch.data_size || (!ch.data && e > b)) return false;
            const char* p = ch.data ? ch.data + b : "";
            *rows = table.code_of(key_of(p, static_cast<size_t>(e - b), ch.data ? end : p, key));
        }
    }
    return true;
}

}  // namespace qk
