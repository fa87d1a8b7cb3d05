// The writer of one database file (see sqlite_writer.hpp): its connection, the thread that
// checkpoints its log, the tables it learnt, and appends of rows and of images.
#include "kernels/sqlite_writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "kernels/sqlite_pages.hpp"

namespace qk::sqlite {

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
    std::atomic<int64_t> laid_out{0}, encoded{0}, copied{0}, refused{0};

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
    void forget(const std::string& table) {
        std::lock_guard<std::mutex> lock(schema_mu);
        schemas.erase(std::remove_if(schemas.begin(), schemas.end(),
                                     [&](const Known& k) { return k.table == table; }),
                      schemas.end());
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
    if (schema.empty() || !takes_images()) return kNoLibrary;
    if (layout.ok) {
        PageBuf buf = take_buffer();
        if (make_image(layout, names, cols, nrows, buf)) {
            out.reset();
            out.data_ = buf.p;
            out.size_ = buf.size;
            out.cap_ = buf.cap;
            out.pooled_ = true;
            out.schema_ = schema;
            ++impl_->laid_out;
            return kOk;
        }
        give_back(buf.p, buf.cap);
    }
    const int rc = encode_rows(schema, sql, cols, nrows, out, err);
    if (rc == kOk) ++impl_->encoded;
    return rc;
}

bool Writer::encodes_natively(const std::string& table) {
    std::lock_guard<std::mutex> lock(impl_->schema_mu);
    const Impl::Known* k = impl_->known(table);
    return k && k->layout.ok && g_api.deserialize && takes_images();
}

Writer::Counts Writer::counts() const {
    Counts c;
    c.laid_out = impl_->laid_out, c.encoded = impl_->encoded;
    c.copied = impl_->copied, c.refused = impl_->refused;
    return c;
}

namespace {

// Whether a failed copy of an image says nothing of the next images: the database was busy,
// read-only, full or failed to write, or memory ran short.
bool passing(int rc) {
    switch (rc & 0xff) {
        case 5: case 6: case 7: case 8: case 9: case 10: case 13: case 17:
            return true;
        default:
            return false;
    }
}

}  // namespace

int Writer::insert_image(const std::string& table, Image& image, std::string& err) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (rc_ != kOk || !impl_->db || image.empty() || !g_api.deserialize) {
        err = "the writer takes no images";
        return kError;
    }
    ++impl_->refused;  // until the rows are in
    // the table as it is now (made again since the image's schema was learnt: not taken)
    if (impl_->read_schema(table) != image.schema_) {
        impl_->forget(table);  // the next plain append learns the table as it is now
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
        if (!passing(rc)) refuse_images();
        return rc;
    }
    const std::string q = quoted(table);
    const std::string from = " INTO main." + q + " SELECT * FROM qm_rows." + q;
    impl_->restart_log();
    rc = exec_on(db, "BEGIN IMMEDIATE", err);
    if (rc != kOk) return rc;
    // A whole table copied by INSERT OR ABORT takes its records as they are; a key stored
    // already stops it, and the rows then go in as INSERT OR IGNORE puts them. The conflict
    // mode is the statement's, never the table's (a key ON CONFLICT REPLACE would overwrite
    // stored rows, ON CONFLICT ROLLBACK end the transaction), as in the plain appends.
    std::string ignored;
    rc = exec_on(db, ("INSERT OR ABORT" + from).c_str(), ignored);
    if ((rc & 0xff) == kConstraint) {
        rc = exec_on(db, ("INSERT OR IGNORE" + from).c_str(), err);
    } else if (rc != kOk) {
        err = ignored;
        // an image of the table's own statements that cannot be read here: none will be
        if (!passing(rc)) refuse_images();
    }
    if (rc == kOk) rc = exec_on(db, "COMMIT", err);
    if (rc != kOk) exec_on(db, "ROLLBACK", ignored);
    if (rc == kOk) {
        impl_->wake_checkpoint(size);
        --impl_->refused, ++impl_->copied;
    }
    return rc;
}

int Writer::checkpoint(std::string& err) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (rc_ != kOk || !impl_->db) return kOk;
    return impl_->db->checkpoint_now(err);
}

void Writer::set_wait(int timeout_ms) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->timeout_ms = timeout_ms;
    if (impl_->db) impl_->db->set_wait(timeout_ms);
}

int Writer::close(std::string& err) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->db) return kOk;
    impl_->stop_checkpoints();
    int rc = kOk;
    if (rc_ == kOk) rc = impl_->db->checkpoint_now(err);
    impl_->finalize_all();
    impl_->db.reset();
    release_kept();
    return rc;
}

// The freed pages go back to the system with the trim at the end of the build that made the
// images.
void release_kept() {
    release_buffers();
    release_scratch();
}

}  // namespace qk::sqlite
