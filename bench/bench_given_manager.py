"""Saving a service that keeps its rows in a file of the user's, and loading it with a manager
on that file (run by hand): the time of `save` with and without the digest of the stored rows
it records, and of `load` with the given manager next to a plain `load`.

    python bench/bench_given_manager.py [--rows 500000] [--kind sqlite|hdf5]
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
from quilmarest.services.coreset_tree import _persistence
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC


def manager(kind, path):
    if kind == "sqlite":
        from quilmarest.data import DataManagerSqlite
        from quilmarest.data.common import DMSchemaSqlite

        return DataManagerSqlite(DMSchemaSqlite(db_file=path))
    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5

    return DataManagerHDF5(DMSchemaHDF5(h5_file=path))


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=500_000)
    parser.add_argument("--kind", default="sqlite")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(args.rows, 10)), columns=[f"f{i}" for i in range(10)])
    df["y"] = (df["f0"] + rng.normal(size=args.rows) > 0).astype(int)
    root = tempfile.mkdtemp(prefix="qm_bench_given_")
    try:
        file = os.path.join(root, f"rows.{args.kind}")
        s = CoresetTreeServiceDTC(data_manager=manager(args.kind, file),
                                  data_params={"target": TargetField("y")}, chunk_size=20_000,
                                  coreset_params={"random_state": 0}, working_directory=root)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s.build_from_df(df, verbose=0)
        path, with_digest = timed(lambda: s.save(os.path.join(root, "saves")))
        _, digest_alone = timed(lambda: _persistence._rows_digest(s.data_manager))
        dm = s.data_manager
        s._cleanup(remove_cache=False)
        del s
        gc.collect()
        plain, t_plain = timed(lambda: CoresetTreeServiceDTC.load(
            path, working_directory=os.path.join(root, "plain")))
        plain._cleanup()
        given, t_given = timed(lambda: CoresetTreeServiceDTC.load(path, data_manager=dm))
        given._cleanup()
        print(f"{args.kind} {args.rows:,} rows: save {with_digest:.2f} s (its digest "
              f"{digest_alone:.2f} s); load {t_plain:.2f} s, with the given manager "
              f"{t_given:.2f} s")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
