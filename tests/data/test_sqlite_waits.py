"""A SQLite file another program holds: a build on a file in WAL mode goes on beside a reader
of another process (a notebook's cursor, a database browser) without waiting for it; where a
wait is unavoidable (a reader of a rollback-journal file, another connection's pending write)
a warning names the file and the holder within seconds, and the refusal at the end of
`connection_timeout` names the file, what was refused and what holds it. A read-only file and
a full disk are refused by name too. Every refusal leaves the file as found: its bytes, its
journal mode and the files beside it. Files of the user's own and files saved by earlier
releases alike."""

import contextlib
import gc
import gzip
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import uuid
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import _sqlite_waits
from quilmarest.data._sqlite_waits import DatabaseRefusedError
from quilmarest.data.common import DMSchemaSqlite, TargetField
from quilmarest.data.sql import DataManagerSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .small_disks import fill, mounted

SAVED = Path(__file__).parents[1] / "services" / "saved_previous_format"
USERS = Path(__file__).parents[1] / "services" / "fixtures" / "earlier_releases_on_users_files"

# Files the tests build on: one the user made, and files saved by earlier releases (a user's
# own rows file, and databases the package made).
SOURCES = {
    "user's own": None,
    "earlier user's file": SAVED / "rows_digest" / "sqlite" / "rows.sqlite",
    "earlier two-tree file": SAVED / "two_trees_own_file" / "sqlite" / "rows.sqlite.gz",
    "earlier package file": SAVED / "random_samples" / "sqlite" / "quilmarest_samples.db",
    "earlier service file": SAVED / "dtc_service" / "quilmarest_samples.db",
    "36fec27 run on the user's file": USERS / "release_36fec27" / "sqlite_one_tree.db.gz",
    "e54eb45 run on the user's file": USERS / "release_e54eb45" / "sqlite_two_trees.db.gz",
}

# A process that holds the file: a read transaction (BEGIN + SELECT), a pending write (BEGIN
# IMMEDIATE) or an exclusive lock (BEGIN EXCLUSIVE: no reader either on a rollback-journal
# file), until its standard input closes.
HOLDER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
if sys.argv[2] == "read":
    con.execute("BEGIN")
    con.execute("SELECT count(*) FROM sqlite_master").fetchall()
else:
    con.execute("BEGIN EXCLUSIVE" if sys.argv[2] == "exclusive" else "BEGIN IMMEDIATE")
print("ready", flush=True)
sys.stdin.readline()
con.execute("ROLLBACK")
con.close()
"""


@contextlib.contextmanager
def held(path, how, until_told=None):
    """The file held by another process as `how` says; yields that process's id. With
    `until_told` (pytest's monkeypatch), the hold ends once the manager tells its wait."""
    p = subprocess.Popen([sys.executable, "-c", HOLDER, str(path), how], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    if until_told is not None:
        told = _sqlite_waits.wait_word

        def tell_then_let_go(*args):
            told(*args)
            if not p.stdin.closed:
                p.stdin.close()
                assert p.wait() == 0

        until_told.setattr(_sqlite_waits, "wait_word", tell_then_let_go)
    try:
        assert p.stdout.readline().strip() == "ready"
        yield p.pid
    finally:
        if not p.stdin.closed:
            p.stdin.close()
        assert p.wait() == 0


def user_file(folder, source, mode):
    """The file to build on, in `folder`, in journal mode `mode` (set as its user would)."""
    path = folder / "rows.sqlite"
    if source is None:
        con = sqlite3.connect(path)
        con.execute("CREATE TABLE mine (a INTEGER, b TEXT)")
        con.executemany("INSERT INTO mine VALUES (?, ?)", [(i, str(i)) for i in range(50)])
        con.commit()
        con.close()
    elif source.suffix == ".gz":
        path.write_bytes(gzip.decompress(source.read_bytes()))
    else:
        shutil.copyfile(source, path)
    con = sqlite3.connect(path, isolation_level=None)
    assert con.execute(f"PRAGMA journal_mode={mode}").fetchone()[0] == mode
    con.close()
    return path


def state(path):
    """What a refusal must leave as it was: the file's bytes, its journal mode (the header's
    read and write versions), which files lie beside it, and the log's bytes."""
    path = Path(path)
    data = path.read_bytes()
    sides = {s: os.path.exists(f"{path}{s}") for s in ("-wal", "-shm", "-journal")}
    wal = Path(f"{path}-wal").read_bytes() if sides["-wal"] else None
    return {"bytes": data, "mode": data[18:20], "sides": sides, "wal": wal}


def frame(rows=3000):
    rng = np.random.default_rng(3)
    df = pd.DataFrame(rng.normal(size=(rows, 6)), columns=[f"f{i}" for i in range(6)])
    df["y"] = (df["f0"] > 0).astype(int)
    return df


def build(path, tmp_path, timeout, rows=3000, save=False):
    """A build on the file `path` with `connection_timeout` at `timeout` (and a save, with
    `save`): (the warnings it gave, the refusal it met or None)."""
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
    dm.connection_timeout = timeout
    s = CoresetTreeServiceDTC(data_manager=dm, data_params={"target": TargetField("y")},
                              chunk_size=1000, coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / f"work_{uuid.uuid4().hex}"))
    refused = None
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            s.build_from_df(frame(rows), verbose=0)
            if save:
                s.save(str(tmp_path / "saved"))
        except DatabaseRefusedError as e:
            # kept without the frames of the build (they hold the manager and its files)
            refused = e.with_traceback(None)
            refused.__cause__.__traceback__ = None
        finally:
            dm.close()
    del s, dm
    gc.collect()
    return [str(w.message) for w in seen], refused


def waits_told(said):
    return [w for w in said if "is locked" in w]


def process(pid):
    """How the messages name the process `pid` (while it runs)."""
    return f"process {pid} ({Path(f'/proc/{pid}/comm').read_text().strip()})"


@pytest.fixture
def quick_word(monkeypatch):
    monkeypatch.setattr(_sqlite_waits, "WORD_AFTER", 0.3)


needs_lock_table = pytest.mark.skipif(not os.path.exists("/proc/locks"),
                                      reason="the system keeps no table of file locks")


@pytest.mark.parametrize("source", list(SOURCES), ids=list(SOURCES))
def test_a_reader_of_another_process_does_not_stop_a_build_on_a_wal_file(tmp_path, source):
    path = user_file(tmp_path, SOURCES[source], "wal")
    # a wait for the reader would last this long: the build and its save must not take it
    with held(path, "read"):
        said, refused = build(path, tmp_path, timeout=600, save=True)
    assert refused is None and not waits_told(said)
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert con.execute('SELECT count(*) FROM "samples"').fetchone()[0] > 0
    con.close()


# (journal mode, the other process's hold, what the build was refused)
REFUSED = [
    ("delete", "read", "switch it to WAL mode"),
    ("delete", "write", "switch it to WAL mode"),
    ("delete", "exclusive", "read it"),
    ("wal", "write", "write to it"),
]
# How the messages name each hold of another process.
HOLDS = {"read": "read", "write": "write", "exclusive": "write"}


# How the messages name a holder in this program (whose locks the system does not tell apart
# from the manager's own).
GENERAL = ("another connection (of this program or another) holds a lock on it: a read or write "
           "transaction it has not ended")


def told(path, what, holder):
    """The warning of a wait for `holder` (see `holds`)."""
    return (f"The SQLite database {path} is locked: the data manager waits to {what} until the "
            f"other connection lets it go ({holder}; the wait lasts at most connection_timeout)."
            f" Commit or roll back that transaction, or close the program that holds it, for "
            f"the data manager to go on.")


def refused_words(path, what, holder):
    """The refusal after a wait of 1.5 s for `holder`."""
    return (f"The SQLite database {path} refused the data manager's attempt to {what}: another "
            f"connection's lock on it did not end while the manager waited for 1.5 s "
            f"(connection_timeout): {holder} (database is locked). Nothing of that attempt was "
            f"kept: the file is as it was before it. Commit or roll back the other connection's "
            f"transaction (a notebook's open cursor, a database browser), or raise "
            f"connection_timeout, and run again.")


def build_while_held(path, tmp_path, holding, hold):
    """A build on `path` while `holding` (`held` or `held_here`) holds it: (the file's state
    before and after, the warnings, the refusal, how the messages name the holder)."""
    with holding(path, hold) as pid:
        holder = f"{process(pid)} holds a {HOLDS[hold]} transaction open on it" if pid else GENERAL
        before = state(path)
        said, refused = build(path, tmp_path, timeout=1.5)
        after = state(path)
    return before, after, said, refused, holder


@needs_lock_table
@pytest.mark.parametrize("source", list(SOURCES), ids=list(SOURCES))
@pytest.mark.parametrize("mode, hold, what", REFUSED, ids=[f"{m}-{h}" for m, h, _ in REFUSED])
def test_a_wait_for_another_process_is_told_then_refused_by_name_with_the_file_as_found(
        tmp_path, quick_word, source, mode, hold, what):
    path = user_file(tmp_path, SOURCES[source], mode)
    before, after, said, refused, holder = build_while_held(path, tmp_path, held, hold)
    assert after == before
    # told once within the wait, before the refusal
    assert waits_told(said) == [told(path, what, holder)]
    assert str(refused) == refused_words(path, what, holder)
    assert refused.sqlite_errorcode == 5
    assert isinstance(refused.__cause__, sqlite3.OperationalError)
    assert isinstance(refused, sqlite3.OperationalError)  # what callers caught before


@contextlib.contextmanager
def read_only(path):
    """The file `path` made read-only for this program, its folder writable: a read-only bind
    mount of the file for the superuser (whom file modes do not stop), else its mode."""
    if os.geteuid() != 0:
        os.chmod(path, 0o444)
        try:
            yield
        finally:
            os.chmod(path, 0o644)
        return
    done = subprocess.run(["mount", "--bind", str(path), str(path)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot bind-mount a file here: {done.stderr.strip()}")
    try:
        if subprocess.run(["mount", "-o", "remount,ro,bind", str(path)],
                          capture_output=True).returncode != 0:
            pytest.skip("cannot make a bind mount read-only here")
        yield
    finally:
        subprocess.run(["umount", str(path)], check=True)


@needs_lock_table
@pytest.mark.parametrize("source", list(SOURCES), ids=list(SOURCES))
@pytest.mark.parametrize("mode, hold, what", REFUSED, ids=[f"{m}-{h}" for m, h, _ in REFUSED])
def test_a_hold_that_ends_within_the_timeout_is_waited_for_and_the_build_goes_on(
        tmp_path, quick_word, monkeypatch, source, mode, hold, what):
    path = user_file(tmp_path, SOURCES[source], mode)
    # the other process lets go as soon as the wait is told, well within connection_timeout
    with held(path, hold, until_told=monkeypatch) as pid:
        holder = f"{process(pid)} holds a {HOLDS[hold]} transaction open on it"
        said, refused = build(path, tmp_path, timeout=60, save=True)
    assert refused is None
    assert waits_told(said) == [told(path, what, holder)]
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
    assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert con.execute('SELECT count(*) FROM "samples"').fetchone()[0] > 0
    con.close()


@pytest.mark.parametrize("source", list(SOURCES), ids=list(SOURCES))
@pytest.mark.parametrize("mode", ["delete", "wal"])
def test_a_read_only_file_is_refused_by_name_as_found(tmp_path, source, mode):
    path = user_file(tmp_path, SOURCES[source], mode)
    with read_only(path):
        before = state(path)
        said, refused = build(path, tmp_path, timeout=600)
        after = state(path)
    assert after == before
    assert refused is not None and not waits_told(said)
    assert re.fullmatch(
        re.escape(f"The SQLite database {path} refused the data manager's attempt to ") +
        r"[a-z A-Z]+: the file \(or its folder\) cannot be written by this program \(.+\)\. "
        r"Nothing of that attempt was kept: the file is as it was before it\. Give a file the "
        r"program may write, or make this one writable, and run again\.", str(refused)), \
        str(refused)


@pytest.fixture
def small_disk(tmp_path):
    """A folder on a file system of 1 MiB."""
    with mounted(tmp_path / "small", "1m") as folder:
        yield folder


@pytest.mark.parametrize("mode", ["delete", "wal"])
def test_a_full_disk_is_refused_by_name_and_the_file_stays_whole(tmp_path, small_disk, mode):
    path = user_file(small_disk, None, mode)
    fill(small_disk, 64 * 1024)
    said, refused = build(path, tmp_path, timeout=600, rows=20000)
    assert refused is not None and not waits_told(said)
    assert re.fullmatch(
        re.escape(f"The SQLite database {path} refused the data manager's attempt to ") +
        r"[a-z A-Z]+: writing it failed(: the disk may be full| \(the disk may be full, or the "
        r"file system failed\)) \(.+\)\. Nothing of that attempt was kept: the file is as it was "
        r"before it\. Free space on its disk \(or mend the file system\) and run again\.",
        str(refused)), str(refused)
    # what the user keeps there is whole and readable, with room made again
    os.remove(small_disk / "filler")
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    assert con.execute("SELECT count(*), sum(a) FROM mine").fetchone() == (50, sum(range(50)))
    con.close()


@contextlib.contextmanager
def held_here(path, how):
    """The file held by a connection of this program, as `how` says (no process id)."""
    con = sqlite3.connect(path, isolation_level=None)
    try:
        if how == "read":
            con.execute("BEGIN")
            con.execute("SELECT count(*) FROM sqlite_master").fetchall()
        else:
            con.execute("BEGIN EXCLUSIVE" if how == "exclusive" else "BEGIN IMMEDIATE")
        yield None
    finally:
        con.execute("ROLLBACK")
        con.close()


@pytest.mark.parametrize("mode, hold, what", REFUSED, ids=[f"{m}-{h}" for m, h, _ in REFUSED])
def test_a_hold_of_this_program_is_told_and_refused_in_general_words(tmp_path, quick_word, mode,
                                                                     hold, what):
    path = user_file(tmp_path, None, mode)
    before, after, said, refused, holder = build_while_held(path, tmp_path, held_here, hold)
    assert holder == GENERAL and after == before
    assert waits_told(said) == [told(path, what, holder)]
    assert str(refused) == refused_words(path, what, holder)


@needs_lock_table
@pytest.mark.parametrize("hold, what", [("read", "switch it to WAL mode"),
                                        ("write", "switch it to WAL mode"),
                                        ("exclusive", "read it")])
def test_a_load_given_a_manager_on_a_rollback_file_held_by_another_process(
        tmp_path, quick_word, hold, what):
    # a service built and saved on the user's file, which its user then takes back out of WAL
    path = user_file(tmp_path, None, "wal")
    said, refused = build(path, tmp_path, timeout=600, save=True)
    assert refused is None
    con = sqlite3.connect(path, isolation_level=None)
    assert con.execute("PRAGMA journal_mode=DELETE").fetchone()[0] == "delete"
    con.close()
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
    dm.connection_timeout = 1.5
    with held(path, hold) as pid, warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        holder = f"{process(pid)} holds a {HOLDS[hold]} transaction open on it"
        before = state(path)
        with pytest.raises(DatabaseRefusedError) as refused:
            CoresetTreeServiceDTC.load(str(tmp_path / "saved"), data_manager=dm,
                                       working_directory=str(tmp_path / "loaded"))
        after = state(path)
        said = waits_told([str(w.message) for w in seen])
    dm.close()
    assert after == before
    assert said == [told(path, what, holder)]
    assert str(refused.value) == refused_words(path, what, holder)


@pytest.mark.parametrize("by_backup", [True, False], ids=["by backup", "by file copy"])
def test_a_save_beside_a_reader_of_another_process_holds_every_row(tmp_path, by_backup):
    path = user_file(tmp_path, None, "wal")
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
    dm.copy_using_sqlite_backup = by_backup
    s = CoresetTreeServiceDTC(data_manager=dm, data_params={"target": TargetField("y")},
                              chunk_size=1000, coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / "work"))
    # the reader's snapshot keeps the build's rows in the log, out of the file
    with held(path, "read"):
        s.build_from_df(frame(), verbose=0)
        s.save(str(tmp_path / "saved"))
    dm.close()
    saved = next((tmp_path / "saved").rglob(path.name))
    counts = []
    for file in (path, saved):
        con = sqlite3.connect(f"{file.as_uri()}?mode=ro", uri=True)
        counts.append(con.execute('SELECT count(*), sum("f0") FROM "samples"').fetchone())
        con.close()
    assert counts[0][0] > 0 and counts[1] == counts[0]


@needs_lock_table
def test_a_partial_build_meets_a_pending_write_once_and_is_refused_with_the_file_as_found(
        tmp_path, quick_word):
    path = user_file(tmp_path, None, "wal")
    dm = DataManagerSqlite(DMSchemaSqlite(db_file=str(path)))
    dm.connection_timeout = 1.5
    s = CoresetTreeServiceDTC(data_manager=dm, data_params={"target": TargetField("y")},
                              chunk_size=1000, working_directory=str(tmp_path / "work"))
    s.build_from_df(frame(), verbose=0)
    more = frame(5000)
    more.index += 10_000
    with held(path, "write") as pid, warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        holder = f"{process(pid)} holds a write transaction open on it"
        before = state(path)
        with pytest.raises(DatabaseRefusedError) as refused:
            s.partial_build_from_df(more, verbose=0)
            dm.commit()
        after = state(path)
        said = waits_told([str(w.message) for w in seen])
    dm.close()
    assert after == before
    assert str(refused.value).startswith(f"The SQLite database {path} refused the data "
                                         f"manager's attempt to ")
    assert holder in str(refused.value)
    # one wait in all: the appends queued behind the first refused one do not wait again, nor
    # does the undoing of the build, which has none of its rows to take out of the file
    assert said == [told(path, "append rows to it", holder)]
