"""Memory of a DTC service build as the stream grows.

A `CoresetTreeServiceDTC` (chunk_size 20,000) is fed frames of 500,000 rows (a 0/1 target that
depends on the first columns) until `--rows` rows. The frames are made one by one as the build
asks for them. A configuration names its data manager (SQLite unless it starts with
"hdf5:"), its numeric columns, its text columns after a "+" (levels 20, 200 and 1,000, the
last drawn with a long tail; 5% gaps in every text column) and n_jobs after the "x": "3x8" is
3 numeric columns on SQLite at n_jobs 8, "hdf5:10+3x1" 10 numeric and 3 text columns on HDF5
at n_jobs 1. At every 4M rows (every quarter of `--rows` for a shorter stream) the resident
memory is read after garbage collection, when the build has taken all frames before and, at
n_jobs above 1, the pool has built every chunk queued so far (a varying number of chunks in
the works would blur the growth; `--at-once` reads without waiting); then once more after the
build. Printed per configuration:

- bytes per further row: growth of the resident memory from the first mark (4M rows) to the
  end of the stream, over the rows streamed in between;
- kept after the build: resident memory after the build (and gc) less that before it, and that
  per streamed row;
- peak: the process's highest resident memory (VmHWM), less that before the build.

Every configuration runs in a fresh interpreter. Targets: at most 16 bytes per further row, and
at most 150 MB + 16 bytes per row kept after the build.

    python bench/bench_memory.py [--rows 16000000] [--configs 3x1,3x8,hdf5:10+3x8,...]
                                 [--detail] [--at-once] [--steady-malloc]

`--detail` also sums, after the build, the bytes of the arrays the tree's node coresets hold,
by attribute (the reachable part of what the build keeps). `--steady-malloc` opts each process
into fixed allocator thresholds first (`quilmarest.utils.steady_malloc_thresholds`); without
it the allocator keeps the settings it starts with, as in a program that did not opt in.
"""
import argparse
import gc
import json
import os
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np

from bench_service import measure

FRAME = 500_000
CHUNK = 20_000


def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def rss():
    gc.collect()
    return status("VmRSS")


# Levels of the text columns, in order.
TEXT_LEVELS = (20, 200, 1000)
CONFIGS = "3x1,3x8,20x1,20x8,hdf5:10+3x1,hdf5:10+3x8,sqlite:10+3x8"


def frame(start, m, d, seed=0, text=0):
    import pandas as pd

    rng = np.random.default_rng([seed, start])
    X = rng.normal(size=(m, d))
    logit = 1.5 * X[:, 0] - X[:, min(1, d - 1)] + 0.5 * X[:, min(2, d - 1)] ** 2 - 0.5
    df = pd.DataFrame(X, columns=[f"x{j}" for j in range(d)])
    for k in range(text):
        levels = TEXT_LEVELS[k % len(TEXT_LEVELS)]
        codes = (rng.zipf(1.3, m) - 1) % levels if k % len(TEXT_LEVELS) == 2 else \
            rng.integers(0, levels, m)
        logit = logit + 0.7 * (codes % 3 - 1) / (k + 1)
        names = np.array([f"t{k}_{v}" for v in range(levels)] + [None], dtype=object)
        codes[rng.random(m) < 0.05] = levels
        df[f"t{k}"] = names[codes]
    df["y"] = (rng.random(m) < 1.0 / (1.0 + np.exp(-logit))).astype(np.int64)
    return df


def settled():
    """Waits until the worker pool has run every queued task."""
    from quilmarest.common import ThreadPoolManager

    pool = ThreadPoolManager()
    while pool.has_pending_tasks():
        time.sleep(0.01)


def frames(n, d, marks, seen, text=0, settle=None):
    """The frames of the stream; at each mark (rows handed on), the resident memory."""
    done = 0
    while done < n:
        m = min(FRAME, n - done)
        yield frame(done, m, d, text=text)
        done += m
        # the build asks for the next frame once it took this one
        if done in marks:
            if settle is not None:
                settle()
            seen[done] = rss()


def node_arrays(s):
    """Bytes of the arrays held by the tree's nodes and their coresets, by attribute (each
    buffer counted once), and the node count."""
    sums, nodes, seen = {}, 0, set()

    def walk(obj, name):
        if isinstance(obj, np.ndarray):
            base = obj
            while isinstance(base.base, np.ndarray):
                base = base.base
            if id(base) not in seen:
                seen.add(id(base))
                sums[name] = sums.get(name, 0) + base.nbytes
        elif isinstance(obj, (tuple, list)):
            for o in obj:
                walk(o, name)
        elif isinstance(obj, dict):
            for k, o in obj.items():
                walk(o, f"{name}.{k}")

    for tree in s.trees:
        for level in tree.tree:
            for node in level:
                nodes += 1
                for k, v in vars(node).items():
                    if k != "coreset":
                        walk(v, "node." + k)
                cs = getattr(node, "coreset", None)
                if cs is not None:
                    for k, v in vars(cs).items():
                        walk(v, k)
    return sums, nodes


def parse(cfg):
    """(manager, numeric columns, text columns, n_jobs) of a configuration (module comment)."""
    manager, _, rest = cfg.rpartition(":")
    cols, j = rest.split("x")
    d, _, text = cols.partition("+")
    return manager or "sqlite", int(d), int(text or 0), int(j)


def run(n, d, n_jobs, detail, text=0, manager="sqlite", at_once=False, steady=False):
    from quilmarest.data.common import TargetField
    from quilmarest.utils import steady_malloc_thresholds

    if steady:
        steady_malloc_thresholds()

    warnings.filterwarnings("ignore")
    work = tempfile.mkdtemp(prefix="qm_bench_mem_")
    config = os.path.join(work, "config.ini")
    with open(config, "w") as f:
        f.write(f"[main]\ndefault_data_manager = {manager}\n")
    os.environ["QUILMAREST_CONFIG_FILE"] = config
    from quilmarest.services import CoresetTreeServiceDTC

    step = 4_000_000 if n >= 8_000_000 else max(FRAME, (n // 4) // FRAME * FRAME)
    marks = set(range(step, n + 1, step)) | {n}
    seen = {}
    out = {"n": n, "d": d, "n_jobs": n_jobs, "text": text, "manager": manager}
    try:
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=CHUNK,
                                  coreset_params={"random_state": 0},
                                  working_directory=work)
        assert type(s.data_manager).__name__.lower() == f"datamanager{manager}", s.data_manager
        out["before"] = rss()
        t0 = time.perf_counter()
        settle = settled if n_jobs > 1 and not at_once else None
        s.build_from_df(frames(n, d, marks, seen, text, settle), n_jobs=n_jobs, verbose=0)
        out["wall"] = time.perf_counter() - t0
        out["after"] = rss()
        out["peak"] = status("VmHWM")
        out["marks"] = {str(k): v for k, v in sorted(seen.items())}
        out["leaves"] = len(s.trees[0].tree[0])
        if detail:
            out["arrays"], out["nodes"] = node_arrays(s)
        if hasattr(s, "_cleanup"):
            s._cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=16_000_000)
    p.add_argument("--configs", default=CONFIGS,
                   help="[manager:]numeric columns[+text columns]xn_jobs, comma separated")
    p.add_argument("--detail", action="store_true")
    p.add_argument("--at-once", action="store_true",
                   help="read the marks without waiting for the pool's queued chunks")
    p.add_argument("--steady-malloc", action="store_true",
                   help="opt into fixed allocator thresholds before the build")
    p.add_argument("--one", default=None)
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    if args.one:
        c = json.loads(args.one)
        print(json.dumps(run(c["n"], c["d"], c["n_jobs"], c["detail"], c.get("text", 0),
                             c.get("manager", "sqlite"), c.get("at_once", False),
                             c.get("steady", False))))
        return
    MB = 2 ** 20
    print(f"{args.rows:,} rows in frames of {FRAME:,}, chunk_size {CHUNK:,}; "
          f"load average {os.getloadavg()[0]:.1f}"
          + ("; marks read at once" if args.at_once else "")
          + ("; steady allocator thresholds" if args.steady_malloc else ""), flush=True)
    head = (f"{'manager':>7} {'columns':>7} {'n_jobs':>6} {'build s':>8} {'B/further row':>14} "
            f"{'kept MB':>8} {'kept B/row':>10} {'peak MB':>8}  RSS at marks (MB)")
    rows = []
    for cfg in args.configs.split(","):
        manager, d, text, j = parse(cfg)
        r = measure({"n": args.rows, "d": d, "n_jobs": j, "detail": args.detail, "text": text,
                     "manager": manager, "at_once": args.at_once,
                     "steady": args.steady_malloc}, __file__)
        marks = sorted((int(k), v) for k, v in r["marks"].items())
        (n0, r0), (n1, r1) = marks[0], marks[-1]
        further = (r1 - r0) / max(n1 - n0, 1)
        kept = r["after"] - r["before"]
        cols = f"{d}+{text}" if text else f"{d}"
        line = (f"{manager:>7} {cols:>7} {j:>6} {r['wall']:>8.1f} {further:>14.1f} {kept / MB:>8.0f} "
                f"{kept / r['n']:>10.1f} {(r['peak'] - r['before']) / MB:>8.0f}  "
                + ", ".join(f"{k / 1e6:g}M {v / MB:.0f}" for k, v in marks)
                + f" (before {r['before'] / MB:.0f})")
        rows.append(line)
        print(line if len(rows) > 1 else head + "\n" + line, flush=True)
        if args.detail:
            arrays = sorted(r["arrays"].items(), key=lambda kv: -kv[1])
            total = sum(v for _, v in arrays) / r["n"]
            print(f"    {r['nodes']} nodes, {r['leaves']} leaves; arrays of the nodes and their "
                  f"coresets {total:.1f} B/row: "
                  + ", ".join(f"{k} {v / r['n']:.2f}" for k, v in arrays if v > 0.01 * r['n'])
                  + " (bytes per row)", flush=True)
    print(f"\ntargets: at most 16 B per further row; kept at most 150 MB + 16 B per row "
          f"({(150 * MB + 16 * args.rows) / MB:.0f} MB at {args.rows:,} rows)")


if __name__ == "__main__":
    main()
