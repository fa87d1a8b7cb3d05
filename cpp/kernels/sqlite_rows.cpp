#include "kernels/sqlite_rows.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qk::sqlite {

namespace {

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

Image::~Image() {
    if (data_) g_api.free(data_);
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
            std::string q = "DELETE FROM \"";
            for (char ch : t) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
            q += "\"";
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
    if (out.data_) g_api.free(out.data_);
    out.data_ = data;
    out.size_ = size;
    out.schema_ = schema;
    return kOk;
}

struct Writer::Impl {
    std::mutex mu;
    std::unique_ptr<Db> db;
    // Prepared appends by their text (one per table).
    StatementCache stmts;
    // The log is copied into the database file on a thread of its own, on a connection of its
    // own, while the appends go on: about every `ckpt_bytes` bytes of rows appended.
    std::string path;
    int timeout_ms = 0;
    int64_t ckpt_bytes = 0, since_ckpt = 0;
    std::thread ckpt;
    std::mutex ckpt_mu;
    std::condition_variable ckpt_cv;
    bool ckpt_due = false, ckpt_stop = false;

    // The prepared statement `sql`, prepared on first use; null (with `err`) when it fails.
    sqlite3_stmt* prepared(const std::string& sql, std::string& err) {
        return stmts.get(db->get(), sql, err);
    }
    void finalize_all() { stmts.clear(); }
    // The statements of the tables appended to (read on the first append to each).
    std::mutex schema_mu;
    std::vector<std::pair<std::string, std::vector<std::string>>> schemas;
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
            for (auto& p : schemas)
                if (p.first == table) return;
        }
        std::vector<std::string> sqls = read_schema(table);
        std::lock_guard<std::mutex> lock(schema_mu);
        schemas.emplace_back(table, sqls);
    }
    void checkpoint_loop() {
        std::string err;
        Db own(path, timeout_ms, err);
        for (;;) {
            std::unique_lock<std::mutex> lock(ckpt_mu);
            ckpt_cv.wait(lock, [this] { return ckpt_due || ckpt_stop; });
            if (ckpt_stop) return;
            ckpt_due = false;
            lock.unlock();
            // Busy (another checkpoint runs) or failed: the next one, or the last, does it.
            if (own.rc() == kOk) own.exec("PRAGMA wal_checkpoint(PASSIVE)", err);
        }
    }
    void wake_checkpoint(int64_t bytes) {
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
    const int rc = insert_on(db, s, many, k, cols, nrows, err);
    if (rc == kOk) impl_->wake_checkpoint(nrows * static_cast<int64_t>(cols.size() + 1) * 8);
    if (rc == kOk && !table.empty() && g_api.serialize) impl_->learn_schema(table);
    return rc;
}

std::vector<std::string> Writer::table_schema(const std::string& table) {
    std::lock_guard<std::mutex> lock(impl_->schema_mu);
    for (auto& p : impl_->schemas)
        if (p.first == table) return p.second;
    return {};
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
    image.data_ = nullptr;
    image.size_ = 0;
    // the library owns the buffer from here (it frees it also when this fails)
    int rc = g_api.deserialize(db, "qm_rows", data, size, size,
                               kDeserializeFreeOnClose);
    if (rc != kOk) {
        err = g_api.errmsg(db);
        return rc;
    }
    std::string q;
    for (char ch : table) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    const std::string from = " INTO main.\"" + q + "\" SELECT * FROM qm_rows.\"" + q + "\"";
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
