"""Appends of a SQLite file manager: one connection from the first append to the commit; the
commit leaves every row in the database file itself; a process killed while appending leaves a
whole database with every block it had stored."""
import os
import signal
import sqlite3
import time

import numpy as np
import pytest

from quilmarest.data import sql as sql_mod
from quilmarest.data.common import Dataset, DMSchemaSqlite
from quilmarest.data.sql import DataManagerSqlite

from .. import children
from .writer_child import append_until_killed

pytestmark = pytest.mark.skipif(not sql_mod.native_rows_available(),
                                reason="the SQLite library is not reachable here")


def blocks(n_blocks, size=300, width=5, seed=0):
    rng = np.random.default_rng(seed)
    for k in range(n_blocks):
        X = rng.normal(size=(size, width))
        X[rng.random(X.shape) < 0.1] = np.nan
        yield Dataset(ind=np.arange(k * size, (k + 1) * size), X=X, y=rng.integers(0, 3, size))


def file_rows(path):
    """The rows in the database file alone (its log, if any, is not read)."""
    uri = "file:" + os.path.abspath(path) + "?immutable=1"
    with sqlite3.connect(uri, uri=True) as con:
        return con.execute('SELECT * FROM "samples" ORDER BY rowid').fetchall()


@pytest.mark.parametrize("ending", ["commit", "close", "save"])
def test_the_database_file_holds_every_row_once_committed(tmp_path, ending):
    path = str(tmp_path / "a.db")
    m = DataManagerSqlite(DMSchemaSqlite(db_file=path), working_directory=str(tmp_path))
    sent = list(blocks(12))
    for k, ds in enumerate(sent):
        m.save_selected_samples_async(ds, None, k)
    if ending == "commit":
        m.commit()
    elif ending == "close":
        m.close()
    else:
        (tmp_path / "saved").mkdir()
        m.save(str(tmp_path / "saved"))
    rows = file_rows(path)
    assert [r[0] for r in rows] == list(range(12 * 300))
    X = np.array([r[1:6] for r in rows], dtype=float)
    np.testing.assert_array_equal(X, np.concatenate([ds.X for ds in sent]))
    wal = path + "-wal"
    assert not os.path.exists(wal) or os.path.getsize(wal) == 0
    if ending != "close":
        # the manager keeps appending after its commit
        m.save_selected_samples_async(next(blocks(1, seed=5))._replace(
            ind=np.arange(10**6, 10**6 + 300)), None, 99)
        m.commit()
        assert len(file_rows(path)) == 13 * 300
        m.close()


def test_appends_keep_one_connection_until_the_commit(tmp_path, monkeypatch):
    path = str(tmp_path / "a.db")
    m = DataManagerSqlite(DMSchemaSqlite(db_file=path), working_directory=str(tmp_path))
    stream = blocks(20)
    m.save_selected_samples_async(next(stream), None, 0)
    m._wait_for_writes()
    opened = []
    real = sqlite3.connect
    monkeypatch.setattr(sqlite3, "connect", lambda *a, **k: opened.append(a) or real(*a, **k))
    for k, ds in enumerate(stream, start=1):
        m.save_selected_samples_async(ds, None, k)
    m._wait_for_writes()
    # each append on its own: readable at once by another connection, before the commit
    with real(path) as con:
        assert con.execute('SELECT count(*) FROM "samples"').fetchone()[0] == 20 * 300
    assert opened == []
    m.commit()
    m.close()


@pytest.mark.parametrize("on_worker", [False, True], ids=["main thread", "pool worker"])
def test_a_kill_while_appending_leaves_every_stored_block(tmp_path, on_worker):
    # From a pool worker the blocks go in as images encoded there.
    path, progress = str(tmp_path / "k.db"), str(tmp_path / "progress")
    result = str(tmp_path / "result")
    child = children.start(append_until_killed, path, progress, 500, 2000, on_worker,
                           result_path=result)
    try:
        deadline = time.monotonic() + children.HANG_LIMIT
        while not (os.path.exists(progress) and int(open(progress).read() or 0) >= 5000):
            assert child.is_alive(), "the writer ended before it was killed"
            assert time.monotonic() < deadline, "the writer stored no 5000 rows"
            time.sleep(0.01)
        os.kill(child.pid, signal.SIGKILL)
        assert children.finish(child, result)[0] == -signal.SIGKILL
    finally:
        if child.is_alive():
            child.kill()
    stored = int(open(progress).read())
    with sqlite3.connect(path) as con:
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        ids = [r[0] for r in con.execute('SELECT "index" FROM "samples" ORDER BY 1')]
    # whole blocks only, every block reported stored among them
    assert len(ids) % 500 == 0 and len(ids) >= stored >= 5000
    assert ids == list(range(len(ids)))
    if on_worker:
        assert int(open(progress + ".images").read()) >= stored // 500 - 2


def on_pool_worker(fn, *args):
    """Run fn(*args) as a task of the worker pool (as a parallel build's leaves run)."""
    from quilmarest.common import ThreadPoolManager

    pool = ThreadPoolManager()
    group = pool.task_group()
    with group:
        pool.add_to_queue(fn, None, 0, *args)
    group.wait()
    assert group.errors == []


def stored_by(manager_setup, tmp_path, name, sent, on_worker):
    path = str(tmp_path / f"{name}.db")
    m = DataManagerSqlite(DMSchemaSqlite(db_file=path), working_directory=str(tmp_path))
    manager_setup(m)
    made = []
    add_rows = m._add_rows
    m._add_rows = lambda table, rows, *a, **k: made.append(len(rows)) or add_rows(table, rows, *a, **k)
    for k, ds in enumerate(sent):
        if on_worker(k):
            on_pool_worker(m.save_selected_samples_async, ds, None, k)
        else:
            m.save_selected_samples_async(ds, None, k)
        if k == 1:
            m._wait_for_writes()  # the writer knows the table from here on
    m.commit()
    # every image made was copied in (none went the plain way)
    assert m._image_counts()["copied"] == made.count(4)
    assert m._image_counts()["refused"] == 0
    rows = file_rows(path)
    with sqlite3.connect(path) as con:
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    m.close()
    return rows, made


def test_rows_encoded_on_pool_workers_are_stored_as_the_writer_stores_them(tmp_path):
    # Blocks saved on the pool's workers are encoded there (from the first waiting append;
    # here from none) and only copied in by the writer: the file holds what plain appends
    # store, gaps as NULL, and of a key given twice (in two blocks or in one) the row stored
    # first.
    sent = list(blocks(8, size=200, width=4, seed=3))
    again = sent[2]._replace(ind=np.arange(300, 500), X=sent[2].X + 100.0)  # keys of block 1, 2
    twice = sent[5]._replace(ind=np.repeat(np.arange(5000, 5100), 2))  # each key twice here
    sent += [again, twice]

    def eager(m):
        m._encode_ahead_backlog = 0

    plain, made_plain = stored_by(lambda m: None, tmp_path, "plain", sent, lambda k: False)
    ahead, made_ahead = stored_by(eager, tmp_path, "ahead", sent, lambda k: k >= 2)
    # the first blocks make the table and teach the writer its statements
    assert made_plain == [3] * len(sent)
    assert made_ahead == [3, 3] + [4] * (len(sent) - 2)
    assert len(plain) == 8 * 200 + 100
    assert ahead == plain


EDGES = np.array([
    0.0, -0.0, 1.0, -1.0, 2.0, 127.0, 128.0, -128.0, -129.0, 32767.0, 32768.0, -32769.0,
    8388607.0, 8388608.0, 2.0**31 - 1, 2.0**31, -2.0**31 - 1, 2.0**47 - 1, 2.0**47, -2.0**47,
    -2.0**47 - 1, 2.0**53 + 2, 2.0**62, 2.0**63, -2.0**63, 1e300, np.inf, -np.inf, np.nan, 0.5,
    5e-324, 123456789.25])
INT_EDGES = [0, 1, -1, 2, 127, 128, 2**40, 2**47 - 1, 2**47, 2**50 + 1, -2**60, 2**63 - 1, -2**63]


def edge_blocks():
    """Blocks whose values take every way the library stores a number, with keys unordered,
    negative, far apart and given twice."""
    rng = np.random.default_rng(11)
    sent = list(blocks(3, size=300, width=4, seed=3))
    X = rng.choice(EDGES, size=(300, 4))
    y = rng.choice(INT_EDGES, 300)
    sent.append(Dataset(ind=np.arange(10**6, 10**6 + 300), X=X, y=y))
    sent.append(Dataset(ind=rng.permutation(np.arange(-2**62, -2**62 + 300 * 7, 7)), X=X[::-1].copy(),
                        y=y[::-1].copy()))
    sent.append(Dataset(ind=np.repeat(np.arange(5000, 5150), 2)[::-1].copy(), X=X, y=y))
    sent.append(Dataset(ind=np.arange(2**40, 2**40 + 300 * 2**20, 2**20), X=X, y=y))
    return sent


# The table as the manager makes it, and tables made in its place: columns in another order and
# of other declared types; an index, or a key that is not the rowid (the library encodes those).
TABLES = {
    "made": (None, True),
    "reordered": ('CREATE TABLE "samples" (y REAL, "X_3" FLOAT, "X_2", "X_1" NUMERIC, '
                  '"X_0" DOUBLE, "index" INTEGER PRIMARY KEY)', True),
    "indexed": ('CREATE TABLE "samples" ("index" INTEGER PRIMARY KEY, "X_0" REAL, "X_1" REAL, '
                '"X_2" REAL, "X_3" REAL, y INTEGER); CREATE INDEX ix ON "samples"("X_0")', False),
    "keyed": ('CREATE TABLE "samples" ("index" INTEGER PRIMARY KEY DESC, "X_0" REAL, "X_1" REAL, '
              '"X_2" REAL, "X_3" REAL, y INTEGER)', False),
}


@pytest.mark.parametrize("table", list(TABLES))
def test_rows_laid_out_without_the_library_are_stored_byte_for_byte_as_it_stores_them(
        tmp_path, table):
    # Rows encoded on the workers for a plain rowid table are laid out by the writer's own
    # code: the database file is the same, byte for byte, as when the library encodes them
    # (integral doubles as integers, a real column's eight-byte integers as doubles, gaps as
    # NULL, of a key given twice the first); other tables are left to the library.
    ddl, native = TABLES[table]
    sent = edge_blocks()
    seen = []

    def eager(natively):
        def setup(m):
            if ddl:
                make = m.create_table_from_df

                def made_here(*a, **k):
                    make(*a, **k)
                    with sqlite3.connect(m.schema.db_file) as con:
                        con.executescript('DROP TABLE "samples";' + ddl)
                m.create_table_from_df = made_here
            m._encode_ahead_backlog = 0
            m._encode_natively = natively
            add = m._append_rows
            m._append_rows = lambda t, *a: seen.append(m._encodes_rows_natively(t)) or add(t, *a)
        return setup

    here, made_here = stored_by(eager(True), tmp_path, "here", sent, lambda k: k >= 2)
    assert made_here == [3, 3] + [4] * (len(sent) - 2)
    assert seen[-1] is native
    lib, _ = stored_by(eager(False), tmp_path, "lib", sent, lambda k: k >= 2)
    plain, _ = stored_by(lambda m: eager(False)(m) or setattr(m, "_encode_ahead_backlog", 10**9),
                         tmp_path, "plain", sent, lambda k: False)
    assert here == lib == plain
    assert (tmp_path / "here.db").read_bytes() == (tmp_path / "lib.db").read_bytes()


def test_a_saver_waiting_for_the_full_writer_queue_lets_the_other_tasks_run(tmp_path):
    # The writer is held up and its queue is full. Savers on the pool's workers wait for a
    # place without the pool's task gate, and before taking the manager's locks: another task
    # (here the one that frees the writer) runs meanwhile, and the two savers store their rows
    # in turn once the writer goes on.
    import threading

    from quilmarest.common import ThreadPoolManager
    from quilmarest.data.helpers import DMThreadPoolExecutor

    path = str(tmp_path / "full.db")
    m = DataManagerSqlite(DMSchemaSqlite(db_file=path), working_directory=str(tmp_path))
    sent = list(blocks(3, size=200, width=4, seed=5))
    m.save_selected_samples_async(sent[0], None, 0)
    m._wait_for_writes()
    m._async_executor.shutdown()
    m._async_executor = DMThreadPoolExecutor(max_workers=1, queue_maxsize=1)
    go_on = threading.Event()
    m._async_executor.submit(go_on.wait)  # running
    m._async_executor.submit(int)  # waiting: the queue is full
    pool = ThreadPoolManager()
    workers = pool.max_workers
    pool._set_max_workers(max(workers, 3))
    try:
        group = pool.task_group()
        with group:
            for k in (1, 2):
                pool.add_to_queue(m.save_selected_samples_async, None, 1, sent[k],
                                  sent[k].ind[::2], k)
            # ready once a saver waits for a place
            waiting = m._async_executor._slots._cond._waiters
            pool.add_to_queue(go_on.set, lambda: len(waiting) > 0, 0)
        finished = group.wait(timeout=children.HANG_LIMIT)
        go_on.set()  # a stalled pool is freed for the next tests
        group.wait()
    finally:
        pool._set_max_workers(workers)
    assert finished and group.errors == []
    m.commit()
    ids = sorted(r[0] for r in file_rows(path))
    m.close()
    assert ids == sorted([*range(200), *range(200, 400, 2), *range(400, 600, 2)])


def test_a_database_file_replaced_under_its_name_is_claimed_again(tmp_path):
    # The claim of the file is checked cheaply while the same file stays under its name; a
    # file put in its place (a restored copy) is locked again at the next append.
    import shutil

    path = str(tmp_path / "swap.db")
    m = DataManagerSqlite(DMSchemaSqlite(db_file=path), working_directory=str(tmp_path))
    sent = list(blocks(3, size=100, width=3, seed=7))
    m.save_selected_samples_async(sent[0], None, 0)
    m.save_selected_samples_async(sent[1], None, 1)
    m.commit()
    first = os.stat(path)
    assert m._file_claim._key == (first.st_dev, first.st_ino)
    shutil.copy(path, path + ".copy")
    os.replace(path + ".copy", path)
    now = os.stat(path)
    assert now.st_ino != first.st_ino
    m.save_selected_samples_async(sent[2], None, 2)
    m.commit()
    assert m._file_claim._key == (now.st_dev, now.st_ino)
    assert len(file_rows(path)) == 300
    m.close()
