"""A build on a SQLite file in WAL mode while another process holds a read transaction open on
it (a notebook's cursor, a database browser), timed against the same build without the reader
(run by hand). Each time is the whole build (`build_from_df` and the manager's commit), the
least of `--repeat` runs, each on a fresh copy of the user's file; `--timeout` sets
connection_timeout (the default one when not given).

    python bench/bench_sqlite_reader.py [--rows 200000] [--repeat 3] [--timeout SECONDS]
"""
import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from quilmarest.data.common import DMSchemaSqlite, TargetField
from quilmarest.data.sql import DataManagerSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

READER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("BEGIN")
con.execute("SELECT count(*) FROM mine").fetchall()
print("ready", flush=True)
sys.stdin.readline()
con.execute("ROLLBACK")
con.close()
"""


def user_file(path):
    """The user's file: a table of theirs, in WAL mode."""
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE mine (a INTEGER, b TEXT)")
    con.executemany("INSERT INTO mine VALUES (?, ?)", [(i, str(i)) for i in range(1000)])
    con.close()


def one_build(folder, df, with_reader):
    path = os.path.join(folder, "rows.sqlite")
    user_file(path)
    reader = None
    if with_reader:
        reader = subprocess.Popen([sys.executable, "-c", READER, path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert reader.stdout.readline().strip() == "ready"
    try:
        dm = DataManagerSqlite(DMSchemaSqlite(db_file=path))
        s = CoresetTreeServiceDTC(data_manager=dm, data_params={"target": TargetField("y")},
                                  chunk_size=20_000, coreset_params={"random_state": 0},
                                  working_directory=os.path.join(folder, "work"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t = time.perf_counter()
            s.build_from_df(df, verbose=0)
            dm.commit()
            took = time.perf_counter() - t
        dm.close()
    finally:
        if reader is not None:
            reader.stdin.close()
            reader.wait()
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=None)
    args = parser.parse_args()
    if args.timeout is not None:
        DataManagerSqlite.connection_timeout = args.timeout
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(args.rows, 10)), columns=[f"f{i}" for i in range(10)])
    df["y"] = (df["f0"] + rng.normal(size=args.rows) > 0).astype(int)
    times = {False: [], True: []}
    for _ in range(args.repeat):
        for with_reader in (False, True):
            folder = tempfile.mkdtemp(prefix="qm_bench_reader_")
            try:
                times[with_reader].append(one_build(folder, df, with_reader))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
    plain, held = min(times[False]), min(times[True])
    print(f"build on a WAL file, {args.rows:,} rows x 10 features, chunks of 20,000, "
          f"connection_timeout {DataManagerSqlite.connection_timeout} s "
          f"(least of {args.repeat} runs):")
    print(f"  without a reader                     {plain:7.2f} s   runs "
          + " ".join(f"{t:.2f}" for t in times[False]))
    print(f"  another process's read transaction   {held:7.2f} s   runs "
          + " ".join(f"{t:.2f}" for t in times[True]))
    print(f"  ratio (with the reader / without)    {held / plain:7.2f}x")


if __name__ == "__main__":
    sys.exit(main())
