"""Child processes of the persistence tests: they work on saved services and are killed with
SIGKILL at a chosen file-system step, or save again and again while the parent loads."""

import builtins
import pathlib
import os
import signal

_MUTATING = ("rename", "replace", "link", "symlink", "unlink", "remove", "rmdir", "mkdir")


class _Counter:
    """Counts the file-system steps that change something (opening a file for writing, renames,
    links, removals, new directories, appends and commits of the SQLite manager) and kills the
    process at step `kill_at`."""

    def __init__(self, kill_at):
        self.kill_at = kill_at
        self.n = 0
        self.saved = {}

    def step(self):
        self.n += 1
        if self.n == self.kill_at:
            os.kill(os.getpid(), signal.SIGKILL)

    def install(self):
        def wrap(fn, test=None):
            def counted(*args, **kwargs):
                if test is None or test(*args, **kwargs):
                    self.step()
                return fn(*args, **kwargs)
            return counted

        for name in _MUTATING:
            self.saved[(os, name)] = getattr(os, name)
            setattr(os, name, wrap(getattr(os, name)))
        # appends and commits of the SQLite manager write through the library, not through os
        from quilmarest.data import DataManagerSqlite

        for name in ("_append_rows", "_add", "commit"):
            self.saved[(DataManagerSqlite, name)] = getattr(DataManagerSqlite, name)
            setattr(DataManagerSqlite, name, wrap(getattr(DataManagerSqlite, name)))
        writes = os.O_WRONLY | os.O_RDWR | os.O_CREAT
        self.saved[(os, "open")] = os.open
        os.open = wrap(os.open, lambda path, flags, *a, **k: bool(flags & writes))
        self.saved[(builtins, "open")] = builtins.open
        builtins.open = wrap(builtins.open, lambda f, mode="r", *a, **k: any(c in mode for c in "wax+"))

    def uninstall(self):
        for (mod, name), fn in self.saved.items():
            setattr(mod, name, fn)


def run(mode, base, target_parent, name, kill_at, no_exchange=False):
    """In a child: load what `mode` needs, then (counting from here) do it, killed at step
    `kill_at`. Returns the number of steps when it was not killed."""
    from quilmarest.services import _savedir
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import frame

    if no_exchange:
        def unsupported(a, b):
            raise OSError(22, "exchange not supported here")

        _savedir.exchange = unsupported
    target = os.path.join(target_parent, name)
    work = os.path.join(target_parent, "work")
    if mode == "save":
        service = CoresetTreeServiceDTC.load(base, working_directory=work)
    else:
        service = CoresetTreeServiceDTC.load(target, working_directory=work)
    counter = _Counter(kill_at)
    counter.install()
    try:
        if mode == "save":
            service.save(target_parent, name=name, override=True)
        elif mode == "partial_build":
            service.partial_build_from_df(frame(150, seed=9), verbose=0)
        elif mode == "remove":
            service.remove_samples(list(range(0, 300, 7)))
        elif mode == "new_service":
            CoresetTreeServiceDTC(data_tuning_params={"coreset_size": [20]},
                                  working_directory=work)
    finally:
        counter.uninstall()
    return counter.n


def save_repeatedly(bases, target_parent, name, ready_path, stop_path):
    """In a child: saves the services of `bases` in turn over one directory until `stop_path`
    appears; returns the number of saves."""
    import time

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from ..children import ORPHAN_LIMIT

    work = os.path.join(target_parent, "work")
    services = [CoresetTreeServiceDTC.load(b, working_directory=work) for b in bases]
    with open(ready_path, "w"):
        pass
    n, gone = 0, time.monotonic() + ORPHAN_LIMIT
    while not os.path.exists(stop_path) and time.monotonic() < gone:
        services[n % len(services)].save(target_parent, name=name, override=True)
        n += 1
    return n


def file_manager(kind, path):
    """A data manager of `kind` ("sqlite" or "hdf5") on the file `path`."""
    if kind == "sqlite":
        from quilmarest.data import DataManagerSqlite
        from quilmarest.data.common import DMSchemaSqlite

        return DataManagerSqlite(DMSchemaSqlite(db_file=path))
    from quilmarest.data import DataManagerHDF5
    from quilmarest.data._hdf5 import DMSchemaHDF5

    return DataManagerHDF5(DMSchemaHDF5(h5_file=path))


def hold_file(kind, path, ready_path, release_path):
    """In a child: a data manager that holds the file `path` until `release_path` appears."""
    manager = file_manager(kind, path)
    hold_until_released(ready_path, release_path)
    manager.close()
    return True


def hold_until_released(ready_path, release_path):
    """Tells the parent it holds what it took (`ready_path` appears), then waits until
    `release_path` appears (or the parent is taken for gone, see `ORPHAN_LIMIT`)."""
    import time

    from ..children import ORPHAN_LIMIT

    with open(ready_path, "w"):
        pass
    gone = time.monotonic() + ORPHAN_LIMIT
    while not os.path.exists(release_path) and time.monotonic() < gone:
        time.sleep(0.02)


def save_on_own_file(kind, work, file, change=None):
    """In a child: a service keeping its rows in the file `file` (a manager of `kind`) is built
    and saved; `change` ("removed before the save", "removed after the save" or "targets
    updated after the save") changes 20 of its stored samples, "rows added after the save"
    builds 500 more rows (ids 1500 to 1999). Returns the save's path."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import dtc_kwargs, frame

    s = CoresetTreeServiceDTC(**dtc_kwargs(pathlib.Path(work), data_manager=file_manager(kind, file)))
    # 1500 rows in chunks of 200: seven leaves and 100 rows waiting in the buffer
    s.build_from_df(frame(1500), verbose=0)
    ids = s.get_coreset()["ind"][-20:]
    if change == "removed before the save":
        s.remove_samples(ids)
    path = s.save(os.path.join(work, "saves"))
    if change == "removed after the save":
        s.remove_samples(ids)
    elif change == "targets updated after the save":
        s.update_targets(ids, [0] * len(ids))
    elif change == "rows added after the save":
        s.partial_build_from_df(frame(500, seed=5), verbose=0)
    return path


def change_a_value(kind, file, keep_times=False):
    """In a child, as another program would: the first feature of the first stored row of the
    file `file` (SQLite or HDF5) grows by one, written with sqlite3 or h5py alone; with
    `keep_times` the file's access and modification times are set back after. Returns the
    sample id of the row."""
    before = os.stat(file)
    if kind == "sqlite":
        import sqlite3

        con = sqlite3.connect(file)
        try:
            columns = con.execute("PRAGMA table_info(samples)").fetchall()
            key = next(c[1] for c in columns if c[5] == 1)
            column = next(c[1] for c in columns if c[1] != key)
            first = con.execute(f'SELECT min("{key}") FROM samples').fetchone()[0]
            con.execute(f'UPDATE samples SET "{column}" = "{column}" + 1 WHERE "{key}" = ?',
                        (first,))
            con.commit()
        finally:
            con.close()
    else:
        import h5py

        with h5py.File(file, "a", locking=False) as f:
            g = f["rows"]["X"]
            d = g["m"] if "m" in g else g["0"]
            d[0] = d[0] + 1
            ind = f["rows"]["ind"]
            first = (ind["m"] if "m" in ind else ind["0"])[0]
    if keep_times:
        os.utime(file, ns=(before.st_atime_ns, before.st_mtime_ns))
    if isinstance(first, bytes):
        return first.decode()
    return first if isinstance(first, str) else int(first)


def load_from_own_file(kind, path, file, work):
    """In a new child: the save at `path` loaded with a new manager of `kind` on `file`.
    Returns what its coresets and model give, or the error the load raised."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from .realdata import dtc_kwargs, frame

    dm = file_manager(kind, file)
    try:
        s = CoresetTreeServiceDTC.load(path, data_manager=dm, working_directory=work)
    except ValueError as e:
        caches = os.path.join(work, ".quilmarest_cache")
        left = sorted(os.listdir(caches)) if os.path.isdir(caches) else []
        # the refused manager serves a service of its own
        fresh = CoresetTreeServiceDTC(**dtc_kwargs(pathlib.Path(work), data_manager=dm))
        fresh.build_from_df(frame(400, seed=3), verbose=0)
        built = len(fresh.get_coreset()["ind"])
        fresh._cleanup()
        return {"error": str(e), "left": left, "built": built}
    try:
        return service_summary(s, dm)
    finally:
        s._cleanup()


def coreset_record(c):
    """A coreset as plain values, to compare across processes."""
    return {"ind": [int(v) for v in c["ind"]], "w": [float(v) for v in c["w"]],
            "y": [int(v) for v in c["y"]], "X": c["X"].astype(str).to_numpy().tolist(),
            "n_represents": {str(k): int(v) for k, v in c["n_represents"].items()}}


def service_summary(s, dm=None):
    """What a loaded service serves: its coresets of every level, their rows and its model."""
    from .realdata import frame

    assert dm is None or s.data_manager is dm
    out = {}
    for level in range(s.get_max_level() + 1):
        out[f"level {level}"] = coreset_record(s.get_coreset(level=level, as_df=True))
    s.fit()
    out["predict"] = [int(v) for v in s.predict(frame(1500).drop(columns=["y"]).iloc[:100])]
    return out


def load_plain(path, work, summarise=None):
    """In a child: the save at `path` loaded with its own saved rows, summarised by
    `summarise` (`service_summary` by default)."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    s = CoresetTreeServiceDTC.load(path, working_directory=work)
    try:
        return (summarise or service_summary)(s)
    finally:
        s._cleanup()
