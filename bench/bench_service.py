"""A service build against training on all the rows, side by side in one run.

The synthetic frame: 10 numeric columns, two text columns of 20 and 1,000 levels, 5% gaps in
every feature and a 0/1 target that depends on both kinds, in batches of 200,000 rows. Every
configuration runs in a fresh process with its data made before the clock starts (the batches
are handed to the build one by one and dropped once read, so they do not stay in memory).
Measured:

- `CoresetTreeServiceDTC.build_from_df` with the SQLite manager, for every row count and
  n_jobs: wall time, CPU time (all threads), RSS after the build, the working database;
- at the largest row count (n_jobs of the last column): `save` (time, size of the directory),
  `load` (time) and `remove_samples` of 1,000 ids (on the loaded copy, whose manager runs one
  job, and on the built service with a manager of n_jobs jobs);
- XGBoost hist on all the rows (200 rounds, depth 6, 8 threads, text columns as category
  codes);
- one NumPy pass over the numeric columns (distance of every row to the mean);
- the bare k-means tree (numeric rows of 20 columns, SQLite manager): speed and RSS.

The machine is shared: every round (--repeats, at least three) runs each configuration once,
one after the other, and the ratios (build / XGBoost, n_jobs 1 / n_jobs 8, k-means n_jobs 1 /
n_jobs 4) are taken within a round; the table prints their median and their spread (lowest -
highest) with the load average of the rounds.

    python bench/bench_service.py [--sizes 1000000,5000000] [--jobs 1,2,4,8] [--repeats 3]
"""
import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

BATCH = 200_000
HERE = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------- data

def frame_batch(n, seed):
    """One batch of the synthetic frame (see the module comment)."""
    from bench_dtc_build import frame

    return frame(n, seed)


def frame_batches(n, seed=0):
    for k, start in enumerate(range(0, n, BATCH)):
        yield frame_batch(min(BATCH, n - start), [seed, k])


def handed_on(batches):
    """The batches of the list `batches` one by one, each dropped from it once handed on."""
    batches.reverse()
    while batches:
        yield batches.pop()


def numeric_batches(n, d=20, seed=0):
    from quilmarest.data.common import Dataset

    for k, start in enumerate(range(0, n, BATCH)):
        m = min(BATCH, n - start)
        X = np.random.default_rng([seed, k]).normal(size=(m, d))
        yield Dataset(ind=np.arange(start, start + m), X=X)


# ---------------------------------------------------------------- measures

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def cpu_s():
    t = os.times()
    return t.user + t.system


def dir_mb(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total / 2**20


def db_mb(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            if ".db" in name:
                total += os.path.getsize(os.path.join(root, name))
    return total / 2**20


# ---------------------------------------------------------------- one configuration each

def run_dtc(n, n_jobs, extras):
    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    warnings.filterwarnings("ignore")
    work = tempfile.mkdtemp(prefix="qm_bench_svc_")
    out = {}
    try:
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")},
                                  working_directory=work)
        gc.collect()
        out["rss_before"] = rss_mb()
        batches = list(frame_batches(n))
        t0, c0 = time.perf_counter(), cpu_s()
        s.build_from_df(handed_on(batches), n_jobs=n_jobs, verbose=0)
        out["wall"] = time.perf_counter() - t0
        out["cpu"] = cpu_s() - c0
        gc.collect()
        out["rss_after"] = rss_mb()
        out["chunk_size"] = s.trees[0].chunk_size
        out["leaves"] = len(s.trees[0].tree[0])
        out["db_mb"] = db_mb(work)
        if extras:
            save_root = tempfile.mkdtemp(prefix="qm_bench_save_")
            try:
                t0 = time.perf_counter()
                path = s.save(save_root, name="svc", override=True)
                out["save_s"] = time.perf_counter() - t0
                out["save_mb"] = dir_mb(path)
                out["save_files"] = {f: os.path.getsize(os.path.join(path, f)) / 2**20
                                     for f in sorted(os.listdir(path))}
                t0 = time.perf_counter()
                loaded = CoresetTreeServiceDTC.load(path, working_directory=tempfile.mkdtemp(
                    prefix="qm_bench_load_"))
                out["load_s"] = time.perf_counter() - t0
            finally:
                shutil.rmtree(save_root, ignore_errors=True)
            ids = np.random.default_rng(1).choice(n, 1000, replace=False)
            # The same removal on the loaded copy with the manager's default (one job), and on
            # the built service with a manager of n_jobs jobs (its levels' nodes at once).
            t0 = time.perf_counter()
            loaded.remove_samples(ids)
            out["remove_1_s"] = time.perf_counter() - t0
            if hasattr(loaded, "_cleanup"):
                loaded._cleanup()
            s.data_manager.n_jobs = n_jobs
            t0 = time.perf_counter()
            s.remove_samples(ids)
            out["remove_s"] = time.perf_counter() - t0
        if hasattr(s, "_cleanup"):
            s._cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def run_xgb(n):
    import pandas as pd
    import xgboost

    frames = list(frame_batches(n))
    df = pd.concat(frames, ignore_index=True)
    del frames
    y = df.pop("y").to_numpy()
    for col in ("small", "big"):
        # the text columns as category codes (gaps stay missing), as the build bench fits them
        codes = df[col].astype("category").cat.codes.to_numpy().astype(np.float64)
        df[col] = np.where(codes < 0, np.nan, codes)
    X_all = df.to_numpy(dtype=np.float64)
    model = xgboost.XGBClassifier(tree_method="hist", n_estimators=200, max_depth=6, n_jobs=8,
                                  random_state=0)
    t0 = time.perf_counter()
    model.fit(X_all, y)
    out = {"xgb_s": time.perf_counter() - t0}
    X = np.nan_to_num(df[[f"x{j}" for j in range(10)]].to_numpy(dtype=np.float64))
    t0 = time.perf_counter()
    d = np.sqrt(((X - X.mean(axis=0)) ** 2).sum(axis=1))
    out["numpy_s"] = time.perf_counter() - t0
    assert len(d) == n
    return out


def run_kmeans(n, n_jobs):
    from quilmarest.core.coreset.kcentroid import CoresetKMeans
    from quilmarest.core.tree.tree import CoresetTree
    from quilmarest.data import DataManagerSqlite

    work = tempfile.mkdtemp(prefix="qm_bench_km_")
    try:
        dm = DataManagerSqlite(working_directory=work, n_jobs=n_jobs)
        tree = CoresetTree(coreset_cls=CoresetKMeans, data_manager=dm)
        batches = list(numeric_batches(n))
        gc.collect()
        out = {"rss_before": rss_mb()}
        t0, c0 = time.perf_counter(), cpu_s()
        tree.build(handed_on(batches))
        out["wall"], out["cpu"] = time.perf_counter() - t0, cpu_s() - c0
        gc.collect()
        out["rss_after"] = rss_mb()
        dm.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def child(config):
    what = config["what"]
    if what == "dtc":
        return run_dtc(config["n"], config["n_jobs"], config.get("extras", False))
    if what == "xgb":
        return run_xgb(config["n"])
    if what == "kmeans":
        return run_kmeans(config["n"], config["n_jobs"])
    raise ValueError(what)


def measure(config, script=__file__):
    """One configuration in a fresh interpreter (`script` run with --one and the configuration
    as JSON); its results as a dictionary."""
    proc = subprocess.run([sys.executable, os.path.abspath(script), "--one", json.dumps(config)],
                          capture_output=True, text=True)
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError(f"{config} failed:\n{proc.stderr[-3000:]}")


# ---------------------------------------------------------------- the table

def _spread(values, fmt="{:.2f}"):
    """Median of `values` with their lowest and highest: "m (lo-hi)"."""
    lo, mid, hi = min(values), statistics.median(values), max(values)
    return f"{fmt.format(mid)} ({fmt.format(lo)}-{fmt.format(hi)})"


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="1000000,5000000")
    p.add_argument("--jobs", default="1,2,4,8")
    p.add_argument("--kmeans-jobs", default="1,4")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--what", default="xgb,dtc,kmeans",
                   help="the configurations to run (a busy machine may skip XGBoost's)")
    p.add_argument("--one", default=None)
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    if args.one:
        print(json.dumps(child(json.loads(args.one))))
        return
    sizes = [int(v) for v in args.sizes.split(",")]
    jobs = [int(v) for v in args.jobs.split(",")]
    kjobs = [int(v) for v in args.kmeans_jobs.split(",")]
    rounds = max(1, args.repeats)
    what = set(args.what.split(","))
    if "dtc" not in what:
        jobs = []
    if "kmeans" not in what:
        kjobs = []
    loads = [os.getloadavg()[0]]
    print(f"cores {os.cpu_count()}, load average {loads[0]:.1f}; {rounds} rounds", flush=True)
    # runs[key] = one result per round
    runs = {}
    for r in range(rounds):
        last = r == rounds - 1
        for n in sizes:
            if "xgb" in what:
                runs.setdefault(("xgb", n), []).append(measure({"what": "xgb", "n": n}))
            for j in jobs:
                runs.setdefault(("dtc", n, j), []).append(measure(
                    {"what": "dtc", "n": n, "n_jobs": j,
                     "extras": last and n == sizes[-1] and j == jobs[-1]}))
            for j in kjobs:
                runs.setdefault(("km", n, j), []).append(
                    measure({"what": "kmeans", "n": n, "n_jobs": j}))
            loads.append(os.getloadavg()[0])
            done = [f"XGBoost {runs[('xgb', n)][-1]['xgb_s']:.1f} s"] if "xgb" in what else []
            done += [f"n_jobs={j} {runs[('dtc', n, j)][-1]['wall']:.1f} s" for j in jobs]
            done += [f"k-means n_jobs={j} {runs[('km', n, j)][-1]['wall']:.2f} s" for j in kjobs]
            print(f"  round {r + 1}, {n:,} rows: " + ", ".join(done)
                  + f" (load average {loads[-1]:.1f})", flush=True)
    print(f"load average over the rounds {min(loads):.1f}-{max(loads):.1f}, median "
          f"{statistics.median(loads):.1f}\n")

    def each(key, field):
        return [run[field] for run in runs[key]]

    def paired(a_key, a_field, b_key, b_field):
        """Ratios a / b round by round."""
        return [x[a_field] / y[b_field] for x, y in zip(runs[a_key], runs[b_key])]

    print("medians (lowest-highest) of the rounds; ratios are taken within a round")
    col = "".join(f"{n:>24,}" for n in sizes)
    print(f"{'measure':<58}{col}")

    def row(label, values):
        print(f"{label:<58}" + "".join(f"{v:>24}" for v in values))

    for j in jobs:
        row(f"DTC service build n_jobs={j}: s",
            [_spread(each(("dtc", n, j), "wall"), "{:.1f}") for n in sizes])
        row("  rows/s (median)",
            [f"{n / statistics.median(each(('dtc', n, j), 'wall')) / 1e3:.0f}k" for n in sizes])
        if "xgb" in what:
            row("  / XGBoost on all rows (paired)",
                [_spread(paired(("dtc", n, j), "wall", ("xgb", n), "xgb_s")) for n in sizes])
        row("  CPU / (n_jobs x wall)",
            [_spread([c / (j * w) for c, w in zip(each(("dtc", n, j), "cpu"),
                                                   each(("dtc", n, j), "wall"))]) for n in sizes])
    for j in jobs[1:]:
        row(f"  speed-up n_jobs={j} over n_jobs={jobs[0]} (paired)",
            [_spread(paired(("dtc", n, jobs[0]), "wall", ("dtc", n, j), "wall")) for n in sizes])
    if jobs:
        row("  chunk size / leaves", [f"{runs[('dtc', n, jobs[-1])][-1]['chunk_size']}/"
                                      f"{runs[('dtc', n, jobs[-1])][-1]['leaves']}" for n in sizes])
    if "xgb" in what:
        row("XGBoost hist on all rows (200 rounds, depth 6, 8 threads): s",
            [_spread(each(("xgb", n), "xgb_s"), "{:.1f}") for n in sizes])
        row("one NumPy pass (distance to the mean): rows/s",
            [f"{n / statistics.median(each(('xgb', n), 'numpy_s')) / 1e6:.1f}M" for n in sizes])
    if jobs:
        row(f"RSS after build, n_jobs={jobs[-1]} (before): MB",
            [f"{statistics.median(each(('dtc', n, jobs[-1]), 'rss_after')):.0f} "
             f"({statistics.median(each(('dtc', n, jobs[-1]), 'rss_before')):.0f})"
             for n in sizes])
        row("working SQLite database: MB",
            [f"{runs[('dtc', n, jobs[-1])][-1]['db_mb']:.1f}" for n in sizes])
    for j in kjobs:
        row(f"bare k-means tree (20 columns, SQLite) n_jobs={j}: s",
            [_spread(each(("km", n, j), "wall")) for n in sizes])
    for j in kjobs[1:]:
        row(f"  speed-up n_jobs={j} over n_jobs={kjobs[0]} (paired)",
            [_spread(paired(("km", n, kjobs[0]), "wall", ("km", n, j), "wall")) for n in sizes])
    kj = kjobs[-1] if kjobs else None
    if kjobs:
        row(f"  RSS after build (before), n_jobs={kj}: MB",
            [f"{statistics.median(each(('km', n, kj), 'rss_after')):.0f} "
             f"({statistics.median(each(('km', n, kj), 'rss_before')):.0f})" for n in sizes])
    if jobs:
        big = runs[("dtc", sizes[-1], jobs[-1])][-1]
        print(f"\nat {sizes[-1]:,} rows, n_jobs={jobs[-1]} (last round):")
        print(f"  save {big['save_s']:.2f} s, load {big['load_s']:.2f} s, directory "
              f"{big['save_mb']:.1f} MB = {big['save_mb'] / big['db_mb']:.2f}x the working "
              f"database")
        print("  files: " + ", ".join(f"{k} {v:.1f} MB" for k, v in big["save_files"].items()))
        print(f"  remove_samples of 1,000 ids: {big['remove_s']:.2f} s with a data manager of "
              f"n_jobs={jobs[-1]}, {big['remove_1_s']:.2f} s with one job (target < 1 s)")
    if len(sizes) > 1:
        small, large = sizes[0], sizes[-1]
        parts = []
        if jobs:
            parts.append("DTC service " + _spread(
                [a["rss_after"] / b["rss_after"] for a, b in
                 zip(runs[("dtc", large, jobs[-1])], runs[("dtc", small, jobs[-1])])]))
        if kjobs:
            parts.append("bare k-means tree " + _spread(
                [a["rss_after"] / b["rss_after"] for a, b in
                 zip(runs[("km", large, kj)], runs[("km", small, kj)])]))
        if parts:
            print(f"\nRSS after a {large:,}-row build / after {small:,} rows: " + ", ".join(parts))
    print("\ntargets:")
    targets = {1_000_000: 0.25, 5_000_000: 0.15}
    for n in sizes if jobs and "xgb" in what else []:
        target = targets.get(n, "-")
        print(f"  DTC build n_jobs={jobs[-1]} / XGBoost at {n:,} rows: "
              f"{_spread(paired(('dtc', n, jobs[-1]), 'wall', ('xgb', n), 'xgb_s'))} "
              f"(target <= {target})")
    if 1 in jobs:
        print(f"  DTC n_jobs={jobs[-1]} over n_jobs=1 at {sizes[-1]:,} rows: "
              f"{_spread(paired(('dtc', sizes[-1], 1), 'wall', ('dtc', sizes[-1], jobs[-1]), 'wall'))}x "
              "(target >= 5)")
    if len(kjobs) > 1:
        print(f"  k-means tree n_jobs={kjobs[-1]} over n_jobs={kjobs[0]} at {sizes[-1]:,} rows: "
              f"{_spread(paired(('km', sizes[-1], kjobs[0]), 'wall', ('km', sizes[-1], kjobs[-1]), 'wall'))}x "
              "(target >= 2.5)")


if __name__ == "__main__":
    main()
