"""Appends of a SQLite file manager taken as images (rows encoded on the pool's workers and
copied in by the writer): they store what the plain appends store whatever the table's
statements say, over images of many pages; an image the writer cannot take goes the plain
way, and a file that can take none stops getting them; the memory kept for the next images
is bounded and given back at the commit."""
import sqlite3

import numpy as np
import pytest

from quilmarest.data import sql as sql_mod
from quilmarest.data.common import Dataset, DMSchemaSqlite
from quilmarest.data.sql import DataManagerSqlite

from .test_sqlite_writer import blocks, file_rows, on_pool_worker

pytestmark = pytest.mark.skipif(not sql_mod.native_rows_available(),
                                reason="the SQLite library is not reachable here")

COLUMNS = '"X_0" REAL, "X_1" REAL, "X_2" REAL, "X_3" REAL, y INTEGER'


def manager(tmp_path, name, *, images=True, natively=True, ddl=None, pre=()):
    """A manager of a new file; with `ddl` its table is made in place of the manager's (with
    the rows `pre`) when the manager makes it. `images` False: every append goes the plain
    way."""
    path = str(tmp_path / f"{name}.db")
    m = DataManagerSqlite(DMSchemaSqlite(db_file=path), working_directory=str(tmp_path))
    if ddl:
        make = m.create_table_from_df

        def made_elsewhere(*a, **k):
            make(*a, **k)
            with sqlite3.connect(path) as con:
                con.executescript('DROP TABLE "samples";' + ddl)
                con.executemany('INSERT INTO "samples" VALUES (?,?,?,?,?,?)', pre)
            con.close()
        m.create_table_from_df = made_elsewhere
    m._encode_ahead_backlog = 0 if images else 10**9
    m._encode_natively = natively
    return m


def append(m, sent, *, first_plain=2):
    """Appends the blocks in turn, each stored before the next: the first ones on this thread
    (they make the table and teach the writer its statements), the others on a pool worker."""
    for k, ds in enumerate(sent):
        if k < first_plain:
            m.save_selected_samples_async(ds, None, k)
        else:
            on_pool_worker(m.save_selected_samples_async, ds, None, k)
        m._wait_for_writes()


def stored(m):
    """The rows of the committed file, after an integrity check; the manager is closed."""
    m.commit()
    path = m.schema.db_file
    with sqlite3.connect(path) as con:
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    con.close()
    m.close()
    return file_rows(path)


def block(ids, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(len(ids), 4))
    X[rng.random(X.shape) < 0.1] = np.nan
    return Dataset(ind=np.asarray(ids, dtype=np.int64), X=X, y=rng.integers(0, 3, len(ids)))


KEY = '"index" INTEGER PRIMARY KEY'
# Tables made in place of the manager's whose statements carry conflict clauses (the key's, or
# another column's) or an AUTOINCREMENT key.
ELSEWHERE = {
    "key": f"{KEY}, {COLUMNS}",
    **{f"key {c}": f"{KEY} ON CONFLICT {c}, {COLUMNS}"
       for c in ("ABORT", "FAIL", "IGNORE", "REPLACE", "ROLLBACK")},
    "unique REPLACE": f"{KEY}, " + COLUMNS.replace("y INTEGER", "y INTEGER UNIQUE ON CONFLICT REPLACE"),
    "not null REPLACE": f"{KEY}, " + COLUMNS.replace('"X_1" REAL',
                                                     '"X_1" REAL NOT NULL ON CONFLICT REPLACE DEFAULT 7'),
    "autoincrement": f"{KEY} AUTOINCREMENT, {COLUMNS}",
}


@pytest.mark.parametrize("natively", [True, False], ids=["laid out", "library"])
@pytest.mark.parametrize("table", list(ELSEWHERE))
def test_conflict_clauses_of_a_table_made_elsewhere_change_nothing(tmp_path, table, natively):
    # A plain append keeps every stored row, and of rows in conflict the first (INSERT OR
    # IGNORE), whatever the table's statements say; an image append does the same, in one
    # transaction: 5 of the 15 rows of the third block have keys stored already.
    ddl = f'CREATE TABLE "samples" ({ELSEWHERE[table]})'
    pre = [(k, -1.0, -2.0, -3.0, -4.0, 10 + k) for k in range(10)]
    sent = [block(range(100, 110), 0), block(range(110, 120), 1), block(range(5, 20), 2),
            block(np.repeat(np.arange(200, 210), 2), 3), block(range(15, 30), 4)]
    plain = manager(tmp_path, "plain", images=False, natively=natively, ddl=ddl, pre=pre)
    append(plain, sent)
    assert plain._image_counts()["copied"] == 0
    images = manager(tmp_path, "images", natively=natively, ddl=ddl, pre=pre)
    append(images, sent)
    counts = images._image_counts()
    assert counts["laid_out"] + counts["encoded"] == 3
    assert counts["copied"] == 3 and counts["refused"] == 0
    got = stored(images)
    assert got == stored(plain)
    assert got[:10] == pre
    if table.startswith("key"):
        assert len(got) == 10 + 20 + 10 + 10 + 10
    if table == "autoincrement":
        seqs = []
        for name in ("plain", "images"):
            with sqlite3.connect(str(tmp_path / f"{name}.db")) as con:
                seqs.append(con.execute("SELECT * FROM sqlite_sequence").fetchall())
            con.close()
        assert seqs[0] == seqs[1] == [("samples", 209)]


@pytest.mark.parametrize("rows", [3000, 40_000])
def test_images_of_many_pages_are_stored_byte_for_byte_as_the_library_stores_them(tmp_path, rows):
    # Images of several leaf pages under interior pages (a 64 KiB page holds about 1,400 of
    # these rows): keys in order, and out of order with gaps and keys given twice; laid out here they make the same file, byte for byte, as the
    # library's own images, and the same rows as plain appends.
    rng = np.random.default_rng(rows)
    shuffled = rng.permutation(np.arange(10**6, 10**6 + rows * 3, 3))
    shuffled[: rows // 10] = shuffled[rows // 10: rows // 5]
    sent = [block(range(10), 0), block(range(10, 20), 1),
            block(np.arange(1000, 1000 + rows), 2), block(shuffled, 3)]
    files, results = {}, {}
    for name, images, natively in (("here", True, True), ("lib", True, False),
                                   ("plain", False, False)):
        m = manager(tmp_path, name, images=images, natively=natively)
        append(m, sent)
        results[name] = m._image_counts()
        files[name] = stored(m)
    assert results["here"]["laid_out"] == 2 and results["here"]["copied"] == 2
    assert results["lib"]["encoded"] == 2 and results["lib"]["copied"] == 2
    assert files["here"] == files["lib"] == files["plain"]
    assert len(files["here"]) == 20 + rows + len(np.unique(shuffled))
    assert (tmp_path / "here.db").read_bytes() == (tmp_path / "lib.db").read_bytes()


def test_an_image_of_a_table_changed_since_goes_the_plain_way(tmp_path):
    # The table gets an index after the writer learnt it: the next image is refused, its rows
    # go the plain way, and the writer learns the table again (the library encodes its next
    # images, as for any table with an index).
    m = manager(tmp_path, "changed")
    sent = [block(range(100), k) for k in range(2)]
    append(m, sent)
    with sqlite3.connect(m.schema.db_file) as con:
        con.execute('CREATE INDEX ix ON "samples"("X_0")')
    con.close()
    later = [block(range(100 * k, 100 * k + 100), k) for k in range(2, 5)]
    append(m, later, first_plain=0)
    counts = m._image_counts()
    assert counts == {"laid_out": 1, "encoded": 2, "copied": 2, "refused": 1}
    rows = stored(m)
    plain = manager(tmp_path, "plain", images=False)
    append(plain, sent + later)
    assert rows == stored(plain)


def test_a_file_that_takes_no_images_is_learnt_once(tmp_path):
    # A UTF-16 file cannot attach the images (UTF-8): the first one is refused and its rows go
    # the plain way; no image is made for the file after that, also after a commit.
    path = str(tmp_path / "utf16.db")
    with sqlite3.connect(path) as con:
        con.execute("PRAGMA encoding='UTF-16le'")
        con.execute("CREATE TABLE other (x)")
    con.close()
    m = DataManagerSqlite(DMSchemaSqlite(db_file=path), working_directory=str(tmp_path))
    m._encode_ahead_backlog = 0
    sent = [block(range(100 * k, 100 * k + 100), k) for k in range(6)]
    append(m, sent[:4])
    assert m._image_counts() == {"laid_out": 1, "encoded": 0, "copied": 0, "refused": 1}
    m.commit()
    append(m, sent[4:], first_plain=0)
    assert m._image_counts()["laid_out"] == 1
    rows = stored(m)
    plain = manager(tmp_path, "plain", images=False)
    append(plain, sent)
    assert rows == stored(plain)


@pytest.mark.parametrize("natively", [True, False], ids=["laid out", "library"])
def test_the_memory_kept_for_images_is_bounded_and_given_back_at_the_commit(tmp_path, natively):
    # A large append made as an image keeps nothing of its size for the next images; small
    # images keep their buffer or database for the next ones until the commit.
    m = manager(tmp_path, "big", natively=natively)
    sent = [block(range(10), 0), block(range(10, 20), 1), block(range(20, 800_020), 2),
            block(range(900_000, 900_500), 3)]
    append(m, sent[:3])
    kept = sql_mod._images_kept()
    assert kept["buffer_bytes"] <= 32 << 20 and kept["scratch_bytes"] <= 8 << 20
    append(m, sent[3:], first_plain=0)
    kept = sql_mod._images_kept()
    assert kept["buffers" if natively else "scratch"] >= 1
    assert m._image_counts()["copied"] == 2
    m.commit()
    assert sql_mod._images_kept() == {"buffers": 0, "buffer_bytes": 0, "scratch": 0,
                                      "scratch_bytes": 0}
    assert len(stored(m)) == 20 + 800_000 + 500
