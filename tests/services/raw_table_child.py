"""Child processes of the tests of services that keep their raw rows (`save_orig`) in a
SQLite file of the user's: each builds, saves or loads one service, as a later program
would."""

import os
import pathlib

# Rows of a built service: seven leaves of 200 rows, 100 rows in the buffer.
ROWS = 1500


def sqlite_manager(file, samples, raw=None):
    """A SQLite data manager on `file` keeping its samples in the table `samples` and its raw
    rows in `raw` (None: the default name)."""
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data.common import DMSchemaSqlite, DMTableSchema

    return DataManagerSqlite(DMSchemaSqlite(
        db_file=file, dataset_schema=DMTableSchema(samples),
        data_schema=None if raw is None else DMTableSchema(raw)))


def original_rows(s):
    """What `s` serves of its raw rows: the sample ids and the rows of every tree's coreset
    of the original stage (values as text)."""
    out = {}
    for t in range(len(s.trees)):
        c = s.get_coreset(tree_idx=t, level=0, preprocessing_stage="original", as_df=True)
        out[str(t)] = [[int(v) for v in c["ind"]],
                       c["X"].astype(str).to_numpy().tolist()]
    return out


def build(work, file, samples, raw=None, seed=0, save=False):
    """A service of two trees keeping its rows in `file` (see `sqlite_manager`), built on the
    test frame (seed `seed`): its raw rows as served and the path of its save (with `save`),
    or the error its build raised."""
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import dtc_kwargs, frame

    s = CoresetTreeServiceDTC(**dtc_kwargs(
        pathlib.Path(work), data_manager=sqlite_manager(file, samples, raw),
        optimized_for=["training", "cleaning"],
        data_params={"target": TargetField("y"), "save_orig": True}))
    try:
        s.build_from_df(frame(ROWS, seed=seed), verbose=0)
    except ValueError as e:
        s._cleanup()
        return {"error": str(e)}
    out = {"served": original_rows(s)}
    if save:
        out["path"] = s.save(os.path.join(work, "saves"))
    s._cleanup(remove_cache=False)
    return out


def load_given(path, file, work):
    """The save at `path` loaded given a new SQLite manager on `file`: its raw rows as
    served, or the error the load raised."""
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data.common import DMSchemaSqlite
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    try:
        s = CoresetTreeServiceDTC.load(path, working_directory=work,
                                       data_manager=DataManagerSqlite(DMSchemaSqlite(db_file=file)))
    except ValueError as e:
        return {"error": str(e)}
    try:
        return {"served": original_rows(s)}
    finally:
        s._cleanup()


# The user's program of the tests of files an earlier release built a service on: its trees,
# its rows and the roads its build takes.
SCRIPT_TREES = {"one tree": "training", "two trees": ["training", "cleaning"]}
SCRIPT_ROWS = 400
ROADS = ("frame", "arrays", "file", "partial build")


def as_text(frame):
    """The rows of `frame` as lists of text."""
    return [[str(v) for v in row] for row in frame.to_numpy().tolist()]


def users_script(work, kind, file, trees, save_orig, road, seed=1, samples=None):
    """A user's program: a service of `trees` keeping its rows in `file` (`kind`: "sqlite" or
    "hdf5"; SQLite's samples table named `samples`, None: the default name), built on the test
    frame (seed `seed`) by `road`; what every tree serves of its coreset (the sample ids, and
    the raw rows as text with `save_orig`, else the weights), or the error the build raised."""
    import pandas as pd

    from quilmarest.data import DataManagerHDF5, DataManagerSqlite
    from quilmarest.data._hdf5 import DMSchemaHDF5
    from quilmarest.data.common import DMSchemaSqlite, DMTableSchema, TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import dtc_kwargs, frame

    manager = DataManagerSqlite(DMSchemaSqlite(
        db_file=file, dataset_schema=None if samples is None else DMTableSchema(samples))) \
        if kind == "sqlite" else DataManagerHDF5(DMSchemaHDF5(h5_file=file))
    s = CoresetTreeServiceDTC(**dtc_kwargs(
        pathlib.Path(work), data_manager=manager, optimized_for=SCRIPT_TREES[trees],
        chunk_size=100, data_tuning_params={"coreset_size": [40]},
        data_params={"target": TargetField("y"), "save_orig": save_orig}))
    given = frame(SCRIPT_ROWS, seed=seed)
    try:
        if road == "frame":
            s.build_from_df(given, verbose=0)
        elif road == "arrays":
            s.build(given.drop(columns="y"), given["y"].to_numpy(), verbose=0)
        elif road == "file":
            path = os.path.join(work, "rows.pkl")
            given.to_pickle(path)
            s.build_from_file(path, reader_f=pd.read_pickle, verbose=0)
        else:
            s.partial_build_from_df(given.iloc[:200], verbose=0)
            s.partial_build_from_df(given.iloc[200:], verbose=0)
    except ValueError as e:
        s._cleanup()
        return {"error": str(e)}
    out = {}
    for t in range(len(s.trees)):
        if save_orig:
            c = s.get_coreset(tree_idx=t, level=0, preprocessing_stage="original", as_df=True)
            out[str(t)] = [[int(v) for v in c["ind"]], as_text(c["X"])]
        else:
            c = s.get_coreset(tree_idx=t, level=0)
            out[str(t)] = [[int(v) for v in c["ind"]], [float(w) for w in c["w"]]]
    s._cleanup()
    return out


def users_loaded_script(work, kind, file, save, road, seed=3):
    """A user's program going on from the save at `save` of a service of two trees that kept
    its rows in `file` (`kind`: "sqlite" or "hdf5"): the save loaded given a new manager on
    the file, rows added by a partial build (200 rows of the test frame of seed `seed`) by
    `road`; what every tree serves of its coreset (the sample ids, the raw rows as text and
    the number of rows it represents), or the error the partial build raised."""
    import pandas as pd

    from quilmarest.data import DataManagerHDF5, DataManagerSqlite
    from quilmarest.data._hdf5 import DMSchemaHDF5
    from quilmarest.data.common import DMSchemaSqlite
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import frame

    manager = DataManagerSqlite(DMSchemaSqlite(db_file=file)) if kind == "sqlite" else \
        DataManagerHDF5(DMSchemaHDF5(h5_file=file))
    s = CoresetTreeServiceDTC.load(save, working_directory=work, data_manager=manager)
    more = frame(200, seed=seed)
    try:
        if road == "frame":
            s.partial_build_from_df(more, verbose=0)
        elif road == "arrays":
            s.partial_build(more.drop(columns="y"), more["y"].to_numpy(), verbose=0)
        else:
            path = os.path.join(work, "more.pkl")
            more.to_pickle(path)
            s.partial_build_from_file(path, reader_f=pd.read_pickle, verbose=0)
    except ValueError as e:
        s._cleanup()
        return {"error": str(e)}
    out = {}
    for t in range(len(s.trees)):
        c = s.get_coreset(tree_idx=t, level=0, preprocessing_stage="original", as_df=True)
        represented = s.get_coreset(tree_idx=t, level=0)["n_represents"]
        out[str(t)] = [[int(v) for v in c["ind"]], as_text(c["X"]),
                       int(sum(represented.values()))]
    s._cleanup()
    return out


def _kill_at(kill_at, flush=None):
    """A step counter that kills the process with SIGKILL at its step `kill_at` (0: never),
    calling `flush()` first: (the step function, its count)."""
    import signal

    count = [0]

    def step(*args):
        count[0] += 1
        if count[0] == kill_at:
            if flush is not None:
                flush(*args)
            os.kill(os.getpid(), signal.SIGKILL)

    return step, count



def _counted_while(on, fn):
    """`fn` with `on[0]` true while it runs: the steps it takes are counted."""
    def counted(*args, **kwargs):
        on[0] = True
        try:
            return fn(*args, **kwargs)
        finally:
            on[0] = False
    return counted


def script_killed_in_sqlite_layout(work, file, kill_at):
    """`users_script` on the SQLite `file` (one tree, raw rows kept, the frame road), killed
    with SIGKILL as the statement `kill_at` that changes the database (not a read) starts
    while the manager lays out its tables: the number of such statements when it ran to its
    end."""
    import sqlite3

    from quilmarest.data import DataManagerSqlite

    step, count = _kill_at(kill_at)
    on = [False]
    connect, prepare = sqlite3.connect, DataManagerSqlite._prepare_schema

    def traced(sql):
        head = sql.lstrip().upper()
        if on[0] and not head.startswith("SELECT") and \
                (not head.startswith("PRAGMA") or "JOURNAL_MODE" in head):
            step()

    def connected(*args, **kwargs):
        con = connect(*args, **kwargs)
        con.set_trace_callback(traced)
        return con

    sqlite3.connect = connected
    DataManagerSqlite._prepare_schema = _counted_while(on, prepare)
    out = users_script(work, "sqlite", file, "one tree", True, "frame")
    out["steps"] = count[0]
    return out


def script_killed_in_hdf5_reset(work, file, kill_at):
    """`users_script` on the HDF5 `file` (two trees, raw rows kept, the frame road), killed
    with SIGKILL at the step `kill_at` of the store's reset (the mark put on the rows group,
    a field dropped), with everything before that step written into the file: the number of
    steps when it ran to its end."""
    import h5py

    from quilmarest.data import _hdf5

    step, count = _kill_at(kill_at, flush=lambda obj: obj.file.flush())
    on = [False]
    mark, drop, reset = _hdf5._mark, h5py.Group.__delitem__, _hdf5.H5RowStore.reset

    def marked(obj):
        if on[0]:
            step(obj)
        return mark(obj)

    def dropped(self, name):
        if on[0]:
            step(self)
        return drop(self, name)

    _hdf5._mark = marked
    h5py.Group.__delitem__ = dropped
    _hdf5.H5RowStore.reset = _counted_while(on, reset)
    out = users_script(work, "hdf5", file, "two trees", True, "frame")
    out["steps"] = count[0]
    return out
