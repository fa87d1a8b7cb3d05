// Digests of what a table of a database file holds, read through the SQLite library
// (sqlite_lib.hpp): every row's cells hashed, the rows' hashes added up. No Python objects,
// callable without the GIL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/sqlite_lib.hpp"

namespace qk::sqlite {

// What a table is: its statement, its columns and a name of its rowid that no column takes
// ("" for a table without rowid), and the range of its rowids.
struct TableFacts {
    bool exists = false;
    std::string sql;
    std::vector<std::string> cols;
    std::string rowid;
    bool has_rows = false;
    int64_t lo = 0, hi = 0;
};

int table_facts(const std::string& db_path, int timeout_ms, const std::string& table,
                TableFacts& out, std::string& err);

// Rows and the sums of their hashes: of the whole rows, and of the cells of the key column.
struct RowSums {
    int64_t rows = 0;
    uint64_t all[2] = {0, 0};
    uint64_t keys[2] = {0, 0};
    void add(const RowSums& o);
};

// The rows of `table` (with `rowid` given: those whose rowid lies in [lo, hi]) on a
// connection of their own to `db_path`: each row hashed by its cells in column order (their
// types, and an integer or double as its 8 bytes, a text or blob as its length and bytes),
// the cell of the column named `key` (if any) hashed alone too, and the hashes added up, so
// that the order in which the rows come does not matter.
int digest_rows(const std::string& db_path, int timeout_ms, const std::string& table,
                const std::string& rowid, int64_t lo, int64_t hi, const std::string& key,
                RowSums& out, std::string& err);

}  // namespace qk::sqlite
