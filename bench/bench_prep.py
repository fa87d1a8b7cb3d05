"""Data-manager preprocessing: taking in a mixed frame and turning raw rows into model input,
against bare pandas doing the same conversions; and taking in while threads of the process are
busy in the interpreter (as a build's workers are), against taking in alone (run by hand; prints
ratios; BENCH_PREP_BUSY sets the number of busy threads, default 7)."""
import os
import statistics
import threading
import time

import numpy as np
import pandas as pd

from quilmarest.data.common import DataParams, TargetField
from quilmarest.data.manager import DataManagerMemory
from quilmarest.services.common import PreprocessingParams

N_ROWS = int(os.environ.get("BENCH_PREP_ROWS", 1_000_000))
BATCH = 100_000
N_CATS = 1_000


def frame(n, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({f"x{j}": rng.normal(size=n) for j in range(5)})
    df["city"] = pd.Series(rng.integers(0, N_CATS, n)).map(lambda k: f"city{k}")
    df["shop"] = rng.choice(["a", "b", "c", None], size=n)
    df["flag"] = rng.random(n) < 0.3
    df["day"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 365, n), unit="D")
    df.loc[rng.random(n) < 0.05, "x0"] = np.nan
    df["y"] = rng.integers(0, 2, n)
    return df


def bare_ingest(batches):
    """Codes by factorising against the categories so far, floats, the same checks' arrays."""
    known = {"city": pd.Index([]), "shop": pd.Index([])}
    t = time.perf_counter()
    for df in batches:
        cols = [df[f"x{j}"].to_numpy(float) for j in range(5)]
        for c in ("city", "shop"):
            new = pd.Index(df[c].dropna().unique()).difference(known[c])
            known[c] = known[c].append(new)
            cols.append(known[c].get_indexer(df[c]).astype(float))
        cols.append(df["flag"].to_numpy(float))
        cols.append(df["day"].to_numpy("datetime64[ns]").astype(np.int64) / 1e9)
        X = np.column_stack(cols)
        np.isinf(X).any()
        df["y"].isna().any()
    return time.perf_counter() - t


def ours_ingest(batches):
    dm = DataManagerMemory(data_params=DataParams(target=TargetField("y")))
    t = time.perf_counter()
    for _ in dm.init_and_preprocess(iter(batches)):
        pass
    return dm, time.perf_counter() - t


def busy_ingest(batches, n_threads, repeats=3):
    """Take-in times alone and with `n_threads` threads busy in the interpreter, in turns:
    [(alone, busy)] per repeat."""
    stop = threading.Event()

    def spin():
        k = 0
        while not stop.is_set():
            k = (k * 31 + 7) % 1000003

    pairs = []
    for _ in range(repeats):
        alone = ours_ingest(batches)[1]
        stop.clear()
        threads = [threading.Thread(target=spin, daemon=True) for _ in range(n_threads)]
        for t in threads:
            t.start()
        try:
            with_busy = ours_ingest(batches)[1]
        finally:
            stop.set()
            for t in threads:
                t.join()
        pairs.append((alone, with_busy))
    return pairs


def main():
    df = frame(N_ROWS)
    batches = [df.iloc[s:s + BATCH] for s in range(0, N_ROWS, BATCH)]
    floor = bare_ingest(batches)
    dm, ours = ours_ingest(batches)
    # every category one-hot encoded, as get_dummies does
    layout = dm.model_layout(preprocessing_params=PreprocessingParams(
        ohe_min_frequency=0, ohe_max_categories=N_CATS + 10))
    raw = df.drop(columns="y").iloc[:BATCH]
    t = time.perf_counter()
    out = dm.transform_for_model(raw, layout)
    transform = time.perf_counter() - t
    t = time.perf_counter()
    dummies = pd.get_dummies(raw, columns=["city", "shop"], dtype=float)
    dummies["day"] = raw["day"].to_numpy("datetime64[ns]").astype(np.int64) / 1e9
    dummies.fillna(0.0).to_numpy(float)
    bare_transform = time.perf_counter() - t
    print(f"prep: take in {N_ROWS:,} mixed rows: {ours:.2f} s, bare pandas {floor:.2f} s, "
          f"ratio {ours / floor:.2f}")
    print(f"prep: {BATCH:,} raw rows to model input ({out.shape[1]} columns): {transform:.2f} s, "
          f"get_dummies {bare_transform:.2f} s, ratio {transform / bare_transform:.2f}")
    n_busy = int(os.environ.get("BENCH_PREP_BUSY", 7))
    load = os.getloadavg()[0]
    pairs = busy_ingest(batches, n_busy)
    ratios = [b / a for a, b in pairs]
    print(f"prep: take in with {n_busy} threads busy in the interpreter / alone (paired, "
          f"{len(pairs)} runs, load average {load:.1f}): median {statistics.median(ratios):.2f} "
          f"({min(ratios):.2f}-{max(ratios):.2f}); alone median "
          f"{statistics.median(a for a, _ in pairs):.2f} s")


if __name__ == "__main__":
    main()
