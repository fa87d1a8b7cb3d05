// Images laid out here (see sqlite_pages.hpp): the buffer pool, a table's layout as the
// library holds it, and the pages of the records.
#include "kernels/sqlite_pages.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace qk::sqlite {

namespace {

// Buffers of images laid out here, kept for the next ones (their memory stays mapped and
// written: no page faults and no zeroing per image) up to a number of bytes, the largest
// buffers not at all. Never destroyed: an image may go after the static objects at the
// process's end.
struct Pool {
    std::mutex mu;
    std::vector<std::pair<unsigned char*, int64_t>> bufs;
    int64_t bytes = 0;
};
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}
constexpr size_t kPoolKept = 16;
constexpr int64_t kPoolBufferBytes = 32 << 20;  // the largest kept
constexpr int64_t kPoolBytes = 64 << 20;

}  // namespace

PageBuf take_buffer() {
    PageBuf b;
    Pool& P = pool();
    std::lock_guard<std::mutex> lock(P.mu);
    if (!P.bufs.empty()) {
        b.p = P.bufs.back().first, b.cap = P.bufs.back().second;
        P.bufs.pop_back();
        P.bytes -= b.cap;
    }
    return b;
}

void give_back(unsigned char* p, int64_t cap) {
    if (!p) return;
    if (cap <= kPoolBufferBytes) {
        Pool& P = pool();
        std::lock_guard<std::mutex> lock(P.mu);
        if (P.bufs.size() < kPoolKept && P.bytes + cap <= kPoolBytes) {
            P.bufs.emplace_back(p, cap);
            P.bytes += cap;
            return;
        }
    }
    std::free(p);
}

void release_buffers() {
    std::vector<std::pair<unsigned char*, int64_t>> gone;
    Pool& P = pool();
    {
        std::lock_guard<std::mutex> lock(P.mu);
        gone.swap(P.bufs);
        P.bytes = 0;
    }
    for (auto& b : gone) std::free(b.first);
}

void buffers_kept(int64_t& n, int64_t& bytes) {
    Pool& P = pool();
    std::lock_guard<std::mutex> lock(P.mu);
    n = static_cast<int64_t>(P.bufs.size());
    bytes = P.bytes;
}

namespace {

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(const std::string& s) {
    std::string u = s;
    for (char& c : u) c = upper(c);
    return u;
}

// The affinity of a declared column type (the library's rules, in their order).
char affinity_of(const std::string& type) {
    const std::string t = upper(type);
    auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
    if (has("INT")) return 'D';
    if (has("CHAR") || has("CLOB") || has("TEXT")) return 'B';
    if (has("BLOB") || t.empty()) return 'A';
    if (has("REAL") || has("FLOA") || has("DOUB")) return 'E';
    return 'C';
}

}  // namespace

Layout read_layout(sqlite3* db, const std::string& table, const std::vector<std::string>& sqls) {
    Layout L;
    if (sqls.size() != 1) return L;  // an index too: the library keeps it
    const std::string up = upper(sqls[0]);
    for (const char* w : {"CHECK", "WITHOUT", "STRICT", "DESC", "UNIQUE", "REFERENCES", "GENERATED"})
        if (up.find(w) != std::string::npos) return L;
    sqlite3_stmt* st = nullptr;
    bool ok = g_api.prepare_v2(db, "SELECT name FROM main.sqlite_master WHERE type='table' AND tbl_name=?1",
                               -1, &st, nullptr) == kOk &&
              g_api.bind_text(st, 1, table.c_str(), static_cast<int>(table.size()),
                              reinterpret_cast<void (*)(void*)>(-1)) == kOk &&
              g_api.step(st) == kRow && g_api.column_text(st, 0);
    if (ok) L.name = reinterpret_cast<const char*>(g_api.column_text(st, 0));
    if (st) g_api.finalize(st), st = nullptr;
    if (!ok) return L;
    L.sql = sqls[0];
    ok = g_api.prepare_v2(db, ("PRAGMA main.index_list(" + quoted(L.name) + ")").c_str(), -1, &st,
                          nullptr) == kOk &&
         g_api.step(st) == kDone;
    if (st) g_api.finalize(st), st = nullptr;
    if (!ok) return L;
    ok = g_api.prepare_v2(db, ("PRAGMA main.table_xinfo(" + quoted(L.name) + ")").c_str(), -1, &st,
                          nullptr) == kOk;
    int n_keys = 0;
    while (ok && g_api.step(st) == kRow) {
        const unsigned char* name = g_api.column_text(st, 1);
        const unsigned char* type = g_api.column_text(st, 2);
        const std::string t = type ? reinterpret_cast<const char*>(type) : "";
        const bool not_null = g_api.column_int64(st, 3) != 0;
        const int64_t pk = g_api.column_int64(st, 5);
        const int64_t hidden = g_api.column_int64(st, 6);
        const char aff = affinity_of(t);
        ok = name && hidden == 0 && aff != 'B' && pk <= 1;
        if (pk == 1) {
            ++n_keys;
            ok = ok && upper(t) == "INTEGER";
            L.key = static_cast<int>(L.cols.size());
        } else if (not_null) {
            ok = false;
        }
        if (ok) {
            L.cols.emplace_back(reinterpret_cast<const char*>(name));
            L.affinity.push_back(aff);
        }
    }
    if (st) g_api.finalize(st);
    L.ok = ok && n_keys == 1 && !L.cols.empty();
    return L;
}

namespace {

bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

int varint_len(uint64_t v) {
    if (v & (0xffULL << 56)) return 9;
    int n = 1;
    while (v >>= 7) ++n;
    return n;
}

// The library's variable-length integer at `p`; its length.
int put_varint(uint8_t* p, uint64_t v) {
    if (v <= 0x7f) {
        p[0] = static_cast<uint8_t>(v);
        return 1;
    }
    if (v & (0xffULL << 56)) {
        p[8] = static_cast<uint8_t>(v);
        v >>= 8;
        for (int i = 7; i >= 0; --i, v >>= 7) p[i] = static_cast<uint8_t>((v & 0x7f) | 0x80);
        return 9;
    }
    uint8_t buf[9];
    int n = 0;
    for (; v; v >>= 7) buf[n++] = static_cast<uint8_t>((v & 0x7f) | 0x80);
    buf[0] &= 0x7f;
    for (int i = 0; i < n; ++i) p[i] = buf[n - 1 - i];
    return n;
}

void put_be(uint8_t* p, uint64_t v, int len) {
    for (int i = len - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The serial type of an integer and its length in the record.
int int_serial(int64_t i, int& len) {
    const uint64_t u = i < 0 ? ~static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    if (u <= 127) {
        if ((i & 1) == i) return len = 0, 8 + static_cast<int>(u);
        return len = 1, 1;
    }
    if (u <= 32767) return len = 2, 2;
    if (u <= 8388607) return len = 3, 3;
    if (u <= 2147483647) return len = 4, 4;
    if (u <= 0x7fffffffffffULL) return len = 6, 5;
    return len = 8, 6;
}

// A double of a numeric column the library stores as an integer (integral and strictly
// between the smallest and the largest 64-bit integer).
bool stored_as_int(double r, int64_t& ix) {
    constexpr int64_t lo = std::numeric_limits<int64_t>::min();
    constexpr int64_t hi = std::numeric_limits<int64_t>::max();
    if (r <= static_cast<double>(lo))
        ix = lo;
    else if (r >= static_cast<double>(hi))
        ix = hi;
    else
        ix = static_cast<int64_t>(r);
    return r == static_cast<double>(ix) && ix > lo && ix < hi;
}

// The size of a record's header whose serial types take `n` bytes (with its own size, as the
// library counts it).
int64_t header_size(int64_t n) {
    if (n <= 126) return n + 1;
    const int v = varint_len(static_cast<uint64_t>(n));
    return n + v + (v < varint_len(static_cast<uint64_t>(n + v)) ? 1 : 0);
}

constexpr int64_t kPage = 65536;
constexpr int64_t kMaxLocal = kPage - 35;  // larger payloads spill: left to the library

// The pages of one level of a table b-tree, made one after the other at the end of `img`.
struct CellSink {
    PageBuf& img;
    std::vector<std::pair<int64_t, int64_t>> children;  // (page, largest key) of pages made
    int64_t page = 0, top = 0, n = 0, last_key = 0;
    bool open() {
        if (!img.reserve(img.size + kPage)) return false;
        page = img.size / kPage;
        img.size += kPage;
        top = kPage;
        n = 0;
        return true;
    }
    // the page's header (the rest of it, before the cells, is left as it is)
    void close(uint8_t type, int64_t hdr) {
        uint8_t* p = img.p + page * kPage + hdr;
        p[0] = type;
        put_be(p + 1, 0, 2);
        put_be(p + 3, static_cast<uint64_t>(n), 2);
        put_be(p + 5, static_cast<uint64_t>(top == kPage ? 0 : top), 2);
        p[7] = 0;
        children.emplace_back(page + 1, last_key);
    }
    // room for a cell of `size` bytes after a header of `hsize` bytes
    bool fits(int64_t size, int64_t hdr, int64_t hsize) const {
        return hdr + hsize + 2 * (n + 1) <= top - size;
    }
    uint8_t* add(int64_t size, int64_t hdr, int64_t hsize, int64_t key) {
        top -= size;
        put_be(img.p + page * kPage + hdr + hsize + 2 * n, static_cast<uint64_t>(top), 2);
        ++n;
        last_key = key;
        return img.p + page * kPage + top;
    }
};

}  // namespace

bool make_image(const Layout& L, const std::vector<std::string>& names, const std::vector<Column>& cols,
                int64_t nrows, PageBuf& img) {
    const int ncols = static_cast<int>(L.cols.size());
    if (!L.ok || nrows < 1 || names.size() != cols.size() ||
        static_cast<int>(names.size()) != ncols)
        return false;
    std::vector<const Column*> by(ncols, nullptr);
    for (size_t c = 0; c < names.size(); ++c) {
        int t = static_cast<int>(c);  // most often the table's order
        if (!same_name(L.cols[t], names[c]))
            for (t = 0; t < ncols && !same_name(L.cols[t], names[c]);) ++t;
        if (t == ncols || by[t]) return false;
        by[t] = &cols[c];
    }
    const Column& keycol = *by[L.key];
    if (!keycol.i) return false;
    const int64_t* kp = keycol.i;
    const int64_t ks = keycol.stride;
    // rows in key order; of a key given twice the first
    std::vector<std::pair<int64_t, int64_t>> order;  // (key, row)
    bool ascending = true;
    for (int64_t r = 1; r < nrows && ascending; ++r) ascending = kp[(r - 1) * ks] < kp[r * ks];
    if (!ascending) {
        order.resize(nrows);
        for (int64_t r = 0; r < nrows; ++r) order[r] = {kp[r * ks], r};
        std::sort(order.begin(), order.end());
        size_t w = 0;
        for (size_t i = 0; i < order.size(); ++i)
            if (w == 0 || order[i].first != order[w - 1].first) order[w++] = order[i];
        order.resize(w);
    }
    const int64_t nkept = ascending ? nrows : static_cast<int64_t>(order.size());
    // page 1: the schema table; its row is written once the table's root is known
    img.size = 0;
    if (!img.reserve(static_cast<int64_t>((nkept * (ncols * 9 + 24)) / (kPage - 512) + 4) * kPage))
        return false;
    img.size = kPage;
    CellSink sink{img};
    // the record's columns but the rowid: 0 integers, 1 doubles stored as doubles, 2 doubles
    // of a numeric column, 3 the same of a real column
    struct Src {
        const int64_t* i;
        const double* f;
        int64_t stride;
        int kind;
    };
    std::vector<Src> src;
    for (int c = 0; c < ncols; ++c) {
        if (c == L.key) continue;
        const Column& col = *by[c];
        const char aff = L.affinity[c];
        src.push_back({col.i, col.f, col.stride,
                       col.i ? (aff == 'E' ? 4 : 0) : aff == 'A' ? 1 : aff == 'E' ? 3 : 2});
    }
    const int nsrc = static_cast<int>(src.size());
    std::vector<uint64_t> ival(ncols);
    std::vector<uint8_t> stype(ncols), slen(ncols);
    // every serial type here takes one byte of the header
    const int64_t hdr = header_size(ncols);
    if (!sink.open()) return false;
    for (int64_t i = 0; i < nkept; ++i) {
        const int64_t r = ascending ? i : order[i].second;
        int64_t body = 0;
        for (int c = 0; c < nsrc; ++c) {
            const Src& col = src[c];
            int len = 8, st = 7;
            int64_t ix = 0;
            bool is_int;
            double v = 0;
            if (col.kind == 0 || col.kind == 4) {
                ix = col.i[r * col.stride];
                is_int = true;
            } else {
                v = col.f[r * col.stride];
                is_int = col.kind != 1 && !std::isnan(v) && stored_as_int(v, ix);
            }
            if (is_int) {
                st = int_serial(ix, len);
                // a real column's integer of eight bytes is stored as a double
                if (st == 6 && col.kind >= 3) v = static_cast<double>(ix), is_int = false, st = 7;
            }
            if (is_int) {
                ival[c] = static_cast<uint64_t>(ix);
            } else if (std::isnan(v)) {
                st = 0, len = 0;
            } else {
                std::memcpy(&ival[c], &v, 8);
            }
            stype[c] = static_cast<uint8_t>(st);
            slen[c] = static_cast<uint8_t>(len);
            body += len;
        }
        const int64_t payload = hdr + body;
        if (payload > kMaxLocal) return false;
        const int64_t k = kp[r * ks];
        const int64_t cell = varint_len(payload) + varint_len(static_cast<uint64_t>(k)) + payload;
        if (!sink.fits(cell, 0, 8)) {
            sink.close(0x0D, 0);
            if (!sink.open()) return false;
        }
        uint8_t* p = sink.add(cell, 0, 8, k);
        p += put_varint(p, static_cast<uint64_t>(payload));
        p += put_varint(p, static_cast<uint64_t>(k));
        p += put_varint(p, static_cast<uint64_t>(hdr));
        // the rowid's column is NULL in the record
        for (int c = 0, t = 0; c < ncols; ++c) *p++ = c == L.key ? 0 : stype[t++];
        for (int c = 0; c < nsrc; ++c) {
            const int len = slen[c];
            if (len == 8) {
                const uint64_t be = __builtin_bswap64(ival[c]);
                std::memcpy(p, &be, 8);
            } else {
                put_be(p, ival[c], len);
            }
            p += len;
        }
    }
    sink.close(0x0D, 0);
    // interior levels up to one root
    std::vector<std::pair<int64_t, int64_t>> level = sink.children;
    constexpr int64_t kPerInterior = (kPage - 12) / 15;
    while (level.size() > 1) {
        const int64_t nchild = static_cast<int64_t>(level.size());
        const int64_t npages = (nchild + kPerInterior - 1) / kPerInterior;
        CellSink up{img};
        for (int64_t pg = 0, from = 0; pg < npages; ++pg) {
            const int64_t to = from + nchild / npages + (pg < nchild % npages ? 1 : 0);
            if (!up.open()) return false;
            for (int64_t c = from; c + 1 < to; ++c) {
                const int64_t cell = 4 + varint_len(static_cast<uint64_t>(level[c].second));
                uint8_t* p = up.add(cell, 0, 12, level[c].second);
                put_be(p, static_cast<uint64_t>(level[c].first), 4);
                put_varint(p + 4, static_cast<uint64_t>(level[c].second));
            }
            put_be(img.p + up.page * kPage + 8, static_cast<uint64_t>(level[to - 1].first), 4);
            up.last_key = level[to - 1].second;
            up.close(0x05, 0);
            from = to;
        }
        level = up.children;
    }
    const int64_t root = level[0].first;
    // page 1: the header, and the schema table's one row
    const int64_t pages = img.size / kPage;
    uint8_t* h = img.p;
    std::memset(h, 0, 100);
    std::memcpy(h, "SQLite format 3", 16);
    put_be(h + 16, 1, 2);  // 65536
    h[18] = 1, h[19] = 1, h[20] = 0, h[21] = 64, h[22] = 32, h[23] = 32;
    put_be(h + 24, 1, 4);
    put_be(h + 28, static_cast<uint64_t>(pages), 4);
    put_be(h + 40, 1, 4);  // schema cookie
    put_be(h + 44, 4, 4);  // schema format
    put_be(h + 56, 1, 4);  // UTF-8
    put_be(h + 92, 1, 4);
    put_be(h + 96, 3000000, 4);
    {
        const std::string* texts[4] = {nullptr, &L.name, &L.name, &L.sql};
        static const std::string kTable = "table";
        texts[0] = &kTable;
        int rlen = 0;
        const int rst = int_serial(root, rlen);
        uint64_t st[5];
        int64_t body = rlen, hdr = 0;
        for (int t = 0, c = 0; c < 5; ++c) {
            if (c == 3) {
                st[c] = static_cast<uint64_t>(rst);
            } else {
                st[c] = 2 * texts[t]->size() + 13;
                body += static_cast<int64_t>(texts[t++]->size());
            }
            hdr += varint_len(st[c]);
        }
        hdr = header_size(hdr);
        const int64_t payload = hdr + body;
        const int64_t cell = varint_len(static_cast<uint64_t>(payload)) + 1 + payload;
        if (payload > kMaxLocal - 100) return false;
        CellSink master{img};
        master.page = 0, master.top = kPage, master.n = 0;
        uint8_t* p = master.add(cell, 100, 8, 1);
        p += put_varint(p, static_cast<uint64_t>(payload));
        p += put_varint(p, 1);
        p += put_varint(p, static_cast<uint64_t>(hdr));
        for (int c = 0; c < 5; ++c) p += put_varint(p, st[c]);
        for (int t = 0, c = 0; c < 5; ++c) {
            if (c == 3) {
                put_be(p, static_cast<uint64_t>(root), rlen);
                p += rlen;
            } else {
                std::memcpy(p, texts[t]->data(), texts[t]->size());
                p += texts[t++]->size();
            }
        }
        master.close(0x0D, 100);
    }
    return true;
}

}  // namespace qk::sqlite
