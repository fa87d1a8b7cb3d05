"""The size of an HDF5 file built on run after run. HDF5 does not give back in the file what it
frees there (the rows a new build drops, groups set aside after a kill): a file the package
made, holding nothing but the package's own, is written anew at each build instead, so that
it keeps the size of one run's rows; its rows group set aside or one HDF5 cannot open goes
with it. A file holding objects of the user's is never written anew."""

import gzip
from pathlib import Path

import h5py
import numpy as np
import pytest

from .hdf5_kill_program import users_file, users_own
from .hdf5_write_kills import build
from .test_hdf5_kills import on_a_new_file  # noqa: F401  (a fixture)
from .test_hdf5_kills import build as service_build
from .test_hdf5_kills import unreadable
from .test_hdf5_write_kills import break_rows, writes_of_a_run

RUNS = 20


def packages_file(start, path):
    """A file the package made (its mark on the root group), as `start` leaves it: new, with
    its rows group broken by a kill, or with a rows group HDF5 cannot open."""
    from quilmarest.data import _hdf5, _owners

    if start == "new":
        return path
    if start == "cannot open":
        # a kill of an earlier release: the root group's link reached the disk, the group not
        with gzip.open(Path(__file__).parent / "fixtures" / "hdf5_killed" /
                       "rows_unopenable.h5.gz") as src:
            path.write_bytes(src.read())
        with h5py.File(path, "a") as f:
            del f["kept"]
            f.attrs[_hdf5.MARK_ATTR] = np.uint32(_owners.FILE_MARK)
        return path
    build(str(path), 0)
    if start == "broken":
        break_rows(path.parent, path, writes_of_a_run(path.parent, path))
    return path


@pytest.mark.parametrize("start", ["new", "broken", "cannot open"])
def test_a_file_the_package_made_keeps_the_size_of_one_run_however_many_runs(start, tmp_path):
    path = packages_file(start, tmp_path / "mine.h5")
    sizes = []
    for k in range(RUNS):
        build(str(path), k)
        sizes.append(path.stat().st_size)
        with h5py.File(path, "r") as f:
            assert list(f) == ["rows"]
    assert unreadable(path) is None
    assert len(set(sizes)) == 1, sizes
    # the size of one run's rows on a new file
    build(str(tmp_path / "once.h5"), RUNS - 1)
    assert sizes[-1] == (tmp_path / "once.h5").stat().st_size


def test_a_file_holding_the_users_objects_is_not_written_anew(tmp_path):
    path = users_file("new", tmp_path / "mine.h5")
    mine = users_own(path)
    build(str(path), 0)
    inode = path.stat().st_ino
    build(str(path), 1)
    assert path.stat().st_ino == inode and users_own(path) == mine


def test_a_service_built_again_and_again_on_the_file_it_made_keeps_its_size(
        tmp_path, on_a_new_file):  # noqa: F811
    path = tmp_path / "made.h5"
    sizes = []
    for _ in range(3):
        served, warned = service_build(tmp_path, path)
        assert served == on_a_new_file and warned == []
        sizes.append(path.stat().st_size)
    assert len(set(sizes)) == 1, sizes
    assert not [p.name for p in tmp_path.iterdir() if p.name.startswith("made.h5.")]


@pytest.mark.parametrize("name", ["symbolic link", "second name"])
def test_a_file_the_package_made_under_another_name_as_well(name, tmp_path):
    """Reached through a symbolic link, the file it leads to is written anew, the link kept; a
    file with a second name (a hard link) is never replaced, so both names keep one file."""
    made = tmp_path / "made.h5"
    build(str(made), 0)
    other = tmp_path / "other.h5"
    if name == "symbolic link":
        other.symlink_to(made)
    else:
        other.hardlink_to(made)
    mode = 0o640
    made.chmod(mode)
    build(str(other), 1)
    if name == "symbolic link":
        assert other.is_symlink() and other.resolve() == made
        assert made.stat().st_mode & 0o777 == mode
    else:
        assert made.stat().st_ino == other.stat().st_ino and made.stat().st_nlink == 2
    with h5py.File(made, "r") as f:
        assert list(f) == ["rows"] and len(f["rows/ind/m"]) == 80


def _column(kind, batch, n):
    """Batch `batch` (of n rows) of a column of raw values of the kind named."""
    col = np.empty(n, dtype=object)
    if kind == "numbers":
        col[:] = np.random.default_rng(batch).normal(size=n)
    elif kind == "text that widens":
        col[:] = [f"{'x' * (5 * batch)}{i}" for i in range(n)]
    elif kind == "mixed values":
        col[:] = [i if i % 3 else None for i in range(n)]
    elif kind == "numbers, then a missing one":
        col[:] = np.arange(n) * 0.5
        if batch == 2:
            col[0] = None
    elif kind == "integers, then fractions":
        col[:] = np.arange(n) + (0.5 if batch >= 2 else 0)
    return col


@pytest.mark.parametrize("column", ["numbers", "text that widens", "mixed values",
                                    "numbers, then a missing one", "integers, then fractions"])
@pytest.mark.parametrize("kind", ["new", "e54eb45", "aeb09ba"])
def test_a_file_holding_the_users_objects_keeps_its_size_when_built_on_again(
        kind, column, tmp_path):
    """The rows a build drops free room that the next build's chunks take again while the
    file is open: a file of the user's built on run after run keeps its size but for a few of
    HDF5's own blocks, whatever the kind of its columns. (Before: the package's text attributes
    and HDF5's variable-length text kept in heaps, and datasets rewritten to take a wider kind,
    left room no later chunk fitted, and each build added up to a chunk.)"""
    from quilmarest.data._hdf5 import H5RowStore

    path = users_file(kind, tmp_path / "mine.h5")
    mine = users_own(path)
    sizes, n = [], 300
    for k in range(8):
        store = H5RowStore(lambda: str(path))
        store.reset()
        rng = np.random.default_rng(k)
        for b in range(4):
            store.append(np.arange(b * n, (b + 1) * n),
                         {"X": rng.normal(size=(n, 3)), "y": rng.integers(0, 3, n),
                          "orig": _column(column, b, n)[:, None]})
        read = store.read(None, ["orig"])["orig"][:, 0]
        store.close()
        sizes.append(path.stat().st_size)
    assert sizes[-1] - sizes[2] < 16 << 10, sizes
    assert users_own(path) == mine
    sent = np.concatenate([_column(column, b, n) for b in range(4)])
    # (the store gives numbers back as its columns' type; the manager restores each kind)
    plain = lambda values: [v if v is None or isinstance(v, str) else float(v) for v in values]
    assert plain(read) == plain(sent)
