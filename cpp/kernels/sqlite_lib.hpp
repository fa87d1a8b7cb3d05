// The SQLite library that the interpreter's sqlite3 module already loaded, bound at run time
// (no build dependency, never a second copy of the library in the process): its function
// table, and connections, statements and SQL text run on them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qk::sqlite {

// Cell types as the library numbers them.
enum CellType : uint8_t { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// Result codes besides the library's own.
constexpr int kNotNumeric = -1;  // a text or blob cell: the caller reads another way
constexpr int kNoLibrary = -2;

// Binds the library's functions from the already loaded object `path` (the sqlite3 module's
// extension file, whose dependencies include the library). Empty result on success (also when
// bound before), else why not.
std::string bind_library(const char* path);
bool available();

// `name` as a quoted identifier.
std::string quoted(const std::string& name);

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
    int (*column_bytes)(sqlite3_stmt*, int) = nullptr;
    const char* (*errmsg)(sqlite3*) = nullptr;
    void (*free)(void*) = nullptr;
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
    // optional: images of databases
    unsigned char* (*serialize)(sqlite3*, const char*, int64_t*, unsigned) = nullptr;
    int (*deserialize)(sqlite3*, const char*, unsigned char*, int64_t, int64_t, unsigned) = nullptr;
};

extern Api g_api;

int exec_on(sqlite3* db, const char* sql, std::string& err);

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
        set_wait(timeout_ms);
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
    // How long statements wait for another connection's lock from now on.
    void set_wait(int timeout_ms) {
        wait_ms_ = timeout_ms;
        if (db_) g_api.busy_timeout(db_, timeout_ms);
    }
    // The log copied into the database file and emptied as far as no other connection keeps
    // it from that, without waiting for any: a reader's snapshot leaves the rest for later.
    int checkpoint_now(std::string& err) {
        g_api.busy_timeout(db_, 0);
        const int rc = exec("PRAGMA wal_checkpoint(TRUNCATE)", err);
        g_api.busy_timeout(db_, wait_ms_);
        return rc;
    }

private:
    sqlite3* db_ = nullptr;
    int rc_ = kError;
    int wait_ms_ = 0;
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

}  // namespace qk::sqlite
