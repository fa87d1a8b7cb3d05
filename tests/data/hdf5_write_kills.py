"""Runs of the HDF5 store killed between two of HDF5's writes into its file, run by the tests as
a process of its own. Its argument is one JSON object:

    python hdf5_write_kills.py '{"jobs": [{"file": ..., "kills": [n, ...]}, ...], "report": ...}'

For each job, one run after the other on its file, each run a child forked for it: the store
of the HDF5 data manager opens the file, lays its rows out anew (setting a broken rows group
aside) and appends a few batches of every kind of field; the child ends at once, as a kill
leaves it, as it starts write number n into the file (0: never): HDF5's, or a step of the
package's own change of the root group (its journal put in place, written, removed). The
report gives, per
job and run, the writes the run made, how it ended ("killed", "ended" or "failed: " and the
error), the warnings it gave (or the error's traceback) and whether the file's bytes changed.
"""

import hashlib
import io
import json
import os
import sys

# Batches a run appends after its reset, and their rows.
BATCHES, ROWS = 2, 40


def _counted(counter, kill_at):
    """Counts a write: the process ends as write number `kill_at` starts."""
    counter[0] += 1
    if counter[0] == kill_at:
        os._exit(9)


class _KilledFile(io.FileIO):
    """The file, written through unbuffered, each write counted (`_counted`): what was written
    before the kill is left in the file."""

    def __init__(self, path, kill_at, counter):
        super().__init__(path, "r+")
        self.kill_at, self.counter = kill_at, counter

    def write(self, b):
        _counted(self.counter, self.kill_at)
        return super().write(b)


def one_run(path, kill_at):
    """The run in a forked child: [writes made, how it ended, warnings]."""
    import traceback
    import warnings

    import h5py

    before = _digest(path)
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        counter = [0]
        real = h5py.File

        def through_counted(name, mode="r", *args, **kwargs):
            if mode == "a" and isinstance(name, (str, os.PathLike)):
                return real(_KilledFile(name, kill_at, counter), "r+")
            return real(name, mode, *args, **kwargs)

        h5py.File = through_counted

        def killed_at_start(step):
            def run(*args, **kwargs):
                _counted(counter, kill_at)
                return step(*args, **kwargs)
            return run

        # the package's own steps of a change of the root group: its journal put in place,
        # then written into the file, then removed
        for name in ("link", "replace", "pwrite", "ftruncate", "unlink"):
            setattr(os, name, killed_at_start(getattr(os, name)))
        try:
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                build(path, kill_at)
            said = ["ended", [str(w.message) for w in seen if "HDF5" in str(w.message)]]
        except BaseException as e:
            said = [f"failed: {type(e).__name__}: {e}", traceback.format_exc()]
        os.write(write, json.dumps([counter[0]] + said).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as r:
        made = r.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 9:
        said = [kill_at - 1, "killed", []]
    else:
        said = json.loads(made) if made else [0, f"failed: status {status}", []]
    return said + [_digest(path) != before]


def _digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()
    except FileNotFoundError:
        return None


def build(path, seed):
    """The store's run: its rows laid out anew, then a few batches appended."""
    import numpy as np

    from quilmarest.data._hdf5 import H5RowStore

    store = H5RowStore(lambda: path)
    store.reset()
    rng = np.random.default_rng(seed)
    for k in range(BATCHES):
        n = ROWS
        orig = np.empty((n, 2), dtype=object)
        orig[:, 0] = [f"{'t' * 4 * k}{i}" for i in range(n)]  # text that widens
        orig[:, 1] = [i if i % 3 else None for i in range(n)]  # JSON text
        store.append(np.arange(k * n, (k + 1) * n),
                     {"X": rng.normal(size=(n, 3)), "y": rng.integers(0, 3, n), "orig": orig})
        store.flush()
    store.close()


def main(given):
    import quilmarest.data._hdf5  # noqa: F401  (imported once, for every child)

    out = []
    for job in given["jobs"]:
        out.append([one_run(job["file"], n) for n in job["kills"]])
    with open(given["report"], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
        __file__)))))
    main(json.loads(sys.argv[1]))
