"""Builds that keep raw rows (`save_orig`): seconds per build, by data manager and road.

A `CoresetTreeServiceDTC` (chunk_size 10,000) with `save_orig` builds from `BENCH_RAW_ROWS`
rows (default 100,000) of a tz-naive date-time column, one of a time zone, a text column, an
object column mixing date-times with text, and two numbers, by a data frame or by arrays (the
features as one object array), on the SQLite, HDF5 and in-memory data managers; then reads the
original stage of the coreset. Run by hand:

    python bench/bench_raw_rows.py
"""
import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

N_ROWS = int(os.environ.get("BENCH_RAW_ROWS", 100_000))


def rows(n, seed=0):
    rng = np.random.default_rng(seed)
    day = pd.Timestamp("2024-03-01") + pd.to_timedelta(rng.integers(0, 10**15, n), unit="ns")
    mixed = pd.Series(day, dtype=object)
    mixed[::5] = "unknown"
    return pd.DataFrame({
        "day": day, "paris": day.tz_localize("UTC").tz_convert("Europe/Paris"),
        "colour": np.array(["red", "green", "blue"], dtype=object)[rng.integers(0, 3, n)],
        "mixed": mixed.to_numpy(), "a": rng.normal(size=n), "b": rng.normal(size=n),
        "y": rng.integers(0, 2, n)})


def one(manager, road, df):
    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    cls = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
    with tempfile.TemporaryDirectory() as work:
        s = CoresetTreeServiceDTC(
            data_manager=cls[manager](), working_directory=work, chunk_size=10_000,
            data_params={"target": TargetField("y"), "save_orig": True},
            data_tuning_params={"coreset_size": [500]}, coreset_params={"random_state": 0})
        t = time.perf_counter()
        if road == "frame":
            s.build_from_df(df, verbose=0)
        else:
            s.build(df.drop(columns="y").to_numpy(), df["y"].to_numpy(), verbose=0)
        built = time.perf_counter() - t
        t = time.perf_counter()
        s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        read = time.perf_counter() - t
        s._cleanup()
    return built, read


def main():
    warnings.simplefilter("ignore")
    df = rows(N_ROWS)
    print(f"raw rows kept (save_orig), {N_ROWS:,} rows: build seconds, original-stage read seconds")
    for manager in ("sqlite", "hdf5", "memory"):
        for road in ("frame", "arrays"):
            built, read = one(manager, road, df)
            print(f"  {manager:7s} {road:7s} build {built:7.2f}  read {read:6.3f}")


if __name__ == "__main__":
    main()
