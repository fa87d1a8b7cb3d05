"""SQLite data manager: resident memory kept after one large append and its commit, rows taken
as an image (encoded on a pool worker, laid out natively or by the library) against the plain
path (run by hand; each case in a process of its own).

    python bench/bench_writer_memory.py [rows] [columns]    # default 2,000,000 x 22
"""
import gc
import os
import subprocess
import sys
import tempfile
import time

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000_000
COLUMNS = int(sys.argv[2]) if len(sys.argv) > 2 else 22  # the key, the features and y


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def one_case(path_kind, folder):
    import numpy as np

    from quilmarest.common import ThreadPoolManager
    from quilmarest.data.common import Dataset, DMSchemaSqlite
    from quilmarest.data.sql import DataManagerSqlite

    pool = ThreadPoolManager()
    m = DataManagerSqlite(DMSchemaSqlite(db_file=os.path.join(folder, "m.db")),
                          working_directory=folder)
    m._encode_ahead_backlog = 0 if path_kind != "plain" else 10**9
    m._encode_natively = path_kind == "image, laid out"
    rng = np.random.default_rng(0)
    width = COLUMNS - 2

    def data(start, n):
        return Dataset(ind=np.arange(start, start + n), X=rng.random((n, width)),
                       y=rng.integers(0, 3, n))

    # two small appends make the table and teach the writer its statements
    for k in range(2):
        m.save_selected_samples_async(data(k * 10, 10), None, k)
    m._wait_for_writes()
    gc.collect()
    before = rss_mb()
    ds = data(100, ROWS)
    t = time.perf_counter()
    group = pool.task_group()
    with group:
        pool.add_to_queue(m.save_selected_samples_async, None, 0, ds, None, 2)
    group.wait()
    m.commit()
    elapsed = time.perf_counter() - t
    del ds, group
    gc.collect()
    kept = rss_mb() - before
    counts = m._image_counts() if hasattr(m, "_image_counts") else None
    m.close()
    print(f"{path_kind:18s} kept {kept:8.1f} MB   append+commit {elapsed:6.2f} s"
          + (f"   images copied {counts['copied']}" if counts else ""))
    return kept


def main():
    if len(sys.argv) > 3:
        with tempfile.TemporaryDirectory() as d:
            one_case(sys.argv[3], d)
        return
    print(f"one append of {ROWS:,} rows x {COLUMNS} columns, resident MB kept after its commit")
    for kind in ("plain", "image, laid out", "image, library"):
        subprocess.run([sys.executable, __file__, str(ROWS), str(COLUMNS), kind], check=True)


if __name__ == "__main__":
    main()
