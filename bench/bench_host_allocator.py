"""The host's own work after a parallel build: the build leaves the process's allocator as it
found it.

A program that uses the package goes on with work of its own after a build. Here that work is a
loop over 20 MB arrays: allocate one (NumPy), touch every page of it, free it, `--loops` times.
The loop runs in a fresh interpreter after a parallel DTC build (SQLite, `--rows` rows of 3
columns, chunk_size 20,000, n_jobs `--jobs`) and, for comparison, in a fresh interpreter that
imported the package and built nothing, and after the same build in a process that opted into
fixed allocator thresholds first (`quilmarest.utils.steady_malloc_thresholds`, the program's own
choice). Printed per case: the loop's time (median of
`--repeats` runs of it) and the minor page faults of the loop's thread (getrusage), and the
ratios of the two to the fresh process's. A build that changed the allocator's settings for the
whole process (its thresholds for mapping and returning memory) shows as a slower loop with
many more page faults: every array then comes from fresh pages.

    python bench/bench_host_allocator.py [--rows 2000000] [--jobs 8] [--loops 200]
                                         [--repeats 5] [--cases fresh,after build,opted in]
"""
import argparse
import json
import os
import resource
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np

from bench_service import measure

ARRAY_BYTES = 20 * 2 ** 20
PAGE = 4096


def host_loop(loops):
    """(seconds, minor page faults of this thread) of the host's loop."""
    n = ARRAY_BYTES // 8
    before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
    t0 = time.perf_counter()
    for _ in range(loops):
        a = np.empty(n)
        a[:: PAGE // 8] = 1.0  # every page touched
        a.fill(2.0)
        del a
    seconds = time.perf_counter() - t0
    return seconds, resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before


def build(rows, jobs):
    import pandas as pd

    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    work = tempfile.mkdtemp(prefix="qm_bench_host_")
    config = os.path.join(work, "config.ini")
    with open(config, "w") as f:
        f.write("[main]\ndefault_data_manager = sqlite\n")
    os.environ["QUILMAREST_CONFIG_FILE"] = config

    def frames():
        for start in range(0, rows, 500_000):
            m = min(500_000, rows - start)
            rng = np.random.default_rng([0, start])
            X = rng.normal(size=(m, 3))
            df = pd.DataFrame(X, columns=["x0", "x1", "x2"])
            df["y"] = (X[:, 0] - X[:, 1] + rng.normal(size=m) > 0).astype(np.int64)
            yield df

    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=20_000,
                              coreset_params={"random_state": 0}, working_directory=work)
    t0 = time.perf_counter()
    s.build_from_df(frames(), n_jobs=jobs, verbose=0)
    return s, time.perf_counter() - t0


def run(case, rows, jobs, loops, repeats):
    warnings.filterwarnings("ignore")
    import quilmarest.services  # noqa: F401  (the package is there in both cases)

    out = {"case": case}
    if case == "opted in":
        from quilmarest.utils import steady_malloc_thresholds

        steady_malloc_thresholds()
    if case != "fresh":
        s, out["build"] = build(rows, jobs)
    host_loop(2)  # NumPy's own first use
    seen = [host_loop(loops) for _ in range(repeats)]
    out["seconds"] = statistics.median(t for t, _ in seen)
    out["faults"] = statistics.median(f for _, f in seen)
    return out


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=2_000_000)
    p.add_argument("--jobs", type=int, default=8)
    p.add_argument("--loops", type=int, default=200)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--cases", default="fresh,after build,opted in")
    p.add_argument("--one", default=None)
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    if args.one:
        c = json.loads(args.one)
        print(json.dumps(run(c["case"], c["rows"], c["jobs"], c["loops"], c["repeats"])))
        return
    print(f"host loop: {args.loops} x (allocate {ARRAY_BYTES >> 20} MB, touch, free), median of "
          f"{args.repeats}; build: {args.rows:,} rows, n_jobs {args.jobs}; load average "
          f"{os.getloadavg()[0]:.1f}", flush=True)
    print(f"{'case':>12} {'loop s':>8} {'faults':>8} {'time ratio':>10} {'fault ratio':>11}")
    base = None
    for case in args.cases.split(","):
        r = measure({"case": case, "rows": args.rows, "jobs": args.jobs, "loops": args.loops,
                     "repeats": args.repeats}, __file__)
        base = base or r
        ratio = r["faults"] / base["faults"] if base["faults"] else \
            (1.0 if r["faults"] == 0 else float("inf"))
        fault_ratio = f"{ratio:>11.1f}"
        print(f"{case:>12} {r['seconds']:>8.3f} {r['faults']:>8.0f} "
              f"{r['seconds'] / base['seconds']:>10.2f} {fault_ratio}"
              + (f"  (build {r['build']:.1f} s)" if "build" in r else ""), flush=True)


if __name__ == "__main__":
    main()
