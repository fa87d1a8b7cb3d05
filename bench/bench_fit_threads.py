"""Threads of training: processor time over wall time of fit(n_jobs=1, enhancement=2) (1.00
when the training keeps to one thread), and the wall time of a grid search in one job over
four jobs."""
import os
import tempfile
import time
import warnings

import numpy as np
import pandas as pd


def data(n=200_000, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, 8)), columns=[f"f{i}" for i in range(8)])
    df["colour"] = rng.choice(["red", "green", "blue"], size=n)
    df["y"] = ((df["f0"] + df["f1"] * df["f2"] > 0) ^ (df["colour"] == "red")).astype(int)
    return df


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main():
    try:
        from xgboost import XGBClassifier
    except ImportError as e:
        print(f"fit threads: skipped ({e})")
        return
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")},
                                  data_tuning_params={"coreset_size": [8_000]},
                                  chunk_size=20_000, chunk_sample_ratio=0.05,
                                  coreset_params={"random_state": 0},
                                  working_directory=os.path.join(tmp, "work"),
                                  model_cls=XGBClassifier)
        s.build_from_df(data(), verbose=0)
        print(f"level 0: {len(s.get_coreset(level=0)['w']):,} coreset rows")
        s.fit(level=0, n_jobs=1, n_estimators=5)  # libraries loaded
        for enhancement in (0, 2):
            # the median of three fits: the build's idle workers may still be leaving
            runs = sorted((timed(lambda: s.fit(level=0, enhancement=enhancement, n_jobs=1,
                                               n_estimators=100, max_depth=4))
                           for _ in range(3)), key=lambda r: r[1] / r[0])
            wall, cpu = runs[1]
            print(f"fit(n_jobs=1, enhancement={enhancement}): cpu/wall = {cpu / wall:.2f} "
                  f"(wall {wall:.2f}s)")
        grid = {"max_depth": [3, 5], "n_estimators": [50, 100]}
        for enhancement in (0, 2):
            walls = {}
            for n_jobs in (1, 4):
                walls[n_jobs], cpu = timed(lambda: s.grid_search(
                    grid, level=0, n_jobs=n_jobs, enhancement=enhancement, refit=False))
                print(f"grid_search(n_jobs={n_jobs}, enhancement={enhancement}), 4 settings x 5 "
                      f"folds: wall {walls[n_jobs]:.2f}s, cpu/wall {cpu / walls[n_jobs]:.2f}")
            print(f"grid_search(enhancement={enhancement}) wall, n_jobs=1 / n_jobs=4 = "
                  f"{walls[1] / walls[4]:.2f}")
        s._cleanup()


if __name__ == "__main__":
    main()
