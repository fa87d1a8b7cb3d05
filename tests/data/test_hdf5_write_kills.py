"""A run of the HDF5 data manager's store killed between any two of HDF5's writes into its
file: as it makes its rows group in a user's file, as it sets aside a rows group an earlier
kill left broken and lays it out anew, and as it appends; also kill after kill, each in the
run that mends the one before. The next run goes on: its rows read back whole, the user's own
objects as they were. No kill leaves a name "rows" that HDF5 cannot open (nor rename or delete),
which would refuse every later build. A kill while the root group's names are half written
(HDF5 writes their index before the names) leaves names HDF5 cannot find: the next run refuses
the file by name, changing nothing. On a new file of the user's, on the files earlier releases
built on and on the file of a 2aff244 save."""

import json
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from .. import children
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
    nothing aside), the user's own objects as they were."""
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    assert unreadable(path) is None
    store = H5RowStore(lambda: str(path))
    try:
        store.open_existing()
        assert store.read(None, ["ind"])["ind"].tolist() == list(range(BATCHES * ROWS))
    finally:
        store.close()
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
    for trial in trials:
        with h5py.File(trial, "r", locking=False) as f:
            if "rows" not in f:
                continue
        if unreadable(trial) is not None:
            shutil.copyfile(trial, path)
            return
    pytest.fail("no kill of a run left its rows group broken")


# What a next run may refuse, by name and changing nothing: root group names half written.
REFUSED = [r"The HDF5 file {path}: its root group's names cannot be read whole"]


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
    plans = [[n] for n in [*range(1, EACH + 1), *range(EACH + 1, writes + 1, STRIDE)]] + \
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
        if next_run.startswith("failed"):
            assert any(re.match("failed: ValueError: " + r.format(path=re.escape(path)),
                                next_run) for r in REFUSED), (job, next_run, said)
            assert not changed
            continue
        assert next_run == "ended" and len(said) <= 1, (job, said)
        went_on(Path(path), mine)
