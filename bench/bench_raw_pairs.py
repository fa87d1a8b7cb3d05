"""Raw rows (`save_orig`) of this checkout against a baseline release, paired in one run:
the seconds of a build that keeps raw rows, and of the original stage of every row built
(the median of three reads).

Each measure runs in a fresh process of each release in turn (this checkout's Python, then
the baseline's, then this one's again ...), and the ratio this/baseline is taken pair by pair,
so a drift of the machine's speed moves both sides of a pair alike (`BENCH_MEASURES`:
"build", "original" or both, the default; `BENCH_ORIGINAL_ROWS`: the rows the original
stage reads, "all" built by default, or "stored"). The rows (`BENCH_ROWS`, default
1,000,000) hold text with gaps, date-times, a date-time column of a zone, numbers and object
columns that mix integers (past 2**53 too), booleans, text and gaps, and nullable integers
(small, and past 2**60) with gaps. Run by hand,
naming the baseline's Python (a virtual environment with that release installed):

    python bench/bench_raw_pairs.py /work/old/.venv/bin/python [pairs] [manager ...]

It prints, per manager and measure, the min, median and max of the paired ratios (CPU
seconds and wall seconds of the measured call).
"""
import json
import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from pairs import command_line, paired

N_ROWS = int(os.environ.get("BENCH_ROWS", 1_000_000))
MEASURES = os.environ.get("BENCH_MEASURES", "build,original").split(",")
# the rows the original stage reads: "all" given, or "stored" (those `get_by_index(None)`
# gives); the in-memory manager keeps some tens of thousands whatever the rows built
ORIGINAL_ROWS = os.environ.get("BENCH_ORIGINAL_ROWS", "all")


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    day = pd.Timestamp("2024-03-01") + pd.to_timedelta(rng.integers(0, 10**15, n), unit="ns")
    text = np.array(["red", "green", "blue", None], dtype=object)[rng.integers(0, 4, n)]
    ints = rng.integers(0, 1000, n)
    wide = np.array((2**60 + ints).tolist(), dtype=object)
    wide[::7] = None
    flags = np.array((ints > 500).tolist(), dtype=object)
    flags[1::6] = None
    mixed = np.array(ints.tolist(), dtype=object)
    mixed[::5] = "unknown"
    # nullable integers, small and past 2**60, with gaps
    small = pd.array(ints, dtype="Int64")
    small[2::9] = pd.NA
    big = pd.array(2**60 + ints, dtype="Int64")
    big[4::11] = pd.NA
    return pd.DataFrame({
        "day": day, "paris": day.tz_localize("UTC").tz_convert("Europe/Paris"),
        "text": text, "a": rng.normal(size=n), "wide": wide, "flags": flags,
        "mixed": mixed, "small": small, "big": big, "y": rng.integers(0, 2, n)})


def child(manager, measure):
    """One measure in this process: prints {"cpu": s, "wall": s} as JSON."""
    warnings.simplefilter("ignore")
    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    cls = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
    df = rows(N_ROWS)
    with tempfile.TemporaryDirectory() as work:
        s = CoresetTreeServiceDTC(
            data_manager=cls[manager](), working_directory=work, chunk_size=100_000,
            data_params={"target": TargetField("y"), "save_orig": True},
            data_tuning_params={"coreset_size": [500]}, coreset_params={"random_state": 0})
        cpu, wall = time.process_time(), time.perf_counter()
        s.build_from_df(df, verbose=0)
        if measure == "original":
            # (rows still written in the background are the build's work, not the read's)
            s.data_manager._wait_for_rows()
            ids = np.asarray(s.data_manager.get_by_index(
                None if ORIGINAL_ROWS == "stored" else np.asarray(df.index)).ind)
            # the median of three reads: one read of some tenths of a second swings by
            # several percent on a busy machine
            taken = []
            for _ in range(3):
                cpu, wall = time.process_time(), time.perf_counter()
                got = s._original_rows(ids)
                taken.append((time.process_time() - cpu, time.perf_counter() - wall))
                assert len(got) == len(ids)
            cpu, wall = sorted(taken, key=lambda t: t[1])[1]
            out = {"cpu": cpu, "wall": wall}
        else:
            out = {"cpu": time.process_time() - cpu, "wall": time.perf_counter() - wall}
        s._cleanup()
    print(json.dumps(out))


def main(baseline, pairs=3, managers=("sqlite", "hdf5", "memory")):
    print(f"{N_ROWS:,} rows, {pairs} pairs; ratio this / baseline ({baseline}): "
          f"min median max")
    for manager in managers:
        for measure in MEASURES:
            line, _ = paired(__file__, manager, measure, baseline, pairs)
            print(f"  {manager:7s} {measure:9s} {line}", flush=True)


if __name__ == "__main__":
    command_line(child, main, ("sqlite", "hdf5", "memory"))
