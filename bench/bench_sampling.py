"""Cost of spreading a sensitivity draw over the rows (spatially balanced sampling) against a
draw in a random order, per chunk of 20,000 x 20 rows (float64 and float32) and per parent
union of 2m rows. Prints milliseconds (best of the repeats) and what the spreading adds to a
one-job build of 2,000,000 rows in chunks of 20,000 (100 chunks and their parents).

    python bench/bench_sampling.py [repeats]
"""
import sys
import time

import numpy as np

from quilmarest.core._native import sensitivity_sample
from quilmarest.core.coreset.kcentroid import sensitivity_lightweight

CHUNK, D, N_ROWS = 20_000, 20, 2_000_000


def best_ms(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1000 * min(times)


def draw(s, m, rows):
    return sensitivity_sample(s, None, m, 0, False, False, True, "keep", "sort", 7, rows)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    rng = np.random.default_rng(0)
    print(f"sensitivity draw, best of {repeats}: random order / spread over the rows (ms)")
    for dtype in (np.float64, np.float32):
        for n, m in ((CHUNK, 1000), (CHUNK, 4000), (2000, 1000), (8000, 4000)):
            X = rng.random((n, D)).astype(dtype)
            s = sensitivity_lightweight(X).astype(np.float64)
            plain = best_ms(lambda: draw(s, m, None), repeats)
            spread = best_ms(lambda: draw(s, m, X), repeats)
            print(f"  {np.dtype(dtype).name:8} {n:6,} rows -> {m:5,}: {plain:7.2f} / {spread:7.2f}"
                  f"  (+{spread - plain:.2f} ms)")
    X = rng.random((CHUNK, D))
    s = sensitivity_lightweight(X)
    m = 4000
    extra_leaf = best_ms(lambda: draw(s, m, X), repeats) - best_ms(lambda: draw(s, m, None), repeats)
    U = rng.random((2 * m, D))
    su = sensitivity_lightweight(U)
    extra_parent = (best_ms(lambda: draw(su, m, U), repeats)
                    - best_ms(lambda: draw(su, m, None), repeats))
    leaves = N_ROWS // CHUNK
    added = (leaves * extra_leaf + (leaves - 1) * extra_parent) / 1000
    print(f"added to a one-job build of {N_ROWS:,} rows (chunk {CHUNK:,}, m={m:,}): {added:.3f} s "
          f"(a 3,000,000 rows/s build takes {N_ROWS / 3e6:.3f} s)")


if __name__ == "__main__":
    main()
