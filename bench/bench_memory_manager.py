"""What the in-memory data manager holds after a stream of partial builds.

A `CoresetTreeServiceDTC` on `DataManagerMemory` (chunk_size 10,000, 8 numeric columns, a 0/1
target) takes `--rows` rows in `partial_build` calls of `--batches` rows each (batches that
do not meet the chunk size leave rows waiting in the buffer between calls); `--trees 2` builds
a tree for training and one for cleaning on the same manager. Printed per configuration, each
in a fresh interpreter:

- rows held: the rows the manager holds (its chunks' latest saves and the rows it kept from
  earlier saves of a chunk id);
- rows reached: the rows the trees can still reach (the rows their leaves' chunks hold and
  the rows of their buffers);
- memory: growth of the resident memory over the stream (after garbage collection);
- save: bytes of the manager's rows file in a save of the service, and of the whole save.

    python bench/bench_memory_manager.py [--rows 300000] [--batches 7000,10000] [--trees 1,2]
"""
import argparse
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np

CHUNK = 10_000
FEATURES = 8


def rss():
    gc.collect()
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def rows_of(datasets):
    return sum(len(ds.ind) for ds in datasets if ds is not None and ds.ind is not None)


def reached(s, dm):
    """Rows the trees can reach: those their leaves' chunks hold and their buffers' rows."""
    chunks, buffered = set(), []
    for tree in s.trees:
        chunks.update(n.chunk_node_id for n in tree.tree[0] if n is not None)
        if tree.buffer_node is not None:
            buffered.append(np.asarray(tree.buffer_node.build_indexes))
    rows = rows_of(dm.get_by_nodes([c]) for c in chunks)
    return rows + (len(np.unique(np.concatenate(buffered))) if buffered else 0)


def run(n, batch, trees):
    from quilmarest.data import DataManagerMemory
    from quilmarest.services import CoresetTreeServiceDTC

    warnings.filterwarnings("ignore")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, FEATURES))
    y = (X[:, 0] - X[:, 1] + 0.3 * rng.normal(size=n) > 0).astype(np.int64)
    work = tempfile.mkdtemp(prefix="qm_bench_memmgr_")
    try:
        dm = DataManagerMemory()
        purposes = ["training", "cleaning"][:trees]
        s = CoresetTreeServiceDTC(data_manager=dm, chunk_size=CHUNK, optimized_for=purposes,
                                  coreset_params={"random_state": 0},
                                  working_directory=os.path.join(work, "w"))
        before = rss()
        for start in range(0, n, batch):
            s.partial_build(X[start:start + batch], y[start:start + batch], verbose=0)
        grown = rss() - before
        held = rows_of(list(dm._chunks.values()) + list(getattr(dm, "_kept", {}).values()))
        out = {"n": n, "batch": batch, "trees": trees, "held": held, "reached": reached(s, dm),
               "memory": grown}
        path = s.save(os.path.join(work, "saved"))
        sizes = {f: os.path.getsize(os.path.join(root, f))
                 for root, _, files in os.walk(path) for f in files}
        out["rows_file"] = sizes.get("data_manager_rows.npz", 0)
        out["save"] = sum(sizes.values())
        s._cleanup()
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=300_000)
    p.add_argument("--batches", default="7000,10000")
    p.add_argument("--trees", default="1,2")
    p.add_argument("--one", help=argparse.SUPPRESS)
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    if args.one:
        n, batch, trees = (int(v) for v in args.one.split(","))
        print(json.dumps(run(n, batch, trees)))
        return
    print(f"in-memory data manager, {args.rows:,} rows x {FEATURES}, chunk {CHUNK:,}, "
          f"partial builds")
    for trees in (int(t) for t in args.trees.split(",")):
        for batch in (int(b) for b in args.batches.split(",")):
            done = subprocess.run([sys.executable, __file__, "--one",
                                   f"{args.rows},{batch},{trees}"],
                                  capture_output=True, text=True, check=True)
            r = json.loads(done.stdout.strip().splitlines()[-1])
            print(f"  {trees} tree(s), batches of {batch:,}: rows held {r['held']:,}, rows "
                  f"reached {r['reached']:,}; memory +{r['memory'] / 2**20:.1f} MB; rows file "
                  f"{r['rows_file'] / 2**20:.2f} MB, save {r['save'] / 2**20:.2f} MB")


if __name__ == "__main__":
    main()
