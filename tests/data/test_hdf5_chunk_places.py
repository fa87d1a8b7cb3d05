"""Where each chunk of the package's rows lies in the file, which tells the rows a stopped
program left unfinished: HDF5's walk of a dataset's chunks (h5py 3.8 with HDF5 1.12.3 or
later), else each chunk looked up where it starts (h5py 3.0 with HDF5 1.10.5 or later), the
road forced here on really built files. Both find the same places and the same chunks beyond
the end of a file; a check that cannot run sets no rows aside; an HDF5 that tells no chunk's
place is refused by name."""

import struct
import types
import warnings

import numpy as np
import pytest

from .hdf5_kill_program import KINDS, users_file, users_own
from .test_hdf5_kills import refused_taking_up
from .test_hdf5_links import built_on, manager

pytest.importorskip("h5py")


def store_file(path):
    """An HDF5 file of the store's rows (5000 rows of a matrix and two vectors), closed."""
    from quilmarest.data._hdf5 import H5RowStore

    store = H5RowStore(lambda: str(path))
    store.reset()
    n = 5000
    store.append(np.arange(n), {"X": np.random.default_rng(0).normal(size=(n, 3)),
                                "y": np.arange(n) % 2})
    store.close()
    return path


def chunked(path):
    """{name: dataset} of the chunked datasets of the file `path` open for reading."""
    import h5py

    f = h5py.File(path, "r")
    found = {}

    def visit(name, o):
        if isinstance(o, h5py.Dataset) and o.chunks:
            found[name] = o

    f.visititems(visit)
    return f, found


@pytest.mark.parametrize("kind", ("this release's store",) + KINDS[1:])
def test_both_roads_find_the_same_chunk_places(kind, tmp_path):
    """On a file of the store's rows, and on the files earlier releases built on."""
    from quilmarest.data._hdf5 import _ends_looked_up, _ends_walked

    path = store_file(tmp_path / "rows.h5") if kind not in KINDS else \
        users_file(kind, tmp_path / "rows.h5")
    f, found = chunked(path)
    with f:
        assert {"rows/ind/m", "rows/X/m"} <= set(found)
        for name, d in found.items():
            looked_up = _ends_looked_up(d)
            assert looked_up and max(looked_up) <= f.id.get_filesize()
            walked = _ends_walked(d)  # None where this h5py has no walk
            assert walked is None or sorted(walked) == sorted(looked_up), name


def cut_short(path, by=4096):
    """The file `path` cut `by` bytes short of its end, its superblock (version 0, as h5py
    writes by default) saying it ends there: HDF5 opens it, and the last chunk of its rows
    reaches beyond the end, as a kill before the chunk's bytes reached the disk leaves it."""
    data = bytearray(path.read_bytes())
    assert data[:9] == b"\x89HDF\r\n\x1a\n\x00"
    end = len(data) - by
    data[40:48] = struct.pack("<Q", end)  # the end-of-file address
    path.write_bytes(bytes(data[:end]))
    return path


class _NoWalk:
    """A dataset's id whose h5py has the walk of chunks, but not its HDF5."""

    def chunk_iter(self, fn):
        raise NotImplementedError("chunk_iter needs HDF5 1.12.3 or later")


def _walk_not_implemented(d):
    from quilmarest.data._hdf5 import _ends_walked

    return _ends_walked(types.SimpleNamespace(id=_NoWalk()))


# The roads the places of chunks are found by, as this h5py takes them or forced.
ROADS = {"as this h5py takes them": None, "looked up": ("_ends_looked_up",),
         "a walk HDF5 has not, then looked up": (_walk_not_implemented, "_ends_looked_up"),
         "none can run": ()}


def force(monkeypatch, road):
    from quilmarest.data import _hdf5

    if ROADS[road] is not None:
        monkeypatch.setattr(_hdf5, "_CHUNK_ROADS", tuple(
            getattr(_hdf5, r) if isinstance(r, str) else r for r in ROADS[road]))


@pytest.mark.parametrize("read", ["open_existing", "digest"])
@pytest.mark.parametrize("road", ["as this h5py takes them", "looked up",
                                  "a walk HDF5 has not, then looked up"])
def test_chunks_beyond_the_end_of_the_file_are_refused_by_name_on_each_road(
        road, read, tmp_path, monkeypatch):
    force(monkeypatch, road)
    path = cut_short(store_file(tmp_path / "rows.h5"))
    refused_taking_up(path, read, "'/rows/y/m': chunks beyond the end of the file")


def test_a_road_this_h5py_cannot_take_gives_way():
    from quilmarest.data._hdf5 import _ends_looked_up, _ends_walked

    none = types.SimpleNamespace(id=object())
    assert _ends_walked(none) is None and _ends_looked_up(none) is None
    assert _ends_walked(types.SimpleNamespace(id=_NoWalk())) is None


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("road", ["looked up", "a walk HDF5 has not, then looked up",
                                  "none can run"])
def test_a_service_goes_on_whichever_road_its_chunks_are_checked_by(
        road, kind, tmp_path, monkeypatch):
    """Built on a new file of the user's or one an earlier release built on, saved, built on
    the file again, and the save loaded given a manager on it: nothing set aside, nothing
    warned, the save's rows served as saved, the user's objects kept."""
    import h5py

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    force(monkeypatch, road)
    path = users_file(kind, tmp_path / "mine" / "mine.h5")
    mine = users_own(path)

    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        s = built_on(path, tmp_path / "first")
        try:
            served = s.get_coreset(tree_idx=0, level=0)["ind"].tolist()
            saved = s.save(str(tmp_path / "saves"))
        finally:
            s._cleanup()
        again = built_on(path, tmp_path / "again")
        try:
            assert again.get_coreset(tree_idx=0, level=0)["ind"].tolist() == served
        finally:
            again._cleanup()
        loaded = CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "loaded"),
                                            data_manager=manager(path))
        try:
            assert loaded.get_coreset(tree_idx=0, level=0)["ind"].tolist() == served
        finally:
            loaded._cleanup()
    with h5py.File(path, "r") as f:
        assert not [name for name in f if name.startswith("rows_")]
    assert users_own(path) == mine


def test_an_hdf5_that_tells_no_chunks_place_is_refused_by_name(monkeypatch):
    import h5py

    from quilmarest.data import _hdf5

    old = types.SimpleNamespace(h5d=types.SimpleNamespace(DatasetID=object),
                                version=types.SimpleNamespace(version="3.7.0",
                                                              hdf5_version="1.10.4"))
    monkeypatch.setattr(_hdf5, "_hdf5_checked", False)
    with pytest.raises(ImportError, match=r"^The HDF5 data manager needs h5py built with HDF5 "
                                          r"1\.10\.5 or later \(this h5py 3\.7\.0 is built with "
                                          r"HDF5 1\.10\.4\)"):
        _hdf5._refuse_old_hdf5(old)
    _hdf5._refuse_old_hdf5(h5py)
    assert _hdf5._hdf5_checked
