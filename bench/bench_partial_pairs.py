"""Builds of a classification service, this checkout against a baseline release, paired in
one run: one build of a numeric frame ("build", `BENCH_ROWS` rows, default 200,000), and
`BENCH_PARTIALS` (default 400) partial builds of `BENCH_BATCH` rows (default 100, the chunk
size too) after a build of one such batch ("partial"), on the SQLite manager and on the HDF5
one (on a file of the user's path). The clock stops once the rows are written.

Each measure runs in a fresh process of each release in turn (this checkout's Python, then
the baseline's, then this one's again ...), and the ratio this/baseline is taken pair by pair
(`BENCH_MEASURES`: "build", "partial" or both, the default). Run by hand, naming the
baseline's Python (a virtual environment with that release installed):

    python bench/bench_partial_pairs.py /work/old/.venv/bin/python [pairs] [manager ...]

It prints, per manager and measure, the min, median and max of the paired ratios (CPU and
wall seconds of the measured calls) and each side's median wall seconds.
"""
import json
import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from pairs import command_line, paired

N_ROWS = int(os.environ.get("BENCH_ROWS", 200_000))
N_PARTIALS = int(os.environ.get("BENCH_PARTIALS", 400))
BATCH = int(os.environ.get("BENCH_BATCH", 100))
MEASURES = os.environ.get("BENCH_MEASURES", "build,partial").split(",")
N_COLS = 10


def rows(n, seed=0):
    """A numeric frame of `n` rows: N_COLS normal features and a 0/1 target "y"."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, N_COLS)), columns=[f"f{i}" for i in range(N_COLS)])
    df["y"] = (df["f0"] + df["f1"] + rng.normal(scale=0.5, size=n) > 0).astype(int)
    return df


def wait_for_rows(s):
    """Waits for the rows the service's manager still writes in the background."""
    wait = getattr(s.data_manager, "_wait_for_rows", None)
    if wait is not None:
        wait()


def child(manager, measure):
    """One measure in this process: prints {"cpu": s, "wall": s} as JSON."""
    warnings.simplefilter("ignore")
    from quilmarest.data import DataManagerHDF5, DataManagerSqlite, DMSchemaHDF5
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    with tempfile.TemporaryDirectory() as work:
        dm = (DataManagerSqlite() if manager == "sqlite" else
              DataManagerHDF5(DMSchemaHDF5(h5_file=os.path.join(work, "users_rows.h5"))))
        if measure == "build":
            df = rows(N_ROWS)
            s = CoresetTreeServiceDTC(
                data_manager=dm, working_directory=os.path.join(work, "service"),
                chunk_size=10_000, data_params={"target": TargetField("y")},
                data_tuning_params={"coreset_size": [1_000]}, coreset_params={"random_state": 0})
            cpu, wall = time.process_time(), time.perf_counter()
            s.build_from_df(df, verbose=0)
            wait_for_rows(s)
            out = {"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall}
        else:
            df = rows(BATCH * (N_PARTIALS + 1))
            X, y = df.drop(columns="y"), df["y"].to_numpy()
            ids = np.arange(len(df))
            s = CoresetTreeServiceDTC(
                data_manager=dm, working_directory=os.path.join(work, "service"),
                chunk_size=BATCH, data_params={"target": TargetField("y")},
                data_tuning_params={"coreset_size": [40]}, coreset_params={"random_state": 0})
            s.build(X.iloc[:BATCH], y[:BATCH], indices=ids[:BATCH], verbose=0)
            wait_for_rows(s)
            cpu, wall = time.process_time(), time.perf_counter()
            for start in range(BATCH, len(df), BATCH):
                part = slice(start, start + BATCH)
                s.partial_build(X.iloc[part], y[part], indices=ids[part], verbose=0)
            wait_for_rows(s)
            out = {"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall}
        # the rows the manager keeps (those its nodes sampled), to compare the releases' work
        out["stored"] = len(s.data_manager.get_by_index(None).ind)
        s._cleanup()
    print(json.dumps(out))


def main(baseline, pairs=3, managers=("sqlite", "hdf5")):
    print(f"build: {N_ROWS:,} rows; partial: {N_PARTIALS} partial builds of {BATCH} rows; "
          f"{pairs} pairs; ratio this / baseline ({baseline}): min median max")
    for manager in managers:
        for measure in MEASURES:
            line, results = paired(__file__, manager, measure, baseline, pairs)
            print(f"  {manager:7s} {measure:8s} {line}", flush=True)
            stored = {(a["stored"], b["stored"]) for a, b in results}
            if any(a != b for a, b in stored):
                print(f"    rows stored differ (this, baseline): {sorted(stored)}", flush=True)


if __name__ == "__main__":
    command_line(child, main, ("sqlite", "hdf5"))
