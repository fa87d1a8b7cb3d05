// The writer of one database file: a connection kept open for its appends, with a thread that
// checkpoints the log while the appends go on; appends of plain rows or of images encoded
// ahead (sqlite_rows.hpp, laid out by sqlite_pages.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/sqlite_rows.hpp"

namespace qk::sqlite {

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
    // IGNORE would: a key already stored keeps its row, whatever conflict clauses the table's
    // statements carry. The image is used up. Not kOk (nothing appended) when the rows must go
    // the other way, also when the image was not made by the table's statements as this writer
    // knows them. When the database cannot take images at all (its text encoding is not the
    // images', the library refuses their page size) the writer learns it: `encode` then makes
    // none.
    int insert_image(const std::string& table, Image& image, std::string& err);
    // Whether images are still made for this file (see `insert_image`); `refuse_images` stops
    // them (a file already known to refuse them).
    bool takes_images() const { return !no_images_.load(); }
    void refuse_images() { no_images_.store(true); }
    // How many images `encode` made (laid out here / by the library), and how many
    // `insert_image` copied in or refused.
    struct Counts {
        int64_t laid_out = 0, encoded = 0, copied = 0, refused = 0;
    };
    Counts counts() const;
    // Everything in the log goes into the database file, which is synced; the log is emptied.
    // Never waits for another connection: what another's open transaction keeps from the
    // database file stays in the log for a later checkpoint.
    int checkpoint(std::string& err);
    // The checkpoint, then the connection is closed (later calls fail), and the memory kept
    // for the next images is released (`release_kept`).
    int close(std::string& err);
    // How long the appends wait for another connection's lock on the file from now on (the
    // writer starts with the timeout it was made with).
    void set_wait(int timeout_ms);

private:
    struct Impl;
    Impl* impl_;
    int rc_;
    std::atomic<bool> no_images_{false};
};

// Frees the buffers and the databases in memory that the images of every writer keep for the
// next ones (see `buffers_kept`, `scratch_kept`).
void release_kept();

}  // namespace qk::sqlite
