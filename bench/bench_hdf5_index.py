"""The HDF5 store's id index over a long stream (run by hand): the cost of the appends in each
quarter of the stream and of lookups by id at each quarter's end, for random int64 ids, for text
ids and for ascending int64 ids (a stream's chunks, a share of each kept). Appends should cost
about the same in every quarter, and lookups grow slowly.

    python bench/bench_hdf5_index.py [rows] [batch] [features]
                                     (defaults: 16,000,000, 20,000 and 0)

With no features each row stores its id and a one-byte column, so the index's own work shows;
with features it stores them as float64 columns, a target and a weight, as a build does.
"""
import os
import sys
import tempfile
import time

import numpy as np

from quilmarest.data._hdf5 import H5RowStore

N_LOOKUP = 100_000


def random_ids(rng, n):
    return rng.integers(0, 1 << 62, size=n, dtype=np.int64)


def text_ids(rng, n):
    return np.char.add("id", random_ids(rng, n).astype(str)).astype(object)


def ascending_ids():
    """Ids of a stream's chunks: 2n generated ids after the last chunk's, n of them kept."""
    last = [0]

    def make(rng, n):
        ids = last[0] + np.sort(rng.choice(2 * n, size=n, replace=False))
        last[0] += 2 * n
        return ids

    return make


def index_bytes(store):
    return sum(a.nbytes for seg in store._segments
               for a in (seg.keys, seg.pos, seg.run_at, seg.run_pos,
                         seg.filter[0] if seg.filter else None) if a is not None)


def payload(rng, n, features):
    if not features:
        return {"y": np.ones(n, dtype=np.int8)}
    return {"X": rng.random((n, features)), "y": rng.integers(0, 2, n), "w": np.ones(n)}


def stream(make_ids, rows, batch, folder, features):
    """[(append seconds, lookup seconds, segments, index bytes per id)] per quarter."""
    rng = np.random.default_rng(0)
    store = H5RowStore(lambda: os.path.join(folder, "rows.h5"))
    quarter = rows // 4
    out, seen = [], []
    for q in range(4):
        spent = 0.0
        for start in range(q * quarter, (q + 1) * quarter, batch):
            ids = make_ids(rng, min(batch, (q + 1) * quarter - start))
            if not seen or rng.random() < 0.05:
                seen.append(ids[:N_LOOKUP // 20])
            fields = payload(rng, len(ids), features)
            t = time.perf_counter()
            store.append(ids, fields)
            spent += time.perf_counter() - t
        wanted = np.concatenate(seen)
        wanted = wanted[rng.permutation(len(wanted))[:N_LOOKUP]]
        t = time.perf_counter()
        found, _ = store.lookup(wanted)
        looked = time.perf_counter() - t
        assert found.all()
        out.append((spent, looked, len(store._segments), index_bytes(store) / store._n))
    store.close()
    return out


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 16_000_000
    batch = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    features = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    stored = f"{features} float64 features, a target and a weight" if features \
        else "a one-byte column"
    print(f"HDF5 store, {rows:,} rows (id and {stored}) appended in batches of {batch:,}; "
          f"{N_LOOKUP:,} lookups of stored ids at each quarter's end")
    print(f"  {'ids':9s} {'quarter':>7s} {'append s':>9s} {'vs Q1':>6s} {'lookup ms':>10s} "
          f"{'segments':>8s} {'index B/id':>10s}")
    for name, make in (("int64", random_ids), ("text", text_ids),
                       ("ascending", ascending_ids())):
        with tempfile.TemporaryDirectory() as d:
            res = stream(make, rows, batch, d, features)
        first = res[0][0]
        for q, (spent, looked, segs, per_id) in enumerate(res):
            print(f"  {name:9s} {'Q%d' % (q + 1):>7s} {spent:9.2f} {spent / first:5.2f}x "
                  f"{looked * 1e3:10.1f} {segs:8d} {per_id:10.1f}")
        print(f"  {name:9s} append cost, largest quarter / smallest: "
              f"{max(r[0] for r in res) / min(r[0] for r in res):.2f}x")


if __name__ == "__main__":
    sys.exit(main())
