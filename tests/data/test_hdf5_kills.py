"""A program writing rows into an HDF5 file, killed (SIGKILL at a random moment of its writes,
or at a chosen write) or stopped by a full disk: the user's program runs again on the file and
goes on, serving what it serves on a new file, with the user's own objects kept. A rows group
of the package's that HDF5 can no longer read whole is renamed as it was and laid out anew,
with a warning naming the file; one that HDF5 cannot even open is refused by name, the file
left as found. On a new file of the user's, on the files earlier releases built on and on
the files of 2aff244 and aeb09ba saves."""

import gzip
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import h5py
import numpy as np
import pytest

from .. import children
from .hdf5_kill_program import KINDS, users_file, users_own

PROGRAM = str(Path(__file__).with_name("hdf5_kill_program.py"))
SET_ASIDE = (r"The HDF5 file {path}: the package's rows group 'rows' could not be read \('/rows"
             r".*\); a program that was writing it was stopped before it finished, or the disk "
             r"was full\. Its rows were dropped: the group was renamed '{aside}', as it was, and "
             r"the data manager laid out 'rows' anew\. Nothing else in the file was changed\.")


def program(tmp_path, **args):
    """(completed process, report) of the kill program run to its end with `args`."""
    where = tmp_path / f"run{len(list(tmp_path.glob('run*')))}"
    where.mkdir()
    args = dict(args, work=str(where / "work"), report=str(where / "report.json"))
    done = subprocess.run([sys.executable, PROGRAM, json.dumps(args)], capture_output=True,
                          text=True, timeout=children.PROGRAM_LIMIT)
    report = Path(args["report"])
    return done, json.loads(report.read_text()) if report.exists() else None


def build(tmp_path, path):
    """What the user's program (a build of 400 rows) serves on the file `path`, and the
    warnings it gave."""
    done, report = program(tmp_path, mode="service", file=str(path), rows=400)
    assert report is not None, done.stderr
    assert "error" not in report, report["error"]
    return report["served"], report["warnings"]


@pytest.fixture(scope="module")
def on_a_new_file(tmp_path_factory):
    served, warned = build(tmp_path_factory.mktemp("fresh"),
                           tmp_path_factory.mktemp("new") / "new.h5")
    assert warned == []
    return served


def killed_at_random(path, mode, delay, where):
    """The kill program in `mode`, writing into `path` without end, killed by SIGKILL `delay`
    seconds after it started writing."""
    started = where / "started"
    args = {"mode": mode, "file": str(path), "forever": True, "work": str(where / "killed"),
            "report": str(where / "killed.json"), "started": str(started)}
    p = subprocess.Popen([sys.executable, PROGRAM, json.dumps(args)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + children.HANG_LIMIT
    while not started.exists():
        if p.poll() is not None:
            pytest.fail(f"the program ended before it wrote: {p.communicate()[1][-2000:]}")
        if time.monotonic() > deadline:
            p.kill()
            pytest.fail("hang: the program never started writing")
        time.sleep(0.005)
    time.sleep(delay)  # the moment of the kill
    p.send_signal(signal.SIGKILL)
    _, err = p.communicate()
    # it writes without end: only the kill ends it
    assert p.returncode == -signal.SIGKILL, err[-2000:]


def goes_on(tmp_path, path, expected, mine):
    """The user's program runs again on `path`, twice, serving `expected`; the first run may
    set the rows group aside (a warning naming the file says so), the second sets nothing
    aside. The user's own objects stay as they were. The warnings of the first run."""
    served, warned = build(tmp_path, path)
    assert served == expected
    for text in warned:
        assert re.match(SET_ASIDE.format(path=re.escape(str(path)), aside="rows_unreadable"),
                        text), text
    assert len(warned) <= 1
    again, warned_again = build(tmp_path, path)
    assert again == expected and warned_again == []
    assert users_own(path) == mine
    return warned


# Moments of the kills: random, from a fixed seed, over the first seconds of the writes.
MOMENTS = [round(random.Random(7).uniform(0, 3), 3) for _ in range(3)]


@pytest.mark.parametrize("delay", MOMENTS)
@pytest.mark.parametrize("mode", ["service", "store"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_program_killed_at_a_random_moment_of_its_writes_is_followed_by_one_that_goes_on(
        kind, mode, delay, tmp_path, on_a_new_file):
    path = users_file(kind, tmp_path / "mine" / "mine.h5")
    mine = users_own(path)
    killed_at_random(path, mode, delay, tmp_path)
    goes_on(tmp_path, path, on_a_new_file, mine)


def unreadable(path):
    """Where the rows group of the file `path` cannot be read (see `_hdf5._unreadable`)."""
    from quilmarest.data._hdf5 import _unreadable

    with h5py.File(path, "r", locking=False) as f:
        return _unreadable(f["rows"])


# The write of values the store is killed at: one that leaves its rows group's links on disk,
# pointing where the file's end, written earlier, does not reach.
BREAKING_WRITE = 3000


@pytest.mark.parametrize("kind", KINDS)
def test_a_rows_group_a_kill_left_unreadable_is_set_aside_and_laid_out_anew(
        kind, tmp_path, on_a_new_file):
    path = users_file(kind, tmp_path / "mine" / "mine.h5")
    mine = users_own(path)
    done, _ = program(tmp_path, mode="store", file=str(path), **{"kill at write": BREAKING_WRITE})
    assert done.returncode == -signal.SIGKILL, done.stderr[-2000:]
    broken = unreadable(path)
    assert broken is not None and broken.startswith("'/rows")
    with h5py.File(path, "r", locking=False) as f:
        mark = dict(f["rows"].attrs)
    warned = goes_on(tmp_path, path, on_a_new_file, mine)
    assert len(warned) == 1
    with h5py.File(path, "r", locking=False) as f:
        # renamed as it was: the package's mark on it, nothing laid out in it
        assert sorted(f) == ["kept", "rows", "rows_unreadable"]
        assert dict(f["rows_unreadable"].attrs) == mark
        assert unreadable(path) is None


def refused_taking_up(path, read, where):
    """The rows of the file `path` taken up by the store's `read` ("open_existing", as a load
    does, or "digest", as a load given a manager checks what the file holds): refused by name,
    saying where they cannot be read (a pattern), the file as found."""
    from quilmarest.data._hdf5 import H5RowStore

    before = path.read_bytes()
    store = H5RowStore(lambda: str(path))
    with pytest.raises(ValueError) as e:
        getattr(store, read)()
    store.close()
    assert re.match(rf"The HDF5 file {re.escape(str(path))}: the package's rows group 'rows' "
                    rf"cannot be read \({where}\); a program that was writing it was stopped "
                    rf"before it finished, or the disk was full\. The rows it held are lost, "
                    rf"and nothing was changed", str(e.value)), str(e.value)
    assert path.read_bytes() == before


@pytest.mark.parametrize("read", ["open_existing", "digest"])
def test_rows_a_kill_left_unreadable_are_refused_by_name_where_they_would_be_taken_up(
        read, tmp_path):
    """A save's rows taken up from a file (a load, or a load given a manager that checks what
    the file holds): refused by name, the file as found."""
    path = users_file("new", tmp_path / "mine.h5")
    done, _ = program(tmp_path, mode="store", file=str(path), **{"kill at write": BREAKING_WRITE})
    assert done.returncode == -signal.SIGKILL and unreadable(path) is not None
    refused_taking_up(path, read, "'/rows.*")


@pytest.mark.parametrize("read", ["open_existing", "digest"])
def test_a_column_whose_texts_a_kill_left_under_another_name_is_refused_then_set_aside(
        read, tmp_path):
    """A column of text is renamed with the bytes of its texts beside it (a rewrite keeps the
    one it replaces until the next build): a kill between the two renames leaves the column
    without its bytes. Taking the rows up is refused by name; the next build sets them aside."""
    from quilmarest.data._hdf5 import H5RowStore

    path = users_file("new", tmp_path / "mine.h5")
    mine = users_own(path)
    store = H5RowStore(lambda: str(path))
    store.reset()
    orig = np.array([["a"], [None], [1]], dtype=object)
    store.append(np.arange(3), {"X": np.ones((3, 2)), "orig": orig})
    store.close()
    with h5py.File(path, "a") as f:
        f["rows/orig"].move("0_text", "0_before_text")
    refused_taking_up(path, read, "'/rows/orig/0': the bytes of its texts are missing")
    store = H5RowStore(lambda: str(path))
    with pytest.warns(RuntimeWarning, match="renamed 'rows_unreadable'"):
        store.reset()
    store.append(np.arange(3), {"X": np.ones((3, 2)), "orig": orig})
    assert store.read(None, ["orig"])["orig"][:, 0].tolist() == ["a", None, 1]
    store.close()
    assert users_own(path) == mine


@pytest.mark.parametrize("road", ["service", "store"])
def test_a_rows_group_hdf5_cannot_open_is_refused_by_name_with_the_file_as_found(road, tmp_path):
    """A file an earlier run of this package was killed on before its rows group reached the
    disk (the root group's link to it did): HDF5 can neither open, rename nor delete it."""
    path = tmp_path / "mine.h5"
    with gzip.open(Path(__file__).parent / "fixtures" / "hdf5_killed" / "rows_unopenable.h5.gz",
                   "rb") as f:
        path.write_bytes(f.read())
    before = path.read_bytes()
    if road == "service":
        done, report = program(tmp_path, mode="service", file=str(path), rows=400)
        error = report["error"]
    else:
        from quilmarest.data._hdf5 import H5RowStore

        store = H5RowStore(lambda: str(path))
        with pytest.raises(ValueError) as e:
            store.reset()
        store.close()
        error = str(e.value)
    assert re.search(rf"The HDF5 file {re.escape(str(path))} holds 'rows', which HDF5 cannot "
                     rf"open \(.*\): a program that was writing it was stopped before it "
                     rf"finished, or the disk was full\. HDF5 can neither rename nor delete it.* "
                     rf"Nothing was changed\.", error), error
    assert path.read_bytes() == before


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 16 MiB mounted at a folder of `tmp_path` (skipped where this process
    may not mount one)."""
    where = tmp_path / "disk"
    where.mkdir()
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small file system needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(where)],
                          capture_output=True, text=True)
    if done.returncode:
        pytest.skip(f"cannot mount a small file system here: {done.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", str(where)], check=True)


def fill(disk, other, room):
    """Leaves `room` bytes free on `disk`, the rest taken by the file `other`."""
    free = os.statvfs(disk)
    other.write_bytes(b"\0" * max(0, free.f_bavail * free.f_frsize - room))


# Partial builds of a service that keep many rows each: on an earlier release's file the rows
# laid out anew first take the room its former rows left in the file (4 to 8 MiB), and batches
# of 100 rows that keep 60 would need some 600 builds to reach the disk.
FILLING = {"batch": 5000, "chunk_size": 1000, "coreset_size": 600}


# How the program ends: the service's user catches the error, the store's does not (its
# traceback is printed).
ENDS = {"service": 0, "store": 1}


@pytest.mark.parametrize("room", [512 << 10, 2 << 20])
@pytest.mark.parametrize("mode", ["service", "store"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_build_stopped_by_a_full_disk_is_followed_by_one_that_goes_on(
        kind, mode, room, small_disk, tmp_path, on_a_new_file):
    path = users_file(kind, small_disk / "mine.h5")
    mine = users_own(path)
    # `room` left for the build; room is made again by deleting this
    fill(small_disk, small_disk / "other", room)
    done, report = program(tmp_path, mode=mode, file=str(path), forever=True,
                           **(FILLING if mode == "service" else {}))
    # the build fails naming the file and what was refused, and the program ends as its user's
    # program ends: no message of HDF5's on standard error, no crash at its end
    error = report["error"] if mode == "service" else done.stderr
    assert re.search(rf"The HDF5 file {re.escape(str(path))} could not be written: no space "
                     rf"left on its disk\.", error), error[-3000:]
    assert done.returncode == ENDS[mode], done.stderr[-3000:]
    if mode == "service":
        assert done.stderr == ""
    else:
        assert done.stderr.count("No space left on device") == 1, done.stderr[-3000:]
        assert done.stderr.rstrip().splitlines()[-1].startswith(
            "quilmarest.data.DiskFullError: [Errno 28] The HDF5 file"), done.stderr[-3000:]
    (small_disk / "other").unlink()
    goes_on(tmp_path, path, on_a_new_file, mine)


@pytest.mark.parametrize("kind", KINDS)
def test_a_store_stopped_by_a_full_disk_writes_out_and_lets_go_of_its_file_once_there_is_room(
        kind, small_disk, tmp_path):
    path = users_file(kind, small_disk / "mine.h5")
    mine = users_own(path)
    other = small_disk / "other"
    fill(small_disk, other, 512 << 10)
    done, report = program(tmp_path, mode="store", file=str(path), **{"make room": str(other)})
    assert done.returncode == 0 and done.stderr == "", done.stderr[-3000:]
    # its rows readable in the file, and at least those the store took
    assert unreadable(path) is None
    with h5py.File(path, "r") as f:
        assert len(f["rows"]["ind"]["m"]) >= report["live"]
    assert users_own(path) == mine
