"""HDF5 data manager next to the SQLite one (run by hand): row store writes, reads by id and
save, and the build throughput of a classification service on each."""
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from quilmarest.data._hdf5 import DMSchemaHDF5
from quilmarest.data.common import Dataset, DMSchemaSqlite
from quilmarest.data.manager import DataManagerHDF5
from quilmarest.data.sql import DataManagerSqlite

N_ROWS = int(os.environ.get("BENCH_HDF5_ROWS", 1_000_000))
N_BUILD = int(os.environ.get("BENCH_HDF5_BUILD_ROWS", 200_000))
N_COLS = 20
CHUNK = 10_000
N_READ = 100_000


def store(kind, d, ids, X, y, wanted):
    dm = (DataManagerSqlite(DMSchemaSqlite(), working_directory=d) if kind == "sqlite"
          else DataManagerHDF5(DMSchemaHDF5(), working_directory=d))
    t = time.perf_counter()
    for k, s in enumerate(range(0, len(ids), CHUNK)):
        dm.save_selected_samples_async(Dataset(ind=ids[s:s + CHUNK], X=X[s:s + CHUNK],
                                               y=y[s:s + CHUNK]), None, k)
    dm.commit()
    write = time.perf_counter() - t
    t = time.perf_counter()
    got = dm.get_by_index(wanted)
    read = time.perf_counter() - t
    assert len(got.ind) == len(wanted)
    dm.remove(wanted[:1000])
    saved = os.path.join(d, "saved")
    os.makedirs(saved)
    t = time.perf_counter()
    dm.save(saved)
    save = time.perf_counter() - t
    dm.close()
    return write, read, save


def build(kind, d, df):
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    config = os.path.join(d, f"{kind}.ini")
    with open(config, "w") as f:
        f.write(f"[main]\ndefault_data_manager = {kind}\n")
    os.environ["QUILMAREST_CONFIG_FILE"] = config
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=10_000,
                              data_tuning_params={"coreset_size": [1_000]},
                              coreset_params={"random_state": 0},
                              working_directory=os.path.join(d, kind))
    assert type(s.data_manager).__name__ == ("DataManagerSqlite" if kind == "sqlite"
                                             else "DataManagerHDF5")
    t = time.perf_counter()
    s.build_from_df(df, verbose=0)
    elapsed = time.perf_counter() - t
    s._cleanup()
    return elapsed


def main():
    rng = np.random.default_rng(0)
    ids = np.arange(N_ROWS, dtype=np.int64)
    X = rng.random((N_ROWS, N_COLS))
    y = rng.integers(0, 2, N_ROWS)
    wanted = rng.choice(ids, size=min(N_READ, N_ROWS), replace=False)
    df = pd.DataFrame(rng.normal(size=(N_BUILD, 10)), columns=[f"f{i}" for i in range(10)])
    df["y"] = (df["f0"] + df["f1"] > 0).astype(int)
    results = {}
    with tempfile.TemporaryDirectory() as d:
        for kind in ("sqlite", "hdf5"):
            results[kind] = store(kind, os.path.join(d, f"store_{kind}"), ids, X, y, wanted)
            results[kind] += (build(kind, d, df),)
    s, h = results["sqlite"], results["hdf5"]
    print(f"hdf5 vs sqlite: {N_ROWS:,} x {N_COLS} float64 rows in appends of {CHUNK:,}; "
          f"{len(wanted):,} reads by id; service build of {N_BUILD:,} x 10")
    print(f"  {'':28s} {'sqlite':>14s} {'hdf5':>14s} {'hdf5/sqlite':>12s}")
    rows = [("write rows/s", N_ROWS / s[0], N_ROWS / h[0]),
            ("read by id rows/s", len(wanted) / s[1], len(wanted) / h[1]),
            ("save rows/s", N_ROWS / s[2], N_ROWS / h[2]),
            ("service build rows/s", N_BUILD / s[3], N_BUILD / h[3])]
    for name, a, b in rows:
        print(f"  {name:28s} {a:14,.0f} {b:14,.0f} {b / a:11.2f}x")


if __name__ == "__main__":
    sys.exit(main())
