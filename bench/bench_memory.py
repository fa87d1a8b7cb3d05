"""Memory of a DTC service build as the stream grows.

A `CoresetTreeServiceDTC` (SQLite data manager, chunk_size 20,000) is fed numeric frames of
500,000 rows (a 0/1 target that depends on the first columns) until `--rows` rows. The frames
are made one by one as the build asks for them. At every 4M rows (every quarter of `--rows`
for a shorter stream) the resident memory is read after garbage collection, when the build
has taken all frames before; then once more after the build. Printed per configuration:

- bytes per further row: growth of the resident memory from the first mark (4M rows) to the
  end of the stream, over the rows streamed in between;
- kept after the build: resident memory after the build (and gc) less that before it, and that
  per streamed row;
- peak: the process's highest resident memory (VmHWM), less that before the build.

Every configuration runs in a fresh interpreter. Targets: at most 16 bytes per further row, and
at most 150 MB + 16 bytes per row kept after the build.

    python bench/bench_memory.py [--rows 16000000] [--configs 3x1,3x8,20x1,20x8] [--detail]

`--detail` also sums, after the build, the bytes of the arrays the tree's node coresets hold,
by attribute (the reachable part of what the build keeps).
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


def frame(start, m, d, seed=0):
    import pandas as pd

    rng = np.random.default_rng([seed, start])
    X = rng.normal(size=(m, d))
    logit = 1.5 * X[:, 0] - X[:, min(1, d - 1)] + 0.5 * X[:, min(2, d - 1)] ** 2 - 0.5
    y = (rng.random(m) < 1.0 / (1.0 + np.exp(-logit))).astype(np.int64)
    df = pd.DataFrame(X, columns=[f"x{j}" for j in range(d)])
    df["y"] = y
    return df


def frames(n, d, marks, seen):
    """The frames of the stream; at each mark (rows handed on), the resident memory."""
    done = 0
    while done < n:
        m = min(FRAME, n - done)
        yield frame(done, m, d)
        done += m
        # the build asks for the next frame once it took this one
        if done in marks:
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


def run(n, d, n_jobs, detail):
    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    warnings.filterwarnings("ignore")
    work = tempfile.mkdtemp(prefix="qm_bench_mem_")
    step = 4_000_000 if n >= 8_000_000 else max(FRAME, (n // 4) // FRAME * FRAME)
    marks = set(range(step, n + 1, step)) | {n}
    seen = {}
    out = {"n": n, "d": d, "n_jobs": n_jobs}
    try:
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=CHUNK,
                                  coreset_params={"random_state": 0}, working_directory=work)
        out["before"] = rss()
        t0 = time.perf_counter()
        s.build_from_df(frames(n, d, marks, seen), n_jobs=n_jobs, verbose=0)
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
    p.add_argument("--configs", default="3x1,3x8,20x1,20x8",
                   help="columns x n_jobs, comma separated")
    p.add_argument("--detail", action="store_true")
    p.add_argument("--one", default=None)
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    if args.one:
        c = json.loads(args.one)
        print(json.dumps(run(c["n"], c["d"], c["n_jobs"], c["detail"])))
        return
    MB = 2 ** 20
    print(f"{args.rows:,} rows in frames of {FRAME:,}, chunk_size {CHUNK:,}; "
          f"load average {os.getloadavg()[0]:.1f}", flush=True)
    head = (f"{'columns':>7} {'n_jobs':>6} {'build s':>8} {'B/further row':>14} "
            f"{'kept MB':>8} {'kept B/row':>10} {'peak MB':>8}  RSS at marks (MB)")
    rows = []
    for cfg in args.configs.split(","):
        d, j = (int(v) for v in cfg.split("x"))
        r = measure({"n": args.rows, "d": d, "n_jobs": j, "detail": args.detail}, __file__)
        marks = sorted((int(k), v) for k, v in r["marks"].items())
        (n0, r0), (n1, r1) = marks[0], marks[-1]
        further = (r1 - r0) / max(n1 - n0, 1)
        kept = r["after"] - r["before"]
        line = (f"{d:>7} {j:>6} {r['wall']:>8.1f} {further:>14.1f} {kept / MB:>8.0f} "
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
