// Bulk reads and appends of numeric rows through the SQLite library (sqlite_lib.hpp), and
// appends encoded ahead into an image by the library. Every call opens its own connection to a
// database file (an image: a database in memory); no Python objects, callable without the GIL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/sqlite_lib.hpp"

namespace qk::sqlite {

// Result rows of one statement, row-major: one 8-byte cell per column (integer or double bits,
// or the number of a text cell) and its type. Text cells are taken in one column only (the key
// of a read by text keys): cell k is text[text_at[k], text_at[k + 1]).
struct Rows {
    std::vector<std::string> names;
    int64_t nrows = 0;
    std::vector<int64_t> cells;
    std::vector<uint8_t> types;
    // per column: how many cells of each kind
    std::vector<int64_t> n_int, n_null, n_text;
    std::string text;
    std::vector<int64_t> text_at{0};
};

// The rows whose integer key column `key` holds one of the ascending `ids`, in key order:
// `range_sql` (two parameters, a key range, rows in key order) scans the range of the ids
// while they are dense in it, `each_sql` (one parameter, a key) looks up the others. One read
// transaction. kNotNumeric also when a key is not an integer.
int read_ids(const std::string& db_path, int timeout_ms, const std::string& range_sql,
             const std::string& each_sql, const std::string& key, const int64_t* ids,
             int64_t n_ids, Rows& out, std::string& err);

// Text keys: ids[i] is data[offsets[i] .. offsets[i + 1]) (UTF-8), distinct and ascending by
// their bytes (the order of the library's BINARY collation).
struct TextKeys {
    const char* data;
    const int64_t* offsets;
    int64_t n;
};

// As `read_ids` for a key column of texts: the rows whose key is one of `ids`, in key order,
// their keys kept as text cells. kNotNumeric when a key scanned is not a text, or another
// column holds a text or blob cell.
int read_text_ids(const std::string& db_path, int timeout_ms, const std::string& range_sql,
                  const std::string& each_sql, const std::string& key, const TextKeys& ids,
                  Rows& out, std::string& err);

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

// The rows of an append on `db` in one transaction: `many` (when not null) appends `k` rows
// per step (see `rows_per_step`, `several_rows_sql`), `s` the rest one by one. Rows go in in
// their order (of two rows of one key, an INSERT OR IGNORE keeps the first).
int insert_on(sqlite3* db, sqlite3_stmt* s, sqlite3_stmt* many, int k,
              const std::vector<Column>& cols, int64_t nrows, std::string& err);
// Rows bound per step of a statement of several rows.
int rows_per_step(int ncols);
// The one-row append `sql` ("... VALUES (?,...,?)") made to append `k` rows at a time; empty
// when its text is not of that form.
std::string several_rows_sql(const std::string& sql, int k);

class Writer;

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

// Runs the append `sql` for the rows of `cols` (as `insert_rows` does) on an empty database in
// memory made by `schema` (the target table's statements, see Writer::table_schema), and keeps
// that database's image in `out`. kNoLibrary when the library cannot make images.
int encode_rows(const std::vector<std::string>& schema, const std::string& sql,
                const std::vector<Column>& cols, int64_t nrows, Image& out, std::string& err);

// The databases in memory that `encode_rows` keeps for its next calls (how many, and the bytes
// of their last images); `release_scratch` closes them.
void scratch_kept(int64_t& n, int64_t& bytes);
void release_scratch();

}  // namespace qk::sqlite
