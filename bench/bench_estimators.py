"""Estimator extensions: the native WSVD cost and weighted label counting against the
straightforward NumPy / dictionary versions. Prints time ratios (reference / native, above 1
means native is faster) and the residual memory the reference needs."""
import time
from collections import defaultdict

import numpy as np

from quilmarest.core.sklearn_extra.weightcode import WeightedArrayEncoder
from quilmarest.core.sklearn_extra.wsvd import WSVD

N_ROWS, N_COLS, K = 500_000, 40, 5
N_CELLS, LABELS = 200_000, 1_000


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def ref_bucket(column, w):
    acc = defaultdict(float)
    for p, cell in enumerate(column):
        for v in cell:
            acc[v] += w[p]
    return sorted(acc.items(), key=lambda kv: (-kv[1], kv[0]))


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_COLS))
    model = WSVD(k=K).fit(X[:10_000])
    M = model.model
    ref = best_of(lambda: np.linalg.norm(X - X.dot(M.T).dot(M)))
    nat = best_of(lambda: model.cost(X))
    print(f"WSVD.cost {N_ROWS}x{N_COLS}, k={K}: ratio {ref / nat:.2f} "
          f"(reference residual {X.nbytes / 2**20:.0f} MiB, native none)")

    column = np.empty(N_CELLS, dtype=object)
    lens = rng.integers(0, 6, N_CELLS)
    for i, n in enumerate(lens):
        column[i] = rng.integers(0, LABELS, n)
    w = rng.uniform(0.5, 2.0, N_CELLS)
    ref = best_of(lambda: ref_bucket(column, w), repeat=1)
    nat = best_of(lambda: WeightedArrayEncoder._get_bucket_unique(column, w))
    print(f"weighted label counts, {N_CELLS} cells: ratio {ref / nat:.2f}")


if __name__ == "__main__":
    main()
