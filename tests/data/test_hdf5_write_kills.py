"""A run of the HDF5 data manager's store killed between any two of HDF5's writes into its
file: as it makes its rows group in a user's file, as it sets aside a rows group an earlier
kill left broken and lays it out anew, and as it appends; also kill after kill, each in the
run that mends the one before. The next run goes on: its rows read back whole, the user's own
objects as they were. No kill leaves a name "rows" that HDF5 cannot open (nor rename or delete),
which would refuse every later build, nor root group names half written (HDF5 writes their
index before the names): a change of the root group goes through a journal beside the file,
which the next run finishes, also after a kill while it does. On a new file of the user's, on
the files earlier releases built on, on the files of 2aff244 and aeb09ba saves, and where there
is no file yet."""

import json
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from .. import children
from quilmarest.data._hdf5 import JOURNAL_SUFFIX

from .hdf5_kill_program import KINDS, users_file, users_own
from .hdf5_write_kills import BATCHES, ROWS
from .test_hdf5_kills import unreadable

KILLS = str(Path(__file__).with_name("hdf5_write_kills.py"))
# Runs that follow one another, each killed in the one before's mending: chains per case.
CHAINS = 4
# The writes a kill is aimed at: each of the first (a run's making or setting aside of its rows
# group and its first batch), then one in `STRIDE` of the rest.
EACH, STRIDE = 14, 7


def runs(tmp_path, jobs):
    """The report of the kill runs of `jobs` (see hdf5_write_kills.py)."""
    report = tmp_path / "kills.json"
    done = subprocess.run([sys.executable, KILLS, json.dumps({"jobs": jobs,
                                                             "report": str(report)})],
                          capture_output=True, text=True, timeout=children.PROGRAM_LIMIT)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(report.read_text())


def went_on(path, mine):
    """The file `path` after a run that ended: its rows read back whole (a later run sets
    nothing aside), the user's own objects as they were (`mine`; None: a file of the
    package's)."""
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    assert unreadable(path) is None
    store = H5RowStore(lambda: str(path))
    try:
        store.open_existing()
        assert store.read(None, ["ind"])["ind"].tolist() == list(range(BATCHES * ROWS))
    finally:
        store.close()
    if mine is not None:
        assert users_own(path) == mine


def writes_of_a_run(tmp_path, path):
    """The writes a run makes into a copy of the file `path`, left to its end."""
    dry = tmp_path / "dry.h5"
    shutil.copyfile(path, dry)
    [[(writes, ended, _, _)]] = runs(tmp_path, [{"file": str(dry), "kills": [0]}])
    assert ended == "ended"
    return writes


def break_rows(tmp_path, path, writes):
    """The file `path` as a run killed at one of its `writes` leaves it: the kill nearest the
    middle of the run that leaves its rows group broken."""
    import h5py

    moments = sorted(range(1, writes + 1), key=lambda n: abs(n - writes // 2))
    trials = [tmp_path / f"trial{n}.h5" for n in moments]
    for trial in trials:
        shutil.copyfile(path, trial)
    runs(tmp_path, [{"file": str(t), "kills": [n]} for t, n in zip(trials, moments)])
    try:
        for trial in trials:
            with h5py.File(trial, "r", locking=False) as f:
                if "rows" not in f:
                    continue
            if unreadable(trial) is not None:
                shutil.copyfile(trial, path)
                return
    finally:
        for trial in trials:
            trial.unlink(missing_ok=True)
    pytest.fail("no kill of a run left its rows group broken")


@pytest.mark.parametrize("start", ["broken", "as given"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_kill_at_any_write_of_a_run_is_followed_by_a_run_that_goes_on(kind, start, tmp_path):
    base = users_file(kind, tmp_path / "base" / "mine.h5")
    mine = users_own(base)
    writes = writes_of_a_run(tmp_path, base)
    if start == "broken":
        break_rows(tmp_path, base, writes)
        writes = writes_of_a_run(tmp_path, base)
    rng = random.Random(11)
    # each write of the run; then chains of kills, each in the run after the one before
    # each write of the run; then kill after kill in the first writes (a journal left, then
    # its finishing killed); then chains of kills, each in the run after the one before
    plans = [[n] for n in [*range(1, EACH + 1), *range(EACH + 1, writes + 1, STRIDE)]] + \
        [[n, m] for n in (3, 5) for m in (1, 2, 3)] + \
        [[rng.randint(1, writes) for _ in range(3)] for _ in range(CHAINS)]
    jobs = []
    for k, kills in enumerate(plans):
        path = tmp_path / f"f{k}.h5"
        shutil.copyfile(base, path)
        jobs.append({"file": str(path), "kills": kills + [0]})
    for job, done in zip(jobs, runs(tmp_path, jobs)):
        path = job["file"]
        *killed, (_, next_run, said, changed) = done
        assert all(how in ("killed", "ended") for _, how, _, _ in killed), killed
        assert next_run == "ended" and len(said) <= 1, (job, next_run, said)
        went_on(Path(path), mine)
        assert not Path(path + JOURNAL_SUFFIX).exists()
        Path(path).unlink()


def journal_left(tmp_path, base):
    """A copy of the file `base` as a run killed while it wrote its change of the root group
    leaves it, its journal beside it."""
    for n in range(1, EACH + 1):
        path = tmp_path / f"left{n}.h5"
        shutil.copyfile(base, path)
        runs(tmp_path, [{"file": str(path), "kills": [n]}])
        if Path(str(path) + JOURNAL_SUFFIX).exists():
            return path
    pytest.fail("no kill left a journal")


def test_a_journal_is_finished_on_a_copy_and_left_alone_beside_a_file_it_does_not_fit(
        tmp_path):
    """A copy of the file and its journal is finished as the file is; beside another file
    (another of the user's, or this one changed since) the journal is left as it is, and
    the file goes on as it is."""
    base = users_file("new", tmp_path / "base" / "mine.h5")
    mine = users_own(base)
    left = journal_left(tmp_path, base)
    journal = Path(str(left) + JOURNAL_SUFFIX).read_bytes()
    copy = tmp_path / "copies" / "mine.h5"
    copy.parent.mkdir()
    shutil.copyfile(left, copy)
    Path(str(copy) + JOURNAL_SUFFIX).write_bytes(journal)
    # a file of the user's the package has built on: its root group is not changed again
    other = users_file("e54eb45", tmp_path / "other" / "theirs.h5")
    runs(tmp_path, [{"file": str(other), "kills": [0]}])
    theirs = users_own(other)
    Path(str(other) + JOURNAL_SUFFIX).write_bytes(journal)
    for path in (left, copy):
        [[(_, how, said, _)]] = runs(tmp_path, [{"file": str(path), "kills": [0]}])
        assert how == "ended" and said == []
        went_on(path, mine)
        assert not Path(str(path) + JOURNAL_SUFFIX).exists()
    [[(_, how, _, _)]] = runs(tmp_path, [{"file": str(other), "kills": [0]}])
    assert how == "ended"
    went_on(other, theirs)
    assert Path(str(other) + JOURNAL_SUFFIX).read_bytes() == journal


def test_a_kill_as_the_file_is_made_is_followed_by_a_run_that_goes_on(tmp_path):
    """Where there is no file yet, the package's new file takes its name whole."""
    import h5py

    jobs = [{"file": str(tmp_path / f"n{n}.h5"), "kills": [n, 0]} for n in range(1, EACH + 1)]
    for job, ((_, how, _, _), (_, next_run, said, _)) in zip(jobs, runs(tmp_path, jobs)):
        assert how in ("killed", "ended") and next_run == "ended" and said == [], (job, said)
        went_on(Path(job["file"]), None)
        with h5py.File(job["file"], "r") as f:
            assert list(f) == ["rows"]


@pytest.mark.parametrize("thing", ["file", "folder"])
def test_a_thing_of_the_users_where_the_journal_goes_is_left_and_the_change_refused(
        thing, tmp_path):
    from quilmarest.data._hdf5 import H5RowStore

    path = users_file("new", tmp_path / "mine.h5")
    before = path.read_bytes()
    theirs = Path(str(path) + JOURNAL_SUFFIX)
    if thing == "file":
        theirs.write_bytes(b"mine")
    else:
        theirs.mkdir()
    store = H5RowStore(lambda: str(path))
    with pytest.raises(ValueError, match=f"{re.escape(str(theirs))} is in the way of the journal"):
        store.reset()
    store.close()
    assert path.read_bytes() == before
    assert theirs.read_bytes() == b"mine" if thing == "file" else theirs.is_dir()



def past_the_end(path):
    """Whether a chunk of the rows group of the HDF5 file `path` ends past the end of its data
    that its superblock records (not where HDF5 cannot walk the group)."""
    import h5py

    from quilmarest.data._hdf5 import _stored_end

    ends = []
    with h5py.File(path, "r") as f:
        def visit(_, obj):
            if isinstance(obj, h5py.Dataset) and obj.chunks is not None:
                for i in range(obj.id.get_num_chunks()):
                    info = obj.id.get_chunk_info(i)
                    ends.append(info.byte_offset + info.size)
        try:
            f["rows"].visititems(visit)
        except (KeyError, RuntimeError):
            return False
        return bool(ends) and max(ends) > _stored_end(f, str(path))


def test_rows_a_kill_left_past_the_end_the_superblock_records_are_set_aside(tmp_path):
    """A run after a kill, itself killed after HDF5 wrote chunks past the end of its data but
    before the superblock that records the new end: HDF5 reads the rows, but takes their room
    as its to give, and the next run failed writing there ("addr overflow"). The next run sets
    them aside and goes on."""
    left = []
    for kind in KINDS:
        base = users_file(kind, tmp_path / kind / "mine.h5")
        writes = writes_of_a_run(tmp_path / kind, base)
        jobs = []
        for n in range(1, writes + 1):
            path = tmp_path / kind / f"k{n}.h5"
            shutil.copyfile(base, path)
            jobs.append({"file": str(path), "kills": [writes - 5, n]})
        runs(tmp_path / kind, jobs)
        for job in jobs:
            if past_the_end(job["file"]):
                left.append((Path(job["file"]), users_own(base)))
            else:
                Path(job["file"]).unlink()
    assert left, "no kill left rows past the end the superblock records"
    for (path, mine), [(_, how, said, _)] in zip(left, runs(tmp_path, [
            {"file": str(path), "kills": [0]} for path, _ in left])):
        assert how == "ended" and len(said) == 1, (path, how, said)
        assert "could not be read" in said[0]
        went_on(path, mine)
