"""A user's program on an HDF5 file, run as a process of its own by the tests (and the bench)
that kill it while it writes. Its argument is one JSON object:

    python hdf5_kill_program.py '{"mode": ..., "file": ..., "report": ..., ...}'

Modes:
- "service": a service of two trees keeping its rows (raw rows too) in args["file"], built by
  partial builds of small batches (args["rows"] rows in all, or batches without end with
  args["forever"]; args["batch"], args["chunk_size"] and args["coreset_size"], when given,
  for batches that keep more rows); it reports what every tree serves of its coreset (the sample ids and the
  raw rows as text), or the error the build raised, with the warnings it gave.
- "store": the store of the HDF5 data manager on args["file"], laid out anew, then taking
  batches of every kind of field without end, or killing itself with SIGKILL as it starts
  its write of values number args["kill at write"] (what it wrote before left as the kill
  leaves it).

args["started"] (when given) is written just before the first write of the batches.
"""

import fcntl
import json
import os
import signal
import sys
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Rows of each batch of a service's build.
BATCH = 100
EARLIER = os.path.join(ROOT, "tests", "services", "fixtures", "earlier_releases_on_users_files")
# The file of a service 2aff244 built and saved (the package's own file).
SAVED_2AFF244 = os.path.join(ROOT, "tests", "services", "saved_previous_format", "raw_kinds",
                             "hdf5", "quilmarest_samples.h5.gz")
# The file of a service aeb09ba built and saved.
SAVED_AEB09BA = os.path.join(ROOT, "tests", "services", "saved_previous_format",
                             "raw_booleans_marked", "hdf5", "quilmarest_samples.h5.gz")
# The user's files the tests and the bench kill programs on (see `users_file`).
KINDS = ("new", "e54eb45", "36fec27", "2aff244", "aeb09ba")


def users_file(kind, path):
    """The user's HDF5 file at `path` (a pathlib path): a new one holding the dataset "kept"
    and an attribute of the root group; the file an earlier release (`kind`) built a service
    on, which holds both as well; or ("2aff244", "aeb09ba") the file of a service that release
    saved, the user's dataset and attribute added."""
    import gzip

    import h5py
    import numpy as np

    path.parent.mkdir(parents=True, exist_ok=True)
    saved = {"2aff244": SAVED_2AFF244, "aeb09ba": SAVED_AEB09BA}
    if kind == "new" or kind in saved:
        if kind in saved:
            with gzip.open(saved[kind]) as src:
                path.write_bytes(src.read())
        with h5py.File(path, "a" if kind in saved else "w") as f:
            f["kept"] = np.arange(10)
            f.attrs["note"] = "mine"
    else:
        with gzip.open(os.path.join(EARLIER, f"release_{kind}", "hdf5_save_orig.h5.gz")) as src:
            path.write_bytes(src.read())
    return path


def users_own(path):
    """What the user keeps in the file `path`: the dataset "kept" and the root's attributes."""
    import h5py

    with h5py.File(path, "r", locking=False) as f:
        return f["kept"][()].tolist(), sorted((k, str(v)) for k, v in f.attrs.items())


def started(args):
    if args.get("started"):
        with open(args["started"], "w"):
            pass


def service(args):
    from pathlib import Path

    import pandas as pd

    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from tests.services.realdata import dtc_kwargs, frame

    report = {}
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        s = CoresetTreeServiceDTC(**dtc_kwargs(
            Path(args["work"]), optimized_for=["training", "cleaning"],
            chunk_size=args.get("chunk_size", 100),
            data_manager=DataManagerHDF5(DMSchemaHDF5(h5_file=args["file"])),
            data_tuning_params={"coreset_size": [args.get("coreset_size", 40)]},
            data_params={"target": TargetField("y"), "save_orig": True}))
        started(args)
        try:
            if args.get("forever"):
                k, batch = 0, args.get("batch", BATCH)
                while True:
                    more = frame(batch, seed=k)
                    more.index = pd.RangeIndex(k * batch, (k + 1) * batch)
                    s.partial_build_from_df(more, verbose=0)
                    k += 1
            rows = frame(args["rows"], seed=args.get("seed", 0))
            for start in range(0, len(rows), BATCH):
                s.partial_build_from_df(rows.iloc[start:start + BATCH], verbose=0)
            out = {}
            for t in range(len(s.trees)):
                c = s.get_coreset(tree_idx=t, level=0, preprocessing_stage="original",
                                  as_df=True)
                out[str(t)] = [[int(v) for v in c["ind"]],
                               [[str(v) for v in r] for r in c["X"].to_numpy().tolist()]]
            report["served"] = out
        except Exception as e:
            report["error"] = f"{type(e).__name__}: {e}"
        finally:
            s._cleanup()
    report["warnings"] = [str(w.message) for w in seen if "HDF5" in str(w.message)]
    return report


def store(args):
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    from quilmarest.data import _hdf5

    s = H5RowStore(lambda: args["file"])
    s.reset()
    started(args)
    if args.get("kill at write"):
        # written as releases before the flush of each write wrote: what HDF5 caches reaches
        # the disk in no set order, so a kill can leave links the file's end does not reach
        _hdf5._written = lambda d: None
        # a small cache of HDF5's structures: they reach the disk as it evicts them
        mdc = s._file.id.get_mdc_config()
        mdc.set_initial_size, mdc.initial_size = True, 1 << 10
        mdc.min_size, mdc.max_size = 1 << 10, 1 << 10
        s._file.id.set_mdc_config(mdc)
        write, count = _hdf5._write_raw, [0]

        def counted(*a):
            count[0] += 1
            if count[0] == args["kill at write"]:
                os.kill(os.getpid(), signal.SIGKILL)
            return write(*a)

        _hdf5._write_raw = counted
    rng = np.random.default_rng(0)
    k = 0
    try:
        while True:
            n = int(rng.integers(50, 3000))
            ids = np.arange(k * 3000, k * 3000 + n)
            orig = np.empty((n, 3), dtype=object)
            orig[:, 0] = rng.normal(size=n)
            orig[:, 1] = [f"{'x' * (k % 40)}{i}" for i in range(n)]  # text that widens
            orig[:, 2] = [i if i % 3 else None for i in range(n)]  # mixed: JSON text
            s.append(ids, {"X": rng.normal(size=(n, 8)), "y": rng.integers(0, 3, n),
                           "w": np.ones(n), "orig": orig})
            if k % 7 == 0:
                s.write(ids[::3], "y", np.full(len(ids[::3]), 9))
            k += 1
    except _hdf5.DiskFullError:
        if not args.get("make room"):
            raise
    # room made again: the store's close writes out what it kept and lets go of the file, whose
    # lock can then be taken
    os.remove(args["make room"])
    s.close()
    with open(args["file"], "rb") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return {"live": s.n_live}


if __name__ == "__main__":
    given = json.loads(sys.argv[1])
    sys.path.insert(0, ROOT)
    result = {"service": service, "store": store}[given["mode"]](given)
    with open(given["report"] + ".tmp", "w") as f:
        json.dump(result, f)
    os.replace(given["report"] + ".tmp", given["report"])
