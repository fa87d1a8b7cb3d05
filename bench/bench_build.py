"""Tree build over 2,000,000 x 20 float64 rows (chunk size 10,000, k-means lightweight coreset,
in-memory data manager): rows per second, where the time goes, the ratio of the whole build to
the lightweight sensitivities alone, and the speed-up of n_jobs=2 over one job.

The breakdown is measured in a separate, instrumented run; every category counts only its own
time (time spent in a nested category is counted there).
"""
import collections
import threading
import time

import numpy as np

from quilmarest.common import ThreadPoolManager
from quilmarest.core.coreset.kcentroid import CoresetKMeans, sensitivity_lightweight
from quilmarest.core.tree import tree as tree_mod
from quilmarest.data.common import Dataset
from quilmarest.data.data_auto_processor import DataAutoProcessor
from quilmarest.data.manager import DataManagerMemory

N_ROWS = 2_000_000
N_FEATURES = 20
CHUNK = 10_000
BATCH = 100_000


def _data():
    rng = np.random.default_rng(7)
    X = rng.random((N_ROWS, N_FEATURES))
    ind = np.arange(N_ROWS)
    return ind, X


def _batches(ind, X):
    for s in range(0, len(ind), BATCH):
        yield Dataset(ind[s:s + BATCH], X[s:s + BATCH])


def _print_hooks_ready():
    """The build telemetry prints the tree's heads; give it plain line hooks where the
    presentation members are not available."""
    CoresetTree = tree_mod.CoresetTree
    try:
        CoresetTree._node_id_str(True, 0, 0)
        return None
    except NotImplementedError:
        saved = (vars(CoresetTree)["_node_id_str"], vars(CoresetTree)["_generate_print_line"])
        CoresetTree._node_id_str = staticmethod(lambda is_head, level, idx: f"{level}_{idx}")
        CoresetTree._generate_print_line = (
            lambda self, is_head, level, node, label: f"{label}{' (head)' if is_head else ''}\n")
        return saved


def _build(ind, X, n_jobs):
    dm = DataManagerMemory(n_jobs=n_jobs)
    if n_jobs and n_jobs > 1:
        ThreadPoolManager(max_workers=n_jobs)
    t = tree_mod.CoresetTree(coreset_cls=CoresetKMeans,
                             coreset_params={"algorithm": "lightweight", "random_state": 0},
                             chunk_size=CHUNK, data_manager=dm)
    t0 = time.perf_counter()
    t.build(_batches(ind, X))
    took = time.perf_counter() - t0
    assert len(t.tree[0]) == len(ind) // CHUNK
    return took


class _Clock:
    """Exclusive time per category on the calling thread."""

    def __init__(self):
        self.totals = collections.defaultdict(float)
        self.local = threading.local()

    def wrap(self, category, fn):
        clock = self

        def timed(*args, **kwargs):
            stack = getattr(clock.local, "stack", None)
            if stack is None:
                stack = clock.local.stack = []
            now = time.perf_counter()
            if stack:
                clock.totals[stack[-1][0]] += now - stack[-1][1]
            stack.append([category, now])
            try:
                return fn(*args, **kwargs)
            finally:
                end = time.perf_counter()
                cat, start = stack.pop()
                clock.totals[cat] += end - start
                if stack:
                    stack[-1][1] = end

        return timed


def _build_one_worker(ind, X):
    """The parallel road (n_jobs=2 data manager, pool and readiness tests) run by one worker:
    its cost over the one-job build is the road's own overhead, without any contention."""
    pool_cls = ThreadPoolManager
    saved = vars(pool_cls)["_set_max_workers"]
    pool_cls._set_max_workers = lambda self, max_workers: saved(self, 1)
    try:
        return _build(ind, X, 2)
    finally:
        pool_cls._set_max_workers = saved
        ThreadPoolManager(max_workers=2)


def _breakdown(ind, X):
    clock = _Clock()
    patches = [
        (DataAutoProcessor, "handle_missing_and_feature_encoding", "preprocessing"),
        (CoresetKMeans, "compute_sensitivities", "sensitivities"),
        (CoresetKMeans, "sample", "sampling"),
        (DataManagerMemory, "save_selected_samples_async", "saving samples"),
        (tree_mod.CoresetTree, "_create_father_node", "parent merges"),
    ]
    saved = []
    for owner, name, category in patches:
        original = vars(owner)[name] if name in vars(owner) else getattr(owner, name)
        saved.append((owner, name, name in vars(owner), original))
        setattr(owner, name, clock.wrap(category, getattr(owner, name)))
    try:
        took = _build(ind, X, None)
    finally:
        for owner, name, own, original in saved:
            if own:
                setattr(owner, name, original)
            else:
                delattr(owner, name)
    parts = dict(clock.totals)
    parts["rest"] = max(took - sum(parts.values()), 0.0)
    return took, parts


def main():
    saved_hooks = _print_hooks_ready()
    try:
        ind, X = _data()
        _build(ind[:200_000], X[:200_000], None)  # warm-up
        one = min(_build(ind, X, None) for _ in range(2))
        took, parts = _breakdown(ind, X)
        t0 = time.perf_counter()
        for s in range(0, N_ROWS, CHUNK):
            sensitivity_lightweight(X[s:s + CHUNK])
        sens = time.perf_counter() - t0
        road = min(_build_one_worker(ind, X) for _ in range(2))
        two = min(_build(ind, X, 2) for _ in range(2))
    finally:
        if saved_hooks is not None:
            tree_mod.CoresetTree._node_id_str, tree_mod.CoresetTree._generate_print_line = saved_hooks
    print(f"tree build ({N_ROWS:,} x {N_FEATURES}, chunk {CHUNK:,}, CoresetKMeans lightweight, "
          f"in-memory data manager): {one:.3f}s, {N_ROWS / one:,.0f} rows/s (target 1,000,000)")
    shares = ", ".join(f"{k} {100 * v / took:.1f}%" for k, v in
                       sorted(parts.items(), key=lambda kv: -kv[1]))
    print(f"  where the time goes (instrumented run, {took:.3f}s): {shares}")
    print(f"  whole build / sensitivity_lightweight alone ({sens:.3f}s): x{one / sens:.1f}")
    print(f"  n_jobs=2: {two:.3f}s, speed-up x{one / two:.2f} (target x1.5)")
    print(f"  the parallel road run by one worker: {road:.3f}s (x{road / one:.2f} of the one-job "
          f"build: the pool, its readiness tests and the leaf hand-offs); two workers over one: "
          f"x{road / two:.2f}")
    free = min(sens / one, 1.0)
    print(f"  the sensitivity kernel, the one large step that runs without the interpreter lock, "
          f"is {100 * free:.0f}% of the one-job build; the rest is interpreter work of the chunk, "
          f"leaf and parent steps (coreset objects and their state dictionaries, preprocessing "
          f"and sampling on 10,000-row arrays, library checks of the weights) that threads take "
          f"turns at, which bounds the speed-up of two threads near x{1 / (1 - free / 2):.2f}; "
          f"with two threads each step also waits for the lock at every hand-off, so the "
          f"measured speed-up stays below that bound")


if __name__ == "__main__":
    main()
