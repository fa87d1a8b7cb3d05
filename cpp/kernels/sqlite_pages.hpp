// Images of a small database laid out here, without running the library's statements: the
// rows of an append to a plain rowid table in the library's record format and table b-tree,
// in buffers kept in a pool for the next images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernels/sqlite_lib.hpp"
#include "kernels/sqlite_rows.hpp"

namespace qk::sqlite {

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

// A buffer of the pool (empty when none is kept); `give_back` returns it.
PageBuf take_buffer();
void give_back(unsigned char* p, int64_t cap);
// The buffers kept (how many, their bytes); `release_buffers` frees them.
void buffers_kept(int64_t& n, int64_t& bytes);
void release_buffers();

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

// The layout of `table` as the connection `db` holds it; `sqls` its statements.
Layout read_layout(sqlite3* db, const std::string& table, const std::vector<std::string>& sqls);

// An image of a database holding the table of `L` with the rows of `cols` (named `names`), as
// an INSERT OR IGNORE of them into the empty table leaves it. False when this code does not
// make it (the library then does).
bool make_image(const Layout& L, const std::vector<std::string>& names, const std::vector<Column>& cols,
                int64_t nrows, PageBuf& img);

}  // namespace qk::sqlite
