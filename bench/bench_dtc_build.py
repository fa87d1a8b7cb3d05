"""One decision-tree service build as a user makes it, for timing from outside with
farm-bench (main against a branch, in turns):

    farm-bench -n 5 --timeout 900 -- .venv/bin/python bench/bench_dtc_build.py 1000000 \\
        --vs "/other/worktree/.venv/bin/python /other/worktree/bench/bench_dtc_build.py 1000000"

A synthetic frame of 10 numeric columns, two text columns of 20 and 1,000 levels, 5% gaps and
a 0/1 target that depends on both, built by `CoresetTreeServiceDTC.build_from_df` in batches of
200,000 rows with the default chunk size and data manager. Prints the build's
wall time (the frame is made before the clock starts)."""
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd


def frame(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 10))
    small = rng.integers(0, 20, n)
    big = rng.zipf(1.3, n) % 1000
    logit = X[:, 0] - 0.8 * X[:, 1] * X[:, 2] + 0.5 * np.sin(3 * X[:, 3]) + (small % 3 - 1) * 0.7
    y = (logit + rng.logistic(size=n) > 0).astype(int)
    df = pd.DataFrame(X, columns=[f"x{j}" for j in range(10)])
    df["small"] = np.char.add("s", small.astype(str))
    df["big"] = np.char.add("b", big.astype(str))
    for col in df.columns:
        gaps = rng.random(n) < 0.05
        df.loc[gaps, col] = None
    df["y"] = y
    return df


def main(n=1_000_000, n_jobs=None):
    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    warnings.filterwarnings("ignore")
    df = frame(n)
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")},
                              working_directory=tempfile.mkdtemp(prefix="qm_bench_"),
                              **({} if n_jobs is None else {"n_jobs": n_jobs}))
    t0 = time.perf_counter()
    s.build_from_df([df.iloc[i:i + 200_000] for i in range(0, n, 200_000)], verbose=0)
    took = time.perf_counter() - t0
    print(f"build of {n:,} rows: {took:.2f} s ({n / took:,.0f} rows/s), chunk size "
          f"{s.chunk_size}")
    s._cleanup()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000,
         int(sys.argv[2]) if len(sys.argv) > 2 else None)
