"""SQLite data manager: write and read speed against bare sqlite3 (run by hand)."""
import os
import sqlite3
import sys
import tempfile
import time

import numpy as np

from quilmarest.data.common import Dataset, DMSchemaSqlite
from quilmarest.data.sql import DataManagerSqlite

N_ROWS = int(os.environ.get("BENCH_SQLITE_ROWS", 2_000_000))
N_COLS = 20
CHUNK = 10_000
N_READ = 100_000


def bare_write(path, ids, X):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL;")
    cols = ", ".join(f'"X_{i}" REAL' for i in range(N_COLS))
    con.execute(f'CREATE TABLE samples ("index" INTEGER, {cols}, PRIMARY KEY ("index"))')
    stmt = f"INSERT INTO samples VALUES ({','.join('?' * (N_COLS + 1))})"
    t = time.perf_counter()
    con.execute("BEGIN")
    for s in range(0, len(ids), CHUNK):
        rows = [(i, *r) for i, r in zip(ids[s:s + CHUNK].tolist(), X[s:s + CHUNK].tolist())]
        con.executemany(stmt, rows)
    con.execute("COMMIT")
    elapsed = time.perf_counter() - t
    con.close()
    return elapsed


def manager_write(path, ids, X):
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=path))
    t = time.perf_counter()
    for k, s in enumerate(range(0, len(ids), CHUNK)):
        dm.save_selected_samples_async(Dataset(ind=ids[s:s + CHUNK], X=X[s:s + CHUNK]), None, k)
    dm.commit()
    return dm, time.perf_counter() - t


def main():
    rng = np.random.default_rng(0)
    ids = np.arange(N_ROWS, dtype=np.int64)
    X = rng.random((N_ROWS, N_COLS))
    wanted = rng.choice(ids, size=min(N_READ, N_ROWS), replace=False)
    with tempfile.TemporaryDirectory() as d:
        floor = bare_write(os.path.join(d, "bare.db"), ids, X)
        dm, ours = manager_write(os.path.join(d, "dm.db"), ids, X)
        t = time.perf_counter()
        got = dm.get_by_index(wanted)
        read = time.perf_counter() - t
        assert len(got.ind) == len(wanted)
        con = sqlite3.connect(os.path.join(d, "bare.db"))
        t = time.perf_counter()
        marks = ",".join("?" * len(wanted))
        con.execute(f'SELECT * FROM samples WHERE "index" IN ({marks})', wanted.tolist()).fetchall()
        bare_read = time.perf_counter() - t
        con.close()
        dm.close()
    print(f"sqlite: {N_ROWS:,} x {N_COLS} float64 rows, appends of {CHUNK:,}")
    print(f"  write  bare executemany {N_ROWS / floor:12,.0f} rows/s")
    print(f"  write  DataManagerSqlite {N_ROWS / ours:11,.0f} rows/s   ratio {ours / floor:.2f}x")
    print(f"  read   bare IN list     {len(wanted) / bare_read:12,.0f} rows/s")
    print(f"  read   get_by_index     {len(wanted) / read:12,.0f} rows/s   ratio "
          f"{read / bare_read:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
