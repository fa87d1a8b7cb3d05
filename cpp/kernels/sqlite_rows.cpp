// Reads and one-connection appends of numeric rows, and images encoded by the library (see
// sqlite_rows.hpp).
#include "kernels/sqlite_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "kernels/sqlite_pages.hpp"

namespace qk::sqlite {

namespace {

void start_rows(sqlite3_stmt* s, int64_t expected, Rows& out) {
    const int ncols = g_api.column_count(s);
    out = Rows();
    out.names.reserve(ncols);
    for (int c = 0; c < ncols; ++c) {
        const char* name = g_api.column_name(s, c);
        out.names.emplace_back(name ? name : "");
    }
    out.n_int.assign(ncols, 0);
    out.n_null.assign(ncols, 0);
    out.n_text.assign(ncols, 0);
    if (expected > 0) {
        out.cells.reserve(static_cast<size_t>(expected) * ncols);
        out.types.reserve(static_cast<size_t>(expected) * ncols);
    }
}

// Appends the statement's current row; false at a blob cell, or a text cell outside the
// column `text_col`.
bool take_row(sqlite3_stmt* s, int text_col, Rows& out) {
    const int ncols = static_cast<int>(out.names.size());
    for (int c = 0; c < ncols; ++c) {
        const int t = g_api.column_type(s, c);
        int64_t bits = 0;
        if (t == kInteger) {
            bits = g_api.column_int64(s, c);
            ++out.n_int[c];
        } else if (t == kFloat) {
            const double v = g_api.column_double(s, c);
            std::memcpy(&bits, &v, sizeof bits);
        } else if (t == kNull) {
            ++out.n_null[c];
        } else if (t == kText && c == text_col) {
            const unsigned char* p = g_api.column_text(s, c);
            const int n = g_api.column_bytes(s, c);
            if (!p && n) return false;
            bits = static_cast<int64_t>(out.text_at.size()) - 1;
            if (n) out.text.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
            out.text_at.push_back(static_cast<int64_t>(out.text.size()));
            ++out.n_text[c];
        } else {
            return false;
        }
        out.cells.push_back(bits);
        out.types.push_back(static_cast<uint8_t>(t));
    }
    ++out.nrows;
    return true;
}

std::string binding_count_error(int want, int64_t given) {
    return "Incorrect number of bindings supplied. The current statement uses " +
           std::to_string(want) + ", and there are " + std::to_string(given) + " supplied.";
}

// Runs `s` (bound) to its end, keeping every row.
int run_each_row(sqlite3_stmt* s, int text_col, Rows& out) {
    int rc;
    while ((rc = g_api.step(s)) == kRow)
        if (!take_row(s, text_col, out)) return kNotNumeric;
    return rc == kDone ? kOk : rc;
}

// Integer keys of a read.
struct IntKeyList {
    IntKeyList(const int64_t* ids_, int64_t n_) : ids(ids_), n(n_) {}
    const int64_t* ids;
    int64_t n;
    static constexpr bool kTexts = false;
    int64_t size() const { return n; }
    int bind(sqlite3_stmt* s, int at, int64_t j) const { return g_api.bind_int64(s, at, ids[j]); }
    // The row's key as the one compared next; false when it is not an integer.
    bool row_key(sqlite3_stmt* s, int c) {
        if (g_api.column_type(s, c) != kInteger) return false;
        key_ = g_api.column_int64(s, c);
        return true;
    }
    // ids[j] against the row's key: below 0, 0 or above.
    int compare(int64_t j) const { return ids[j] < key_ ? -1 : (ids[j] == key_ ? 0 : 1); }

private:
    int64_t key_ = 0;
};

// Text keys of a read, compared as the BINARY collation compares them (bytes, then length).
struct TextKeyList {
    explicit TextKeyList(const TextKeys& k_) : k(k_) {}
    TextKeys k;
    static constexpr bool kTexts = true;
    int64_t size() const { return k.n; }
    int bind(sqlite3_stmt* s, int at, int64_t j) const {
        return g_api.bind_text(s, at, k.data + k.offsets[j],
                               static_cast<int>(k.offsets[j + 1] - k.offsets[j]), nullptr);
    }
    bool row_key(sqlite3_stmt* s, int c) {
        if (g_api.column_type(s, c) != kText) return false;
        key_ = reinterpret_cast<const char*>(g_api.column_text(s, c));
        len_ = g_api.column_bytes(s, c);
        return key_ != nullptr || len_ == 0;
    }
    int compare(int64_t j) const {
        const int64_t n = k.offsets[j + 1] - k.offsets[j];
        const int64_t m = std::min<int64_t>(n, len_);
        const int c = m ? std::memcmp(k.data + k.offsets[j], key_, static_cast<size_t>(m)) : 0;
        if (c != 0) return c;
        return n < len_ ? -1 : (n == len_ ? 0 : 1);
    }

private:
    const char* key_ = nullptr;
    int64_t len_ = 0;
};

// The rows of the ascending keys `ids` (see read_ids), the key column's text cells kept for
// text keys.
template <class Keys>
int read_keys(const std::string& db_path, int timeout_ms, const std::string& range_sql,
              const std::string& each_sql, const std::string& key, Keys ids, Rows& out,
              std::string& err) {
    if (!available()) return kNoLibrary;
    out = Rows();
    const int64_t n_ids = ids.size();
    if (n_ids == 0) return kOk;
    Db db(db_path, timeout_ms, err);
    if (db.rc() != kOk) return db.rc();
    Stmt range(db.get(), range_sql, err);
    if (range.rc() != kOk) return range.rc();
    Stmt each(db.get(), each_sql, err);
    if (each.rc() != kOk) return each.rc();
    if (g_api.bind_parameter_count(range.get()) != 2 || g_api.bind_parameter_count(each.get()) != 1) {
        err = "unexpected parameters";
        return kError;
    }
    start_rows(range.get(), n_ids, out);
    int key_col = -1;
    for (size_t c = 0; c < out.names.size(); ++c)
        if (out.names[c] == key) key_col = static_cast<int>(c);
    if (key_col < 0) {
        err = "no key column";
        return kError;
    }
    const int text_col = Keys::kTexts ? key_col : -1;
    // One read transaction for the whole slice.
    if (db.exec("BEGIN", err) != kOk) return kError;
    // The key range is scanned while the ids are dense in it (most rows scanned are wanted);
    // past that the rest are looked up one by one.
    sqlite3_stmt* r = range.get();
    ids.bind(r, 1, 0);
    ids.bind(r, 2, n_ids - 1);
    int64_t j = 0, scanned = 0, kept = 0;
    int rc;
    while ((rc = g_api.step(r)) == kRow) {
        if (!ids.row_key(r, key_col)) return kNotNumeric;
        while (j < n_ids && ids.compare(j) < 0) ++j;
        if (j == n_ids) break;
        ++scanned;
        // a key stored more than once gives each of its rows
        if (ids.compare(j) == 0) {
            if (!take_row(r, text_col, out)) return kNotNumeric;
            ++kept;
        } else if (scanned > 3 * kept + 256) {
            break;  // ids[j] and the ids after it are above every key taken
        }
    }
    if (rc != kRow && rc != kDone) {
        err = g_api.errmsg(db.get());
        return rc;
    }
    g_api.reset(r);
    if (rc == kRow && j < n_ids) {
        // sparse: the remaining ids one by one (all of them above the last key scanned)
        sqlite3_stmt* e = each.get();
        for (; j < n_ids; ++j) {
            ids.bind(e, 1, j);
            rc = run_each_row(e, text_col, out);
            g_api.reset(e);
            if (rc != kOk) {
                if (rc != kNotNumeric) err = g_api.errmsg(db.get());
                return rc;
            }
        }
    }
    std::string ignored;
    db.exec("COMMIT", ignored);
    return kOk;
}

}  // namespace

int read_ids(const std::string& db_path, int timeout_ms, const std::string& range_sql,
             const std::string& each_sql, const std::string& key, const int64_t* ids,
             int64_t n_ids, Rows& out, std::string& err) {
    return read_keys(db_path, timeout_ms, range_sql, each_sql, key, IntKeyList(ids, n_ids), out,
                     err);
}

int read_text_ids(const std::string& db_path, int timeout_ms, const std::string& range_sql,
                  const std::string& each_sql, const std::string& key, const TextKeys& ids,
                  Rows& out, std::string& err) {
    return read_keys(db_path, timeout_ms, range_sql, each_sql, key, TextKeyList(ids), out, err);
}

void column_i64(const Rows& rows, int64_t c, int64_t* out) {
    const int64_t ncols = static_cast<int64_t>(rows.names.size());
    const int64_t* cell = rows.cells.data() + c;
    for (int64_t r = 0; r < rows.nrows; ++r, cell += ncols) out[r] = *cell;
}

void column_f64(const Rows& rows, int64_t c, double* out) {
    const int64_t ncols = static_cast<int64_t>(rows.names.size());
    const int64_t* cell = rows.cells.data() + c;
    const uint8_t* type = rows.types.data() + c;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int64_t r = 0; r < rows.nrows; ++r, cell += ncols, type += ncols) {
        if (*type == kFloat)
            std::memcpy(out + r, cell, sizeof(double));
        else if (*type == kInteger)
            out[r] = static_cast<double>(*cell);
        else
            out[r] = nan;
    }
}

// Rows bound per step of a statement of several rows: at most 999 values (the library's
// smallest limit of parameters), at most 16 rows.
int rows_per_step(int ncols) {
    const int k = ncols > 0 ? 999 / ncols : 1;
    return k < 1 ? 1 : (k > 16 ? 16 : k);
}

// The one-row append `sql` ("... VALUES (?,...,?)") made to append `k` rows at a time; empty
// when its text is not of that form.
std::string several_rows_sql(const std::string& sql, int k) {
    const size_t at = sql.rfind(" VALUES (");
    if (k < 2 || at == std::string::npos || sql.back() != ')' ||
        sql.find_first_of(")(", at + 9) != sql.size() - 1)
        return "";
    const std::string tuple = sql.substr(at + 8);
    std::string out = sql;
    out.reserve(sql.size() + (tuple.size() + 1) * (k - 1));
    for (int i = 1; i < k; ++i) out += "," + tuple;
    return out;
}

namespace {

// Binds rows [r, r + k) of `cols` to the parameters of `s`.
int bind_rows(sqlite3_stmt* s, const std::vector<Column>& cols, int64_t r, int k) {
    const int ncols = static_cast<int>(cols.size());
    int rc = kOk;
    for (int i = 0; i < k; ++i, ++r) {
        for (int c = 0; c < ncols && rc == kOk; ++c) {
            const Column& col = cols[c];
            const int at = i * ncols + c + 1;
            if (col.i) {
                rc = g_api.bind_int64(s, at, col.i[r * col.stride]);
            } else {
                const double v = col.f[r * col.stride];
                rc = std::isnan(v) ? g_api.bind_null(s, at) : g_api.bind_double(s, at, v);
            }
        }
        if (rc != kOk) break;
    }
    return rc;
}

}  // namespace

// The rows of an append on `db` in one transaction: `many` (when not null) appends `k` rows
// per step, `s` the rest one by one. Rows go in in their order (of two rows of one key, an
// INSERT OR IGNORE keeps the first).
int insert_on(sqlite3* db, sqlite3_stmt* s, sqlite3_stmt* many, int k,
              const std::vector<Column>& cols, int64_t nrows, std::string& err) {
    const int ncols = static_cast<int>(cols.size());
    if (g_api.bind_parameter_count(s) != ncols) {
        err = binding_count_error(g_api.bind_parameter_count(s), ncols);
        return kError;
    }
    if (many && g_api.bind_parameter_count(many) != ncols * k) many = nullptr;
    int rc = exec_on(db, "BEGIN IMMEDIATE", err);
    if (rc != kOk) return rc;
    for (int64_t r = 0; rc == kOk && r < nrows;) {
        sqlite3_stmt* st = many && nrows - r >= k ? many : s;
        const int step = st == s ? 1 : k;
        rc = bind_rows(st, cols, r, step);
        if (rc != kOk) {
            err = g_api.errmsg(db);
            break;
        }
        rc = g_api.step(st);
        if (rc != kDone) {
            err = g_api.errmsg(db);
            g_api.reset(st);
            break;
        }
        rc = g_api.reset(st);
        if (rc != kOk) err = g_api.errmsg(db);
        r += step;
    }
    g_api.reset(s);
    if (many) g_api.reset(many);
    if (rc != kOk) {
        std::string ignored;
        exec_on(db, "ROLLBACK", ignored);
        return rc;
    }
    // A commit refused (a full disk, a file that cannot be written) leaves nothing behind.
    rc = exec_on(db, "COMMIT", err);
    if (rc != kOk) {
        std::string ignored;
        exec_on(db, "ROLLBACK", ignored);
    }
    return rc;
}

int insert_rows(const std::string& db_path, int timeout_ms, const std::string& sql,
                const std::vector<Column>& cols, int64_t nrows, std::string& err) {
    if (!available()) return kNoLibrary;
    Db db(db_path, timeout_ms, err);
    if (db.rc() != kOk) return db.rc();
    Stmt st(db.get(), sql, err);
    if (st.rc() != kOk) return st.rc();
    const int k = rows_per_step(static_cast<int>(cols.size()));
    const std::string several = nrows >= k ? several_rows_sql(sql, k) : "";
    std::string ignored;
    std::unique_ptr<Stmt> many;
    if (!several.empty()) many = std::make_unique<Stmt>(db.get(), several, ignored);
    return insert_on(db.get(), st.get(), many && many->rc() == kOk ? many->get() : nullptr, k,
                     cols, nrows, err);
}

Image::~Image() { reset(); }

void Image::reset() {
    if (data_) {
        if (pooled_)
            give_back(data_, cap_);
        else
            g_api.free(data_);
    }
    data_ = nullptr;
    size_ = cap_ = 0;
    pooled_ = false;
}

namespace {

// The calling thread's database in memory for encoding appends, made by one schema at a time.
struct Scratch {
    sqlite3* db = nullptr;
    std::vector<std::string> schema;
    StatementCache stmts;
    ~Scratch() { reset(); }
    void reset() {
        stmts.clear();
        if (db) g_api.close_v2(db);
        db = nullptr;
        schema.clear();
    }
    sqlite3_stmt* prepared(const std::string& sql, std::string& err) {
        return stmts.get(db, sql, err);
    }
};

// Databases in memory of encodes done, kept for the next ones while they are small: one that
// held a larger append is closed (its pages would stay with it). Never destroyed, as the pool
// of image buffers.
struct ScratchPool {
    std::mutex mu;
    std::vector<std::pair<std::unique_ptr<Scratch>, int64_t>> idle;  // and its last image's bytes
    int64_t bytes = 0;
};
ScratchPool& scratch_pool() {
    static ScratchPool* p = new ScratchPool;
    return *p;
}
constexpr int64_t kScratchKeptBytes = 8 << 20;  // the largest kept
constexpr int64_t kScratchPoolBytes = 64 << 20;

// An idle database made by `schema` if one is kept, else another idle one, else a new one.
std::unique_ptr<Scratch> take_scratch(const std::vector<std::string>& schema) {
    ScratchPool& P = scratch_pool();
    std::lock_guard<std::mutex> lock(P.mu);
    if (P.idle.empty()) return std::make_unique<Scratch>();
    size_t at = P.idle.size() - 1;
    for (size_t i = 0; i < P.idle.size(); ++i)
        if (P.idle[i].first->schema == schema) at = i;
    std::unique_ptr<Scratch> sc = std::move(P.idle[at].first);
    P.bytes -= P.idle[at].second;
    P.idle.erase(P.idle.begin() + static_cast<std::ptrdiff_t>(at));
    return sc;
}

void keep_scratch(std::unique_ptr<Scratch> sc, int64_t bytes) {
    if (!sc->db || bytes > kScratchKeptBytes) return;
    ScratchPool& P = scratch_pool();
    std::lock_guard<std::mutex> lock(P.mu);
    if (P.bytes + bytes > kScratchPoolBytes) return;
    P.bytes += bytes;
    P.idle.emplace_back(std::move(sc), bytes);
}

}  // namespace

void release_scratch() {
    std::vector<std::pair<std::unique_ptr<Scratch>, int64_t>> gone;
    ScratchPool& P = scratch_pool();
    {
        std::lock_guard<std::mutex> lock(P.mu);
        gone.swap(P.idle);
        P.bytes = 0;
    }
}

void scratch_kept(int64_t& n, int64_t& bytes) {
    ScratchPool& P = scratch_pool();
    std::lock_guard<std::mutex> lock(P.mu);
    n = static_cast<int64_t>(P.idle.size());
    bytes = P.bytes;
}

int encode_rows(const std::vector<std::string>& schema, const std::string& sql,
                const std::vector<Column>& cols, int64_t nrows, Image& out, std::string& err) {
    if (!available() || !g_api.serialize || schema.empty()) return kNoLibrary;
    std::unique_ptr<Scratch> held = take_scratch(schema);
    Scratch& sc = *held;
    int rc = kOk;
    if (sc.db && sc.schema != schema) sc.reset();
    if (!sc.db) {
        rc = g_api.open_v2(":memory:", &sc.db, kOpenReadWrite | kOpenCreate | kOpenNoMutex, nullptr);
        if (rc != kOk) {
            err = sc.db ? g_api.errmsg(sc.db) : "unable to open a database in memory";
            sc.reset();
            return rc;
        }
        rc = exec_on(sc.db, "PRAGMA journal_mode=OFF", err);
        for (size_t i = 0; rc == kOk && i < schema.size(); ++i) rc = exec_on(sc.db, schema[i].c_str(), err);
        if (rc != kOk) {
            sc.reset();
            return rc;
        }
        sc.schema = schema;
    } else {
        // empty again: every table of the schema (one)
        sqlite3_stmt* names = nullptr;
        rc = g_api.prepare_v2(sc.db, "SELECT name FROM sqlite_master WHERE type='table'", -1,
                              &names, nullptr);
        std::vector<std::string> tables;
        while (rc == kOk && g_api.step(names) == kRow) {
            const unsigned char* t = g_api.column_text(names, 0);
            if (t) tables.emplace_back(reinterpret_cast<const char*>(t));
        }
        if (names) g_api.finalize(names);
        for (auto& t : tables) {
            const std::string q = "DELETE FROM " + quoted(t);
            if (rc == kOk) rc = exec_on(sc.db, q.c_str(), err);
        }
        if (rc != kOk) {
            sc.reset();
            return rc;
        }
    }
    sqlite3_stmt* s = sc.prepared(sql, err);
    if (!s) return kError;
    const int k = rows_per_step(static_cast<int>(cols.size()));
    const std::string several = several_rows_sql(sql, k);
    std::string ignored;
    sqlite3_stmt* many = several.empty() ? nullptr : sc.prepared(several, ignored);
    rc = insert_on(sc.db, s, many, k, cols, nrows, err);
    if (rc != kOk) return rc;
    int64_t size = 0;
    unsigned char* data = g_api.serialize(sc.db, "main", &size, 0);
    if (!data) {
        err = "the rows could not be serialized";
        return kError;
    }
    out.reset();
    out.data_ = data;
    out.size_ = size;
    out.schema_ = schema;
    keep_scratch(std::move(held), size);
    return kOk;
}

}  // namespace qk::sqlite
