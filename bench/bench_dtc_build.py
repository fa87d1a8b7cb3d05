"""Decision-tree service builds as a user makes them, each in a fresh process (the frame is
made before the clock starts).

A synthetic frame of 10 numeric columns, two text columns of 20 and 1,000 levels, 5% gaps and
a 0/1 target that depends on both, built by `CoresetTreeServiceDTC.build_from_df` in batches of
200,000 rows with the default chunk size and data manager.

    python bench/bench_dtc_build.py [rows] [n_jobs]
        one build: its wall time
    python bench/bench_dtc_build.py --pairs [--rows N] [--runs R] [--vs PYTHON] [--xgb]
        R rounds of builds at n_jobs 1 and 8, in turns, each in its own process; prints every
        figure as min / median / max and the ratios pair by pair: n_jobs 8 against 1, and with
        `--vs` this checkout against the interpreter PYTHON of another (its own installed
        package: the previous commit, say), with `--xgb` against XGBoost (hist, 200 rounds,
        8 threads) fitted on all rows (text columns as category codes)
    python bench/bench_dtc_build.py --classes [--runs R] [--vs PYTHON]
        builds of 6,000 rows of 6 numeric columns whose target has 10 or 1,000 classes, in
        turns, each in its own process: their seconds and the ratio 1,000 / 10 classes pair
        by pair (with `--vs`, also under PYTHON; give it a time limit there: --limit S)
    python bench/bench_dtc_build.py --same-as PYTHON [--rows N]
        whether a fixed build gives the same coresets (ids and weights of every level, bit for
        bit) here and under PYTHON, at n_jobs 1 and 8
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

HERE = os.path.abspath(__file__)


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


def build(n, n_jobs=None, seed=None):
    """(service, seconds) of one build of the frame of `n` rows (coresets drawn with the
    random state `seed`, if given)."""
    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    warnings.filterwarnings("ignore")
    df = frame(n)
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")},
                              working_directory=tempfile.mkdtemp(prefix="qm_bench_"),
                              **({} if seed is None else {"coreset_params": {"random_state": seed}}))
    t0 = time.perf_counter()
    s.build_from_df([df.iloc[i:i + 200_000] for i in range(0, n, 200_000)], verbose=0,
                    n_jobs=n_jobs)
    return s, time.perf_counter() - t0


def xgb_fit(n):
    """Seconds of XGBoost (hist, 200 rounds, 8 threads) on all rows of the frame."""
    import xgboost as xgb

    df = frame(n)
    X = df.drop(columns="y")
    for col in ("small", "big"):
        # the text columns as category codes (gaps stay missing)
        codes = X[col].astype("category").cat.codes.to_numpy().astype(np.float64)
        X[col] = np.where(codes < 0, np.nan, codes)
    X = X.to_numpy(dtype=np.float64)
    t0 = time.perf_counter()
    xgb.XGBClassifier(n_estimators=200, tree_method="hist", n_jobs=8).fit(X, df["y"])
    return time.perf_counter() - t0


def many_classes(n_classes, n=6000):
    """Seconds of a build of `n` rows whose target has `n_classes` classes."""
    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    warnings.filterwarnings("ignore")
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(n, 6)), columns=[f"x{j}" for j in range(6)])
    df["y"] = rng.integers(0, n_classes, n)
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")},
                              working_directory=tempfile.mkdtemp(prefix="qm_bench_"),
                              coreset_params={"random_state": 0})
    t0 = time.perf_counter()
    s.build_from_df(df, verbose=0)
    took = time.perf_counter() - t0
    s._cleanup()
    return took


def classes(args):
    columns = {}
    pythons = [("", sys.executable)] + ([("--vs ", args.vs)] if args.vs else [])
    for r in range(args.runs):
        for label, python in pythons:
            got = {}
            for k in (10, 1000):
                try:
                    got[k] = child(python, "classes", k, timeout=args.limit)["seconds"]
                except subprocess.TimeoutExpired:
                    got[k] = float("inf")
                columns.setdefault(f"{label}{k:5d} classes (s)", []).append(got[k])
            columns.setdefault(f"{label}ratio 1,000 / 10 classes", []).append(got[1000] / got[10])
        print(f"round {r + 1} of {args.runs} done", file=sys.stderr)
    print(f"decision-tree service build of 6,000 rows, {args.runs} rounds (min / median / max; "
          f"ratios pair by pair; inf: over the {args.limit:.0f} s limit)")
    for name, values in columns.items():
        print(f"  {name:34s} {spread(values)}")


def digest(n, n_jobs):
    """sha1 of the ids and weights of every level's coreset of a fixed build."""
    s, _ = build(n, n_jobs, seed=0)
    out = []
    for level in range(s.get_max_level() + 1):
        c = s.get_coreset(level=level)
        h = hashlib.sha1(np.ascontiguousarray(np.asarray(c["ind"], dtype=np.int64)).tobytes())
        h.update(np.ascontiguousarray(np.asarray(c["w"], dtype=np.float64)).tobytes())
        out.append(h.hexdigest()[:16])
    s._cleanup()
    return out


def child(python, *args, timeout=None):
    """The JSON line a child process of this script prints."""
    out = subprocess.run([python, HERE, "--child", *map(str, args)], check=True,
                         capture_output=True, text=True, timeout=timeout).stdout
    return json.loads(out.strip().splitlines()[-1])


def spread(values):
    v = np.sort(np.asarray(values, dtype=np.float64))
    return f"{v[0]:6.2f} / {np.median(v):6.2f} / {v[-1]:6.2f}"


def pairs(args):
    here = sys.executable
    columns = {}

    def add(name, value):
        columns.setdefault(name, []).append(value)

    for r in range(args.runs):
        for jobs in (1, 8):
            t = child(here, "build", args.rows, jobs)["seconds"]
            add(f"build n_jobs {jobs} (s)", t)
            if args.vs:
                b = child(args.vs, "build", args.rows, jobs)["seconds"]
                add(f"  --vs build n_jobs {jobs} (s)", b)
                add(f"  ratio to --vs, n_jobs {jobs}", t / b)
        add("ratio n_jobs 8 / 1", columns["build n_jobs 8 (s)"][-1] / columns["build n_jobs 1 (s)"][-1])
        if args.xgb:
            x = child(here, "xgb", args.rows)["seconds"]
            add("XGBoost on all rows (s)", x)
            for jobs in (1, 8):
                add(f"ratio n_jobs {jobs} / XGBoost", columns[f"build n_jobs {jobs} (s)"][-1] / x)
        print(f"round {r + 1} of {args.runs} done", file=sys.stderr)
    print(f"decision-tree service build, {args.rows:,} rows, {args.runs} rounds "
          f"(min / median / max; ratios pair by pair)")
    for name, values in columns.items():
        print(f"  {name:34s} {spread(values)}")


def same_as(args):
    for jobs in (1, 8):
        a = child(sys.executable, "digest", args.rows, jobs)["levels"]
        b = child(args.same_as, "digest", args.rows, jobs)["levels"]
        verdict = "identical" if a == b else "DIFFERENT"
        print(f"{args.rows:,} rows, n_jobs {jobs}: coresets of {len(a)} levels {verdict} "
              f"({sum(x == y for x, y in zip(a, b))} of {max(len(a), len(b))} levels equal)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        what, rows = sys.argv[2], int(sys.argv[3])
        if what == "build":
            s, t = build(rows, int(sys.argv[4]))
            s._cleanup()
            print(json.dumps({"seconds": t}))
        elif what == "xgb":
            print(json.dumps({"seconds": xgb_fit(rows)}))
        elif what == "classes":
            print(json.dumps({"seconds": many_classes(rows)}))
        else:
            print(json.dumps({"levels": digest(rows, int(sys.argv[4]))}))
        return
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("rows_pos", nargs="?", type=int)
    p.add_argument("jobs_pos", nargs="?", type=int)
    p.add_argument("--pairs", action="store_true")
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--vs")
    p.add_argument("--xgb", action="store_true")
    p.add_argument("--same-as", dest="same_as")
    p.add_argument("--classes", action="store_true")
    p.add_argument("--limit", type=float, default=600.0)
    args = p.parse_args()
    if args.pairs:
        pairs(args)
    elif args.classes:
        classes(args)
    elif args.same_as:
        if args.rows_pos is None and "--rows" not in sys.argv:
            args.rows = 400_000
        same_as(args)
    else:
        n = args.rows_pos or 1_000_000
        s, took = build(n, args.jobs_pos)
        print(f"build of {n:,} rows: {took:.2f} s ({n / took:,.0f} rows/s), chunk size "
              f"{s.chunk_size}")
        s._cleanup()


if __name__ == "__main__":
    main()
