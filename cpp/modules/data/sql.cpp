// quilmarest.data.sql: the SQL data manager and its SQLite implementation.
#include "qm/qm.hpp"
#include "kernels/index_sets.hpp"
#include "kernels/row_digest.hpp"
#include "kernels/row_gather.hpp"
#include "kernels/sqlite_digest.hpp"
#include "kernels/sqlite_pages.hpp"
#include "kernels/sqlite_rows.hpp"
#include "kernels/sqlite_writer.hpp"
#include "modules/core/text_gather.hpp"
#include "modules/core/tree/native_sens.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using qm::P;
namespace sq = qk::sqlite;

namespace {

const char* const kNoDatabase = "Cannot connect to database. Either in_memory or db_file are required";
const char* const kDefaultDbFile = "quilmarest_samples.db";

// A file manager without a file name keeps its database in the working directory it is given.
// Returns true when it set the name.
bool default_db_file(py::handle schema, py::handle working_directory) {
    if (working_directory.is_none() || PyObject_IsTrue(schema.attr("in_memory").ptr()) ||
        PyObject_IsTrue(schema.attr("db_file").ptr()))
        return false;
    schema.attr("db_file") = qm::g("os").attr("path").attr("join")(
        qm::g("os").attr("fspath")(working_directory), kDefaultDbFile);
    return true;
}

// True when the manager was made by the process this one was forked from: its database is
// that process's, read here on connections of this process's own and never changed.
bool inherited(py::handle self) { return PyObject_IsTrue(qm::g("inherited")(self).ptr()) == 1; }

// The statement `sql` (with `params`, if given) run on `con`; its first row (None without one)
// when `row`. The cursor is closed and let go here: one freed with its statement under way
// gives up the GIL, which no destructor may do (see qm::let_go).
py::object run_sql(py::handle con, const std::string& sql, py::handle params = py::handle(),
                   bool row = false) {
    py::object cur = params ? con.attr("execute")(sql, params) : con.attr("execute")(sql);
    py::object first = py::none();
    qm::then_always(
        [&] {
            if (row) first = cur.attr("fetchone")();
            cur.attr("close")();
        },
        [&] { qm::let_go(cur); });
    return first;
}

py::object fetch_one(py::handle con, const std::string& sql, py::handle params = py::handle()) {
    return run_sql(con, sql, params, true);
}

// Closes the connection `con` and lets it go, also when closing fails.
void close_conn(py::object& con) {
    qm::then_always([&] { con.attr("close")(); }, [&] { qm::let_go(con); });
}

// Whether the file at `path` is a database a manager of this package made (it carries the
// package's application id). Read as an unchanging file: nothing is written in it or beside
// it; a file that is no database, or cannot be read, is not one.
bool made_here(py::handle path) {
    py::object con;
    bool ours = false;
    qm::python_error([&] {
        py::object uri = qm::g("Path")(path).attr("absolute")().attr("as_uri")() +
                         py::str("?mode=ro&immutable=1");
        con = qm::g("sqlite3").attr("connect")(uri, py::arg("uri") = true);
        py::object row = fetch_one(con, "PRAGMA application_id;");
        ours = !row.is_none() && py::int_(row[py::int_(0)]).equal(qm::g("FILE_MARK"));
    });
    if (con && qm::python_error([&] { close_conn(con); })) return false;
    return ours;
}

// Each database file belongs to one manager at a time (in this process or any other): the
// manager claims its file before it uses it, and a second manager on the same file is refused.
// A defaulted file that a manager of the package left there and nobody holds is made anew;
// one that another manager holds (services sharing one configured cache directory), or that
// the package did not make, gives way to a name of this manager's own. A forked child's copy
// of a manager claims nothing: its parent holds the file.
void claim_db_file(py::handle self, bool defaulted = false) {
    if (inherited(self)) return;
    py::object schema = self.attr("schema");
    if (PyObject_IsTrue(schema.attr("in_memory").ptr()) || !PyObject_IsTrue(schema.attr("db_file").ptr()))
        return;
    if (defaulted)
        schema.attr("db_file") = qm::g("hold_default_file")(
            self, schema.attr("db_file"), "SQLite database",
            qm::g("_made_here"), qm::g("DB_SIDE_FILES"));
    else
        qm::g("hold_file")(self, schema.attr("db_file"), "SQLite database");
}

py::object builtins(const char* name) { return py::module_::import("builtins").attr(name); }

// SQLite's default limit of columns in a table.
constexpr size_t kMaxColumns = 2000;

// A table of more columns than SQLite holds is refused before it is made, naming the count.
void check_column_count(py::handle table, size_t columns) {
    if (columns <= kMaxColumns) return;
    qm::raise(PyExc_ValueError,
              "The SQLite data manager keeps at most " + std::to_string(kMaxColumns) +
                  " columns in a table; " + qm::repr(table) + " would have " +
                  std::to_string(columns) +
                  " (the features and the columns of ids, targets and weights). Use the HDF5 data "
                  "manager (DataManagerHDF5, or default_data_manager = hdf5 in the configuration), "
                  "or fewer features.");
}

py::object quote(py::handle name) { return qm::g("quote_sql_name")(name); }

std::string quoted(py::handle name) { return quote(name).cast<std::string>(); }

py::object attr_or_none(py::handle obj, const char* name) {
    return py::getattr(obj, name, py::none());
}

// A connection of the manager for one operation. The shared connection of an in-memory
// database is used under the manager's lock; a connection opened for the operation is closed
// when it ends. Used through with_conn (or handed to a FrameStream), which lets it go.
class Conn {
public:
    explicit Conn(py::handle self) {
        conn_ = self.attr("_get_connection")();
        qm::on_error(
            [&] {
                py::object shared = self.attr("__dict__").attr("get")("_connector", py::none());
                owned_ = !conn_.is(shared) && !conn_.is_none();
                if (!owned_) {
                    py::object lock = attr_or_none(self, "_conn_lock");
                    if (!lock.is_none()) {
                        lock.attr("acquire")();
                        lock_ = lock;
                    }
                }
            },
            [&] { release(); });
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // Holds nothing by now unless the thread is being ended (then what it holds is kept).
    ~Conn() {
        lock_.release();
        conn_.release();
    }
    // Releases the lock, closes a connection opened for the operation and lets both go.
    void release() {
        py::object lock = std::move(lock_);
        py::object conn = std::move(conn_);
        const bool owned = owned_;
        owned_ = false;
        qm::then_always([&] { if (lock) lock.attr("release")(); },
                        [&] {
                            qm::let_go(lock);
                            qm::then_always([&] { if (owned) conn.attr("close")(); },
                                            [&] { qm::let_go(conn); });
                        });
    }
    const py::object& get() const { return conn_; }
    // Hands the connection and the lock over to a longer-lived owner.
    void detach(py::object& conn, py::object& lock, bool& owned) {
        conn = std::move(conn_);
        lock = std::move(lock_);
        owned = owned_;
        owned_ = false;
    }

private:
    py::object conn_;
    py::object lock_;
    bool owned_ = false;
};

// The manager's database file (its name as given), or None for a database in memory.
py::object file_or_none(py::handle self) {
    py::object schema = self.attr("schema");
    py::object db = attr_or_none(schema, "db_file");
    if (PyObject_IsTrue(attr_or_none(schema, "in_memory").ptr()) || !PyObject_IsTrue(db.ptr()))
        return py::none();
    return qm::g("os").attr("fspath")(db);
}

// The milliseconds a statement waits for another connection's lock before the wait is told.
int word_ms() {
    const double s = py::module_::import("quilmarest.data._sqlite_waits").attr("WORD_AFTER").cast<double>();
    return s <= 0 ? 0 : s > 2e6 ? 2000000000 : static_cast<int>(s * 1000);
}

// fn(); a refusal of SQLite's on the manager's file that it raises (another connection's lock
// outlasting connection_timeout, a read-only file, a full disk) comes out naming the file and
// `what` was refused (see _sqlite_waits.refusal).
template <class F>
auto naming_refusals(py::handle self, const char* what, F&& fn) -> decltype(fn()) {
    return qm::on_python_error(std::forward<F>(fn), [&](py::handle err) {
        py::object named = qm::g("refusal")(err, file_or_none(self), what,
                                            py::getattr(self, "connection_timeout", py::none()));
        if (!named.is_none()) qm::raise_obj(named);
    });
}

// fn(connection) on a connection of the manager for one operation (see Conn), let go when fn
// ends, also when it throws; SQLite's refusals name the file and `what` was refused.
template <class F>
auto with_conn(py::handle self, F&& fn, const char* what = "read or write it")
    -> decltype(fn(std::declval<const py::object&>())) {
    return naming_refusals(self, what, [&] {
        Conn c(self);
        return qm::then_always([&] { return fn(c.get()); }, [&] { c.release(); });
    });
}

// `sql` run on `con` where it takes a lock that another connection may hold (BEGIN
// IMMEDIATE, a switch of the journal mode): a wait past a few seconds is told, naming the file
// and what holds it, and one that outlasts the connection's timeout is refused by name (see
// _sqlite_waits.patiently).
py::object patiently(py::handle con, const char* sql, const char* what) {
    return qm::g("patiently")(con, sql, what);
}

// A write transaction begun on `con`: its lock taken at once, so that no statement in it
// waits for another connection's.
void begin_write(py::handle con) { patiently(con, "BEGIN IMMEDIATE", "write to it"); }

// The chunks of a chunked read: each fetch runs under the connection's lock (if any); the
// connection is closed when the stream ends or is closed, or when its generator goes.
class FrameStream : public qm::GenBody {
public:
    FrameStream(py::object it, py::object conn, py::object lock, bool owned)
        : it_(std::move(it)), conn_(std::move(conn)), lock_(std::move(lock)), owned_(owned) {}
    // Holds nothing by now unless the thread is being ended (then what it holds is kept).
    ~FrameStream() override {
        it_.release();
        conn_.release();
        lock_.release();
    }
    std::optional<py::object> resume(py::handle) override {
        if (!lock_.is_none()) lock_.attr("acquire")();
        PyObject* next = PyIter_Next(it_.ptr());
        // the fetch's error held aside while the lock is released
        qm::PyError failed;
        if (next == nullptr) failed = qm::PyError::take_pending();
        if (!lock_.is_none()) lock_.attr("release")();
        if (failed) {
            finish();
            failed.rethrow();
        }
        if (!next) {
            finish();
            return std::nullopt;
        }
        return py::reinterpret_steal<py::object>(next);
    }
    void close() override { finish(); }
    // The chunks' iterator goes first: it holds the cursor on the connection. The connection
    // and the lock go also when closing the connection fails.
    void drop() override {
        qm::then_always(
            [&] {
                qm::let_go(it_);
                finish();
            },
            [&] { qm::let_go(conn_, lock_); });
    }

private:
    void finish() {
        if (owned_) {
            owned_ = false;
            conn_.attr("close")();
        }
    }
    py::object it_, conn_, lock_;
    bool owned_;
};

py::object table_name_of(py::handle self) { return self.attr("dataset_schema").attr("table_name"); }

void wait_for_writes(py::handle self) { self.attr("_wait_for_writes")(); }

// ---------------------------------------------------------------- native rows
// A file manager reads and appends numeric rows with the SQLite library itself, without a
// Python object per value and without the GIL (rows of text ids are read that way too, their
// keys made str at the end); what it cannot read or write that way (other text, an in-memory
// database, a subclass with connections of its own) goes through pandas, with the same result.

bool same_attr(py::handle cls, py::handle base, const char* name) {
    return cls.attr(name).is(base.attr(name));
}

// The claim the manager holds (hold_file's), when it holds the file itself locked: its
// (device, inode) key; else None.
py::object locked_claim(py::handle self, py::object& claim) {
    claim = self.attr("__dict__").attr("get")("_file_claim", py::none());
    return claim.is_none() ? py::object(py::none()) : py::object(claim.attr("locked_key"));
}

// (device, inode) of the regular file at `path`; false when it is none.
bool regular_file_id(const std::string& path, long long& dev, long long& ino) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    dev = static_cast<long long>(st.st_dev);
    ino = static_cast<long long>(st.st_ino);
    return true;
}

// The database file the native rows may use, or "". The manager claims it at every use; a
// use that finds the file its claim locked (same schema and name, same file on disk: one
// stat) skips the claim's own checks.
std::string native_file(py::handle self) {
    if (!sq::available() || !PyObject_IsTrue(self.attr("native_rows").ptr())) return "";
    py::object schema = self.attr("schema");
    py::object db_file = schema.attr("db_file");
    if (PyObject_IsTrue(schema.attr("in_memory").ptr()) || !PyObject_IsTrue(db_file.ptr()))
        return "";
    py::handle cls = py::type::handle_of(self);
    py::object base = qm::g("DataManagerSqlite");
    if (!same_attr(cls, base, "_connect") || !same_attr(cls, base, "_get_connection")) return "";
    if (inherited(self)) {
        // the parent's file, read on connections of this process's own
        py::object path = qm::g("os").attr("fspath")(db_file);
        if (!PyObject_IsTrue(qm::g("os").attr("path").attr("isfile")(path).ptr())) return "";
        return qm::fs_bytes(path);
    }
    py::object d = self.attr("__dict__");
    py::object seen = d.attr("get")("_native_file_seen", py::none());
    if (!seen.is_none()) {
        py::tuple t = seen;  // (schema, db_file, claim, path, dev, ino)
        py::object claim;
        py::object key = locked_claim(self, claim);
        if (t[0].ptr() == schema.ptr() && t[1].ptr() == db_file.ptr() && t[2].ptr() == claim.ptr() && !key.is_none()) {
            const std::string path = qm::fs_bytes(t[3]);
            long long dev, ino;
            if (regular_file_id(path, dev, ino) && dev == t[4].cast<long long>() &&
                ino == t[5].cast<long long>())
                return path;
        }
        d.attr("pop")("_native_file_seen", py::none());
    }
    py::object path = qm::g("os").attr("fspath")(db_file);
    if (!PyObject_IsTrue(qm::g("os").attr("path").attr("isfile")(path).ptr())) return "";
    claim_db_file(self);
    std::string out = qm::fs_bytes(path);
    py::object claim;
    py::object key = locked_claim(self, claim);
    long long dev, ino;
    if (!key.is_none() && regular_file_id(out, dev, ino) && key.equal(py::make_tuple(dev, ino)))
        d[py::str("_native_file_seen")] = py::make_tuple(schema, db_file, claim, py::bytes(out), dev, ino);
    return out;
}

int timeout_ms(py::handle self) {
    double s = self.attr("connection_timeout").cast<double>();
    if (s < 0) s = 0;
    return s > 2e6 ? 2000000000 : static_cast<int>(s * 1000);
}

std::string sql_ident(const std::string& name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

// Ids per native read: slices of a part are read on several connections at once.
constexpr int64_t kSlice = 16384;

// Threads for the native reads of one request: the manager's n_jobs.
long read_threads(py::handle self, size_t slices) {
    py::object n_jobs = py::getattr(self, "n_jobs", py::none());
    long t = 1;
    if (!n_jobs.is_none() && py::isinstance<py::int_>(n_jobs)) t = n_jobs.cast<long>();
    if (t < 1) t = static_cast<long>(std::thread::hardware_concurrency());
    if (t < 1) t = 1;
    return std::min<long>(t, static_cast<long>(slices));
}

// body(k) for every k in [0, count), on `threads` threads (this one among them), each thread
// taking the next k. Call it without the GIL; `body` holds no Python object.
template <class Body>
void each_on_threads(size_t count, long threads, const Body& body) {
    std::atomic<size_t> next{0};
    auto work = [&]() {
        for (size_t k; (k = next.fetch_add(1)) < count;) body(k);
    };
    std::vector<std::thread> pool;
    for (long t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
}

// The text cells of column c of `rows` (every cell a text) as str objects into `slot` (an
// object array's entries, from row 0 on); false when a text is not UTF-8 (pandas then reports
// it). Holds the GIL.
bool fill_texts(const sq::Rows& rows, int64_t c, PyObject** slot) {
    const int64_t ncols = static_cast<int64_t>(rows.names.size());
    const int64_t* cell = rows.cells.data() + c;
    for (int64_t r = 0; r < rows.nrows; ++r, cell += ncols) {
        const int64_t a = rows.text_at[*cell], b = rows.text_at[*cell + 1];
        PyObject* v =
            PyUnicode_DecodeUTF8(rows.text.data() + a, static_cast<Py_ssize_t>(b - a), "strict");
        if (!v) {
            PyErr_Clear();
            return false;
        }
        Py_XSETREF(slot[r], v);
    }
    return true;
}

PyObject** object_slots(py::handle arr) {
    return static_cast<PyObject**>(py::reinterpret_borrow<py::array>(arr).mutable_data());
}

// Column c of `rows` as an object array of str (see fill_texts); None when a text is not UTF-8.
py::object texts_of(const sq::Rows& rows, int64_t c) {
    py::object out = qm::g("np").attr("empty")(rows.nrows, py::arg("dtype") = "object");
    return fill_texts(rows, c, object_slots(out)) ? out : py::object(py::none());
}

// A frame of one native result, as read_sql makes it (the index column as the frame's index
// when `index_col` is not None); None when pandas must make it (a column of NULL only, a
// column of texts and other cells).
py::object frame_of(const sq::Rows& rows, py::handle index_col) {
    const int64_t ncols = static_cast<int64_t>(rows.names.size());
    py::dict cols;
    for (int64_t c = 0; c < ncols; ++c) {
        if (rows.n_null[c] == rows.nrows) return py::none();
        py::str name(rows.names[c]);
        if (cols.contains(name)) return py::none();
        if (rows.n_text[c] == rows.nrows) {
            // pandas types the column of str as it types read_sql's
            py::object texts = texts_of(rows, c);
            if (texts.is_none()) return py::none();
            cols[name] = texts;
        } else if (rows.n_text[c] != 0) {
            return py::none();
        } else if (rows.n_int[c] == rows.nrows) {
            py::array_t<int64_t> out(rows.nrows);
            int64_t* p = out.mutable_data();
            qm::without_gil([&] {
                sq::column_i64(rows, c, p);
            });
            cols[name] = out;
        } else {
            py::array_t<double> out(rows.nrows);
            double* p = out.mutable_data();
            qm::without_gil([&] {
                sq::column_f64(rows, c, p);
            });
            cols[name] = out;
        }
    }
    py::object df = qm::g("pd").attr("DataFrame")(cols);
    if (!index_col.is_none()) df = df.attr("set_index")(index_col);
    return df;
}

// Text ids of one part, distinct and ascending by their bytes.
struct SortedTexts {
    std::string bytes;
    std::vector<int64_t> offsets{0};
};

// Whether text x of `t` comes before text y by their bytes (as the BINARY collation orders
// them: bytes, then length).
bool text_less(const qk::Texts& t, int64_t x, int64_t y) {
    const int64_t nx = t.offsets[x + 1] - t.offsets[x], ny = t.offsets[y + 1] - t.offsets[y];
    const int c = std::memcmp(t.data + t.offsets[x], t.data + t.offsets[y],
                              static_cast<size_t>(std::min(nx, ny)));
    return c != 0 ? c < 0 : nx < ny;
}

// The texts of `arr` (an object array of str) distinct and ascending by their bytes; false
// when an entry is not a str with a UTF-8 form.
bool sorted_texts(py::handle arr, SortedTexts& out) {
    qm::TextBuffer t;
    if (!t.gather(arr)) return false;
    const qk::Texts all = t.texts();
    bool ascending = true;
    for (int64_t i = 1; i < all.n && ascending; ++i) ascending = text_less(all, i - 1, i);
    if (ascending) {
        out.bytes = std::move(t.bytes);
        out.offsets = std::move(t.offsets);
        return true;
    }
    std::vector<int64_t> first(static_cast<size_t>(all.n));
    int64_t k;
    k = qm::without_gil([&] { return qk::text_distinct_sorted(all, first.data()); });
    out.bytes.reserve(t.bytes.size());
    out.offsets.reserve(static_cast<size_t>(k) + 1);
    for (int64_t i = 0; i < k; ++i) {
        const int64_t at = first[i];
        out.bytes.append(all.data + all.offsets[at],
                         static_cast<size_t>(all.offsets[at + 1] - all.offsets[at]));
        out.offsets.push_back(static_cast<int64_t>(out.bytes.size()));
    }
    return true;
}

// The rows of `base` WHERE "index_col" IN (...) over `parts` (arrays of ids, each id once:
// integers, or texts for a key column of texts), read natively into `rows`: each part's ids in
// ascending order (the order the database returns the rows of a part in; bytes for texts) and
// in slices of at most kSlice ids, several slices at once, each by a scan of its key range
// while its ids are dense there, else id by id. One entry per slice, in part and slice order.
// False when pandas must read them (ids neither integers nor str, a key not of the ids' kind,
// text cells outside the key, no part, a failure: pandas then reports it).
bool read_native_slices(py::handle self, const std::string& path, const std::string& base,
                        py::handle index_col, py::handle parts, std::vector<sq::Rows>& rows) {
    struct Slice {
        const int64_t* ids;
        sq::TextKeys texts;
        int64_t n;
    };
    const std::string col = quoted(index_col);
    const std::string key = py::str(index_col);
    const std::string each_stmt = base + " WHERE " + col + " = ?";
    const std::string range_stmt =
        base + " WHERE " + col + " >= ? AND " + col + " <= ? ORDER BY " + col;
    std::vector<py::array_t<int64_t, py::array::c_style | py::array::forcecast>> keep;
    std::vector<std::unique_ptr<SortedTexts>> keep_texts;
    std::vector<Slice> slices;
    int text = -1;  // whether the ids are texts, once a part told
    for (py::handle part : parts) {
        py::object arr = qm::g("np").attr("asarray")(part);
        std::string kind = py::str(arr.attr("dtype").attr("kind"));
        const int is_text = kind == "O" ? 1 : (kind == "i" || kind == "u" ? 0 : -1);
        if (is_text < 0 || (text >= 0 && text != is_text)) return false;
        text = is_text;
        if (is_text) {
            keep_texts.push_back(std::make_unique<SortedTexts>());
            SortedTexts& t = *keep_texts.back();
            if (!sorted_texts(arr, t)) return false;
            const int64_t n = static_cast<int64_t>(t.offsets.size()) - 1;
            for (int64_t at = 0; at < n; at += kSlice) {
                const int64_t m = std::min(kSlice, n - at);
                slices.push_back({nullptr, {t.bytes.data(), t.offsets.data() + at, m}, m});
            }
            continue;
        }
        auto ids = qm::as_i64(arr);
        // ids of a prefetch come sorted: no second sort
        bool ascending = true;
        for (py::ssize_t i = 1; i < ids.size() && ascending; ++i) ascending = ids.data()[i - 1] <= ids.data()[i];
        keep.push_back(ascending ? ids : qm::as_i64(qm::g("np").attr("sort")(arr)));
        const int64_t n = static_cast<int64_t>(keep.back().size());
        for (int64_t at = 0; at < n; at += kSlice)
            slices.push_back(
                {keep.back().data() + at, {nullptr, nullptr, 0}, std::min(kSlice, n - at)});
    }
    if (slices.empty()) return false;
    const int timeout = timeout_ms(self);
    const long threads = read_threads(self, slices.size());
    rows.assign(slices.size(), sq::Rows());
    std::vector<int> rcs(slices.size(), 0);
    qm::without_gil([&] {
        each_on_threads(slices.size(), threads, [&](size_t k) {
            std::string err;
            const Slice& sl = slices[k];
            rcs[k] = sl.ids ? sq::read_ids(path, timeout, range_stmt, each_stmt, key, sl.ids, sl.n,
                                           rows[k], err)
                            : sq::read_text_ids(path, timeout, range_stmt, each_stmt, key,
                                                sl.texts, rows[k], err);
        });
    });
    for (int rc : rcs)
        if (rc != 0) return false;
    if (text == 1) {
        // every key read is a text (a column of another affinity may turn them to numbers)
        for (const sq::Rows& r : rows) {
            auto at = std::find(r.names.begin(), r.names.end(), key);
            if (r.nrows && (at == r.names.end() || r.n_text[at - r.names.begin()] != r.nrows))
                return false;
        }
    }
    return true;
}

// The frames of the rows `read_native_slices` reads (slices without rows left out). None when
// pandas must read them all (see there; also a column of NULL only, no row at all).
py::object native_frames(py::handle self, const std::string& path, const std::string& base,
                         py::handle index_col, py::handle parts) {
    std::vector<sq::Rows> rows;
    if (!read_native_slices(self, path, base, index_col, parts, rows)) return py::none();
    py::list frames;
    for (auto& slice : rows) {
        if (slice.nrows == 0) continue;
        py::object df = frame_of(slice, index_col);
        if (df.is_none()) return py::none();
        frames.append(df);
        slice = sq::Rows();
    }
    if (frames.empty()) return py::none();
    return frames;
}

// The positions in `names` of the columns `wanted`; false when one is missing.
bool positions_of(const std::vector<std::string>& names, py::handle wanted, std::vector<int64_t>& out) {
    for (py::handle w : wanted) {
        auto it = std::find(names.begin(), names.end(), py::str(w).cast<std::string>());
        if (it == names.end()) return false;
        out.push_back(it - names.begin());
    }
    return true;
}

// The rows of the distinct ascending `ids` (integers, or texts ascending by their bytes) read
// natively as `df_to_dataset` makes them of the frames `native_frames` reads, concatenated
// (ind, X, y, props, without a frame): the columns of a field are int64 where every cell of
// them is an integer, else float64 (NaN for NULL); text ids are str. None where that road does
// not apply (read them through `_get_by_index`).
py::object native_dataset(py::handle self, py::handle given, bool with_props) {
    py::handle cls = py::type::handle_of(self);
    py::object base_cls = qm::g("DataManagerSqlite");
    if (!same_attr(cls, base_cls, "_get_by_index") || !same_attr(cls, base_cls, "df_to_dataset") ||
        !same_attr(cls, base_cls, "_query_params_to_chunks"))
        return py::none();
    const std::string path = native_file(self);
    if (path.empty()) return py::none();
    py::object ids = qm::g("np").attr("asarray")(given).attr("ravel")();
    std::string kind = py::str(ids.attr("dtype").attr("kind"));
    const bool text = kind == "O";
    if ((kind != "i" && kind != "u" && !text) || py::len(ids) == 0) return py::none();
    // distinct and ascending (texts by their bytes), as a read of them by `_get_by_index`
    // returns them
    if (text) {
        qm::TextBuffer t;
        if (!t.gather(ids)) return py::none();
        const qk::Texts a = t.texts();
        for (int64_t i = 1; i < a.n; ++i)
            if (!text_less(a, i - 1, i)) return py::none();
    } else {
        auto sorted = qm::as_i64(ids);
        for (py::ssize_t i = 1; i < sorted.size(); ++i)
            if (sorted.data()[i - 1] >= sorted.data()[i]) return py::none();
    }
    wait_for_writes(self);
    py::object index_col = self.attr("index_col");
    const std::string base = "SELECT * FROM " + quoted(table_name_of(self));
    std::vector<sq::Rows> rows;
    if (!read_native_slices(self, path, base, index_col, self.attr("_query_params_to_chunks")(ids), rows))
        return py::none();
    std::vector<const sq::Rows*> filled;
    for (const auto& r : rows)
        if (r.nrows) filled.push_back(&r);
    if (filled.empty()) return py::none();
    const std::vector<std::string>& names = filled[0]->names;
    const int64_t ncols = static_cast<int64_t>(names.size());
    std::vector<uint8_t> is_int(ncols, 1);
    std::vector<int64_t> start;  // first output row of each slice
    int64_t total = 0;
    for (const sq::Rows* r : filled) {
        if (r->names != names) return py::none();
        for (int64_t c = 0; c < ncols; ++c) {
            if (r->n_null[c] == r->nrows) return py::none();  // pandas types such a column
            if (r->n_int[c] != r->nrows) is_int[c] = 0;
        }
        start.push_back(total);
        total += r->nrows;
    }
    for (int64_t c = 0; c < ncols; ++c)
        for (int64_t d = 0; d < c; ++d)
            if (names[c] == names[d]) return py::none();
    // the fields: the index column, then the columns of each role
    std::vector<std::vector<int64_t>> cols(4);
    cols[0] = {};
    if (!positions_of(names, py::make_tuple(index_col), cols[0])) return py::none();
    py::object roles = self.attr("_columns_by_role");
    const char* role_names[] = {"feature", "target", "prop"};
    for (int f = 1; f < 4; ++f)
        if (!positions_of(names, roles(role_names[f - 1]), cols[f])) return py::none();
    if (cols[2].size() > 1) cols[2].resize(1);
    std::vector<py::object> out(4, py::none());
    std::vector<char*> data(4, nullptr);
    std::vector<uint8_t> ints(4, 1);
    for (int f = 0; f < 4; ++f) {
        if (cols[f].empty() || (f == 3 && !with_props)) continue;
        if (f == 0 && text) {
            // text ids: str objects, made below
            out[0] = qm::g("np").attr("empty")(total, py::arg("dtype") = "object");
            continue;
        }
        for (int64_t c : cols[f]) ints[f] &= is_int[c];
        const int64_t width = static_cast<int64_t>(cols[f].size());
        std::vector<py::ssize_t> shape{total};
        if (f == 1 || f == 3) shape.push_back(width);
        py::array arr = ints[f] ? py::array(py::array_t<int64_t>(shape)) : py::array(py::array_t<double>(shape));
        data[f] = static_cast<char*>(arr.mutable_data());
        out[f] = arr;
    }
    const long threads = read_threads(self, filled.size());
    qm::without_gil([&] {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        each_on_threads(filled.size(), threads, [&](size_t k) {
            const sq::Rows& r = *filled[k];
            for (int f = 0; f < 4; ++f) {
                if (!data[f]) continue;
                const int64_t width = static_cast<int64_t>(cols[f].size());
                for (int64_t j = 0; j < width; ++j) {
                    const int64_t c = cols[f][j];
                    const int64_t* cell = r.cells.data() + c;
                    const uint8_t* type = r.types.data() + c;
                    const int64_t at = start[k] * width + j;
                    if (ints[f]) {
                        int64_t* o = reinterpret_cast<int64_t*>(data[f]) + at;
                        for (int64_t i = 0; i < r.nrows; ++i, cell += ncols, o += width) *o = *cell;
                    } else {
                        double* o = reinterpret_cast<double*>(data[f]) + at;
                        for (int64_t i = 0; i < r.nrows; ++i, cell += ncols, type += ncols, o += width) {
                            if (*type == sq::kFloat)
                                std::memcpy(o, cell, sizeof(double));
                            else if (*type == sq::kInteger)
                                *o = static_cast<double>(*cell);
                            else
                                *o = nan;
                        }
                    }
                }
            }
        });
    });
    if (text) {
        PyObject** slot = object_slots(out[0]);
        for (size_t k = 0; k < filled.size(); ++k)
            if (!fill_texts(*filled[k], cols[0][0], slot + start[k])) return py::none();
    }
    return qm::g("Dataset")(py::arg("ind") = out[0], py::arg("X") = out[1], py::arg("y") = out[2],
                            py::arg("props") = out[3]);
}

// A column of an append as int64 or float64 values, or None when only pandas can write it.
py::object native_column(py::handle values) {
    py::object dtype = values.attr("dtype");
    if (!py::isinstance(dtype, qm::g("np").attr("dtype"))) return py::none();
    std::string kind = py::str(dtype.attr("kind"));
    long size = dtype.attr("itemsize").cast<long>();
    py::object np_ = qm::g("np");
    if (kind == "f") return np_.attr("ascontiguousarray")(values, py::arg("dtype") = "float64");
    if (kind == "i" || kind == "b" || (kind == "u" && size < 8))
        return np_.attr("ascontiguousarray")(values, py::arg("dtype") = "int64");
    return py::none();
}

// ---------------------------------------------------------------- the manager's writer
// Appends go through one connection that stays open from the first append to the manager's
// commit (see sq::Writer): no connection is opened, and no log checkpointed and removed, per
// append. The commit checkpoints the log into the synced database file and closes it.
using WriterPtr = std::shared_ptr<sq::Writer>;
// About every megabyte of rows the log is checkpointed while the appends go on, so the commit
// has little left to copy.
constexpr int kCheckpointPages = 256;

WriterPtr held_writer(py::handle held) {
    return *static_cast<WriterPtr*>(py::capsule(held[py::int_(1)]).get_pointer());
}

// The image counts of the manager's writers closed before (see `_image_counts`), plus `c`.
sq::Writer::Counts image_counts(py::handle self, const sq::Writer::Counts& c) {
    py::object held = py::getattr(self, "_closed_image_counts", py::none());
    sq::Writer::Counts n = c;
    if (!held.is_none()) {
        n.laid_out += held[py::int_(0)].cast<int64_t>(), n.encoded += held[py::int_(1)].cast<int64_t>();
        n.copied += held[py::int_(2)].cast<int64_t>(), n.refused += held[py::int_(3)].cast<int64_t>();
    }
    return n;
}

// Closes the manager's writer, if any (its log goes into the database file first).
void close_writer(py::handle self) {
    py::object held = py::getattr(self, "_native_writer", py::none());
    if (held.is_none()) return;
    self.attr("_native_writer") = py::none();
    const std::string path = qm::fs_bytes(held[py::int_(0)]);
    WriterPtr w = held_writer(held);
    held = py::object();
    // what the writer learnt and did outlives it
    if (!w->takes_images()) self.attr("_no_images_file") = py::bytes(path);
    const sq::Writer::Counts c = image_counts(self, w->counts());
    self.attr("_closed_image_counts") = py::make_tuple(c.laid_out, c.encoded, c.copied, c.refused);
    std::string err;
    int rc;
    qm::without_gil([&] {
        rc = w->close(err);
    });
    if (rc != 0) qm::user_warning("Error closing the SQLite writer: " + err);
}

// The manager's writer of the file `path`, opened on first use; null when the file cannot be
// appended to that way (the appends then open a connection each).
WriterPtr writer_of(py::handle self, const std::string& path) {
    py::object held = py::getattr(self, "_native_writer", py::none());
    if (!held.is_none()) {
        if (qm::fs_bytes(held[py::int_(0)]) == path) return held_writer(held);
        close_writer(self);
    }
    const int timeout = timeout_ms(self);
    std::string err;
    WriterPtr w;
    // the appends set their own waits (see native_insert)
    const int wait = std::min(timeout, word_ms());
    qm::without_gil([&] {
        w = std::make_shared<sq::Writer>(path, wait, kCheckpointPages, err);
    });
    if (w->rc() != 0) return nullptr;
    // a file whose images a writer before this one could not take
    py::object refusing = py::getattr(self, "_no_images_file", py::none());
    if (!refusing.is_none() && qm::fs_bytes(refusing) == path) w->refuse_images();
    py::capsule cap(new WriterPtr(w), [](void* p) { delete static_cast<WriterPtr*>(p); });
    self.attr("_native_writer") = py::make_tuple(py::bytes(path), cap);
    return w;
}

// The writer's place taken ahead by this thread for its next append (see SlotAhead), or null.
thread_local PyObject* t_slot_of = nullptr;

// Takes the place of the next append in the writer's queue before the append takes the
// manager's locks: a full queue is waited on without the pool's task gate (on a pool worker),
// so that the other workers go on meanwhile. The place goes back unless an append used it.
class SlotAhead {
public:
    explicit SlotAhead(py::handle self) {
        if (t_slot_of || !PyObject_IsTrue(self.attr("async_save").ptr())) return;
        py::object executor = self.attr("_async_executor");
        py::object reserve = py::getattr(executor, "reserve", py::none());
        if (reserve.is_none()) return;
        if (!PyObject_IsTrue(reserve(false).ptr())) {
            nsens::gate_let_go([&] { reserve(true); });
        }
        executor_ = executor;
        t_slot_of = executor_.ptr();
    }
    // Gives the place back unless an append used it; lets the executor go.
    void give_back() {
        if (!executor_) return;
        const bool unused = t_slot_of == executor_.ptr();
        t_slot_of = nullptr;
        qm::then_always(
            [&] {
                if (!unused) return;
                qm::python_error([&] { executor_.attr("unreserve")(); });
            },
            [&] { qm::let_go(executor_); });
    }
    // Holds nothing by now unless the thread is being ended (then the executor is kept).
    ~SlotAhead() {
        if (!executor_) return;
        t_slot_of = nullptr;
        executor_.release();
    }
    SlotAhead(const SlotAhead&) = delete;
    SlotAhead& operator=(const SlotAhead&) = delete;

private:
    py::object executor_;
};

// Queues the append `job` on the manager's writer (runs it here when appends are not queued),
// in the place this thread took ahead for it, if any; without `async_mode` the appends are
// committed before this returns.
void queue_write(py::handle self, py::object job, bool async_mode) {
    if (PyObject_IsTrue(self.attr("async_save").ptr())) {
        py::object executor = self.attr("_async_executor");
        py::object fut;
        if (t_slot_of && t_slot_of == executor.ptr()) {
            t_slot_of = nullptr;
            fut = executor.attr("submit_reserved")(job);
        } else {
            fut = executor.attr("submit")(job);
        }
        fut.attr("add_done_callback")(self.attr("_handle_async_error"));
        if (!async_mode) self.attr("commit")();
    } else {
        job();
    }
}

// The append statement of the named columns and the columns' values (see `native_insert`);
// false when the names or arrays do not make one.
bool append_columns(py::handle table, const std::vector<std::string>& names,
                    const std::vector<py::array>& arrays, std::string& stmt,
                    std::vector<sq::Column>& cols) {
    stmt = "INSERT OR IGNORE INTO " + sql_ident(py::str(table)) + " (";
    std::string marks;
    for (size_t c = 0; c < names.size(); ++c) {
        if (names[c].find('\0') != std::string::npos) return false;
        for (size_t d = 0; d < c; ++d)
            if (names[d] == names[c]) return false;
        stmt += (c ? "," : "") + sql_ident(names[c]);
        marks += c ? ",?" : "?";
    }
    for (const py::array& a : arrays) {
        const int64_t width = a.ndim() == 2 ? a.shape(1) : 1;
        const bool f = a.dtype().kind() == 'f';
        for (int64_t j = 0; j < width; ++j) {
            sq::Column col;
            col.stride = width;
            if (f)
                col.f = static_cast<const double*>(a.data()) + j;
            else
                col.i = static_cast<const int64_t*>(a.data()) + j;
            cols.push_back(col);
        }
    }
    if (cols.size() != names.size()) return false;
    stmt += ") VALUES (" + marks + ")";
    return true;
}

// Whether `rc` is SQLite's refusal of the file itself (another connection's lock, a file that
// cannot be written, a full disk): the rows then go no other way, the refusal is raised.
bool file_refused(int rc) {
    switch (rc & 0xff) {
        case 3: case 5: case 6: case 8: case 10: case 13: case 14:
            return true;
        default:
            return false;
    }
}

// SQLite's refusal `rc` (`err`, its words) of the native roads raised as the Python roads raise
// theirs: naming the file and `what` was refused (see _sqlite_waits.refusal).
[[noreturn]] void raise_refusal(py::handle self, const char* what, int rc, const std::string& err) {
    py::object e = qm::g("sqlite3").attr("OperationalError")(err);
    e.attr("sqlite_errorcode") = py::int_(rc);
    py::object named = qm::g("refusal")(e, file_or_none(self), what,
                                        py::getattr(self, "connection_timeout", py::none()));
    qm::raise_obj(named.is_none() ? e : named);
}

// An append queued behind one refused for another connection's lock (its refusal not yet
// reported) is refused at once the same way: each would wait as long again, for rows of a
// build that fails anyway.
void refuse_behind_refusal(py::handle self) {
    py::object err = py::getattr(self, "_async_error", py::none());
    if (!err.is_none() && py::isinstance(err, qm::g("DatabaseRefusedError")) &&
        (py::getattr(err, "sqlite_errorcode", py::int_(0)).cast<int>() & 0xff) == 5)
        qm::raise_obj(err);
}

// Appends `n` rows of the named columns natively (INSERT OR IGNORE, one transaction): each
// array a contiguous int64 or float64 vector, or a row-major block whose columns are taken in
// turn (`names` then lists every column of the block). False when the library refused them;
// SQLite's refusal of the file is raised (see file_refused), after a wait for another
// connection's lock told past a few seconds.
bool native_insert(py::handle self, const std::string& path, py::handle table,
                   const std::vector<std::string>& names, const std::vector<py::array>& arrays,
                   long n) {
    std::vector<sq::Column> cols;
    std::string stmt;
    if (!append_columns(table, names, arrays, stmt, cols)) return false;
    std::string err;
    int rc;
    const int timeout = timeout_ms(self);
    const int word = std::min(timeout, word_ms());
    const std::string name = py::str(table);
    // A table not made yet fails to prepare: pandas makes it.
    WriterPtr writer = writer_of(self, path);
    // a refused append changed nothing: it is tried again
    auto append = [&](int wait) {
        qm::without_gil([&] {
            if (writer) writer->set_wait(wait);
            rc = writer ? writer->insert(stmt, cols, n, err, name)
                        : sq::insert_rows(path, wait, stmt, cols, n, err);
        });
    };
    append(word);
    if ((rc & 0xff) == 5 && timeout > word) {
        qm::g("wait_word")(file_or_none(self), "append rows to it");
        append(timeout - word);
    }
    if (writer) writer->set_wait(word);
    if (rc != 0 && file_refused(rc)) raise_refusal(self, "append rows to it", rc, err);
    return rc == 0;
}

// The names and arrays of a rows tuple made by `native_rows_of`.
void rows_parts(py::handle rows, std::vector<std::string>& names, std::vector<py::array>& blocks) {
    for (py::handle name : rows[py::int_(0)]) names.push_back(py::str(name));
    for (py::handle b : rows[py::int_(1)]) blocks.push_back(py::reinterpret_borrow<py::array>(b));
}

// Appends waiting for the writer thread from which a worker encodes its rows itself (the
// manager's `_encode_ahead_backlog` when set) when the library encodes them; rows laid out
// here cost the worker little, and are encoded ahead from none waiting.
constexpr long kEncodeAheadBacklog = 2;

// On a worker of a parallel build whose appends wait for the one writer thread, the rows of an
// append are encoded where they are made (on the worker's thread, without the GIL and the task
// gate), so that the writer only copies them into the table: the rows tuple gets the encoded
// image as a fourth item. Elsewhere (one job: the writer thread works beside the build; or a
// writer keeping up) the tuple stays as it is. The manager's `_encode_natively` false leaves
// the encoding to the library.
py::object encode_ahead(py::handle self, py::handle table, py::object rows) {
    if (rows.is_none() || !nsens::on_pool_task() ||
        !PyObject_IsTrue(self.attr("async_save").ptr()))
        return rows;
    py::object held = py::getattr(self, "_native_writer", py::none());
    if (held.is_none()) return rows;
    WriterPtr writer = held_writer(held);
    const std::string name = py::str(table);
    const bool natively = PyObject_IsTrue(py::getattr(self, "_encode_natively", py::bool_(true)).ptr()) == 1;
    py::object executor = py::getattr(self, "_async_executor", py::none());
    py::object pending = executor.is_none() ? py::object(py::none())
                                            : py::getattr(executor, "pending", py::none());
    py::object backlog = py::getattr(self, "_encode_ahead_backlog", py::none());
    const long from = PyLong_Check(backlog.ptr())                        ? backlog.cast<long>()
                      : natively && writer->encodes_natively(name) ? 0
                                                                           : kEncodeAheadBacklog;
    if (!PyLong_Check(pending.ptr()) || pending.cast<long>() < from) return rows;
    std::vector<std::string> names;
    std::vector<py::array> blocks;
    rows_parts(rows, names, blocks);
    std::vector<sq::Column> cols;
    std::string stmt;
    if (!append_columns(table, names, blocks, stmt, cols)) return rows;
    const long n = rows[py::int_(2)].cast<long>();
    auto image = std::make_unique<sq::Image>();
    std::string err;
    int rc;
    nsens::native_stretch([&] {
        rc = writer->encode(name, names, stmt, cols, n, natively, *image, err);
    });
    if (rc != 0) return rows;
    py::capsule cap(image.release(), [](void* p) { delete static_cast<sq::Image*>(p); });
    return py::make_tuple(rows[py::int_(0)], rows[py::int_(1)], rows[py::int_(2)], cap);
}

// Appends the frame's rows natively. False when the rows must go through pandas: the table
// does not exist yet, a column is not numeric, the index is not one named numeric level, or
// the library refused them (pandas reports why).
bool native_add(py::handle self, py::handle table, py::handle data, bool with_index) {
    std::string path = native_file(self);
    if (path.empty() || !py::isinstance(data, qm::g("pd").attr("DataFrame"))) return false;
    long n = py::len(data);
    if (n == 0) return false;
    std::vector<std::string> names;
    std::vector<py::array> arrays;
    auto take = [&](py::object values, py::handle name) {
        py::object col = native_column(values);
        if (col.is_none()) return false;
        names.push_back(py::str(name));
        arrays.push_back(py::reinterpret_borrow<py::array>(col));
        return true;
    };
    if (with_index) {
        py::object index = data.attr("index");
        if (py::len(index.attr("names")) != 1 || index.attr("name").is_none()) return false;
        if (!take(index.attr("to_numpy")(), index.attr("name"))) return false;
    }
    for (py::handle name : data.attr("columns"))
        if (!take(data.attr("__getitem__")(name).attr("to_numpy")(), name)) return false;
    return native_insert(self, path, table, names, arrays, n);
}

// A block of an append (ids, features, target or props) as one int64 or float64 array of
// `width` columns in rows, copied; None when only pandas can write it. A missing target or
// props block is NaN (stored as NULL).
py::object native_block(py::handle values, long n, long width, bool features, bool owned) {
    py::object np_ = qm::g("np");
    if (values.is_none() && !features)
        return np_.attr("full")(py::make_tuple(n, width), np_.attr("nan"));
    if (values.is_none()) return py::none();
    py::object arr = np_.attr("asarray")(values);
    py::object dtype = arr.attr("dtype");
    std::string kind = py::str(dtype.attr("kind"));
    long size = dtype.attr("itemsize").cast<long>();
    const char* to = nullptr;
    if (kind == "f")
        to = "float64";
    else if (kind == "i" || kind == "b" || (kind == "u" && size < 8))
        to = "int64";
    if (!to || py::len(arr) != n) return py::none();
    arr = arr.attr("reshape")(n, -1);
    if (arr.attr("shape")[py::int_(1)].cast<long>() != width) return py::none();
    // rows gathered for this append are taken as they are when already in that form
    if (owned && py::isinstance<py::array>(arr)) {
        py::array a = py::reinterpret_borrow<py::array>(arr);
        const bool same = to[0] == 'f' ? a.dtype().is(py::dtype::of<double>())
                                       : a.dtype().is(py::dtype::of<int64_t>());
        if (same && (a.flags() & py::array::c_style)) return arr;
    }
    return np_.attr("array")(arr, py::arg("dtype") = to, py::arg("order") = "C",
                             py::arg("copy") = true);
}

// The fields of the Dataset `ds` in the rows whose id is among `indices` (as NumPy's isin), in
// their order; `positions` (when not None) are those rows' positions, ascending, found by the
// caller. Plain arrays of numbers are gathered natively (on a pool worker without the task
// gate), other fields with NumPy or pandas.
py::list rows_among(py::handle ds, py::handle indices, py::handle positions) {
    py::object np_ = qm::g("np");
    py::object ids = np_.attr("asarray")(ds.attr("ind"));
    auto int64_vector = [](py::handle a) {
        py::array arr = py::reinterpret_borrow<py::array>(a);
        return arr.ndim() == 1 && arr.dtype().kind() == 'i' && arr.itemsize() == 8;
    };
    py::object mask;  // made when a field needs it
    std::vector<int64_t> pos;
    int64_t n = 0;
    if (!positions.is_none() && int64_vector(ids) &&
        int64_vector(np_.attr("asarray")(positions))) {
        auto p = qm::as_i64(np_.attr("asarray")(positions));
        n = py::len(ids);
        pos.assign(p.data(), p.data() + p.size());
        for (size_t i = 0; i < pos.size(); ++i)
            if (pos[i] < 0 || pos[i] >= n || (i && pos[i] <= pos[i - 1]))
                qm::raise(PyExc_ValueError, "positions of selected rows out of order or range");
    } else {
        py::object wanted = np_.attr("asarray")(indices);
        if (int64_vector(ids) && int64_vector(wanted)) {
            auto a = qm::as_i64(ids);
            auto b = qm::as_i64(wanted);
            py::array_t<bool> m(a.size());
            qk::isin_i64(a.data(), a.size(), b.data(), b.size(),
                         reinterpret_cast<uint8_t*>(m.mutable_data()));
            mask = m;
        } else {
            mask = qm::g("id_mask")(ds.attr("ind"), indices);
        }
        py::array mk = np_.attr("ascontiguousarray")(mask, py::arg("dtype") = "bool");
        if (mk.ndim() != 1) {
            py::list fields;
            for (py::handle f : ds)
                fields.append(f.is_none()               ? py::object(py::none())
                              : py::hasattr(f, "iloc") ? py::object(f.attr("iloc")[mask])
                                                       : py::object(np_.attr("asarray")(f)[mask]));
            return fields;
        }
        n = mk.shape(0);
        const bool* keep = static_cast<const bool*>(mk.data());
        for (int64_t i = 0; i < n; ++i)
            if (keep[i]) pos.push_back(i);
    }
    auto the_mask = [&]() -> py::object {
        if (!mask) {
            py::array_t<bool> m(n);
            bool* d = m.mutable_data();
            std::fill(d, d + n, false);
            for (int64_t i : pos) d[i] = true;
            mask = m;
        }
        return mask;
    };
    py::list fields;
    const int64_t k = static_cast<int64_t>(pos.size());
    struct Gather {
        const char* src;
        char* dst;
        int64_t row_bytes;
    };
    std::vector<Gather> gathers;
    std::vector<py::object> sources;  // alive until the rows are copied
    for (py::handle f : ds) {
        if (f.is_none()) {
            fields.append(py::none());
            continue;
        }
        if (!py::isinstance<py::array>(f) && py::hasattr(f, "iloc")) {
            fields.append(f.attr("iloc")[the_mask()]);
            continue;
        }
        py::object arr = np_.attr("asarray")(f);
        py::array src = py::reinterpret_borrow<py::array>(arr);
        const bool plain = src.ndim() >= 1 && src.shape(0) == n &&
                           !src.dtype().attr("hasobject").cast<bool>() &&
                           (src.flags() & py::array::c_style);
        if (!plain) {
            fields.append(arr[the_mask()]);
            continue;
        }
        std::vector<py::ssize_t> shape(src.shape(), src.shape() + src.ndim());
        shape[0] = k;
        py::array out(src.dtype(), shape);
        gathers.push_back({static_cast<const char*>(src.data()),
                           static_cast<char*>(out.mutable_data()),
                           n ? static_cast<int64_t>(src.nbytes() / n) : 0});
        fields.append(out);
        sources.push_back(arr);
    }
    if (!gathers.empty()) {
        nsens::native_stretch([&] {
            for (const Gather& g : gathers) qk::gather_rows(g.src, n, g.row_bytes, pos.data(), k, g.dst);
        });
    }
    return fields;
}

// The rows of a Dataset as the appends of the samples table take them, in the table's column
// order: (names, blocks), or None where a frame must carry them (text, other types, a
// subclass that lays out its rows itself).
py::object native_rows_of(py::handle self, py::handle ds, bool owned = false) {
    if (native_file(self).empty()) return py::none();
    py::handle cls = py::type::handle_of(self);
    py::object base = qm::g("DataManagerSqlite");
    for (const char* name : {"_dataset_to_df", "dataset_to_df", "add", "_add"})
        if (!same_attr(cls, base, name)) return py::none();
    py::object ind = ds.attr("ind");
    if (ind.is_none()) return py::none();
    const long n = py::len(ind);
    if (n == 0) return py::none();
    py::list names;
    py::object schema_cols = self.attr("dataset_schema").attr("columns");
    if (schema_cols.is_none()) return py::none();
    py::list cols(schema_cols);
    const char* roles[] = {"index", "feature", "target", "prop"};
    const char* fields[] = {"ind", "X", "y", "props"};
    py::list blocks;
    std::vector<std::string> order;
    for (py::handle c : cols) order.push_back(py::str(c.attr("role")));
    // The blocks must follow the table's columns: each role's columns in one run, in the order
    // index, feature, target, prop.
    size_t at = 0;
    for (int r = 0; r < 4; ++r) {
        long width = 0;
        while (at < order.size() && order[at] == roles[r]) {
            names.append(cols[at].attr("name"));
            ++at, ++width;
        }
        if (width == 0) continue;
        if (r == 0 && width != 1) return py::none();
        py::object block = native_block(ds.attr(fields[r]), n, width, r == 1, owned);
        if (block.is_none()) return py::none();
        blocks.append(block);
    }
    if (at != order.size()) return py::none();
    return py::make_tuple(names, blocks, n);
}

// The frames of `SELECT * FROM table WHERE "col" IN (...)` over the parts of `indices`.
py::object read_by_index(py::handle self, py::handle table, py::handle indices, bool with_index,
                         py::object index_col) {
    std::string base = "SELECT * FROM " + quoted(table);
    // (the raw-data table, read without an index, keeps its integers past 2**53 exactly)
    py::object read_sql = with_index ? qm::g("pd").attr("read_sql") : qm::g("read_raw_sql");
    py::object frames = py::list();
    if (indices.is_none()) {
        return with_conn(self, [&](const py::object& con) -> py::object {
            if (with_index) return read_sql(base, con, py::arg("index_col") = index_col);
            return read_sql(base, con);
        });
    }
    // Each id once, in first-seen order, so a row never comes back twice.
    py::object ids = qm::g("pd").attr("unique")(qm::g("np").attr("asarray")(indices).attr("ravel")());
    std::string cond = " WHERE " + quoted(index_col) + " IN (";
    py::object parts = self.attr("_query_params_to_chunks")(ids);
    if (!with_index && py::len(parts) == 1) {
        // the raw-data table's every row: one walk of its key's index, no look-up per id
        py::object whole = with_conn(self, [&](const py::object& con) -> py::object {
            return qm::g("read_raw_sql_every_key")(con, quote(table), quote(index_col), ids);
        });
        if (!whole.is_none()) frames.attr("append")(whole);
    }
    // The samples table (keyed by the index column) is read natively where it can be.
    std::string path = with_index ? native_file(self) : std::string();
    if (!path.empty()) {
        py::object native = native_frames(self, path, base, index_col, parts);
        if (!native.is_none()) frames = native;
    }
    if (py::len(frames) == 0) {
        for (py::handle part : parts) {
            py::list values = part.attr("tolist")();
            std::string stmt = base + cond;
            for (size_t i = 0; i < values.size(); ++i) stmt += i ? ",?" : "?";
            stmt += ")";
            frames.attr("append")(with_conn(self, [&](const py::object& con) -> py::object {
                if (with_index)
                    return read_sql(stmt, con, py::arg("index_col") = index_col,
                                    py::arg("params") = values);
                return read_sql(stmt, con, py::arg("params") = values);
            }));
        }
    }
    return qm::g("pd").attr("concat")(frames);
}

// Numeric version text -> tuple of ints ("3.32.0" -> (3, 32, 0)).
py::tuple version_tuple(const std::string& text) {
    py::list parts;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j == i) break;
        parts.append(py::int_(std::stol(text.substr(i, j - i))));
        if (j >= text.size() || text[j] != '.') break;
        i = j + 1;
    }
    return py::tuple(parts);
}

py::object new_plain_connection(py::handle path) {
    return qm::g("sqlite3").attr("connect")(py::str(path));
}

void backup(py::handle src, py::handle dest_path) {
    py::object dst = new_plain_connection(dest_path);
    qm::then_always([&] { src.attr("backup")(dst); }, [&] { close_conn(dst); });
}

// A saved copy is one self-contained file: in rollback-journal mode, opening it (also
// read-only) leaves no -wal and -shm files beside it.
void make_standalone(py::handle path) {
    py::object con = new_plain_connection(path);
    qm::then_always([&] { run_sql(con, "PRAGMA journal_mode=DELETE;"); },
                    [&] { close_conn(con); });
}

// The package's record of the raw-data tables it made, written in the transaction that makes
// each: the table's name, the samples table it was made for and its statement as SQLite keeps
// it (a table of the same name made since by someone else is not the one recorded).
const char* const kRawRecord = "quilmarest_raw_tables";
// The record's columns as the package makes them.
const char* const kRecordColumns =
    "(raw_table TEXT PRIMARY KEY, samples_table TEXT NOT NULL, layout TEXT NOT NULL)";

// The statements of `fn` run on `con` as one transaction: all of them or none.
template <class F>
void in_transaction(const py::object& con, F&& fn) {
    begin_write(con);
    qm::on_error(
        [&] {
            fn();
            run_sql(con, "COMMIT");
        },
        [&] {
            if (PyObject_IsTrue(con.attr("in_transaction").ptr())) run_sql(con, "ROLLBACK");
        });
}

py::list fetch_all(const py::object& con, const std::string& sql, py::handle params = py::handle()) {
    py::object cur = params ? con.attr("execute")(sql, params) : con.attr("execute")(sql);
    return qm::then_always([&] { return py::list(cur.attr("fetchall")()); },
                           [&] { cur.attr("close")(); });
}

// What the database holds under the name `name` as SQL compares table names (the letters of
// ASCII in either case): (type, name, statement) of a table, view or index; None when nothing.
py::object named_object(const py::object& con, py::handle name) {
    return fetch_one(con,
                     "SELECT type, name, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE "
                     "AND type IN ('table', 'view', 'index');",
                     py::make_tuple(py::str(name)));
}

// "a table", "a view", "an index": the kind of a row of `named_object`.
py::str a_kind(const py::object& found) {
    const std::string kind = py::str(found[py::int_(0)]);
    return py::str((kind == "index" ? "an " : "a ") + kind);
}

// "The SQLite database <file>" (or "The SQLite database" of an in-memory one), for messages.
py::object database_named(py::handle self) {
    py::object db = attr_or_none(self.attr("schema"), "db_file");
    if (PyObject_IsTrue(attr_or_none(self.attr("schema"), "in_memory").ptr()) || !PyObject_IsTrue(db.ptr()))
        return py::str("The SQLite database");
    return qm::format("The SQLite database {}", qm::g("os").attr("fspath")(db));
}

// Whether the database holds the package's record: 1 when it holds it as the package makes it
// (the table, its key's index and nothing else on it), 0 when nothing of its name, -1 when
// something else (a table of the user's of that name, in any letter case, is neither read nor
// written).
int record_kept(const py::object& con) {
    py::list rows = fetch_all(con,
                              "SELECT type, name, sql FROM sqlite_master WHERE name = ? COLLATE "
                              "NOCASE OR tbl_name = ? COLLATE NOCASE;",
                              py::make_tuple(kRawRecord, kRawRecord));
    if (rows.empty()) return 0;
    if (rows.size() != 2) return -1;
    const std::string table = std::string("CREATE TABLE ") + kRawRecord + " " + kRecordColumns;
    const std::string key = std::string("sqlite_autoindex_") + kRawRecord + "_1";
    bool has_table = false, has_key = false;
    for (py::handle row : rows) {
        const std::string type = py::str(row[py::int_(0)]), name = py::str(row[py::int_(1)]);
        py::object sql = row[py::int_(2)];
        if (type == "table" && name == kRawRecord && !sql.is_none() && py::str(sql).cast<std::string>() == table)
            has_table = true;
        else if (type == "index" && name == key && sql.is_none())
            has_key = true;
    }
    return has_table && has_key ? 1 : -1;
}

// Something of the record's name that is not the package's record is refused by name, with
// nothing changed.
[[noreturn]] void refuse_foreign_record(py::handle self, const py::object& con) {
    py::object found = named_object(con, py::str(kRawRecord));
    py::object what = found.is_none() ? py::object(py::str("something")) : py::object(a_kind(found));
    py::object name = found.is_none() ? py::object(py::str(kRawRecord)) : py::object(found[py::int_(1)]);
    qm::raise_text(
        PyExc_ValueError,
        qm::format("{} holds {} {!r} that is not the package's record of the raw-data tables it "
                   "makes (the package keeps that record under the name {!r}, laid out as it lays "
                   "it out, and neither reads nor writes anything else of that name): a service "
                   "keeping raw rows (save_orig) cannot record its raw-data table there, and "
                   "nothing was changed. Rename yours, or give the data manager another db_file.",
                   database_named(self), what, name, kRawRecord));
}

// The samples table the record names for the table `found` (a row of `named_object`) when
// the package made it and it is still as made; None otherwise (no record, another layout,
// or a record table that is not the package's).
py::object made_for(const py::object& con, const py::object& found) {
    if (py::str(found[py::int_(0)]).cast<std::string>() != "table" || record_kept(con) != 1)
        return py::none();
    py::object row = fetch_one(con,
                               std::string("SELECT samples_table, layout FROM ") + kRawRecord +
                                   " WHERE raw_table = ?;",
                               py::make_tuple(found[py::int_(1)]));
    if (row.is_none() || !row[py::int_(1)].equal(found[py::int_(2)])) return py::none();
    return row[py::int_(0)];
}

// Records the table `table`, just made on `con` in the transaction under way, as the package's
// raw-data table of the samples table `samples`. Something else of the record's name is
// refused (the transaction is then taken back).
void record_raw_table(py::handle self, const py::object& con, py::handle table, py::handle samples) {
    const int kept = record_kept(con);
    if (kept < 0) refuse_foreign_record(self, con);
    if (kept == 0)
        run_sql(con, std::string("CREATE TABLE ") + kRawRecord + " " + kRecordColumns + ";");
    py::object made = fetch_one(con, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?;",
                                py::make_tuple(py::str(table)));
    run_sql(con, std::string("INSERT OR REPLACE INTO ") + kRawRecord + " VALUES (?, ?, ?);",
            py::make_tuple(py::str(table), py::str(samples), made[py::int_(0)]));
}

bool same_sql_name(py::handle a, py::handle b) {
    auto fold = [](std::string t) {
        for (char& ch : t)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return t;
    };
    return fold(py::str(a)) == fold(py::str(b));
}

// The names a manager's tables cannot take, refused before anything is made: the raw rows
// kept with save_orig need a table of their own (SQL takes names that differ only in case
// for one), and the record's name is the record's.
void refuse_taken_names(py::handle self) {
    py::object samples = table_name_of(self);
    py::object schema = self.attr("schema");
    py::object raw = schema.attr("data_schema");
    const bool keeps_raw = PyObject_IsTrue(schema.attr("save_orig").ptr()) && !raw.is_none();
    auto refuse = [&](const char* which, const char* field, py::handle name) {
        qm::raise_text(
            PyExc_ValueError,
            qm::format("The {} cannot be named {!r} (the table_name of {}): the package keeps its "
                       "record of the raw-data tables it makes in a database under that name. "
                       "Nothing was changed. Name it otherwise, such as "
                       "DMSchemaSqlite(db_file=..., {}=DMTableSchema(\"{}\")).",
                       which, name, field, field,
                       std::string(field) == "dataset_schema" ? "samples" : "raw_rows"));
    };
    if (same_sql_name(samples, py::str(kRawRecord))) refuse("samples table", "dataset_schema", samples);
    if (!keeps_raw) return;
    py::object raw_name = raw.attr("table_name");
    if (same_sql_name(raw_name, py::str(kRawRecord))) refuse("raw-data table", "data_schema", raw_name);
    if (same_sql_name(raw_name, samples))
        qm::raise_text(
            PyExc_ValueError,
            qm::format("The raw-data table named by the table_name of data_schema ({!r}) is the "
                       "samples table ({!r}, the table_name of dataset_schema; SQL takes names that "
                       "differ only in case for one): the raw rows kept with save_orig need a table "
                       "of their own. Nothing was changed. Name another raw-data table in "
                       "data_schema, such as DMSchemaSqlite(db_file=..., "
                       "data_schema=DMTableSchema(\"raw_rows\")).",
                       raw_name, samples));
}

// fn(connection) on a connection that leaves the database as it is by being opened: the
// checks before a first build read a file of the user's on it, which a connection of the
// manager (see _connect) would switch to WAL, and which must be as it was when they refuse
// it. fn(None) when the file is not there yet (it holds nothing then).
template <class F>
auto looking_at(py::handle self, F&& fn) -> decltype(fn(std::declval<const py::object&>())) {
    py::object schema = self.attr("schema");
    py::object db = attr_or_none(schema, "db_file");
    if (PyObject_IsTrue(attr_or_none(schema, "in_memory").ptr()) || !PyObject_IsTrue(db.ptr()) ||
        inherited(self))
        return with_conn(self, fn);
    claim_db_file(self);
    py::object path = qm::g("os").attr("fspath")(db);
    if (!PyObject_IsTrue(qm::g("os").attr("path").attr("exists")(path).ptr())) return fn(py::none());
    // Read-write without making the file: a read-only connection to a file in WAL mode would
    // leave its -wal and -shm files behind, which the last connection to close removes.
    qm::g("refuse_unwritable")(path, "open it for writing");
    py::object uri = qm::g("Path")(path).attr("absolute")().attr("as_uri")() + py::str("?mode=rw");
    py::object con = qm::g("sqlite3").attr("connect")(
        uri, py::arg("uri") = true,
        py::arg("timeout") = py::getattr(self, "connection_timeout", py::int_(5)),
        py::arg("isolation_level") = py::none());
    return qm::then_always(
        [&] {
            qm::g("readable")(con);
            return fn(con);
        },
        [&] { close_conn(con); });
}

// `name` quoted as an SQL name; None for a name the package never gives a table or column.
py::object quoted_or_none(py::handle name) {
    py::object out = py::none();
    if (qm::python_error([&] { out = quote(name); })) return py::none();
    return out;
}

// Whether the table `found` (a row of `named_object`) is laid out as the package's releases
// before its record made the raw-data table: columns without a declared type and a unique key
// on the sample ids' column `ids`, in a statement of the package's words.
bool raw_layout(const py::object& con, const py::object& found, py::handle ids) {
    if (py::str(found[py::int_(0)]).cast<std::string>() != "table" || found[py::int_(2)].is_none())
        return false;
    py::object name = found[py::int_(1)];
    py::object table = quoted_or_none(name), key = quoted_or_none(ids);
    if (table.is_none() || key.is_none()) return false;
    std::string stmt = "CREATE TABLE " + py::str(table).cast<std::string>() + " (";
    bool has_ids = false;
    for (py::handle col : fetch_all(con, "PRAGMA table_info(" + py::str(table).cast<std::string>() + ");")) {
        py::object q = quoted_or_none(col[py::int_(1)]);
        if (q.is_none() || !py::str(col[py::int_(2)]).cast<std::string>().empty() ||
            PyObject_IsTrue(col[py::int_(3)].ptr()) || !col[py::int_(4)].is_none() ||
            PyObject_IsTrue(col[py::int_(5)].ptr()))
            return false;
        stmt += py::str(q).cast<std::string>() + ", ";
        has_ids = has_ids || py::str(col[py::int_(1)]).equal(py::str(ids));
    }
    stmt += "UNIQUE (" + py::str(key).cast<std::string>() + "))";
    return has_ids && py::str(found[py::int_(2)]).cast<std::string>() == stmt;
}

// The key column of the table `found` (a row of sqlite_master: type, name, statement) when it
// is laid out as the package lays out a samples table (pandas' statement with its key
// constraint on one column), else None.
py::object samples_key(const py::object& con, const py::object& found) {
    if (py::str(found[py::int_(0)]).cast<std::string>() != "table" || found[py::int_(2)].is_none())
        return py::none();
    py::object name = found[py::int_(1)];
    py::object table = quoted_or_none(name);
    if (table.is_none()) return py::none();
    py::object key = py::none();
    for (py::handle col : fetch_all(con, "PRAGMA table_info(" + py::str(table).cast<std::string>() + ");")) {
        if (!PyObject_IsTrue(col[py::int_(5)].ptr())) continue;
        if (!key.is_none()) return py::none();
        key = py::reinterpret_borrow<py::object>(col[py::int_(1)]);
    }
    py::object q = key.is_none() ? py::none() : quoted_or_none(key);
    if (q.is_none()) return py::none();
    const std::string sql = py::str(found[py::int_(2)]);
    const std::string head = "CREATE TABLE " + py::str(table).cast<std::string>() + " (\n";
    const std::string tail = ",\n  CONSTRAINT " + py::str(name).cast<std::string>() + "_pk PRIMARY KEY (" +
                             py::str(q).cast<std::string>() + ")\n)";
    if (sql.size() < head.size() + tail.size() || sql.compare(0, head.size(), head) != 0 ||
        sql.compare(sql.size() - tail.size(), tail.size(), tail) != 0)
        return py::none();
    return key;
}

// Whether the samples table `samples` (its key column `key`) holds rows, every one of whose
// ids is in the column `ids` of the table `raw`.
bool ids_within(const py::object& con, py::handle samples, py::handle key, py::handle raw, py::handle ids) {
    const std::string s = quoted(samples), r = quoted(raw);
    py::object row = fetch_one(con, "SELECT EXISTS (SELECT 1 FROM " + s + ") AND NOT EXISTS (SELECT " +
                                        quoted(key) + " FROM " + s + " EXCEPT SELECT " + quoted(ids) +
                                        " FROM " + r + ");");
    return PyObject_IsTrue(row[py::int_(0)].ptr()) == 1;
}

// Whether the table `raw` (laid out as `raw_layout` shows) holds the raw rows of the manager's
// samples table as the releases before the record left them: nothing but the index of its key
// is on it (no index or trigger of the user's), the samples table, laid out as the package
// lays it out, holds rows, each of whose ids has its row there (a release removed them from
// both, and one that kept the raw rows of an earlier build kept more), and no other table of
// the file laid out so has all its ids there too.
bool raw_rows_of(py::handle self, const py::object& con, py::handle raw, py::handle ids) {
    py::list on = fetch_all(con, "SELECT type, name FROM sqlite_master WHERE tbl_name = ? AND name != ?;",
                            py::make_tuple(raw, raw));
    if (on.size() != 1 || py::str(on[0][py::int_(0)]).cast<std::string>() != "index" ||
        py::str(on[0][py::int_(1)]).cast<std::string>() !=
            "sqlite_autoindex_" + py::str(raw).cast<std::string>() + "_1")
        return false;
    py::object samples = named_object(con, table_name_of(self));
    if (samples.is_none()) return false;
    py::object key = samples_key(con, samples);
    if (key.is_none() || !ids_within(con, samples[py::int_(1)], key, raw, ids)) return false;
    for (py::handle other : fetch_all(con, "SELECT type, name, sql FROM sqlite_master WHERE type = 'table' "
                                           "AND name NOT IN (?, ?);",
                                      py::make_tuple(samples[py::int_(1)], raw))) {
        py::object row = py::reinterpret_borrow<py::object>(other);
        py::object k = samples_key(con, row);
        if (!k.is_none() && ids_within(con, row[py::int_(1)], k, raw, ids)) return false;
    }
    return true;
}

// A new manager's raw-data table: None when the database holds nothing of its name, else the
// name of the package's raw-data table left there for the same samples table (by a first
// build that failed, or a service before this one on the samples table it replaces, also one
// of a release before the record where the file shows it: see raw_layout and raw_rows_of),
// which it may lay out anew. Anything else of that name (a table of the user's, another
// service's raw rows, one the record does not show the package made) is refused before
// anything changes, as is something of the record's name that is not the package's record.
// `con`: a connection of `looking_at`.
py::object raw_table_to_replace(py::handle self, const py::object& con) {
    if (con.is_none()) return py::none();
    if (record_kept(con) < 0) refuse_foreign_record(self, con);
    py::object raw = self.attr("schema").attr("data_schema");
    py::object samples = table_name_of(self);
    py::object found = named_object(con, raw.attr("table_name"));
    if (found.is_none()) return py::none();
    py::object owner = made_for(con, found);
    if (!owner.is_none() && same_sql_name(owner, samples)) return found[py::int_(1)];
    if (owner.is_none() && raw_layout(con, found, raw.attr("index_col"))) {
        if (raw_rows_of(self, con, found[py::int_(1)], raw.attr("index_col"))) return found[py::int_(1)];
        qm::raise_text(
            PyExc_ValueError,
            qm::format("{} holds a table {!r} laid out as releases of the package before its record "
                       "of the tables it makes laid out the raw rows kept with save_orig, without a "
                       "record: an earlier release may have made it, but the file does not show that "
                       "it holds the raw rows of the samples table {!r} (that table laid out as the "
                       "package lays it out, the ids of its rows all among this table's, no other "
                       "such table's, and no index or trigger of yours on it). The raw rows go to the "
                       "table named by the table_name of data_schema ({!r}): the package neither "
                       "drops nor writes into it, and nothing was changed. If it holds nothing you "
                       "need, drop it (DROP TABLE {}) and run again; else name another raw-data "
                       "table in data_schema, such as DMSchemaSqlite(db_file=..., "
                       "data_schema=DMTableSchema(\"raw_rows\")).",
                       database_named(self), found[py::int_(1)], samples, raw.attr("table_name"),
                       quote(found[py::int_(1)])));
    }
    qm::raise_text(
        PyExc_ValueError,
        qm::format("{} holds {} {!r} that the package did not make for the raw rows of the samples "
                   "table {!r} (one of yours, or another service's raw rows), and the raw rows "
                   "kept with save_orig go to the table named by the table_name of data_schema "
                   "({!r}): the package neither drops nor writes into it, and nothing was changed. "
                   "Name another raw-data table in data_schema, such as "
                   "DMSchemaSqlite(db_file=..., data_schema=DMTableSchema(\"raw_rows\")).",
                   database_named(self), a_kind(found), found[py::int_(1)], samples,
                   raw.attr("table_name")));
}

// The raw columns `raw` (a frame of the user's columns, changed in place) as the raw-data
// table keeps them: under their names there (see raw_values_for_sqlite), durations as the
// integer counts of their unit that pandas would write (it warns once per append when it
// converts them itself; the recorded column type turns them back on reading).
void raw_values_for_table(py::handle raw, py::handle columns) {
    for (py::handle name : builtins("list")(raw.attr("columns"))) {
        py::object col = raw.attr("__getitem__")(name);
        if (py::str(col.attr("dtype").attr("kind")).cast<std::string>() == "m")
            raw.attr("__setitem__")(name, col.attr("to_numpy")().attr("view")("i8"));
    }
    qm::g("raw_values_for_sqlite")(raw, columns);
}

// The raw rows of a node made ready for the raw-data table (`raw` holds them under the names
// the table keeps them by, the sample ids last). Its columns are created without a declared
// type, so every value keeps its own SQLite type (1, "x" and 2.5 of one column come back as an
// integer, a text and a real; a TEXT column would turn the numbers into text). Its sample ids
// are unique: rows stored again (those that waited in a buffer go into a chunk, every tree
// saves its chunks) leave the first one, as in the samples table. The table is recorded as the
// package's in the transaction that makes it. A table made by an earlier version keeps its
// columns (and repeated rows: reads take an id's first one); a column it lacks (the user's
// column of a save whose ids were written over it) is added, empty in the rows before.
void prepare_raw_rows(py::handle self, py::handle table, py::handle raw) {
    with_conn(self, [&](const py::object& con) {
        py::object found = named_object(con, table);
        if (!found.is_none()) {
            py::object info = con.attr("execute")("PRAGMA table_info(" + quoted(found[py::int_(1)]) + ");");
            py::list have = qm::then_always([&] { return py::list(info.attr("fetchall")()); },
                                            [&] { info.attr("close")(); });
            std::vector<py::object> missing;
            for (py::handle name : raw.attr("columns")) {
                bool there = false;
                for (py::handle col : have) there = there || same_sql_name(col[py::int_(1)], name);
                if (!there) missing.push_back(py::str(name));
            }
            if (missing.empty()) return;
            py::object owner = made_for(con, found);
            in_transaction(con, [&] {
                for (const py::object& name : missing)
                    run_sql(con, "ALTER TABLE " + quoted(found[py::int_(1)]) + " ADD COLUMN " + quoted(name) + ";");
                if (!owner.is_none()) record_raw_table(self, con, found[py::int_(1)], owner);
            });
            return;
        }
        check_column_count(table, py::len(raw.attr("columns")));
        std::string cols;
        for (py::handle name : raw.attr("columns")) {
            if (!cols.empty()) cols += ", ";
            cols += quoted(py::str(name));
        }
        py::object index_col = self.attr("schema").attr("data_schema").attr("index_col");
        if (!index_col.is_none() && PyObject_IsTrue(raw.attr("columns").attr("__contains__")(index_col).ptr()))
            cols += ", UNIQUE (" + quoted(py::str(index_col)) + ")";
        in_transaction(con, [&] {
            run_sql(con, "CREATE TABLE " + quoted(table) + " (" + cols + ");");
            record_raw_table(self, con, table, table_name_of(self));
        });
    });
}

// The samples table `name` made on `con` for the frame `df` (pandas' statement, its key on
// `keys`), replacing a table of that very name, in the transaction under way: a process
// killed meanwhile leaves the table it replaces.
void new_samples_table(const py::object& con, py::handle name, py::handle df, py::handle keys) {
    py::object wrapper = qm::g("pandasSQL_builder")(con, py::arg("schema") = py::none());
    py::object table = qm::g("SQLiteTable")(py::arg("name") = name, py::arg("frame") = df,
                                            py::arg("pandas_sql_engine") = wrapper,
                                            py::arg("index") = false, py::arg("keys") = keys);
    qm::then_always(
        [&] {
            if (!fetch_one(con, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?;",
                           py::make_tuple(py::str(name)))
                     .is_none())
                run_sql(con, "DROP TABLE " + quoted(name) + ";");
            run_sql(con, py::str(table.attr("sql_schema")()).cast<std::string>());
        },
        [&] { qm::let_go(table, wrapper); });
}

// Something the database holds under the samples table's name (in any letter case) that is
// not a table of that very name, which alone the package replaces: a view, an index, a table
// named in other letters (SQL takes them for one). Refused by name before anything changes.
// `con`: a connection of `looking_at` (None: no file yet).
void refuse_samples_name_taken(py::handle self, const py::object& con) {
    if (con.is_none()) return;
    py::object samples = table_name_of(self);
    py::object found = named_object(con, samples);
    if (found.is_none()) return;
    if (py::str(found[py::int_(0)]).cast<std::string>() == "table" && py::str(found[py::int_(1)]).equal(py::str(samples)))
        return;
    qm::raise_text(
        PyExc_ValueError,
        qm::format("{} holds {} {!r} under the name of the samples table ({!r}, the table_name of "
                   "dataset_schema; SQL takes names that differ only in case for one): the package "
                   "lays out its samples table anew there and replaces only a table of that very "
                   "name, and nothing was changed. Drop or rename yours, or name another samples "
                   "table in dataset_schema, such as DMSchemaSqlite(db_file=..., "
                   "dataset_schema=DMTableSchema(\"samples_2\")).",
                   database_named(self), a_kind(found), found[py::int_(1)], samples));
}

// A connection of the manager to its existing database file `path` (a Path) that only reads
// it: the file is neither made, nor switched to WAL, nor written.
py::object reading_connection(py::handle self, const py::object& path) {
    py::object con = qm::g("sqlite3").attr("connect")(
        path.attr("as_uri")() + py::str("?mode=rw"), py::arg("uri") = true,
        py::arg("check_same_thread") = false, py::arg("timeout") = self.attr("connection_timeout"),
        py::arg("isolation_level") = py::none());
    qm::on_error([&] { run_sql(con, "PRAGMA query_only=1;"); }, [&] { close_conn(con); });
    return con;
}

// Threads of a digest of the database file: the manager's n_jobs, else a few.
long digest_threads(py::handle self) {
    py::object n_jobs = py::getattr(self, "n_jobs", py::none());
    long t = 0;
    if (!n_jobs.is_none() && py::isinstance<py::int_>(n_jobs)) t = n_jobs.cast<long>();
    const long hw = static_cast<long>(std::thread::hardware_concurrency());
    if (t < 1) t = std::min<long>(4, hw > 0 ? hw : 1);
    return t;
}

// The rowids lo .. hi in slices read on connections of their own: one for few rows, else
// kDigestSlices (the sums of a table do not depend on how its rows are cut).
constexpr uint64_t kDigestSlices = 16;

std::vector<std::pair<int64_t, int64_t>> rowid_slices(int64_t lo, int64_t hi) {
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    const uint64_t k = span < 65536 ? 1 : kDigestSlices;
    const uint64_t step = span / k + 1;
    std::vector<std::pair<int64_t, int64_t>> out;
    for (uint64_t i = 0; i < k; ++i) {
        const uint64_t a = i * step;
        const uint64_t b = (i + 1 == k || span - a < step) ? span : a + step - 1;
        out.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(lo) + a),
                         static_cast<int64_t>(static_cast<uint64_t>(lo) + b));
        if (b == span) break;
    }
    return out;
}

// The digest's read refused `rc` (`err`): SQLite's refusal of the file by name (another
// connection's lock, a full disk), which tells nothing of what the file holds.
[[noreturn]] void digest_failed(py::handle self, const std::string& path, int rc, const std::string& err) {
    if (file_refused(rc)) raise_refusal(self, "read it", rc, err);
    qm::raise_text(PyExc_RuntimeError,
                   qm::format("Reading the database {} failed: {}", qm::fs_text(path), err));
}

// See DataManagerSqlite._stored_digest.
py::object stored_digest(qm::Args& a) {
    py::handle self = a.self();
    wait_for_writes(self);
    const std::string path = native_file(self);
    if (path.empty()) return py::none();
    py::object raw = self.attr("schema").attr("data_schema");
    std::vector<std::pair<std::string, std::string>> tables;
    tables.emplace_back(py::str(table_name_of(self)), py::str(self.attr("index_col")));
    const std::string raw_name = py::str(raw.attr("table_name"));
    if (raw_name != tables[0].first) tables.emplace_back(raw_name, py::str(raw.attr("index_col")));
    const int timeout = timeout_ms(self);
    const long threads = digest_threads(self);
    py::dict out;
    for (const auto& [name, key] : tables) {
        sq::TableFacts facts;
        std::string err;
        const int rc = qm::without_gil([&] { return sq::table_facts(path, timeout, name, facts, err); });
        if (rc != sq::kOk) digest_failed(self, path, rc, err);
        if (!facts.exists) continue;
        std::vector<std::pair<int64_t, int64_t>> slices;
        if (facts.rowid.empty())
            slices.emplace_back(0, 0);  // no rowid: one scan
        else if (facts.has_rows)
            slices = rowid_slices(facts.lo, facts.hi);
        std::vector<sq::RowSums> sums(slices.size());
        std::vector<int> rcs(slices.size(), sq::kOk);
        std::vector<std::string> errs(slices.size());
        const std::string& rowid = facts.rowid;
        const std::string& key_name = key;
        const std::string& table = name;
        qm::without_gil([&] {
            each_on_threads(slices.size(), std::min<long>(threads, static_cast<long>(slices.size())),
                            [&](size_t k) {
                                rcs[k] = sq::digest_rows(path, timeout, table, rowid, slices[k].first,
                                                         slices[k].second, key_name, sums[k], errs[k]);
                            });
        });
        sq::RowSums total;
        for (size_t k = 0; k < slices.size(); ++k) {
            if (rcs[k] != sq::kOk) digest_failed(self, path, rcs[k], errs[k]);
            total.add(sums[k]);
        }
        char hex[32];
        py::dict d;
        d["rows"] = py::int_(total.rows);
        qk::hex128(total.all, hex);
        d["all"] = py::str(hex, 32);
        qk::hex128(total.keys, hex);
        d["ids"] = py::str(hex, 32);
        d["sql"] = py::str(facts.sql);
        out[py::str(name)] = d;
    }
    return out;
}

}  // namespace

// The logs SQLite keeps beside a database file, holding writes not yet in it.
const char* const kDbLogs[] = {"-wal", "-journal"};

// See DataManagerSqlite._file_mark. SQLite names its logs after the file a link leads to:
// they are looked for there (and beside the name given, where a library that does not
// follow links would keep them).
py::object file_mark(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return py::none();
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return py::none();
    std::vector<std::string> bases{real};
    std::free(real);
    if (bases[0] != path) bases.push_back(path);
    for (const std::string& base : bases) {
        for (const char* log : kDbLogs) {
            struct stat side;
            if (::stat((base + log).c_str(), &side) == 0) {
                if (side.st_size) return py::none();
            } else if (errno != ENOENT) {
                return py::none();
            }
        }
    }
    auto ns = [](const struct timespec& t) {
        return py::int_(static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_nsec));
    };
    py::list out;
    out.append(py::int_(static_cast<unsigned long long>(st.st_dev)));
    out.append(py::int_(static_cast<unsigned long long>(st.st_ino)));
    out.append(py::int_(static_cast<long long>(st.st_size)));
    out.append(ns(st.st_mtim));
    out.append(ns(st.st_ctim));
    return out;
}

// The database file of a manager that keeps one, or None.
py::object file_of(py::handle self) {
    py::object schema = self.attr("schema");
    py::object db_file = schema.attr("db_file");
    if (PyObject_IsTrue(schema.attr("in_memory").ptr()) || !PyObject_IsTrue(db_file.ptr())) return py::none();
    return qm::g("os").attr("fspath")(db_file);
}

// See DataManagerSqlite._file_ids: read on a connection of its own that writes nothing.
py::object file_ids(qm::Args& a) {
    py::handle self = a.self();
    py::object path = file_of(self);
    py::object none = qm::g("np").attr("zeros")(0, py::arg("dtype") = qm::g("np").attr("int64"));
    if (path.is_none()) return py::none();
    if (!PyObject_IsTrue(qm::g("os").attr("path").attr("isfile")(path).ptr())) return none;
    py::object uri = qm::g("Path")(path).attr("absolute")().attr("as_uri")() + py::str("?mode=ro");
    py::object con = qm::g("sqlite3").attr("connect")(uri, py::arg("uri") = true);
    return qm::then_always(
        [&]() -> py::object {
            py::object table = table_name_of(self);
            py::object there = fetch_one(con, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                                         py::make_tuple(table));
            if (there.is_none()) return none;
            py::object sql = py::str("SELECT ") + qm::g("quote_sql_name")(self.attr("index_col")) +
                             py::str(" FROM ") + qm::g("quote_sql_name")(table);
            py::object frame = qm::g("pd").attr("read_sql")(sql, con);
            return qm::item(frame.attr("iloc"), py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0))
                .attr("to_numpy")();
        },
        [&] { close_conn(con); });
}

QM_MODULE(sql) {
    m.import("functools").import("os").import("shutil").import("sqlite3").import("threading");
    m.import("uuid");
    m.import("numpy", "np").import("pandas", "pd");
    m.from("pathlib", {"Path"});
    m.from("pandas.io.sql", {"SQLiteTable", "pandasSQL_builder"});
    m.from("quilmarest.core.helpers", {"align_arrays_by_key"});
    m.from("quilmarest.core.numpy_extra", {"id_mask"});
    m.from("quilmarest.data.common",
           {"DMSchemaSql", "DMSchemaSqlite", "Dataset", "absolute_path", "quote_sql_name", "validate_sql_name"});
    m.from("quilmarest.data.helpers", {"DMThreadPoolExecutor", "transaction"});
    m.from("quilmarest.data.manager", {"DataManagerBase"});
    m.from("quilmarest.data._raw", {"raw_values_for_sqlite", "raw_values_from_sqlite", "read_raw_sql",
                                    "read_raw_sql_every_key"});
    m.from("quilmarest.data._owners", {"hold_file", "hold_default_file", "let_go", "FILE_MARK", "DB_SIDE_FILES"});
    m.from("quilmarest.data._forked", {"inherited"});
    m.from("quilmarest.utils", {"user_warning"});
    m.from("quilmarest.data._sqlite_waits",
           {"DatabaseRefusedError", "WORD_AFTER", "checkpoint", "patiently", "refusal", "readable",
            "refuse_unwritable", "wait_word"});
    // The native rows use the library of the interpreter's sqlite3 module, found through it.
    {
        py::object ext = py::module_::import("_sqlite3");
        py::object file = py::getattr(ext, "__file__", py::none());
        if (!file.is_none()) sq::bind_library(qm::fs_bytes(file).c_str());
    }
    m.set("_made_here", qm::Fn("_made_here", {P("path")}, [](qm::Args& a) -> py::object {
                            return py::bool_(made_here(a[0]));
                        })
                            .doc("Whether the file `path` is a SQLite database a data manager of the "
                                 "package made (it carries the package's application id).")
                            .make());
    m.set("native_rows_available", qm::Fn("native_rows_available", {}, [](qm::Args&) -> py::object {
                                       return py::bool_(sq::available());
                                   })
                                       .doc("Whether file databases are read and appended through "
                                            "the SQLite library directly.")
                                       .make());
    m.set("_images_kept", qm::Fn("_images_kept", {}, [](qm::Args&) -> py::object {
                               int64_t bufs = 0, bytes = 0, dbs = 0, more = 0;
                               sq::buffers_kept(bufs, bytes);
                               sq::scratch_kept(dbs, more);
                               py::dict out;
                               out["buffers"] = bufs, out["buffer_bytes"] = bytes;
                               out["scratch"] = dbs, out["scratch_bytes"] = more;
                               return out;
                           })
                               .doc("The memory the SQLite writers keep for the next images of "
                                    "appends: buffers of images laid out without the library, "
                                    "and databases in memory the library encodes in (how many, "
                                    "their bytes).")
                               .make());

    // ------------------------------------------------------------ module functions
    py::object sqlite_version = qm::Fn("sqlite_version", {}, [](qm::Args&) -> py::object {
                                    py::object con = qm::g("sqlite3").attr("connect")(":memory:");
                                    return qm::then_always(
                                        [&]() -> py::object {
                                            return fetch_one(con, "select sqlite_version();")
                                                [py::int_(0)];
                                        },
                                        [&] { close_conn(con); });
                                })
                                    .ret("str")
                                    .doc("Version text of the SQLite library.")
                                    .make();
    m.set("sqlite_version", sqlite_version);

    // Most bound variables per statement: 999 before SQLite 3.32.0, else 100000, never more
    // than what the connection reports.
    m.set("query_variables_limit",
          qm::Fn("query_variables_limit", {P("version").typed("str"), P("connection_limit").none()},
                 [](qm::Args& a) -> py::object {
                     py::tuple v = version_tuple(a[0].cast<std::string>());
                     bool old = v < py::make_tuple(3, 32, 0);
                     long limit = old ? 999 : 100000;
                     if (!a.is_none(1)) limit = std::min(limit, a[1].cast<long>());
                     return py::int_(limit);
                 })
              .make());

    py::object limit_now;
    {
        py::object con = qm::g("sqlite3").attr("connect")(":memory:");
        py::object conn_limit = py::none();
        qm::then_always(
            [&] {
                if (py::hasattr(con, "getlimit"))
                    conn_limit =
                        con.attr("getlimit")(qm::g("sqlite3").attr("SQLITE_LIMIT_VARIABLE_NUMBER"));
            },
            [&] { close_conn(con); });
        limit_now = qm::g("query_variables_limit")(sqlite_version(), conn_limit);
    }

    // ------------------------------------------------------------ DataManagerSql
    qm::ClassBuilder s("DataManagerSql", py::make_tuple(qm::g("DataManagerBase")));
    s.doc("Data manager that keeps the samples in an SQL database reached through a connection.");
    s.attr("schema_cls", qm::g("DMSchemaSql"));
    s.attr("MAX_QUERY_VARIABLES_NUMBER", py::none());
    s.attr("serves_nodes_by_index", py::bool_(true));
    s.attr("drop_removed_always", py::bool_(true));
    // Props come back as columns, whatever shape they were given in.
    s.attr("props_as_columns", py::bool_(true));
    // Whether reads and appends may use the SQLite library directly (file databases only).
    s.attr("native_rows", py::bool_(false));

    s.method(qm::Fn("__init__", {P("self"), P("schema").none(), P("connector").none(),
                                 P("kwargs").varkw()},
                    [](qm::Args& a) -> py::object {
                        py::object sup = builtins("super")(a.owner(), a.self());
                        sup.attr("__init__")(a.get(1), **a.get(3));
                        a.self().attr("_connector") = a.get(2);
                        return py::none();
                    }));
    s.property(qm::Fn("connector", {P("self")},
                      [](qm::Args& a) -> py::object { return a.self().attr("_connector"); }));
    s.property(qm::Fn("table_name", {P("self")}, [](qm::Args& a) -> py::object { return table_name_of(a.self()); }));
    s.abstract(qm::Fn("create_table_from_df",
                      {P("self"), P("table_name"), P("df"), P("keys").none()},
                      [](qm::Args&) -> py::object { return py::none(); }));
    auto not_impl = [](qm::Args&) -> py::object { qm::raise_bare(PyExc_NotImplementedError); };
    s.method(qm::Fn("add",
                    {P("self"), P("table_name"), P("data"), P("index").dflt(py::bool_(true)),
                     P("async_mode").dflt(py::bool_(false))},
                    not_impl));
    s.method(qm::Fn("update_data", {P("self"), P("table_name"), P("data")}, not_impl));
    s.method(qm::Fn("_get_connection", {P("self")},
                    [](qm::Args& a) -> py::object { return a.self().attr("connector"); }));
    s.method(qm::Fn("_wait_for_writes", {P("self")}, [](qm::Args&) -> py::object { return py::none(); })
                 .doc("Wait until queued writes are stored (nothing is queued here)."));

    s.method(qm::Fn("_prepare_schema", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        // Names the tables cannot take are refused first. The raw-data table is laid out anew
        // with the samples table (its first write makes it): the rows of a first build that
        // failed, or of the service before on the samples table this one replaces, are not the
        // new ids' raw rows, nor is its layout theirs. A table of that name the package did not
        // make for this samples table is refused first, with nothing changed (the file is read
        // on a connection that leaves it as it is). A loaded database keeps it.
        refuse_taken_names(self);
        py::object raw = self.attr("schema").attr("data_schema");
        py::object replaced = py::none();
        const bool fresh = !PyObject_IsTrue(py::getattr(self, "_loaded", py::bool_(false)).ptr());
        const bool fresh_raw = fresh && PyObject_IsTrue(self.attr("schema").attr("save_orig").ptr()) && !raw.is_none();
        // (a manager of another database, on a connector of its own, makes its own tables)
        const bool sqlite = py::hasattr(self.attr("schema"), "db_file");
        if (fresh_raw || (fresh && sqlite))
            replaced = looking_at(self, [&](const py::object& con) {
                if (sqlite) refuse_samples_name_taken(self, con);
                return fresh_raw ? raw_table_to_replace(self, con) : py::object(py::none());
            });
        py::list names;
        py::dict types;
        for (py::handle col : self.attr("dataset_schema").attr("columns")) {
            names.append(col.attr("name"));
            types[col.attr("name")] = col.attr("dtype");
        }
        py::object df = qm::g("pd").attr("DataFrame")(py::arg("columns") = names).attr("astype")(types);
        if (replaced.is_none()) {
            self.attr("create_table_from_df")(table_name_of(self), df,
                                              py::arg("keys") = self.attr("index_col"));
            return py::none();
        }
        // The samples table and the raw-data table it replaces go in one transaction: a process
        // killed meanwhile leaves both as they were, which the next run lays out anew.
        qm::g("validate_sql_name")(table_name_of(self), "table name");
        check_column_count(table_name_of(self), py::len(names));
        with_conn(self, [&](const py::object& con) {
            in_transaction(con, [&] {
                new_samples_table(con, table_name_of(self), df, self.attr("index_col"));
                run_sql(con, "DROP TABLE " + quoted(replaced) + ";");
                if (record_kept(con) == 1)
                    run_sql(con, std::string("DELETE FROM ") + kRawRecord + " WHERE raw_table = ?;",
                            py::make_tuple(replaced));
            });
        });
        return py::none();
    }));

    s.method(qm::Fn("_read_data",
                    {P("self"), P("chunk_size").typed("int"),
                     P("condition").typed("str").none()},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        wait_for_writes(self);
                        std::string stmt = "SELECT * FROM " + quoted(table_name_of(self));
                        if (!a.is_none(2) && py::len(a[2]) > 0)
                            stmt += " WHERE " + a[2].cast<std::string>();
                        py::object it, conn, lock;
                        bool owned;
                        {
                            Conn c(self);
                            it = qm::on_error(
                                [&] {
                                    return py::object(qm::g("pd").attr("read_sql")(
                                        stmt, c.get(), py::arg("chunksize") = a.get(1)));
                                },
                                [&] { c.release(); });
                            c.detach(conn, lock, owned);
                        }
                        if (lock) {
                            qm::on_error([&] { lock.attr("release")(); },
                                         [&] { qm::let_go(it, conn, lock); });
                        } else {
                            lock = py::none();
                        }
                        py::object gen = qm::make_generator(
                            std::make_unique<FrameStream>(std::move(it), std::move(conn),
                                                          std::move(lock), owned),
                            "DataManagerSql._read_data");
                        return qm::then_always(
                            [&] { return py::object(self.attr("preprocess")(gen)); },
                            [&] { qm::let_go(gen); });
                    }));

    s.method(qm::Fn("_query_params_to_chunks", {P("self"), P("indices")}, [](qm::Args& a) -> py::object {
        py::object arr = qm::g("np").attr("asarray")(a[1]);
        py::object limit = a.self().attr("MAX_QUERY_VARIABLES_NUMBER");
        long n = py::len(arr);
        if (PyObject_IsTrue(limit.ptr()) && n > limit.cast<long>()) {
            long parts = n / limit.cast<long>() + 1;
            return py::list(qm::g("np").attr("array_split")(arr, parts));
        }
        py::list out;
        out.append(arr);
        return out;
    }));

    s.method(qm::Fn("_get_by_index",
                    {P("self"), P("indices"), P("as_df").dflt(py::bool_(false)),
                     P("with_props").dflt(py::bool_(false)),
                     P("with_removed").dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        wait_for_writes(self);
                        py::object df = read_by_index(self, table_name_of(self), a[1], true,
                                                      self.attr("index_col"));
                        if (PyObject_IsTrue(a[2].ptr())) return df;
                        return self.attr("df_to_dataset")(df);
                    }));

    s.method(qm::Fn("_read_rows",
                    {P("self"), P("indices"), P("with_props").dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        return native_dataset(a.self(), a[1], PyObject_IsTrue(a[2].ptr()) == 1);
                    })
                 .doc("The stored rows of the distinct ascending ids `indices` (integers or "
                      "texts) as a Dataset read without frames, as `_get_by_index` gives them; "
                      "None where only that reads them."));

    s.method(qm::Fn("_get_orig_by_index",
                    {P("self"), P("indices"), P("with_index").dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        wait_for_writes(self);
                        py::object ds = self.attr("schema").attr("data_schema");
                        py::object df = read_by_index(self, ds.attr("table_name"), a[1], false,
                                                      ds.attr("index_col"));
                        // Rows waiting in the buffer are stored again with the chunk they go
                        // into: an id's first row (the table has no key; it is read in the
                        // order rows were stored) is the one it was taken in with.
                        py::object again =
                            df.attr("__getitem__")(ds.attr("index_col")).attr("duplicated")();
                        if (PyObject_IsTrue(again.attr("any")().ptr()))
                            df = df.attr("__getitem__")(again.attr("__invert__")())
                                     .attr("reset_index")(py::arg("drop") = true);
                        // the ids under the name they are shown by, the user's columns under theirs
                        py::object ids = self.attr("raw_id_column")();
                        df = qm::g("raw_values_from_sqlite")(df, ds.attr("columns"),
                                                             py::make_tuple(ds.attr("index_col"), ids));
                        if (!PyObject_IsTrue(a[2].ptr())) df.attr("__delitem__")(ids);
                        return df;
                    }));

    s.method(qm::Fn(
        "_save_selected_samples",
        {P("self"), P("dataset"), P("indices"), P("async_mode").dflt(py::bool_(false)),
         P("node_id").none(), P("is_buffer").dflt(py::bool_(false)),
         P("positions").kwonly().none()},
        [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            py::object Dataset = qm::g("Dataset");
            py::object ds = Dataset(*builtins("tuple")(a[1]));
            const bool selected = !a.is_none(2);
            if (selected) ds = Dataset(*rows_among(ds, a[2], a[6]));
            // Numeric rows go to the writer as arrays; the others as a frame.
            py::object rows =
                encode_ahead(self, table_name_of(self), native_rows_of(self, ds, selected));
            if (!rows.is_none()) {
                SlotAhead slot(self);
                qm::then_always(
                    [&] {
                        self.attr("_add_rows")(table_name_of(self), rows, ds,
                                               py::arg("async_mode") = a.get(3));
                    },
                    [&] { slot.give_back(); });
            } else {
                py::object df = self.attr("_dataset_to_df")(ds.attr("ind"), ds.attr("X"),
                                                             ds.attr("y"), ds.attr("props"));
                df = df.attr("set_index")(self.attr("index_col"));
                self.attr("add")(table_name_of(self), df, py::arg("async_mode") = a.get(3));
            }
            py::object schema = self.attr("schema");
            if (PyObject_IsTrue(schema.attr("save_orig").ptr()) && !ds.attr("orig").is_none()) {
                py::object data_schema = schema.attr("data_schema");
                py::object raw = qm::g("pd").attr("DataFrame")(
                    self.attr("_np_column_stack")(ds.attr("orig"), ds.attr("orig_target")));
                py::object cols = data_schema.attr("columns");
                if (!cols.is_none()) {
                    py::list names;
                    for (py::handle c : cols) names.append(c.attr("name"));
                    raw.attr("columns") = names;
                }
                raw_values_for_table(raw, cols);
                raw.attr("__setitem__")(data_schema.attr("index_col"), ds.attr("ind"));
                prepare_raw_rows(self, data_schema.attr("table_name"), raw);
                self.attr("add")(data_schema.attr("table_name"), raw,
                                 py::arg("index") = false);
            }
            return py::none();
        }));

    s.method(qm::Fn("_replace",
                    {P("self"), P("indices"), P("X").none(), P("y").none()},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        py::tuple stored = self.attr("_get_by_index")(a[1]);
                        py::object ind = stored[0], X = stored[1], y = stored[2], props = stored[3];
                        py::object indices = qm::g("np").attr("asarray")(a[1]).attr("ravel")();
                        // Stored props stay in stored order; only new values are realigned.
                        py::tuple aligned = qm::g("align_arrays_by_key")(
                            py::make_tuple(ind), py::make_tuple(indices, a[2], a[3], py::none()))[py::int_(1)];
                        if (!a.is_none(2)) X = aligned[1];
                        if (!a.is_none(3)) y = aligned[2];
                        py::object df = self.attr("dataset_to_df")(ind, X, y, props);
                        self.attr("update_data")(table_name_of(self), df);
                        return py::none();
                    }));

    s.method(qm::Fn("_remove", {P("self"), P("s")}, [](qm::Args&) -> py::object { return py::none(); }));
    s.method(qm::Fn("_remove_nodes", {P("self"), P("node_ids")}, not_impl));
    s.method(qm::Fn("_get_removed", {P("self")}, [](qm::Args&) -> py::object {
        return qm::g("np").attr("array")(py::list(), py::arg("dtype") = "float64");
    }));
    s.method(qm::Fn("_close", {P("self")}, [](qm::Args& a) -> py::object {
        py::object conn = a.self().attr("_connector");
        if (PyObject_IsTrue(conn.ptr())) {
            if (qm::PyError failure = qm::python_error([&] { conn.attr("close")(); }))
                qm::g("user_warning")(qm::format("Error closing sql connection: {}", failure.value()));
        }
        return py::none();
    }));
    py::object sql_cls = m.cls(s);

    // ------------------------------------------------------------ DataManagerSqlite
    qm::ClassBuilder c("DataManagerSqlite", py::make_tuple(sql_cls));
    c.doc("Data manager that keeps the samples in SQLite, in memory or in a file; appends run "
          "on one background writer.");
    c.attr("schema_cls", qm::g("DMSchemaSqlite"));
    // the database file, taken from the current directory at construction
    c.attr("schema_paths", py::make_tuple("db_file"));
    c.attr("MAX_COLUMNS", py::int_(1000));
    c.attr("MAX_QUERY_VARIABLES_NUMBER", limit_now);
    c.attr("copy_using_sqlite_backup", py::bool_(true));
    c.attr("async_save", py::bool_(true));
    c.attr("async_save_queue_maxsize", py::int_(10));
    c.attr("connection_timeout", py::int_(1800));
    c.attr("DEFAULT_DB_FILE", py::str(kDefaultDbFile));
    c.attr("native_rows", py::bool_(true));

    c.staticmethod(qm::Fn("sql_version", {}, [](qm::Args&) -> py::object { return qm::g("sqlite_version")(); }));

    c.method(qm::Fn(
        "__init__", {P("self"), P("schema").ann("DMSchemaSqlite").none(), P("kwargs").varkw()},
        [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            py::object schema = a.get(1);
            py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
            if (schema.is_none())
                schema = cls.attr("schema_cls")();
            else if (py::isinstance<py::dict>(schema))
                schema = cls.attr("schema_cls")(**schema);
            py::dict kwargs = a.get(2);
            bool defaulted = kwargs.contains("working_directory") &&
                             default_db_file(schema, kwargs["working_directory"]);
            builtins("super")(a.owner(), self).attr("__init__")(schema, **kwargs);
            claim_db_file(self, defaulted);
            self.attr("_db_file_bk") = py::none();
            self.attr("_async_executor") = py::none();
            self.attr("_async_error") = py::none();
            self.attr("_native_writer") = py::none();
            self.attr("_loaded") = py::bool_(false);
            self.attr("_conn_lock") = qm::g("threading").attr("RLock")();
            self.attr("_init_async_executor")();
            if (PyObject_IsTrue(self.attr("in_memory").ptr()))
                self.attr("_connector") = self.attr("_connect")();
            self.attr("tran_lock") = qm::g("threading").attr("RLock")();
            return py::none();
        }));

    // A file manager without a file name (made without a schema, then handed to a service)
    // keeps its database in the working directory it is given.
    c.method(qm::Fn("set_working_directory", {P("self"), P("working_directory")},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        builtins("super")(a.owner(), self)
                            .attr("set_working_directory")(a.get(1));
                        if (default_db_file(self.attr("schema"), self.attr("working_directory")))
                            claim_db_file(self, true);
                        return py::none();
                    }));

    c.property(qm::Fn("connector", {P("self")},
                      [](qm::Args& a) -> py::object {
                          py::object conn = a.self().attr("_connector");
                          if (PyObject_IsTrue(conn.ptr())) return conn;
                          return a.self().attr("_connect")();
                      }),
               qm::Fn("connector", {P("self"), P("v")}, [](qm::Args& a) -> py::object {
                   a.self().attr("_connector") = a.get(1);
                   return py::none();
               }));
    c.property(qm::Fn("db_file", {P("self")},
                      [](qm::Args& a) -> py::object { return a.self().attr("schema").attr("db_file"); }),
               qm::Fn("db_file", {P("self"), P("value")}, [](qm::Args& a) -> py::object {
                   py::object v = PyObject_IsTrue(a[1].ptr())
                                      ? py::object(py::str(qm::g("absolute_path")(qm::g("os").attr("fspath")(a[1]))))
                                      : py::object(py::none());
                   a.self().attr("schema").attr("db_file") = v;
                   return py::none();
               }));
    c.property(qm::Fn("in_memory", {P("self")},
                      [](qm::Args& a) -> py::object { return a.self().attr("schema").attr("in_memory"); }));

    c.method(qm::Fn("_connect", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        py::object schema = self.attr("schema");
        py::object target;
        if (PyObject_IsTrue(schema.attr("in_memory").ptr())) {
            target = py::str(":memory:");
        } else if (PyObject_IsTrue(schema.attr("db_file").ptr()) && inherited(self)) {
            // A forked child's own connection to its parent's database (one opened before the
            // fork must not be used after it): it neither makes the file nor changes it.
            return reading_connection(self, qm::g("Path")(schema.attr("db_file")).attr("resolve")());
        } else if (PyObject_IsTrue(schema.attr("db_file").ptr()) &&
                   PyObject_IsTrue(py::getattr(self, "_only_looking", py::bool_(false)).ptr())) {
            // While a load given the manager checks that its file holds the saved rows (see
            // _look_only): read as the file is, neither made, nor switched to WAL, nor written.
            claim_db_file(self);
            return reading_connection(self, qm::g("Path")(schema.attr("db_file")).attr("absolute")());
        } else if (PyObject_IsTrue(schema.attr("db_file").ptr())) {
            py::object path = qm::g("Path")(schema.attr("db_file"));
            path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
            claim_db_file(self);
            target = py::str(path);
            qm::g("refuse_unwritable")(target, "open it for writing");
        } else {
            qm::raise(PyExc_RuntimeError, kNoDatabase);
        }
        py::object con = qm::g("sqlite3").attr("connect")(
            target, py::arg("check_same_thread") = false,
            py::arg("timeout") = self.attr("connection_timeout"), py::arg("isolation_level") = py::none());
        qm::on_error(
            [&] {
                if (!PyObject_IsTrue(schema.attr("in_memory").ptr())) {
                    // The file exists now: the claim takes the file itself too.
                    claim_db_file(self);
                    qm::g("readable")(con);
                    // A new file takes pages of 16 KiB (appends of wide rows split and write
                    // fewer pages) and the package's mark, written into the file itself before
                    // its log is switched on; a file with content keeps its own.
                    run_sql(con, "PRAGMA page_size=16384;");
                    py::object pages = fetch_one(con, "PRAGMA page_count;");
                    if (py::int_(pages[py::int_(0)]).cast<long long>() == 0)
                        run_sql(con, "PRAGMA application_id=" + qm::str(qm::g("FILE_MARK")) + ";");
                }
                patiently(con, "PRAGMA journal_mode=WAL;", "switch it to WAL mode");
            },
            [&] { close_conn(con); });
        return con;
    }));
    c.method(qm::Fn("_look_only", {P("self"), P("on"), P("accepted").dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        // writes queued before (by the manager a service was saved with) go
                        // first, on connections that write
                        if (PyObject_IsTrue(a[1].ptr())) wait_for_writes(self);
                        self.attr("_only_looking") = py::bool_(PyObject_IsTrue(a[1].ptr()) == 1);
                        // The checks wait (told, refused by name) for another connection's
                        // exclusive lock before they read, not each on its own.
                        if (PyObject_IsTrue(a[1].ptr()) && !PyObject_IsTrue(self.attr("in_memory").ptr()) &&
                            PyObject_IsTrue(self.attr("schema").attr("db_file").ptr()) && !inherited(self))
                            looking_at(self, [](const py::object&) {});
                        // Taken for the service, the file takes the manager's log at once, before
                        // its connections meet on it (see _load).
                        if (!PyObject_IsTrue(a[1].ptr()) && PyObject_IsTrue(a[2].ptr()) &&
                            !PyObject_IsTrue(self.attr("in_memory").ptr()) &&
                            PyObject_IsTrue(self.attr("schema").attr("db_file").ptr()) && !inherited(self))
                            with_conn(self, [](const py::object&) {});
                        return py::none();
                    })
                 .doc("With `on`, the manager's connections only read its file as it is (no WAL "
                      "switch, nothing made or written): while a load given it checks that the file "
                      "holds the saved rows, which a refusal leaves as found. Turned off for a load "
                      "that took the manager (`accepted`), the file is switched to WAL."));
    c.method(qm::Fn("_get_connection", {P("self")}, [](qm::Args& a) -> py::object {
        if (PyObject_IsTrue(a.self().attr("in_memory").ptr()))
            return py::object(a.self().attr("_connector"));
        return a.self().attr("_connect")();
    }));

    c.method(qm::Fn("_wait_for_writes", {P("self")}, [](qm::Args& a) -> py::object {
        py::object ex = a.self().attr("_async_executor");
        if (!ex.is_none()) {
            // A job of the writer never waits for itself.
            if (py::hasattr(ex, "_threads")) {
                py::object me = qm::g("threading").attr("current_thread")();
                for (py::handle t : ex.attr("_threads"))
                    if (t.is(me)) return py::none();
            }
            ex.attr("wait")();
        }
        return py::none();
    }).doc("Block until every queued append has been written."));

    c.method(qm::Fn("create_table_from_df",
                    {P("self"), P("table_name"), P("df").ann("DataFrame"), P("keys").none()},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        // A loaded database keeps its tables and their rows.
                        if (PyObject_IsTrue(self.attr("_loaded").ptr()) &&
                            PyObject_IsTrue(self.attr("exists")(a[1]).ptr()))
                            return py::none();
                        qm::g("validate_sql_name")(a[1], "table name");
                        check_column_count(a[1], py::len(a[2].attr("columns")));
                        // the table it replaces dropped in the same transaction
                        with_conn(self, [&](const py::object& con) {
                            in_transaction(con, [&] { new_samples_table(con, a[1], a[2], a[3]); });
                        });
                        return py::none();
                    }));
    c.decorate("create_table_from_df", qm::g("transaction"));

    c.method(qm::Fn("exists", {P("self"), P("table_name")}, [](qm::Args& a) -> py::object {
        return with_conn(a.self(), [&](const py::object& con) {
            return py::bool_(
                !fetch_one(con, "SELECT name FROM sqlite_master WHERE type='table' AND name=?;",
                           py::make_tuple(py::str(a[1])))
                     .is_none());
        });
    }));

    c.method(qm::Fn("add",
                    {P("self"), P("table_name"), P("data").ann("DataFrame"),
                     P("index").dflt(py::bool_(true)), P("async_mode").kwonly().dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        queue_write(self, qm::g("functools").attr("partial")(self.attr("_add"), a[1],
                                                                             a[2], a[3]),
                                    PyObject_IsTrue(a[4].ptr()) == 1);
                        return py::none();
                    }));
    c.decorate("add", qm::g("transaction"));

    // The rows of a Dataset laid out by `native_rows_of`, appended as `add` appends a frame.
    c.method(qm::Fn("_add_rows",
                    {P("self"), P("table_name"), P("rows"), P("dataset"),
                     P("async_mode").kwonly().dflt(py::bool_(false))},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        queue_write(self, qm::g("functools").attr("partial")(
                                              self.attr("_append_rows"), a[1], a[2], a[3]),
                                    PyObject_IsTrue(a[4].ptr()) == 1);
                        return py::none();
                    }));
    c.decorate("_add_rows", qm::g("transaction"));
    c.method(qm::Fn("_encodes_rows_natively", {P("self"), P("table_name")},
                    [](qm::Args& a) -> py::object {
                        py::object held = py::getattr(a.self(), "_native_writer", py::none());
                        if (held.is_none()) return py::bool_(false);
                        return py::bool_(held_writer(held)->encodes_natively(py::str(a[1])));
                    })
                 .doc("Whether rows encoded ahead for the table are laid out without the "
                      "library's statements (known once an append taught the writer the "
                      "table)."));
    c.method(qm::Fn("_image_counts", {P("self")},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        py::object held = py::getattr(self, "_native_writer", py::none());
                        const sq::Writer::Counts c = image_counts(
                            self, held.is_none() ? sq::Writer::Counts() : held_writer(held)->counts());
                        py::dict out;
                        out["laid_out"] = c.laid_out, out["encoded"] = c.encoded;
                        out["copied"] = c.copied, out["refused"] = c.refused;
                        return out;
                    })
                 .doc("How many appends the manager's writers took as images since it was made: "
                      "images laid out without the library, encoded by it, copied into the table, "
                      "and refused (their rows then went the plain way)."));
    c.method(qm::Fn("_append_rows",
                    {P("self"), P("table_name"), P("rows"), P("dataset")},
                    [](qm::Args& a) -> py::object {
                        py::handle self = a.self();
                        refuse_behind_refusal(self);
                        std::string path = native_file(self);
                        if (!path.empty()) {
                            std::vector<std::string> names;
                            std::vector<py::array> blocks;
                            rows_parts(a[2], names, blocks);
                            // rows encoded ahead are copied in; they go the plain way when
                            // the writer cannot take them
                            if (py::len(a[2]) > 3) {
                                auto* image = static_cast<sq::Image*>(
                                    py::capsule(a[2][py::int_(3)]).get_pointer());
                                WriterPtr writer = writer_of(self, path);
                                const std::string name = py::str(a[1]);
                                std::string err;
                                int rc = 1;
                                if (writer && !image->empty()) {
                                    qm::without_gil([&] {
                                        rc = writer->insert_image(name, *image, err);
                                    });
                                }
                                if (rc == 0) return py::none();
                            }
                            if (native_insert(self, path, a[1], names, blocks,
                                              a[2][py::int_(2)].cast<long>()))
                                return py::none();
                        }
                        py::handle ds = a[3];
                        py::object df = self.attr("_dataset_to_df")(ds.attr("ind"), ds.attr("X"),
                                                                     ds.attr("y"), ds.attr("props"));
                        self.attr("_add")(a[1], df.attr("set_index")(self.attr("index_col")));
                        return py::none();
                    }));

    // Rows of one append: INSERT OR IGNORE (the first stored row of a key wins), all in one
    // transaction.
    py::object insert_method =
        qm::Fn("insert_method", {P("table_obj"), P("conn"), P("keys"), P("data_iter")},
               [](qm::Args& a) -> py::object {
                   py::list rows(builtins("list")(a[3]));
                   py::object stmt;
                   if (qm::PyError e = qm::python_error([&] {
                           stmt = a[0].attr("insert_statement")(py::arg("num_rows") = 1);
                       })) {
                       if (!e.matches(PyExc_TypeError)) e.rethrow();
                   }
                   if (!stmt) stmt = a[0].attr("insert_statement")();
                   std::string text = stmt.cast<std::string>();
                   text = "INSERT OR IGNORE" + text.substr(6);
                   py::object con = a[1].attr("connection");
                   if (!PyObject_IsTrue(con.attr("in_transaction").ptr()))
                       patiently(con, "BEGIN IMMEDIATE", "append rows to it");
                   a[1].attr("executemany")(text, rows);
                   return a[1].attr("rowcount");
               })
            .make();
    m.set("_insert_or_ignore", insert_method);

    c.method(qm::Fn("_add",
                    {P("self"), P("table_name"), P("data").ann("DataFrame"),
                     P("index").dflt(py::bool_(true))},
                    [](qm::Args& a) -> py::object {
                        refuse_behind_refusal(a.self());
                        if (native_add(a.self(), a[1], a[2], PyObject_IsTrue(a[3].ptr())))
                            return py::none();
                        with_conn(
                            a.self(),
                            [&](const py::object& con) {
                                a[2].attr("to_sql")(a[1], con, py::arg("if_exists") = "append",
                                                    py::arg("index") = a[3],
                                                    py::arg("method") = qm::g("_insert_or_ignore"));
                            },
                            "append rows to it");
                        return py::none();
                    }));

    c.method(qm::Fn(
        "update_data", {P("self"), P("table_name"), P("data").ann("DataFrame")},
        [](qm::Args& a) -> py::object {
            py::handle self = a.self();
            wait_for_writes(self);
            py::object data = a.get(2);
            std::string table = quoted(a[1]);
            std::string tmp = quoted(py::str("table_") + qm::g("uuid").attr("uuid4")().attr("hex"));
            std::string idx = quoted(self.attr("index_col"));
            std::string cols, marks;
            for (py::handle col : data.attr("columns")) {
                if (!cols.empty()) {
                    cols += ", ";
                    marks += ",";
                }
                cols += quoted(py::str(col));
                marks += "?";
            }
            py::object rows = builtins("list")(
                data.attr("itertuples")(py::arg("index") = false, py::arg("name") = py::none()));
            with_conn(self, [&](const py::object& con) {
                begin_write(con);
                qm::on_error(
                    [&] {
                        run_sql(con, "CREATE TEMP TABLE " + tmp + " (" + cols + ");");
                        py::object cur = con.attr("executemany")(
                            "INSERT INTO " + tmp + " (" + cols + ") VALUES (" + marks + ");", rows);
                        qm::let_go(cur);
                        run_sql(con, "DELETE FROM " + table + " WHERE " + idx + " IN (SELECT " +
                                         idx + " FROM " + tmp + ");");
                        run_sql(con, "INSERT INTO " + table + " (" + cols + ") SELECT " + cols +
                                         " FROM " + tmp + ";");
                        run_sql(con, "DROP TABLE " + tmp + ";");
                        run_sql(con, "COMMIT");
                    },
                    [&] {
                        if (PyObject_IsTrue(con.attr("in_transaction").ptr()))
                            run_sql(con, "ROLLBACK");
                        run_sql(con, "DROP TABLE IF EXISTS " + tmp + ";");
                    });
            });
            return py::none();
        }));
    c.decorate("update_data", qm::g("transaction"));

    // Removed samples leave the database: their rows of the samples table and of the raw-data
    // table are deleted in one transaction.
    c.method(qm::Fn("_delete_rows", {P("self"), P("indices")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        wait_for_writes(self);
        py::object ids = qm::g("pd").attr("unique")(qm::g("np").attr("asarray")(a[1]).attr("ravel")());
        // Nothing stored yet: the tables of those names are not the manager's (yet).
        if (py::len(ids) == 0 || !PyObject_IsTrue(py::getattr(self, "_schema_ready", py::bool_(false)).ptr()))
            return py::none();
        py::object schema = self.attr("schema");
        py::object raw = schema.attr("data_schema");
        std::vector<std::pair<std::string, std::string>> targets;
        if (PyObject_IsTrue(self.attr("exists")(table_name_of(self)).ptr()))
            targets.emplace_back(quoted(table_name_of(self)), quoted(self.attr("index_col")));
        // the raw-data table is the manager's only where it keeps raw rows
        if (PyObject_IsTrue(schema.attr("save_orig").ptr()) && !raw.is_none() &&
            !same_sql_name(raw.attr("table_name"), table_name_of(self)) &&
            PyObject_IsTrue(self.attr("exists")(raw.attr("table_name")).ptr()))
            targets.emplace_back(quoted(raw.attr("table_name")), quoted(raw.attr("index_col")));
        if (targets.empty()) return py::none();
        py::list parts = self.attr("_query_params_to_chunks")(ids);
        auto each_part = [&](const char* head, const char* tail, auto&& fn) {
            for (const auto& t : targets) {
                for (py::handle part : parts) {
                    py::list values = part.attr("tolist")();
                    std::string stmt = head + t.first + " WHERE " + t.second + " IN (";
                    for (size_t i = 0; i < values.size(); ++i) stmt += i ? ",?" : "?";
                    if (fn(stmt + ")" + tail, values)) return true;
                }
            }
            return false;
        };
        with_conn(self, [&](const py::object& con) {
            // Rows none of which is stored (those of appends another connection's lock
            // refused) take no write transaction: no second wait for that lock.
            const bool stored = each_part("SELECT 1 FROM ", " LIMIT 1", [&](const std::string& stmt, py::list& values) {
                return !fetch_one(con, stmt, values).is_none();
            });
            if (!stored) return;
            in_transaction(con, [&] {
                each_part("DELETE FROM ", "", [&](const std::string& stmt, py::list& values) {
                    run_sql(con, stmt, values);
                    return false;
                });
            });
        });
        return py::none();
    }));
    c.decorate("_delete_rows", qm::g("transaction"));

    // ---- background writer
    c.method(qm::Fn("_init_async_executor", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        // A forked child's copy appends nothing: it has no writer.
        if (!PyObject_IsTrue(self.attr("async_save").ptr()) || inherited(self)) return py::none();
        py::object old = self.attr("_async_executor");
        if (!old.is_none()) old.attr("shutdown")();
        // A fresh writer is in place before a stored failure is raised.
        self.attr("_async_executor") = qm::g("DMThreadPoolExecutor")(
            py::arg("max_workers") = 1, py::arg("queue_maxsize") = self.attr("async_save_queue_maxsize"));
        if (!old.is_none()) self.attr("_check_transaction_errors")();
        return py::none();
    }));
    c.method(qm::Fn("_handle_async_error", {P("self"), P("r")}, [](qm::Args& a) -> py::object {
        if (PyObject_IsTrue(a[1].ptr())) {
            py::object exc = a[1].attr("exception")();
            if (PyObject_IsTrue(exc.ptr())) a.self().attr("_async_error") = exc;
        }
        return py::none();
    }));
    c.method(qm::Fn("_check_transaction_errors", {P("self")}, [](qm::Args& a) -> py::object {
        py::object err = a.self().attr("_async_error");
        if (PyObject_IsTrue(err.ptr())) {
            a.self().attr("_async_error") = py::none();
            qm::raise_obj(err);
        }
        return py::none();
    }));
    c.method(qm::Fn("_commit", {P("self")}, [](qm::Args& a) -> py::object {
        qm::then_always([&] { a.self().attr("_init_async_executor")(); },
                        [&] { close_writer(a.self()); });
        return py::none();
    }));
    // In a child forked from the process that made the manager: the writer thread and its
    // queue stayed in the parent, so nothing here waits for them; a writer connection the parent
    // held open is neither used nor closed here (closing it would act on the parent's database);
    // locks a thread of the parent may have held are made anew.
    c.method(qm::Fn("_after_fork", {P("self")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        self.attr("_async_executor") = py::none();
        self.attr("_async_error") = py::none();
        py::object held = py::getattr(self, "_native_writer", py::none());
        if (!held.is_none()) {
            held.inc_ref();  // kept for the child's life
            self.attr("_native_writer") = py::none();
        }
        self.attr("_conn_lock") = qm::g("threading").attr("RLock")();
        self.attr("tran_lock") = qm::g("threading").attr("RLock")();
        builtins("super")(a.owner(), self).attr("_after_fork")();
        return py::none();
    }));

    // Closing also gives up the claim of the database file (taken again on the next use).
    c.method(qm::Fn("_close", {P("self")}, [](qm::Args& a) -> py::object {
        qm::then_always([&] { a.self().attr("_commit")(); }, [&] { qm::g("let_go")(a.self()); });
        return py::none();
    }));

    // ---- save and load
    c.method(qm::Fn("_save", {P("self"), P("save_dir")}, [](qm::Args& a) -> py::object {
        py::handle self = a.self();
        wait_for_writes(self);
        py::object Path = qm::g("Path");
        py::object name = self.attr("db_file");
        py::object db_file = Path(PyObject_IsTrue(name.ptr()) ? name : py::str(kDefaultDbFile));
        py::object dest = Path(a[1]) / db_file.attr("name");
        if (PyObject_IsTrue(self.attr("in_memory").ptr())) {
            with_conn(self, [&](const py::object& con) { backup(con, dest); });
            make_standalone(dest);
        } else {
            // A forked child copies its parent's database as it reads it, log and all, and
            // leaves the parent's files alone.
            const bool child = inherited(self);
            bool same = false, copy_file = false;
            with_conn(self, [&](const py::object& con) {
                // Everything in the write-ahead log goes into the database file first; what
                // another connection's snapshot keeps in the log is copied by SQLite's backup.
                const bool settled = child || PyObject_IsTrue(qm::g("checkpoint")(con).ptr());
                same = db_file.attr("resolve")().equal(dest.attr("resolve")());
                if (same) return;
                if (child || !settled || PyObject_IsTrue(self.attr("copy_using_sqlite_backup").ptr()))
                    backup(con, dest);
                else
                    copy_file = true;  // once the connection is closed
            });
            if (copy_file) qm::g("shutil").attr("copy")(db_file, dest);
            if (!same) make_standalone(dest);
        }
        self.attr("_db_file_bk") = py::str(dest.attr("name"));
        return py::none();
    }));
    c.method(qm::Fn("_get_params", {P("self"), P("results")}, [](qm::Args& a) -> py::object {
        py::object bk = a.self().attr("_db_file_bk");
        if (PyObject_IsTrue(bk.ptr())) {
            a[1][py::str("db_file")] = bk;
            a[1][py::str("in_memory")] = py::bool_(false);
        }
        return py::none();
    }));
    // ---- what a save records of the database file (see stored_digest)
    c.method(qm::Fn("_settle_file", {P("self")}, [](qm::Args& a) -> py::object {
                 py::handle self = a.self();
                 wait_for_writes(self);
                 if (PyObject_IsTrue(self.attr("in_memory").ptr()) || inherited(self)) return py::none();
                 py::object db_file = self.attr("schema").attr("db_file");
                 if (!PyObject_IsTrue(db_file.ptr()) ||
                     !PyObject_IsTrue(qm::g("os").attr("path").attr("isfile")(db_file).ptr()))
                     return py::none();
                 with_conn(self, [&](const py::object& con) {
                     qm::g("checkpoint")(con);
                 });
                 return py::none();
             })
                 .doc("Waits for queued writes and moves what the write-ahead log holds into the "
                      "database file."));
    c.method(qm::Fn("_file_mark", {P("self")}, [](qm::Args& a) -> py::object {
                 py::object path = file_of(a.self());
                 return path.is_none() ? py::object(py::none()) : file_mark(qm::fs_bytes(path));
             })
                 .doc("The state of the database file that every write into it changes, as the system "
                      "keeps it: [device, inode, size, modification and change times in ns], while no "
                      "log beside it (beside the file a link leads to, where SQLite keeps it) holds "
                      "writes that are not in the file; None when one does, or for a database in "
                      "memory."));
    c.method(qm::Fn("_file_ids", {P("self")}, file_ids)
                 .doc("The sample ids of every row of the samples table of the database file; None "
                      "for a database in memory."));
    c.method(qm::Fn("_stored_digest", {P("self")}, stored_digest)
                 .doc("What the database file holds, per table of the manager (the samples table "
                      "and the raw-data table, when there): {table: {'rows': count, 'all': digest "
                      "of its rows, 'ids': digest of their sample ids, 'sql': its statement}}, "
                      "the rows read natively without the GIL; None for a database in memory or "
                      "where only pandas reads the file."));

    c.classmethod(qm::Fn(
        "_load",
        {P("cls"), P("schema").ann("DMSchemaSqlite"), P("working_directory"), P("load_dir")},
        [](qm::Args& a) -> py::object {
            py::handle cls = a.self();
            py::object schema = a.get(1);
            py::object Path = qm::g("Path");
            py::object name = schema.attr("db_file");
            // Only a bare file name inside the load directory is accepted.
            bool bare = py::isinstance<py::str>(name) && py::len(name) > 0 &&
                        py::object(Path(name).attr("name")).equal(name) && !name.equal(py::str(".")) &&
                        !name.equal(py::str(".."));
            if (!bare)
                qm::raise(PyExc_ValueError,
                          "Saved db_file must be a bare file name, got " + qm::repr(name));
            if (a.is_none(2) || a.is_none(3))
                qm::raise(PyExc_ValueError, "working_directory and load_dir are required");
            py::object src = Path(a[3]) / name;
            if (!PyObject_IsTrue(src.attr("is_file")().ptr())) {
                py::object err = builtins("FileNotFoundError")(
                    2, "Saved database file not found", py::str(src));
                qm::raise_obj(err);
            }
            py::object dest = Path(a[2]) / name;
            if (!src.attr("resolve")().equal(dest.attr("resolve")())) {
                if (PyObject_IsTrue(cls.attr("copy_using_sqlite_backup").ptr())) {
                    // Read as an unchanging file: the saved directory gets no -wal and
                    // -shm files and may be read-only.
                    py::object uri = src.attr("resolve")().attr("as_uri")() +
                                     py::str("?mode=ro&immutable=1");
                    py::object s = qm::g("sqlite3").attr("connect")(uri, py::arg("uri") = true);
                    qm::then_always([&] { backup(s, dest); }, [&] { s.attr("close")(); });
                } else {
                    qm::g("shutil").attr("copy")(src, dest);
                }
                // The saved copy keeps a rollback journal (see make_standalone): the working
                // copy takes the log of the manager's connections before any of them opens it.
                // Switched by them, a writer's first transaction and a reader could meet while
                // the file still locks as a rollback-journal one, and SQLite refuses one of
                // them at once ("database is locked").
                py::object con = qm::g("sqlite3").attr("connect")(
                    py::str(dest), py::arg("timeout") = cls.attr("connection_timeout"));
                qm::then_always([&] { patiently(con, "PRAGMA journal_mode=WAL;", "switch it to WAL mode"); },
                                [&] { close_conn(con); });
            }
            schema.attr("db_file") = py::str(dest);
            schema.attr("in_memory") = py::bool_(false);
            py::object mgr = cls(schema, py::arg("working_directory") = a.get(2));
            mgr.attr("_loaded") = py::bool_(true);
            return mgr;
        }));

    m.cls(c);
}
