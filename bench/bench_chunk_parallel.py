"""Chunk layer: sequential road against the parallel road (n_jobs=4). Prints the speed-up.

Uses the real k-means coreset when it is importable, else a stand-in whose sensitivity work
is NumPy code that releases the GIL. BLAS is limited to one thread so the ratio shows the
chunk layer's own parallelism.
"""
import time

import numpy as np
from threadpoolctl import threadpool_limits

from quilmarest.common import ThreadPoolManager
from quilmarest.core.tree.blockfeed import ChunkLayer, ChunkSensitivitiesParams
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory


class _StandIn:
    _coreset_type = "unsupervised"

    def __init__(self, **kwargs):
        self.safe_mode = False
        self.sensitivities = None

    def compute_sensitivities(self, X, y=None, w=None):
        rng = np.random.default_rng(0)
        centres = X[rng.choice(X.shape[0], 64, replace=False)]
        d = (X * X).sum(1)[:, None] - 2 * X @ centres.T + (centres * centres).sum(1)[None, :]
        self.sensitivities = d.min(axis=1) / d.min(axis=1).sum() + 1.0 / X.shape[0]
        return self

    def to_dict(self, **kwargs):
        return {"sensitivities": self.sensitivities}


class _Parent:
    def update_build_params(self):
        pass


def _flavour():
    try:
        from quilmarest.core.coreset.kcentroid import CoresetKMeans

        return ChunkSensitivitiesParams({"algorithm": "lightweight"}, CoresetKMeans), "CoresetKMeans"
    except ImportError:
        return ChunkSensitivitiesParams({}, _StandIn), "stand-in"


def _run(batches, flavour, n_jobs):
    dm = DataManagerMemory(n_jobs=n_jobs)
    layer = ChunkLayer(dm, [flavour], chunk_size=5000, parent=_Parent())
    done = []
    t0 = time.perf_counter()
    for _ in layer.process(batches, after_create_leaf_node=lambda n, i: done.append(n)):
        pass
    ThreadPoolManager(max_workers=max(n_jobs or 1, 1)).wait_all()
    took = time.perf_counter() - t0
    assert len(done) == sum(b.X.shape[0] for b in batches) // 5000
    return took


def main():
    rng = np.random.default_rng(1)
    batches = [
        Dataset(np.arange(i * 50_000, (i + 1) * 50_000), rng.random((50_000, 40)))
        for i in range(4)
    ]
    flavour, name = _flavour()
    with threadpool_limits(limits=1):
        _run(batches[:1], flavour, None)  # warm-up
        seq = min(_run(batches, flavour, None) for _ in range(2))
        par = min(_run(batches, flavour, 4) for _ in range(2))
    print(f"chunk layer ({name}, 40 chunks of 5000 x 40): sequential {seq:.3f}s, "
          f"n_jobs=4 {par:.3f}s, speed-up x{seq / par:.2f}")


if __name__ == "__main__":
    main()
