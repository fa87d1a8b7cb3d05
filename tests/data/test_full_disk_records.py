"""A full disk met by a build, a load given a data manager, or a save, on a small file system:
where the package's own records (the lock file beside the database, the owner records of its
working folders) or the database itself cannot be written, the error names the file and what
was being written; the user's file is left whole, nothing half written is left beside it, and
once there is room the same step goes on. SQLite and HDF5, on a new file of the user's and on
the files earlier releases built on."""

import gc
import gzip
import re
import sqlite3
import uuid
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DMSchemaHDF5
from quilmarest.data import DiskFullError
from quilmarest.data._sqlite_waits import DatabaseRefusedError
from quilmarest.data.common import DMSchemaSqlite, TargetField
from quilmarest.data.manager import DataManagerHDF5
from quilmarest.data.sql import DataManagerSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .hdf5_kill_program import users_file as users_h5, users_own as users_h5_own
from .small_disks import fill, mounted

USERS = Path(__file__).parents[1] / "services" / "fixtures" / "earlier_releases_on_users_files"


def users_sqlite(kind, path):
    """The user's SQLite file: a new one holding the table "mine", or the file an earlier
    release (`kind`) built a service of two trees on."""
    if kind == "new":
        con = sqlite3.connect(path)
        con.execute("CREATE TABLE mine (a INTEGER)")
        con.executemany("INSERT INTO mine VALUES (?)", [(i,) for i in range(50)])
        con.commit()
        con.close()
    else:
        path.write_bytes(gzip.decompress(
            (USERS / f"release_{kind}" / "sqlite_two_trees.db.gz").read_bytes()))
    return path


def users_sqlite_own(path):
    """The user's tables (those the package did not make) and their rows."""
    con = sqlite3.connect(f"{path.as_uri()}?mode=ro", uri=True)
    try:
        assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        names = [n for (n,) in con.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        return {n: sorted(map(repr, con.execute(f'SELECT * FROM "{n}"').fetchall()))
                for n in names if n == "mine" or n.startswith("user")}
    finally:
        con.close()


MANAGERS = {
    "sqlite": (users_sqlite, "rows.sqlite", users_sqlite_own,
               lambda path, tmp: DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))),
    "hdf5": (users_h5, "rows.h5", users_h5_own,
             lambda path, tmp: DataManagerHDF5(DMSchemaHDF5(h5_file=str(path)),
                                               working_directory=str(tmp / uuid.uuid4().hex))),
}


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of 16 MiB."""
    with mounted(tmp_path / "small", "16m") as folder:
        yield folder


def frame(start=0):
    rng = np.random.default_rng(5 + start)
    df = pd.DataFrame(rng.normal(size=(3000, 5)), columns=[f"f{i}" for i in range(5)])
    df["y"] = (df["f0"] > 0).astype(int)
    df.index += start
    return df


def service(dm, tmp_path):
    return CoresetTreeServiceDTC(data_manager=dm, data_params={"target": TargetField("y")},
                                 chunk_size=1000, coreset_params={"random_state": 0},
                                 working_directory=str(tmp_path / uuid.uuid4().hex))


def run(step, manager, saved, tmp_path, small_disk, full=None):
    """The step on a new manager of the file, the disk filled but for `full` bytes before a
    save: None, or (the class, the message) of the error it raised (without the error, whose
    frames would keep the service, and its claim of the file, alive)."""
    dm = None
    try:
        dm = manager()  # a manager claims its file as it is made
        if step == "build":
            service(dm, tmp_path).build_from_df(frame(), verbose=0)
        elif step == "save":
            s = service(dm, tmp_path)
            s.build_from_df(frame(), verbose=0)
            if full is not None:
                fill(small_disk, full)
            s.save(str(small_disk / "saved"))
        else:
            s = CoresetTreeServiceDTC.load(str(saved), data_manager=dm,
                                           working_directory=str(tmp_path / uuid.uuid4().hex))
            s.partial_build_from_df(frame(10_000), verbose=0)
        return None
    except (OSError, sqlite3.Error) as e:
        return type(e), str(e)
    finally:
        if dm is not None:
            dm.close()
        gc.collect()


# (manager, step, the room left when it starts or, for a save, once the service is built): a
# build and a load refused their lock file (or SQLite the database's pages), a save the owner
# records of its folders. HDF5's own writes refused by a full disk are met in a program of their
# own (test_hdf5_kills): the HDF5 library of a process that met one is not to be used again.
STEPS = [(m, "build", 0) for m in MANAGERS] + [("sqlite", "build", 4096)] + \
    [(m, "load", 0) for m in MANAGERS] + [(m, "save", 0) for m in MANAGERS] + \
    [("sqlite", "save", 4096)]


@pytest.mark.parametrize("kind", ["new", "e54eb45", "36fec27"])
@pytest.mark.parametrize("which, step, leave", STEPS, ids=["-".join(map(str, s)) for s in STEPS])
def test_a_full_disk_names_the_file_being_written_and_leaves_every_file_usable(
        tmp_path, small_disk, which, kind, step, leave):
    make, name, own, new_manager = MANAGERS[which]
    path = make(kind, small_disk / name)
    manager = lambda: new_manager(path, tmp_path)  # noqa: E731
    saved = None
    if step == "load":
        dm = manager()
        s = service(dm, tmp_path)
        s.build_from_df(frame(), verbose=0)
        saved = s.save(str(tmp_path / "saved"))
        dm.close()
        del s, dm
        gc.collect()
    mine = own(path)
    if step != "save":
        fill(small_disk, leave)
    refused = run(step, manager, saved, tmp_path, small_disk, full=leave)
    # with a page left, a file with free pages inside may take the build
    assert refused is not None or leave > 0
    if refused is not None:
        refused_by_name(*refused, small_disk)
    if leave == 0:
        # no room for a page: the package's own record was refused first
        assert issubclass(refused[0], DiskFullError), refused
    # nothing half written, no lock file of a manager that let go
    gc.collect()
    left = [p.name for p in small_disk.rglob("*") if p.name.endswith((".tmp", ".lock"))]
    assert left == []
    # with room made again, the same step goes on, the user's own kept
    (small_disk / "filler").unlink()
    assert own(path) == mine
    (small_disk / "saved").mkdir(exist_ok=True)
    assert run(step, manager, saved, tmp_path, small_disk) is None
    assert own(path) == mine


def refused_by_name(error, text, small_disk):
    """The refusal (its class, its message) names the file on the small disk and that it could
    not be written (SQLite's refusal of the database, or a record of the package's)."""
    assert str(small_disk) in text, text
    assert re.search(r"could not be written: no space left on its disk|refused the data "
                     r"manager's attempt to .*: writing it failed", text), text
    assert "[Errno 28] No space left on device" not in text
    assert issubclass(error, (OSError, DatabaseRefusedError))


def test_a_root_group_change_that_the_disk_takes_only_part_of_is_refused_by_name(tmp_path):
    """A disk nearly full takes part of a write and refuses the rest: the change of an HDF5
    file's root group written from its journal is refused by name, its journal kept (before,
    the part not taken was dropped silently and the journal removed)."""
    import os

    from quilmarest.data._hdf5 import JOURNAL_SUFFIX, _put_change

    with mounted(tmp_path / "small", "64k") as disk:
        path = disk / "mine.h5"
        path.write_bytes(b"\0" * 10)
        fd = os.open(path, os.O_RDWR)
        try:
            with pytest.raises(DiskFullError, match=re.escape(f"{path}{JOURNAL_SUFFIX}")):
                _put_change(fd, [(0, b"", b"z" * 200_000)], 200_000, str(path))
        finally:
            os.close(fd)
