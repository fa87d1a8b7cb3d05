"""What a process killed (SIGKILL) while it made or removed a working folder, or wrote a record
of made files, leaves, and how a later process clears it: a folder without its owner record
goes only when the record beside it shows the package had it and its writer is gone, and a
file a writer prepared its record in goes once that writer is gone, never while it writes."""

import json
import os
import shutil
import threading
import time
from pathlib import Path

import pytest

from quilmarest.data import _owners
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from .realdata import dtc_kwargs, frame
from .test_cache_folders import listing

SQLITE = pytest.mark.parametrize("config", ["sqlite"], indirect=True)
LIMIT = 120

# The working folders a process makes, by the name each begins with.
KINDS = {"spool": "spool~", "stage": ".quilmarest_save_~", "cache folder": ".~"}
# The folder a service's cache folder is renamed to (the one removed at its end).
SERVICE_FOLDER = "coresettreeservicedtc_"


def _tell(ready, what):
    """Tells the test the process is there (`what`, with the process id)."""
    with open(ready + ".tmp", "w") as f:
        json.dump([os.getpid(), what], f)
    os.rename(ready + ".tmp", ready)


def _hold(ready, what):
    """`_tell`, then waits to be killed."""
    _tell(ready, what)
    threading.Event().wait()


def _held_at(moment, starts, ready):
    """Holds the process at `moment` of making (or removing) a folder whose name begins with
    `starts`: the call that makes that moment waits, for each moment the folder it acts on."""
    def owner_record_of(src, dst, *args, **kw):
        dst = os.fspath(dst)
        return os.path.dirname(dst) if os.path.basename(dst) == _owners.OWNER_FILE else None

    def emptied(path, *args, **kw):
        path = os.fspath(path)
        if kw.get("dir_fd") or os.path.lexists(os.path.join(path, _owners.OWNER_FILE)):
            return None
        return path

    where, name, folder_of = {
        "its record beside written": (os, "mkdir", lambda path, *a, **kw: os.fspath(path)),
        "the folder made": (_owners, "write_owner", lambda folder, *a, **kw: os.fspath(folder)),
        "its owner record begun": (os, "replace", owner_record_of),
        "its owner record removed, the folder not yet": (os, "rmdir", emptied),
    }[moment]
    real = getattr(where, name)

    def held(*args, **kw):
        folder = folder_of(*args, **kw)
        if folder is not None and os.path.basename(folder).startswith(starts):
            _hold(ready, folder)
        return real(*args, **kw)

    setattr(where, name, held)


def killed_making(kind, moment, base, ready):
    """A program making a working folder of `kind` (a spool of a build of two trees, the
    staging folder of a save, a service's cache folder) in `base`, held at `moment`."""
    going = moment == "its owner record removed, the folder not yet"
    starts = SERVICE_FOLDER if kind == "cache folder" and going else KINDS[kind]
    base = Path(base)
    if kind != "stage":
        _held_at(moment, starts, ready)
    kw = {"optimized_for": ["training", "cleaning"]} if kind == "spool" else {}
    if kind == "spool":
        kw["cache_dir"] = str(base / "runs")
    s = CoresetTreeServiceDTC(**dtc_kwargs(base, working_directory=str(base / "work"), **kw))
    s.build_from_df(frame(300), verbose=0)
    if kind == "stage":
        _held_at(moment, starts, ready)
        s.save(str(base / "saves"))
    s._cleanup()
    return "not held"


# Where each kind of folder is, and what then clears it.
def _where(kind, base):
    return {"spool": base / "runs", "stage": base / "saves",
            "cache folder": base / "work" / ".quilmarest_cache"}[kind]


def _next_service(base, **kw):
    CoresetTreeServiceDTC(**dtc_kwargs(base, working_directory=str(base / "work"), **kw))._cleanup()


def _then(kind, base):
    if kind == "spool":
        _next_service(base, cache_dir=str(base / "runs"))
    elif kind == "stage":
        s = CoresetTreeServiceDTC(**dtc_kwargs(base, working_directory=str(base / "again")))
        s.build_from_df(frame(300), verbose=0)
        s.save(str(base / "saves"))
        s._cleanup()
    else:
        _next_service(base)


def wait_until_held(p, ready):
    """Waits until the child program `p` is held where it writes the file `ready`."""
    deadline = time.monotonic() + LIMIT
    while not os.path.exists(ready):
        assert p.is_alive(), "the program ended before it got there"
        assert time.monotonic() < deadline, "the program did not get there in time"
        time.sleep(0.02)


def kill_at(tmp_path, kind, moment):
    """Runs `killed_making` in a child process and kills it (SIGKILL) where it is held;
    returns the folder it was making or removing."""
    ready, result = str(tmp_path / "ready.json"), str(tmp_path / "child.json")
    p = children.start(killed_making, kind, moment, str(tmp_path), ready, result_path=result)
    try:
        wait_until_held(p, ready)
    finally:
        p.kill()
        p.join()
    pid, folder = json.loads(Path(ready).read_text())
    assert pid == p.pid
    return pid, Path(folder)


MAKING = ["its record beside written", "the folder made", "its owner record begun"]
GOING = "its owner record removed, the folder not yet"


@SQLITE
@pytest.mark.parametrize("kind, moment", [(k, m) for k in KINDS for m in MAKING + [GOING]])
def test_a_folder_a_killed_process_left_without_its_owner_record_is_swept(config, tmp_path,
                                                                         kind, moment):
    pid, folder = kill_at(tmp_path, kind, moment)
    where = _where(kind, tmp_path)
    assert folder.parent == where
    beside = Path(str(folder) + _owners.OWNER_FILE)
    # what shows the folder is the package's: the record beside it (none inside it)
    assert beside.is_file() and _owners.beside_record(folder)["pid"] == pid
    if moment != "its record beside written":
        assert folder.is_dir() and not (folder / _owners.OWNER_FILE).exists()
    else:
        assert not folder.exists()
    _then(kind, tmp_path)
    assert not folder.exists() and not os.path.lexists(beside)
    # nothing of the killed process's is left there, nor of the record it had begun
    assert [n for n in os.listdir(where) if n.startswith(folder.name)] == []
    if kind == "cache folder":
        assert listing(where) == []


@SQLITE
@pytest.mark.parametrize("keep", ["copied", "moved"])
def test_a_left_folder_with_the_record_beside_it_copied_or_moved_elsewhere_is_kept(
        config, tmp_path, keep):
    _, folder = kill_at(tmp_path, "spool", "the folder made")
    beside = Path(str(folder) + _owners.OWNER_FILE)
    mine = tmp_path / "mine"
    mine.mkdir()
    for path in (folder, beside):
        if keep == "moved":
            os.rename(path, mine / path.name)
        elif path.is_dir():
            shutil.copytree(path, mine / path.name)
        else:
            shutil.copy2(path, mine / path.name)
    kept = listing(mine)
    _next_service(tmp_path, cache_dir=str(mine))
    assert listing(mine) == kept


# ---------------------------------------------------------------- records of made files


def killed_writing_the_record(base, ready, release):
    """A program whose service leaves its database in the folder "runs" and is held while it
    writes the folder's record of made files (the file it prepares the record in written,
    not yet in place) until `release` appears; with None it waits to be killed."""
    link, replace = os.link, os.replace

    def held(real):
        def call(src, dst, *args, **kw):
            if os.path.basename(os.fspath(dst)) == _owners.MADE_RECORD:
                if release is None:
                    _hold(ready, os.fspath(src))
                _tell(ready, os.fspath(src))
                gone = time.monotonic() + children.ORPHAN_LIMIT
                while not os.path.exists(release) and time.monotonic() < gone:
                    time.sleep(0.02)
            return real(src, dst, *args, **kw)
        return call

    os.link, os.replace = held(link), held(replace)
    s = CoresetTreeServiceDTC(**dtc_kwargs(Path(base), cache_dir=str(Path(base) / "runs")))
    s.build_from_df(frame(300), verbose=0)
    stored = s.data_manager.schema.db_file
    s._cleanup()
    return stored


def _left_tmps(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith(_owners.MADE_RECORD + "."))


def _stored_by_a_service(tmp_path):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, cache_dir=str(tmp_path / "runs")))
    s.build_from_df(frame(300), verbose=0)
    stored = os.path.basename(s.data_manager.schema.db_file)
    s._cleanup()
    return stored


@SQLITE
@pytest.mark.parametrize("record", ["made", "rewritten"])
@pytest.mark.parametrize("writer", ["killed", "alive"])
def test_a_record_of_made_files_begun_by_a_killed_process_is_removed_later_never_while_written(
        config, tmp_path, record, writer):
    runs = tmp_path / "runs"
    if record == "rewritten":
        # a record is there already, of an HDF5 file a service left: it is written anew
        from quilmarest.data import DataManagerHDF5

        s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, cache_dir=str(runs),
                                               data_manager=DataManagerHDF5()))
        s.build_from_df(frame(300), verbose=0)
        s._cleanup()
        assert _owners.proven_made(str(runs / "quilmarest_samples.h5"))
    ready, result = str(tmp_path / "ready.json"), str(tmp_path / "child.json")
    release = str(tmp_path / "release") if writer == "alive" else None
    p = children.start(killed_writing_the_record, str(tmp_path), ready, release,
                       result_path=result)
    try:
        wait_until_held(p, ready)
        pid, tmp = json.loads(Path(ready).read_text())
        assert _left_tmps(runs) == [os.path.basename(tmp)] and str(pid) in tmp
        if writer == "killed":
            p.kill()
            p.join()
        # the next service in the folder
        stored = _stored_by_a_service(tmp_path)
        if writer == "alive":
            # the file being written stays, and its writer puts it in place
            assert _left_tmps(runs) == [os.path.basename(tmp)]
            Path(release).touch()
            code, out = children.finish(p, result)
            assert code == 0 and os.path.basename(out) == "quilmarest_samples.db"
            assert _owners.proven_made(out)
    finally:
        if p.is_alive():
            p.kill()
        p.join()
    assert _left_tmps(runs) == []
    if writer == "alive":
        # its record is whole: the next service takes the database over
        assert stored.startswith("quilmarest_samples_")
        assert _stored_by_a_service(tmp_path) == "quilmarest_samples.db"


def test_a_process_id_given_to_a_later_process_shows_the_writer_gone(tmp_path):
    import subprocess
    import sys

    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                           capture_output=True, text=True).stdout.strip()
    # running until it is killed, from before the file is written
    live = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                            stdin=subprocess.PIPE)
    path = tmp_path / f"{_owners.MADE_RECORD}.1.1.tmp"
    path.write_text("")
    st = os.stat(path)

    def written(ago):
        fields = list(st)
        fields[7:10] = [st.st_atime - ago, st.st_mtime - ago, st.st_ctime - ago]
        return os.stat_result(fields)

    try:
        assert _owners.writer_gone(int(ended), written(0))
        # a process running now that started after the file was last written is not its writer
        assert _owners.writer_gone(live.pid, written(3600))
        assert not _owners.writer_gone(live.pid, written(0))
        assert not _owners.writer_gone(os.getpid(), written(0))
    finally:
        live.kill()
        live.wait()
