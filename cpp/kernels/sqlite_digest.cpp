/*
 * Summarises a table as a row count and 128-bit sums of row hashes, read over a connection opened
 * for each call. table_facts finds the columns, a usable rowid name and the rowid range;
 * digest_rows can then hash one part of that range, and RowSums::add joins the parts. Addition
 * modulo 2^128 ignores order, so disjoint ranges that cover unchanged data give the totals of a
 * full scan. bind_library must have succeeded first, because everything here calls through g_api.
 */
#include "kernels/sqlite_digest.hpp"

#include "kernels/row_digest.hpp"

#include <cctype>

namespace qk::sqlite {
namespace {

// The library's SQLITE_TRANSIENT: the text is copied at once.
void (*const kTransient)(void*) = reinterpret_cast<void (*)(void*)>(-1);

// Compares without regard to case, since SQLite does so for column names: a column RowID hides the
// alias rowid. The casts matter because tolower is undefined for negative char values.
bool same_name(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && !b[i];
}

// The value of one cell of type `type` (an integer or double as one word, a text or blob as
// its length and bytes, NULL as nothing).
void take_value(ContentHash& h, sqlite3_stmt* st, int c, int type) {
    switch (type) {
        case kInteger:
            h.word(static_cast<uint64_t>(g_api.column_int64(st, c)));
            break;
        case kFloat: {
            const double v = g_api.column_double(st, c);
            uint64_t bits;
            // The bit pattern is hashed, so doubles are told apart by representation and not by
            // numeric equality.
            std::memcpy(&bits, &v, 8);
            h.word(bits);
            break;
        }
        case kText:
        case kBlob: {
            // The text is fetched before its length, so that column_bytes counts the UTF-8 form
            // just produced. A null pointer is hashed with length 0.
            const unsigned char* p = g_api.column_text(st, c);
            const int n = g_api.column_bytes(st, c);
            h.bytes(p, p ? static_cast<uint64_t>(n) : 0);
            break;
        }
        default:
            break;
    }
}

// The hash of one row: its number of cells, then its cells' values, the types of each 16
// cells in one word (4 bits each) after them.
void take_row(ContentHash& h, sqlite3_stmt* st, int ncols) {
    h.word(static_cast<uint64_t>(ncols));
    uint64_t types = 0;
    for (int c = 0; c < ncols; ++c) {
        const int type = g_api.column_type(st, c);
        take_value(h, st, c, type);
        // Integer, text, NULL gives 1 + (3 << 4) + (5 << 8) = 0x531. The types keep an integer
        // apart from a double with the same 8 bytes, and they are the only trace a NULL leaves.
        types |= static_cast<uint64_t>(type & 15) << (4 * (c & 15));
        // The word is written after the 16th cell or the last one, so 16 columns give one word and
        // 17 give two.
        if ((c & 15) == 15 || c + 1 == ncols) {
            h.word(types);
            types = 0;
        }
    }
}

// Index 0 is the high word and index 1 the low. An unsigned sum smaller than its operand has
// wrapped: 2^64 - 1 plus 2 leaves 1 and carries 1. Overflow of the high word is dropped.
void add128(uint64_t s[2], const uint64_t d[2]) {
    const uint64_t lo = s[1] + d[1];
    s[0] += d[0] + (lo < s[1] ? 1 : 0);
    s[1] = lo;
}

}  // namespace

void RowSums::add(const RowSums& o) {
    rows += o.rows;
    add128(all, o.all);
    add128(keys, o.keys);
}

// A missing table is not an error: the result is kOk with exists false. The inner blocks finalize
// each statement before the next one is prepared.
int table_facts(const std::string& db_path, int timeout_ms, const std::string& table,
                TableFacts& out, std::string& err) {
    out = TableFacts();
    Db db(db_path, timeout_ms, err);
    if (db.rc() != kOk) return db.rc();
    {
        Stmt st(db.get(), "SELECT sql FROM main.sqlite_master WHERE type='table' AND name=?1",
                err);
        if (st.rc() != kOk) return st.rc();
        g_api.bind_text(st.get(), 1, table.c_str(), static_cast<int>(table.size()), kTransient);
        const int rc = g_api.step(st.get());
        if (rc == kDone) return kOk;  // no such table
        if (rc != kRow) {
            err = g_api.errmsg(db.get());
            return rc;
        }
        out.exists = true;
        const unsigned char* sql = g_api.column_text(st.get(), 0);
        if (sql) out.sql = reinterpret_cast<const char*>(sql);
    }
    {
        Stmt st(db.get(), "PRAGMA main.table_xinfo(" + quoted(table) + ")", err);
        if (st.rc() != kOk) return st.rc();
        int rc;
        while ((rc = g_api.step(st.get())) == kRow) {
            const unsigned char* name = g_api.column_text(st.get(), 1);
            out.cols.emplace_back(name ? reinterpret_cast<const char*>(name) : "");
        }
        if (rc != kDone) {
            err = g_api.errmsg(db.get());
            return rc;
        }
    }
    // a name of the rowid that no column of the table takes
    for (const char* alias : {"_rowid_", "rowid", "oid"}) {
        bool taken = false;
        for (const auto& c : out.cols) taken = taken || same_name(c, alias);
        if (!taken) {
            out.rowid = alias;
            break;
        }
    }
    // With all three aliases taken by columns the rowid cannot be named, and the caller sees the
    // same empty name as for a table without one.
    if (out.rowid.empty()) return kOk;
    std::string ignored;
    Stmt st(db.get(),
            "SELECT min(" + out.rowid + "), max(" + out.rowid + ") FROM main." + quoted(table),
            ignored);
    if (st.rc() != kOk) {
        out.rowid.clear();  // a table without rowid
        return kOk;
    }
    const int rc = g_api.step(st.get());
    if (rc != kRow) {
        err = g_api.errmsg(db.get());
        return rc;
    }
    // An aggregate query yields one row even for an empty table, with NULL in both cells. The type
    // check tells that case apart, leaving has_rows false.
    if (g_api.column_type(st.get(), 0) == kInteger && g_api.column_type(st.get(), 1) == kInteger) {
        out.has_rows = true;
        out.lo = g_api.column_int64(st.get(), 0);
        out.hi = g_api.column_int64(st.get(), 1);
    }
    return kOk;
}

int digest_rows(const std::string& db_path, int timeout_ms, const std::string& table,
                const std::string& rowid, int64_t lo, int64_t hi, const std::string& key,
                RowSums& out, std::string& err) {
    out = RowSums();
    Db db(db_path, timeout_ms, err);
    if (db.rc() != kOk) return db.rc();
    std::string sql = "SELECT * FROM main." + quoted(table);
    // Both bounds are inclusive, so neighbouring parts must not share an end: 1 to 100, then 101
    // to 200. The name enters the SQL unquoted and should be the alias table_facts chose.
    if (!rowid.empty()) sql += " WHERE " + rowid + " >= ?1 AND " + rowid + " <= ?2";
    Stmt st(db.get(), sql, err);
    if (st.rc() != kOk) return st.rc();
    if (!rowid.empty()) {
        g_api.bind_int64(st.get(), 1, lo);
        g_api.bind_int64(st.get(), 2, hi);
    }
    const int ncols = g_api.column_count(st.get());
    int at = -1;
    for (int c = 0; c < ncols && at < 0; ++c) {
        const char* name = g_api.column_name(st.get(), c);
        // The match is exact, including case. Without one, at stays -1 and the key sums stay zero.
        if (name && key == name) at = c;
    }
    int rc;
    while ((rc = g_api.step(st.get())) == kRow) {
        ContentHash row;
        take_row(row, st.get(), ncols);
        uint64_t d[2];
        row.finish(d);
        // Adding instead of xor-ing keeps two equal rows from cancelling out.
        add128(out.all, d);
        if (at >= 0) {
            ContentHash k;
            const int type = g_api.column_type(st.get(), at);
            k.word(static_cast<uint64_t>(type));
            take_value(k, st.get(), at, type);
            k.finish(d);
            add128(out.keys, d);
        }
        ++out.rows;
    }
    // On failure out still holds the sums of the rows read so far, so it counts only when kOk is
    // returned.
    if (rc != kDone) {
        err = g_api.errmsg(db.get());
        return rc;
    }
    return kOk;
}

}  // namespace qk::sqlite
