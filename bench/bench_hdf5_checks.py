"""What the HDF5 store's checks before every write cost: a build of many small batches (rows
of features, targets, weights, props and 20 raw columns, each a dataset of its own) appended
to the store of this checkout, and to that of another row-store module given (an earlier
release's `quilmarest/data/_hdf5.py`, e.g. `git show aeb09ba:src/quilmarest/data/_hdf5.py`).
Prints the best of `--repeat` timings of each and their ratio.

    python bench/bench_hdf5_checks.py [--batches N] [--rows R] [--other FILE]
"""

import argparse
import importlib.util
import os
import tempfile
import time

import numpy as np


def batches(n_batches, rows):
    rng = np.random.default_rng(0)
    out = []
    for k in range(n_batches):
        ids = np.arange(k * rows, (k + 1) * rows)
        orig = np.empty((rows, 20), dtype=object)
        orig[:, :10] = rng.normal(size=(rows, 10))
        orig[:, 10:] = rng.choice(["red", "green", "blue"], size=(rows, 10))
        out.append((ids, {"X": rng.normal(size=(rows, 10)), "y": rng.integers(0, 3, rows),
                          "w": np.ones(rows),
                          "props": np.array([[i, "p"] for i in ids.tolist()], dtype=object),
                          "orig": orig}))
    return out


def build(module, work, given):
    path = os.path.join(work, f"rows-{module.__name__}.h5")
    if os.path.exists(path):
        os.remove(path)
    store = module.H5RowStore(lambda: path)
    store.reset()
    start = time.perf_counter()
    for ids, fields in given:
        store.append(ids, fields)
        # the targets of a few rows replaced now and then, as update_targets does
        store.write(ids[:5], "y", np.zeros(5, dtype=int))
    store.flush()
    took = time.perf_counter() - start
    store.close()
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batches", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--other", default=None)
    args = parser.parse_args()
    from quilmarest.data import _hdf5

    modules = [_hdf5]
    if args.other:
        found = importlib.util.spec_from_file_location("other_hdf5", args.other)
        other = importlib.util.module_from_spec(found)
        found.loader.exec_module(other)
        modules.append(other)
    given = batches(args.batches, args.rows)
    with tempfile.TemporaryDirectory() as work:
        # taken in turns, so that a machine's load weighs on each alike
        took = [[] for _ in modules]
        for _ in range(args.repeat):
            for m, times in zip(modules, took):
                times.append(build(m, work, given))
        best = [min(times) for times in took]
    print(f"{args.batches} batches of {args.rows} rows, an append and a write each")
    print(f"this checkout: {best[0]:.3f} s ({1e3 * best[0] / args.batches:.3f} ms per batch)")
    if args.other:
        print(f"{args.other}: {best[1]:.3f} s ({1e3 * best[1] / args.batches:.3f} ms per batch)")
        print(f"this checkout / other: {best[0] / best[1]:.3f}")


if __name__ == "__main__":
    main()
