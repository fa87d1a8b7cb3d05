"""Saving a service that keeps its rows in a file of the user's, and loading it with a manager
on that file (run by hand): the time of `save` with and without the record of the manager's
rows it keeps for such a load, and of `load` given the manager next to a plain `load`: given
the manager the service was saved with, a new manager on its file (as a new process does), and
a manager whose file cannot be proven unchanged by its state alone (every row read again).
Each time is the least of `--repeat` runs. `--trees 2` builds a service of two trees
(`optimized_for=["training", "cleaning"]`).

    python bench/bench_given_manager.py [--rows 500000] [--kind sqlite|hdf5] [--trees 1|2]
                                        [--repeat 3]
"""
import argparse
import gc
import os
import shutil
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC


def manager(kind, path):
    if kind == "sqlite":
        from quilmarest.data import DataManagerSqlite
        from quilmarest.data.common import DMSchemaSqlite

        return DataManagerSqlite(DMSchemaSqlite(db_file=path))
    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5

    return DataManagerHDF5(DMSchemaHDF5(h5_file=path))


def timed(fn, repeat=1, after=None):
    """(result of the last run, least time of `repeat` runs of `fn`); `after(result)` runs
    after each, untimed, and then the result is let go (None is returned for it)."""
    best, out = None, None
    for _ in range(repeat):
        out = None
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        t = time.perf_counter() - t0
        best = t if best is None else min(best, t)
        if after is not None:
            after(out)
            out = None
    gc.collect()
    return out, best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--kind", default="sqlite")
    parser.add_argument("--trees", type=int, default=1, choices=(1, 2))
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(args.rows, 10)), columns=[f"f{i}" for i in range(10)])
    df["y"] = (df["f0"] + rng.normal(size=args.rows) > 0).astype(int)
    root = tempfile.mkdtemp(prefix="qm_bench_given_")
    try:
        file = os.path.join(root, f"rows.{args.kind}")
        purposes = ["training", "cleaning"][:args.trees]
        s = CoresetTreeServiceDTC(data_manager=manager(args.kind, file), optimized_for=purposes,
                                  data_params={"target": TargetField("y")}, chunk_size=20_000,
                                  coreset_params={"random_state": 0}, working_directory=root)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s.build_from_df(df, verbose=0)
        saves = os.path.join(root, "saves")
        drop = lambda p: shutil.rmtree(p, ignore_errors=True)  # noqa: E731
        _, save_plain = timed(lambda: _without_check(s, saves), args.repeat, drop)
        paths = []
        _, save_checked = timed(lambda: s.save(saves), args.repeat, paths.append)
        path = paths[-1]
        _, check_alone = timed(lambda: _record(s.data_manager), args.repeat)
        _, digest_alone = timed(lambda: s.data_manager._stored_digest(), args.repeat)
        dm = s.data_manager
        stored_rows = sum(t["rows"] for t in dm._stored_digest().values())
        s._cleanup(remove_cache=False)
        del s
        gc.collect()
        work = os.path.join(root, "plain")
        done = lambda loaded: loaded._cleanup()  # noqa: E731
        _, t_plain = timed(lambda: CoresetTreeServiceDTC.load(path, working_directory=work),
                           args.repeat, done)
        # the manager itself, given back once its service is gone
        _, t_same = timed(lambda: CoresetTreeServiceDTC.load(path, data_manager=dm),
                          args.repeat, lambda loaded: loaded._cleanup(remove_cache=False))
        dm.close()
        del dm
        gc.collect()

        def new_manager_load():
            fresh = manager(args.kind, file)
            return CoresetTreeServiceDTC.load(path, data_manager=fresh)

        def let_go(loaded):
            m = loaded.data_manager
            loaded._cleanup(remove_cache=False)
            m.close()

        _, t_new = timed(new_manager_load, args.repeat, let_go)

        def touched_load():
            # a file whose state changed (its times) with the same rows: read again
            os.utime(file)
            return new_manager_load()

        _, t_read = timed(touched_load, args.repeat, let_go)
        print(f"{args.kind}, {args.trees} tree(s), {args.rows:,} rows built, {stored_rows:,} "
              f"rows stored in the file (least of {args.repeat} runs):")
        print(f"  save without the record {save_plain:.2f} s, with it {save_checked:.2f} s: "
              f"{save_checked / save_plain:.2f}x (the record alone {check_alone:.2f} s, its "
              f"digest of the file {digest_alone:.2f} s)")
        print(f"  plain load {t_plain:.2f} s")
        for label, t in (("given the manager it was saved with", t_same),
                         ("given a new manager on its file", t_new),
                         ("given a new manager, every row read", t_read)):
            print(f"  load {label}: {t:.2f} s, {t / t_plain:.2f}x a plain load")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def _record(dm):
    """What a save records of the manager's rows (the module function of releases before the
    managers answered it themselves)."""
    if hasattr(dm, "holdings_record"):
        return dm.holdings_record()
    from quilmarest.services.coreset_tree import _persistence

    return _persistence._rows_check(dm)


def _without_check(service, saves):
    """A save that records nothing of the manager's rows."""
    cls = type(service)
    cls._saved_rows_check = lambda self: None
    try:
        return service.save(saves)
    finally:
        del cls._saved_rows_check


if __name__ == "__main__":
    main()
