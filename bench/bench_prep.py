"""Data-manager preprocessing: taking in a mixed frame and turning raw rows into model input,
against bare pandas doing the same conversions (run by hand; prints ratios)."""
import os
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


if __name__ == "__main__":
    main()
