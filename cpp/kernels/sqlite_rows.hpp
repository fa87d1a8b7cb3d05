// Bulk reads and appends of numeric rows through the SQLite library that the interpreter's
// sqlite3 module already loaded (found at run time, so there is no build dependency and never a
// second copy of the library in the process). Every call opens its own connection to a
// database file; no Python objects, callable without the GIL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qk::sqlite {

// Cell types as the library numbers them.
enum CellType : uint8_t { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

// Binds the library's functions from the already loaded object `path` (the sqlite3 module's
// extension file, whose dependencies include the library). Empty result on success (also when
// bound before), else why not.
std::string bind_library(const char* path);
bool available();

// Result rows of one statement, row-major: one 8-byte cell per column (integer or double bits)
// and its type.
struct Rows {
    std::vector<std::string> names;
    int64_t nrows = 0;
    std::vector<int64_t> cells;
    std::vector<uint8_t> types;
    // per column: how many cells of each kind
    std::vector<int64_t> n_int, n_null;
};

// Result codes besides the library's own.
constexpr int kNotNumeric = -1;  // a text or blob cell: the caller reads another way
constexpr int kNoLibrary = -2;

// The rows whose integer key column `key` holds one of the ascending `ids`, in key order:
// `range_sql` (two parameters, a key range, rows in key order) scans the range of the ids
// while they are dense in it, `each_sql` (one parameter, a key) looks up the others. One read
// transaction. kNotNumeric also when a key is not an integer.
int read_ids(const std::string& db_path, int timeout_ms, const std::string& range_sql,
             const std::string& each_sql, const std::string& key, const int64_t* ids,
             int64_t n_ids, Rows& out, std::string& err);

// Column c of `rows` as integers (every cell an integer) or as doubles (NaN for NULL).
void column_i64(const Rows& rows, int64_t c, int64_t* out);
void column_f64(const Rows& rows, int64_t c, double* out);

// One column of an append: integers, or doubles whose NaN are stored as NULL; the value of
// row r is at r * stride (a column of a row-major block).
struct Column {
    const int64_t* i = nullptr;
    const double* f = nullptr;
    int64_t stride = 1;
};

// Runs the one-row statement `sql` (one parameter per column) for every row, in one
// transaction on the database file `db_path`. Returns the library's result code (0 when done).
int insert_rows(const std::string& db_path, int timeout_ms, const std::string& sql,
                const std::vector<Column>& cols, int64_t nrows, std::string& err);

// The rows of an append encoded ahead, on any thread: an image of a small database holding the
// target table (made by its own statements) with the rows in it, as the library serializes
// it. A writer copies its records into the table without encoding them again.
class Image {
public:
    Image() = default;
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    bool empty() const { return data_ == nullptr; }

private:
    friend int encode_rows(const std::vector<std::string>&, const std::string&,
                           const std::vector<Column>&, int64_t, Image&, std::string&);
    friend class Writer;
    void reset();
    unsigned char* data_ = nullptr;
    int64_t size_ = 0, cap_ = 0;
    bool pooled_ = false;  // a buffer of images laid out here (else the library's)
    std::vector<std::string> schema_;  // the statements that made its table
};

// Runs the append `sql` for the rows of `cols` (as `insert_rows` does) on a database in memory
// of the calling thread made by `schema` (the target table's statements, see
// Writer::table_schema), and keeps that database's image in `out`. kNoLibrary when the library
// cannot make images.
int encode_rows(const std::vector<std::string>& schema, const std::string& sql,
                const std::vector<Column>& cols, int64_t nrows, Image& out, std::string& err);

// A connection kept open for the appends of one database file (in WAL mode). Each append is
// its own transaction; commits are not synced one by one (SQLite's WAL rule for
// synchronous=NORMAL: a committed append survives a killed process, the log is synced when it
// is checkpointed). About every `checkpoint_pages` pages of rows the log is checkpointed on a
// thread and connection of its own while the appends go on; `checkpoint` and `close` copy the
// rest into the database file, synced. Keeping the connection open also keeps the log and its
// index in place between appends. Calls are serialised by the writer's own lock.
class Writer {
public:
    Writer(const std::string& db_path, int timeout_ms, int checkpoint_pages, std::string& err);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    int rc() const { return rc_; }
    // As `insert_rows`, on this connection. With `table` (its name as stored) the writer learns
    // the table's statements on its first append to it.
    int insert(const std::string& sql, const std::vector<Column>& cols, int64_t nrows,
               std::string& err, const std::string& table = "");
    // The statements that made `table` and its indexes, once an append to it taught them
    // (empty before); never waits for an append.
    std::vector<std::string> table_schema(const std::string& table);
    // The rows of an append to `table` (learnt by an append) encoded into `out` on the calling
    // thread: laid out here when the table is a plain rowid table (`natively`), else by the
    // library (see `encode_rows`). kNoLibrary before the table is known.
    int encode(const std::string& table, const std::vector<std::string>& names,
               const std::string& sql, const std::vector<Column>& cols, int64_t nrows,
               bool natively, Image& out, std::string& err);
    // Whether `encode` lays out the rows of `table` itself.
    bool encodes_natively(const std::string& table);
    // Appends the rows of `image` to `table` in one transaction, as `insert` with INSERT OR
    // IGNORE would: a key already stored keeps its row. The image is used up. Not kOk (nothing
    // appended) when the rows must go the other way, also when the image was not made by the
    // table's statements as this writer knows them.
    int insert_image(const std::string& table, Image& image, std::string& err);
    // Everything in the log goes into the database file, which is synced; the log is emptied.
    int checkpoint(std::string& err);
    // The checkpoint, then the connection is closed (later calls fail).
    int close(std::string& err);

private:
    struct Impl;
    Impl* impl_;
    int rc_;
};

}  // namespace qk::sqlite
