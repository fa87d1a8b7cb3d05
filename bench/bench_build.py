"""Tree build speed: one job against n_jobs 2 and 4, and the QDA coreset against the lightweight
k-means coreset at equal rows.

2,000,000 x 20 float64 rows in batches of 100,000, chunk size 20,000, the lightweight k-means
coreset and the in-memory data manager; every build is repeated and the best and the median
time are printed with the speed-ups of the best times. The machine's core count and its load
average (before and after) are printed too: other work on the machine skews the ratios.

    python bench/bench_build.py [repeats]
"""
import os
import statistics
import sys
import time

import numpy as np

from quilmarest.common import ThreadPoolManager
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.coreset.quadset import CoresetQDA
from quilmarest.core.tree import tree as tree_mod
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory

N_ROWS = 2_000_000
N_FEATURES = 20
CHUNK = 20_000
BATCH = 100_000
QDA_ROWS = 600_000
QDA_CLASSES = 3


def _print_hooks_ready():
    """The build telemetry prints the tree's heads; give it plain line hooks where the
    presentation members are not available."""
    CoresetTree = tree_mod.CoresetTree
    try:
        CoresetTree._node_id_str(True, 0, 0)
    except NotImplementedError:
        CoresetTree._node_id_str = staticmethod(lambda is_head, level, idx: f"{level}_{idx}")
        CoresetTree._generate_print_line = (
            lambda self, is_head, level, node, label: f"{label}{' (head)' if is_head else ''}\n")


def _build(ind, X, y, coreset_cls, params, n_jobs=None):
    dm = DataManagerMemory(n_jobs=n_jobs)
    t = tree_mod.CoresetTree(coreset_cls=coreset_cls, coreset_params=dict(params),
                             chunk_size=CHUNK, data_manager=dm)
    batches = (Dataset(ind[s:s + BATCH], X[s:s + BATCH], None if y is None else y[s:s + BATCH])
               for s in range(0, len(ind), BATCH))
    t0 = time.perf_counter()
    t.build(batches)
    took = time.perf_counter() - t0
    assert len(t.tree[0]) == len(ind) // CHUNK
    return took


def _times(repeats, *args, **kwargs):
    return [_build(*args, **kwargs) for _ in range(repeats)]


def _show(label, times):
    return f"{label}: best {min(times):.3f}s, median {statistics.median(times):.3f}s"


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    _print_hooks_ready()
    rng = np.random.default_rng(7)
    X = rng.random((N_ROWS, N_FEATURES))
    ind = np.arange(N_ROWS)
    y = rng.integers(0, QDA_CLASSES, N_ROWS)
    kmeans = (CoresetKMeans, {"algorithm": "lightweight", "random_state": 0})
    qda = (CoresetQDA, {"random_state": 0})
    load_before = os.getloadavg()[0]

    _build(ind[:200_000], X[:200_000], None, *kmeans)  # warm-up
    one = _times(repeats, ind, X, None, *kmeans)
    jobs = {}
    for n_jobs in (2, 4):
        ThreadPoolManager(max_workers=n_jobs)
        _build(ind[:200_000], X[:200_000], None, *kmeans, n_jobs=n_jobs)
        jobs[n_jobs] = _times(repeats, ind, X, None, *kmeans, n_jobs=n_jobs)
    km_equal = _times(repeats, ind[:QDA_ROWS], X[:QDA_ROWS], None, *kmeans)
    qda_equal = _times(repeats, ind[:QDA_ROWS], X[:QDA_ROWS], y[:QDA_ROWS], *qda)
    load_after = os.getloadavg()[0]

    print(f"tree build, {N_ROWS:,} x {N_FEATURES} float64, chunk {CHUNK:,}, lightweight k-means, "
          f"in-memory data manager; {os.cpu_count()} cores, load average {load_before:.1f} "
          f"before and {load_after:.1f} after; {repeats} runs each")
    print(f"  {_show('one job', one)}: {N_ROWS / min(one):,.0f} rows/s (target at least 3,000,000)")
    for n_jobs, target in ((2, 1.6), (4, 2.5)):
        times = jobs[n_jobs]
        print(f"  {_show(f'n_jobs={n_jobs}', times)}: speed-up x{min(one) / min(times):.2f} "
              f"(target x{target} on 8 cores)")
    print(f"  at {QDA_ROWS:,} rows ({QDA_CLASSES} classes for QDA), one job: "
          f"{_show('k-means', km_equal)}; {_show('QDA', qda_equal)}; "
          f"QDA / k-means x{min(qda_equal) / min(km_equal):.2f} (target at most x4)")


if __name__ == "__main__":
    main()
