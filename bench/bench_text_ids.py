"""Text sample ids against integer ids on a decision-tree service (run by hand).

The frame of bench_dtc_build (10 numeric columns, two text columns, 5% gaps, a 0/1 target)
with an id column named by `IndexField("id")`: integers 0..n-1, or the same numbers as texts
like "r0001234". Each (data manager, id kind) runs in a fresh process, with its frame made
before the clock starts. Measured: `build_from_df`, then on the built service
`remove_samples`, `update_targets` and `update_features` of 2,000 ids each (other ids each
time), `get_coreset` of the root level and `filter_out_samples` of a function that picks 2,000
stored ids. Prints the seconds and the text / integer ratio of every step.

    python bench/bench_text_ids.py [--rows 1000000] [--managers sqlite,hdf5] [--profile STEP]
                                   [--sort cumulative|tottime]

With `--profile STEP` (build, remove, targets, features, coreset, filter) the text-id run of
the first manager prints the cProfile figures of that step.
"""
import argparse
import cProfile
import json
import os
import pstats
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
N_CHANGE = 2_000
STEPS = ("build", "remove", "targets", "features", "coreset", "filter")


def make_frame(n, kind):
    sys.path.insert(0, HERE)
    from bench_dtc_build import frame

    df = frame(n)
    num = np.arange(n, dtype=np.int64)
    df["id"] = num if kind == "int" else np.char.add("r", np.char.zfill(num.astype(str), 7)).astype(object)
    return df


def ids_of(kind, num):
    num = np.asarray(num, dtype=np.int64)
    if kind == "int":
        return num
    return np.char.add("r", np.char.zfill(num.astype(str), 7)).astype(object)


def run_one(n, manager, kind, profile=None, sort="cumulative"):
    from quilmarest.data import DataManagerHDF5, DataManagerSqlite
    from quilmarest.data.common import IndexField, TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    warnings.filterwarnings("ignore")
    df = make_frame(n, kind)
    work = tempfile.mkdtemp(prefix="qm_bench_ids_")
    out = {}
    prof = cProfile.Profile() if profile else None
    try:
        cls = DataManagerSqlite if manager == "sqlite" else DataManagerHDF5
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y"), "index": IndexField("id")},
                                  data_manager=cls(working_directory=work),
                                  working_directory=work)
        rng = np.random.default_rng(1)
        picks = rng.permutation(n)
        removed, targeted, featured, filtered = (picks[k * N_CHANGE:(k + 1) * N_CHANGE]
                                                 for k in range(4))

        def timed(step, fn):
            if prof is not None and step == profile:
                prof.enable()
            t0 = time.perf_counter()
            fn()
            out[step] = time.perf_counter() - t0
            if prof is not None and step == profile:
                prof.disable()

        # the ids of every change are made before the clock starts
        removed, targeted = ids_of(kind, removed), ids_of(kind, targeted)
        timed("build", lambda: s.build_from_df(df, verbose=0))
        timed("remove", lambda: s.remove_samples(removed))
        new_y = rng.integers(0, 2, N_CHANGE)
        timed("targets", lambda: s.update_targets(targeted, new_y))
        # features change where they are stored: ids the coresets kept
        kept = np.asarray(s.data_manager.get_by_index(ids_of(kind, featured)).ind)
        X = df.drop(columns=["y", "id"]).set_index(df["id"]).loc[kept]
        timed("features", lambda: s.update_features(kept, X))
        timed("coreset", lambda: s.get_coreset(level=0))
        out["n_features"] = len(kept)
        wanted = set(ids_of(kind, filtered).tolist())

        def pick(ind, X, y, props):
            ind = np.asarray(ind)
            import pandas as pd
            return ind[pd.Series(ind).isin(wanted).to_numpy()]

        timed("filter", lambda: s.filter_out_samples(pick))
        s._cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if prof is not None:
        pstats.Stats(prof, stream=sys.stderr).sort_stats(sort).print_stats(40)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--managers", default="sqlite,hdf5")
    p.add_argument("--profile", choices=STEPS)
    p.add_argument("--sort", default="cumulative",
                   help="order of the profile (cumulative, tottime)")
    p.add_argument("--one", nargs=2, metavar=("MANAGER", "KIND"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.one:
        print(json.dumps(run_one(a.rows, *a.one, profile=a.profile, sort=a.sort)))
        return 0
    managers = a.managers.split(",")
    res = {}
    for m in managers:
        for kind in ("int", "text"):
            cmd = [sys.executable, os.path.abspath(__file__), "--rows", str(a.rows), "--one", m, kind]
            if a.profile and kind == "text" and m == managers[0]:
                cmd += ["--profile", a.profile, "--sort", a.sort]
            got = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True)
            res[m, kind] = json.loads(got.stdout.strip().splitlines()[-1])
    print(f"{a.rows:,} rows; changes of {N_CHANGE:,} ids; seconds (text / int)")
    print(f"{'step':<10}" + "".join(f"{m + ' int':>12}{m + ' text':>12}{'ratio':>8}" for m in managers))
    for step in STEPS:
        line = f"{step:<10}"
        for m in managers:
            i, t = res[m, "int"][step], res[m, "text"][step]
            line += f"{i:12.2f}{t:12.2f}{t / i:8.2f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
