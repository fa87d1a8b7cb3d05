#include "kernels/sqlite_rows.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qk::sqlite {

namespace {

// `name` as a quoted identifier.
std::string quoted(const std::string& name) {
    std::string q = "\"";
    for (char ch : name) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
}

struct sqlite3;
struct sqlite3_stmt;

constexpr int kOk = 0;
constexpr int kRow = 100;
constexpr int kDone = 101;
constexpr int kError = 1;
constexpr int kOpenReadWrite = 0x00000002;
constexpr int kOpenNoMutex = 0x00008000;
constexpr int kOpenCreate = 0x00000004;
constexpr int kConstraint = 19;
constexpr unsigned kDeserializeFreeOnClose = 1;

struct Api {
    int (*open_v2)(const char*, sqlite3**, int, const char*) = nullptr;
    int (*close_v2)(sqlite3*) = nullptr;
    int (*busy_timeout)(sqlite3*, int) = nullptr;
    int (*exec)(sqlite3*, const char*, void*, void*, char**) = nullptr;
    int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
    int (*step)(sqlite3_stmt*) = nullptr;
    int (*reset)(sqlite3_stmt*) = nullptr;
    int (*finalize)(sqlite3_stmt*) = nullptr;
    int (*bind_int64)(sqlite3_stmt*, int, int64_t) = nullptr;
    int (*bind_double)(sqlite3_stmt*, int, double) = nullptr;
    int (*bind_null)(sqlite3_stmt*, int) = nullptr;
    int (*bind_parameter_count)(sqlite3_stmt*) = nullptr;
    int (*column_count)(sqlite3_stmt*) = nullptr;
    int (*column_type)(sqlite3_stmt*, int) = nullptr;
    int64_t (*column_int64)(sqlite3_stmt*, int) = nullptr;
    double (*column_double)(sqlite3_stmt*, int) = nullptr;
    const char* (*column_name)(sqlite3_stmt*, int) = nullptr;
    const unsigned char* (*column_text)(sqlite3_stmt*, int) = nullptr;
    const char* (*errmsg)(sqlite3*) = nullptr;
    void (*free)(void*) = nullptr;
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
    // optional: images of databases
    unsigned char* (*serialize)(sqlite3*, const char*, int64_t*, unsigned) = nullptr;
    int (*deserialize)(sqlite3*, const char*, unsigned char*, int64_t, int64_t, unsigned) = nullptr;
};

Api g_api;
bool g_bound = false;
std::mutex g_bind_mutex;

template <class F>
bool take(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

int exec_on(sqlite3* db, const char* sql, std::string& err) {
    char* msg = nullptr;
    int rc = g_api.exec(db, sql, nullptr, nullptr, &msg);
    if (rc != kOk) err = msg ? msg : g_api.errmsg(db);
    if (msg) g_api.free(msg);
    return rc;
}

// One connection for the time of a call.
class Db {
public:
    Db(const std::string& path, int timeout_ms, std::string& err) {
        // The connection serves one thread: no locking of the library's own per call.
        rc_ = g_api.open_v2(path.c_str(), &db_, kOpenReadWrite | kOpenNoMutex, nullptr);
        if (rc_ != kOk) {
            err = db_ ? g_api.errmsg(db_) : "unable to open database file";
            return;
        }
        g_api.busy_timeout(db_, timeout_ms);
        // Pages are read through a memory map instead of one system call each.
        std::string ignored;
        exec("PRAGMA mmap_size=1073741824", ignored);
    }
    ~Db() {
        if (db_) g_api.close_v2(db_);
    }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    int rc() const { return rc_; }
    sqlite3* get() const { return db_; }
    int exec(const char* sql, std::string& err) { return exec_on(db_, sql, err); }

private:
    sqlite3* db_ = nullptr;
    int rc_ = kError;
};

class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql, std::string& err) {
        rc_ = g_api.prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc_ != kOk) err = g_api.errmsg(db);
    }
    ~Stmt() {
        if (stmt_) g_api.finalize(stmt_);
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    int rc() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = kError;
};

}  // namespace

std::string bind_library(const char* path) {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    if (g_bound) return "";
    // Only an object already in the process: never a library of our own choosing.
    void* lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return "the sqlite3 module's library is not loaded";
    Api a;
    bool ok = take(lib, "sqlite3_open_v2", a.open_v2) && take(lib, "sqlite3_close_v2", a.close_v2) &&
              take(lib, "sqlite3_busy_timeout", a.busy_timeout) && take(lib, "sqlite3_exec", a.exec) &&
              take(lib, "sqlite3_prepare_v2", a.prepare_v2) && take(lib, "sqlite3_step", a.step) &&
              take(lib, "sqlite3_reset", a.reset) && take(lib, "sqlite3_finalize", a.finalize) &&
              take(lib, "sqlite3_bind_int64", a.bind_int64) &&
              take(lib, "sqlite3_bind_double", a.bind_double) &&
              take(lib, "sqlite3_bind_null", a.bind_null) &&
              take(lib, "sqlite3_bind_parameter_count", a.bind_parameter_count) &&
              take(lib, "sqlite3_column_count", a.column_count) &&
              take(lib, "sqlite3_column_type", a.column_type) &&
              take(lib, "sqlite3_column_int64", a.column_int64) &&
              take(lib, "sqlite3_column_double", a.column_double) &&
              take(lib, "sqlite3_column_name", a.column_name) &&
              take(lib, "sqlite3_column_text", a.column_text) && take(lib, "sqlite3_errmsg", a.errmsg) &&
              take(lib, "sqlite3_free", a.free);
    ok = ok && take(lib, "sqlite3_bind_text", a.bind_text);
    // The handle stays open: the library lives as long as the process.
    if (!ok) return "the SQLite functions are not exported";
    if (!take(lib, "sqlite3_serialize", a.serialize) ||
        !take(lib, "sqlite3_deserialize", a.deserialize))
        a.serialize = nullptr, a.deserialize = nullptr;
    g_api = a;
    g_bound = true;
    return "";
}

bool available() {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    return g_bound;
}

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
    if (expected > 0) {
        out.cells.reserve(static_cast<size_t>(expected) * ncols);
        out.types.reserve(static_cast<size_t>(expected) * ncols);
    }
}

// Appends the statement's current row; false at a text or blob cell.
bool take_row(sqlite3_stmt* s, Rows& out) {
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
int run_each_row(sqlite3_stmt* s, Rows& out) {
    int rc;
    while ((rc = g_api.step(s)) == kRow)
        if (!take_row(s, out)) return kNotNumeric;
    return rc == kDone ? kOk : rc;
}

}  // namespace

int read_ids(const std::string& db_path, int timeout_ms, const std::string& range_sql,
             const std::string& each_sql, const std::string& key, const int64_t* ids,
             int64_t n_ids, Rows& out, std::string& err) {
    if (!available()) return kNoLibrary;
    out = Rows();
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
    // One read transaction for the whole slice.
    if (db.exec("BEGIN", err) != kOk) return kError;
    // The key range is scanned while the ids are dense in it (most rows scanned are wanted);
    // past that the rest are looked up one by one.
    sqlite3_stmt* r = range.get();
    g_api.bind_int64(r, 1, ids[0]);
    g_api.bind_int64(r, 2, ids[n_ids - 1]);
    int64_t j = 0, scanned = 0, kept = 0;
    int rc;
    while ((rc = g_api.step(r)) == kRow) {
        if (g_api.column_type(r, key_col) != kInteger) return kNotNumeric;
        const int64_t at = g_api.column_int64(r, key_col);
        while (j < n_ids && ids[j] < at) ++j;
        if (j == n_ids) break;
        ++scanned;
        // a key stored more than once gives each of its rows
        if (ids[j] == at) {
            if (!take_row(r, out)) return kNotNumeric;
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
            g_api.bind_int64(e, 1, ids[j]);
            rc = run_each_row(e, out);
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

namespace {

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
    return exec_on(db, "COMMIT", err);
}

}  // namespace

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

namespace {

// Buffers of images laid out here, kept for the next ones (their memory stays mapped and
// written: no page faults and no zeroing per image). Never destroyed: an image may go after
// the static objects at the process's end.
struct Pool {
    std::mutex mu;
    std::vector<std::pair<unsigned char*, int64_t>> bufs;
};
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}
constexpr size_t kPoolKept = 16;

struct PageBuf {
    unsigned char* p = nullptr;
    int64_t cap = 0, size = 0;
    bool reserve(int64_t n) {
        if (n <= cap) return true;
        const int64_t want = std::max(n, cap * 2);
        auto* q = static_cast<unsigned char*>(std::realloc(p, static_cast<size_t>(want)));
        if (!q) return false;
        p = q, cap = want;
        return true;
    }
};

PageBuf take_buffer() {
    PageBuf b;
    Pool& P = pool();
    std::lock_guard<std::mutex> lock(P.mu);
    if (!P.bufs.empty()) {
        b.p = P.bufs.back().first, b.cap = P.bufs.back().second;
        P.bufs.pop_back();
    }
    return b;
}

void give_back(unsigned char* p, int64_t cap) {
    if (!p) return;
    {
        Pool& P = pool();
        std::lock_guard<std::mutex> lock(P.mu);
        if (P.bufs.size() < kPoolKept) {
            P.bufs.emplace_back(p, cap);
            return;
        }
    }
    std::free(p);
}

}  // namespace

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

// Prepared statements of one connection by their text, prepared on first use.
struct StatementCache {
    std::vector<std::pair<std::string, sqlite3_stmt*>> stmts;
    ~StatementCache() { clear(); }
    // The statement `sql` on `db`; null (with `err`) when it fails to prepare.
    sqlite3_stmt* get(sqlite3* db, const std::string& sql, std::string& err) {
        for (auto& p : stmts)
            if (p.first == sql) return p.second;
        sqlite3_stmt* st = nullptr;
        if (g_api.prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != kOk) {
            err = g_api.errmsg(db);
            if (st) g_api.finalize(st);
            return nullptr;
        }
        stmts.emplace_back(sql, st);
        return st;
    }
    void clear() {
        for (auto& p : stmts) g_api.finalize(p.second);
        stmts.clear();
    }
};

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

thread_local Scratch t_scratch;

}  // namespace

int encode_rows(const std::vector<std::string>& schema, const std::string& sql,
                const std::vector<Column>& cols, int64_t nrows, Image& out, std::string& err) {
    if (!available() || !g_api.serialize || schema.empty()) return kNoLibrary;
    Scratch& sc = t_scratch;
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
    return kOk;
}

namespace {

// ---------------------------------------------------------------- images made here
// The rows of an append to a plain rowid table are laid out as the library lays them out (its
// record format and table b-tree in a file image of its own), without running the library's
// statements: the writer copies the records in as they are.

// How a table's rows make its records, when this code can make them: a rowid table whose
// INTEGER PRIMARY KEY is the rowid, no index, no constraint on the values.
struct Layout {
    bool ok = false;
    std::string name, sql;          // as the schema table holds them
    std::vector<std::string> cols;  // in the table's order
    std::vector<char> affinity;     // the library's letters: 'A' blob, 'B' text, 'C' numeric,
                                    // 'D' integer, 'E' real
    int key = -1;                   // the rowid's column
};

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

// The layout of `table` as the connection `db` holds it; `sqls` its statements.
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

// An image of a database holding the table of `L` with the rows of `cols` (named `names`), as
// an INSERT OR IGNORE of them into the empty table leaves it. False when this code does not
// make it (the library then does).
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

}  // namespace

struct Writer::Impl {
    std::mutex mu;
    std::unique_ptr<Db> db;
    // Prepared appends by their text (one per table).
    StatementCache stmts;
    // The log is copied into the database file on a thread of its own, on a connection of its
    // own, while the appends go on: about every `ckpt_bytes` bytes of rows appended.
    std::string path;
    int timeout_ms = 0;
    int64_t ckpt_bytes = 0, since_ckpt = 0, restart_bytes = 0;
    std::thread ckpt;
    std::mutex ckpt_mu;
    std::condition_variable ckpt_cv;
    bool ckpt_due = false, ckpt_stop = false, ckpt_running = false;
    // Bytes appended since the log last started again from its beginning. A log that is never
    // wholly copied while the appends go on grows with every append, and the commit's final
    // truncation frees all of it: past `restart_bytes` the writer copies the little the
    // checkpoint thread left itself (when that thread is idle), so that its next append
    // starts the log again.
    int64_t since_restart = 0;

    // The prepared statement `sql`, prepared on first use; null (with `err`) when it fails.
    sqlite3_stmt* prepared(const std::string& sql, std::string& err) {
        return stmts.get(db->get(), sql, err);
    }
    void finalize_all() { stmts.clear(); }
    // The statements of the tables appended to (read on the first append to each).
    std::mutex schema_mu;
    struct Known {
        std::string table;
        std::vector<std::string> sqls;
        Layout layout;
    };
    std::vector<Known> schemas;
    // What is known of `table`, or null (with schema_mu held).
    const Known* known(const std::string& table) const {
        for (auto& k : schemas)
            if (k.table == table) return &k;
        return nullptr;
    }
    // The statements that made `table` and its indexes as the database holds them now; empty
    // when the table has triggers (its appends then go the plain way) or is not there.
    std::vector<std::string> read_schema(const std::string& table) {
        std::vector<std::string> sqls;
        sqlite3_stmt* st = nullptr;
        const char* q =
            "SELECT type, sql FROM main.sqlite_master WHERE tbl_name=?1 AND sql IS NOT NULL "
            "ORDER BY type<>'table', rowid";
        bool ok = g_api.prepare_v2(db->get(), q, -1, &st, nullptr) == kOk &&
                  g_api.bind_text(st, 1, table.c_str(), static_cast<int>(table.size()),
                                  reinterpret_cast<void (*)(void*)>(-1)) == kOk;
        while (ok && g_api.step(st) == kRow) {
            const unsigned char* type = g_api.column_text(st, 0);
            const unsigned char* text = g_api.column_text(st, 1);
            const std::string t = type ? reinterpret_cast<const char*>(type) : "";
            ok = (t == "table" || t == "index") && text;
            if (ok) sqls.emplace_back(reinterpret_cast<const char*>(text));
        }
        if (st) g_api.finalize(st);
        if (!ok || sqls.empty()) sqls.clear();
        return sqls;
    }
    void learn_schema(const std::string& table) {
        {
            std::lock_guard<std::mutex> lock(schema_mu);
            if (known(table)) return;
        }
        Known k{table, read_schema(table), Layout()};
        if (!k.sqls.empty()) k.layout = read_layout(db->get(), table, k.sqls);
        std::lock_guard<std::mutex> lock(schema_mu);
        schemas.push_back(std::move(k));
    }
    void checkpoint_loop() {
        std::string err;
        Db own(path, timeout_ms, err);
        for (;;) {
            std::unique_lock<std::mutex> lock(ckpt_mu);
            ckpt_cv.wait(lock, [this] { return ckpt_due || ckpt_stop; });
            if (ckpt_stop) return;
            ckpt_due = false;
            ckpt_running = true;
            lock.unlock();
            // Busy (another checkpoint runs) or failed: the next one, or the last, does it.
            if (own.rc() == kOk) own.exec("PRAGMA wal_checkpoint(PASSIVE)", err);
            lock.lock();
            ckpt_running = false;
        }
    }
    void restart_log() {
        if (since_restart < restart_bytes) return;
        {
            std::lock_guard<std::mutex> lock(ckpt_mu);
            if (ckpt_running || ckpt_due) return;
        }
        sqlite3_stmt* st = nullptr;
        if (g_api.prepare_v2(db->get(), "PRAGMA main.wal_checkpoint(PASSIVE)", -1, &st, nullptr) == kOk &&
            g_api.step(st) == kRow && g_api.column_int64(st, 0) == 0 &&
            g_api.column_int64(st, 1) == g_api.column_int64(st, 2))
            since_restart = 0;
        if (st) g_api.finalize(st);
    }
    void wake_checkpoint(int64_t bytes) {
        since_restart += bytes;
        since_ckpt += bytes;
        if (since_ckpt < ckpt_bytes) return;
        since_ckpt = 0;
        if (!ckpt.joinable()) ckpt = std::thread([this] { checkpoint_loop(); });
        {
            std::lock_guard<std::mutex> lock(ckpt_mu);
            ckpt_due = true;
        }
        ckpt_cv.notify_one();
    }
    void stop_checkpoints() {
        if (!ckpt.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(ckpt_mu);
            ckpt_stop = true;
        }
        ckpt_cv.notify_one();
        ckpt.join();
        ckpt_stop = false;
    }
};

Writer::Writer(const std::string& db_path, int timeout_ms, int checkpoint_pages,
               std::string& err)
    : impl_(new Impl), rc_(kNoLibrary) {
    if (!available()) {
        err = "the SQLite library is not bound";
        return;
    }
    impl_->path = db_path;
    impl_->timeout_ms = timeout_ms;
    impl_->ckpt_bytes = static_cast<int64_t>(checkpoint_pages < 1 ? 1 : checkpoint_pages) * 4096;
    impl_->restart_bytes = impl_->ckpt_bytes * 8;
    impl_->db = std::make_unique<Db>(db_path, timeout_ms, err);
    rc_ = impl_->db->rc();
    if (rc_ != kOk) return;
    // Commits skip their sync only where the log makes that safe.
    Stmt mode(impl_->db->get(), "PRAGMA journal_mode=WAL", err);
    rc_ = mode.rc();
    if (rc_ != kOk) return;
    rc_ = g_api.step(mode.get());
    if (rc_ != kRow) {
        err = g_api.errmsg(impl_->db->get());
        rc_ = rc_ == kOk || rc_ == kDone ? kError : rc_;
        return;
    }
    const unsigned char* text = g_api.column_text(mode.get(), 0);
    if (!text || std::strcmp(reinterpret_cast<const char*>(text), "wal") != 0) {
        err = "the database is not in WAL mode";
        rc_ = kError;
        return;
    }
    // The checkpoints run on their own thread (the appends never copy the log themselves).
    rc_ = impl_->db->exec("PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0", err);
}

Writer::~Writer() {
    std::string ignored;
    close(ignored);
    delete impl_;
}

int Writer::insert(const std::string& sql, const std::vector<Column>& cols, int64_t nrows,
                   std::string& err, const std::string& table) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (rc_ != kOk || !impl_->db) {
        err = "the writer is closed";
        return rc_ != kOk ? rc_ : kError;
    }
    sqlite3* db = impl_->db->get();
    sqlite3_stmt* s = impl_->prepared(sql, err);
    if (!s) return kError;
    // The statement of several rows, when the library takes it (else the rows go one by one).
    const int k = rows_per_step(static_cast<int>(cols.size()));
    const std::string several = several_rows_sql(sql, k);
    std::string ignored;
    sqlite3_stmt* many = several.empty() ? nullptr : impl_->prepared(several, ignored);
    impl_->restart_log();
    const int rc = insert_on(db, s, many, k, cols, nrows, err);
    if (rc == kOk) impl_->wake_checkpoint(nrows * static_cast<int64_t>(cols.size() + 1) * 8);
    if (rc == kOk && !table.empty() && g_api.serialize) impl_->learn_schema(table);
    return rc;
}

std::vector<std::string> Writer::table_schema(const std::string& table) {
    std::lock_guard<std::mutex> lock(impl_->schema_mu);
    const Impl::Known* k = impl_->known(table);
    return k ? k->sqls : std::vector<std::string>();
}

int Writer::encode(const std::string& table, const std::vector<std::string>& names,
                   const std::string& sql, const std::vector<Column>& cols, int64_t nrows,
                   bool natively, Image& out, std::string& err) {
    std::vector<std::string> schema;
    Layout layout;
    {
        std::lock_guard<std::mutex> lock(impl_->schema_mu);
        if (const Impl::Known* k = impl_->known(table)) {
            schema = k->sqls;
            if (natively) layout = k->layout;
        }
    }
    if (schema.empty()) return kNoLibrary;
    if (layout.ok) {
        PageBuf buf = take_buffer();
        if (make_image(layout, names, cols, nrows, buf)) {
            out.reset();
            out.data_ = buf.p;
            out.size_ = buf.size;
            out.cap_ = buf.cap;
            out.pooled_ = true;
            out.schema_ = schema;
            return kOk;
        }
        give_back(buf.p, buf.cap);
    }
    return encode_rows(schema, sql, cols, nrows, out, err);
}

bool Writer::encodes_natively(const std::string& table) {
    std::lock_guard<std::mutex> lock(impl_->schema_mu);
    const Impl::Known* k = impl_->known(table);
    return k && k->layout.ok && g_api.deserialize;
}

int Writer::insert_image(const std::string& table, Image& image, std::string& err) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (rc_ != kOk || !impl_->db || image.empty() || !g_api.deserialize) {
        err = "the writer takes no images";
        return kError;
    }
    // the table as it is now (made again since the image's schema was learnt: not taken)
    if (impl_->read_schema(table) != image.schema_) {
        err = "the rows were encoded for another table";
        return kError;
    }
    sqlite3* db = impl_->db->get();
    // The image sits in a database attached for it, detached (its memory freed) afterwards.
    if (exec_on(db, "ATTACH DATABASE ':memory:' AS qm_rows", err) != kOk) return kError;
    struct Detach {
        sqlite3* db;
        ~Detach() {
            std::string ignored;
            exec_on(db, "DETACH DATABASE qm_rows", ignored);
        }
    } detach{db};
    unsigned char* data = image.data_;
    const int64_t size = image.size_;
    unsigned flags = 0;
    if (!image.pooled_) {
        // the library owns its own buffer from here (it frees it also when this fails)
        image.data_ = nullptr;
        image.size_ = 0;
        flags = kDeserializeFreeOnClose;
    }  // else the image keeps its buffer until it is detached (before this returns)
    int rc = g_api.deserialize(db, "qm_rows", data, size, size, flags);
    if (rc != kOk) {
        err = g_api.errmsg(db);
        return rc;
    }
    const std::string q = quoted(table);
    const std::string from = " INTO main." + q + " SELECT * FROM qm_rows." + q;
    impl_->restart_log();
    rc = exec_on(db, "BEGIN IMMEDIATE", err);
    if (rc != kOk) return rc;
    // A plain INSERT of a whole table copies its records as they are; a key stored already
    // stops it, and the rows then go in as INSERT OR IGNORE puts them.
    std::string ignored;
    rc = exec_on(db, ("INSERT" + from).c_str(), ignored);
    if (rc == kConstraint || (rc & 0xff) == kConstraint)
        rc = exec_on(db, ("INSERT OR IGNORE" + from).c_str(), err);
    else if (rc != kOk)
        err = ignored;
    if (rc == kOk) rc = exec_on(db, "COMMIT", err);
    if (rc != kOk) exec_on(db, "ROLLBACK", ignored);
    if (rc == kOk) impl_->wake_checkpoint(size);
    return rc;
}

int Writer::checkpoint(std::string& err) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (rc_ != kOk || !impl_->db) return kOk;
    return impl_->db->exec("PRAGMA wal_checkpoint(TRUNCATE)", err);
}

int Writer::close(std::string& err) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->db) return kOk;
    impl_->stop_checkpoints();
    int rc = kOk;
    if (rc_ == kOk) rc = impl_->db->exec("PRAGMA wal_checkpoint(TRUNCATE)", err);
    impl_->finalize_all();
    impl_->db.reset();
    return rc;
}

}  // namespace qk::sqlite
