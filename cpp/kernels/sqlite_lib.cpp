// The binding of the library's functions (see sqlite_lib.hpp).
#include "kernels/sqlite_lib.hpp"

#include <dlfcn.h>

namespace qk::sqlite {

// `name` as a quoted identifier.
std::string quoted(const std::string& name) {
    // Embedded quotes are doubled, as SQL requires: a"b becomes "a""b".
    std::string q = "\"";
    for (char ch : name) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
}

// The required pointers are null until bind_library succeeds. Calls through the table take no
// lock, so binding has to come first.
Api g_api;

namespace {

bool g_bound = false;
std::mutex g_bind_mutex;

// dlsym on a handle also searches the object's dependencies, which is how the extension file's
// handle yields the library's functions.
template <class F>
bool take(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

}  // namespace

int exec_on(sqlite3* db, const char* sql, std::string& err) {
    char* msg = nullptr;
    int rc = g_api.exec(db, sql, nullptr, nullptr, &msg);
    // The message is copied into err before it is freed below; err is left alone on success.
    if (rc != kOk) err = msg ? msg : g_api.errmsg(db);
    if (msg) g_api.free(msg);
    return rc;
}

std::string bind_library(const char* path) {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    // Once bound, later calls succeed whatever path they pass.
    if (g_bound) return "";
    // Only an object already in the process: never a library of our own choosing.
    void* lib = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return "the sqlite3 module's library is not loaded";
    // The pointers are gathered in a local table, so a failed attempt leaves g_api untouched and
    // can be repeated.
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
              take(lib, "sqlite3_column_text", a.column_text) &&
              take(lib, "sqlite3_column_bytes", a.column_bytes) &&
              take(lib, "sqlite3_errmsg", a.errmsg) &&
              take(lib, "sqlite3_free", a.free);
    ok = ok && take(lib, "sqlite3_bind_text", a.bind_text);
    // The handle stays open: the library lives as long as the process.
    if (!ok) return "the SQLite functions are not exported";
    // Both functions or neither: an image is usable only with the pair, and their absence does not
    // fail the binding. Check for null before calling them.
    if (!take(lib, "sqlite3_serialize", a.serialize) ||
        !take(lib, "sqlite3_deserialize", a.deserialize))
        a.serialize = nullptr, a.deserialize = nullptr;
    g_api = a;
    g_bound = true;
    return "";
}

// Taking the mutex means that a thread which sees true also sees the filled g_api.
bool available() {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    return g_bound;
}
}  // namespace qk::sqlite
