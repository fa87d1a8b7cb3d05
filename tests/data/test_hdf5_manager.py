"""The HDF5 data manager against the SQLite one on the same operations, and what only the HDF5
store has to get right: its id index over many appends and deletions, columns whose type
changes, compacted saved copies, in-memory stores and the refusals."""

import subprocess
import sys

import h5py
import numpy as np
import pytest

from quilmarest.data import DMSchemaHDF5, _hdf5
from quilmarest.data._hdf5 import H5RowStore
from quilmarest.data.common import DataParams, Dataset, DMSchemaSqlite, TargetField
from quilmarest.data.manager import DataManagerHDF5
from quilmarest.data.sql import DataManagerSqlite

from .frames import mixed_frame


def managers(tmp_path, **params):
    params.setdefault("target", TargetField("y"))
    return {
        "sqlite": DataManagerSqlite(DMSchemaSqlite(), working_directory=str(tmp_path / "s"),
                                    data_params=DataParams(**params)),
        "hdf5": DataManagerHDF5(DMSchemaHDF5(), working_directory=str(tmp_path / "h"),
                                data_params=DataParams(**params)),
    }


def by_id(ds, with_props=False):
    """Fields of a read, rows in id order."""
    order = np.argsort(np.asarray(ds.ind), kind="stable")
    out = [np.asarray(ds.ind)[order], np.asarray(ds.X, dtype=float)[order],
           np.asarray(ds.y)[order]]
    if with_props:
        out.append(np.asarray(ds.props)[order])
    return out


def assert_same(a, b, with_props=False):
    for x, y in zip(by_id(a, with_props), by_id(b, with_props)):
        if x.dtype.kind == "f":
            np.testing.assert_allclose(x, y, equal_nan=True)
        else:
            assert x.tolist() == y.tolist()


def run_script(dm):
    """Stores three nodes (overlapping rows: the first stored row wins), replaces, removes."""
    df = mixed_frame(300).assign(key=[f"k{i:03d}" for i in range(300)])
    batches = list(dm.init_and_preprocess([df.iloc[:120], df.iloc[120:]]))
    dm.save_selected_samples_async(batches[0], None, "a")
    dm.save_selected_samples_async(batches[1], batches[1].ind[::3], "b")
    # the same ids again with other values: the stored rows stay
    again = batches[1]._replace(X=np.zeros_like(batches[1].X), y=np.full(len(batches[1].y), 7))
    dm.save_selected_samples_async(again, again.ind[:30], "c")
    dm.replace(["k010", "k123", "k126"], y=[5, 6, 7])
    dm.remove(["k000", "k126", "k200"])
    dm.commit()
    return batches


def test_same_rows_as_the_sqlite_manager(tmp_path):
    dms = managers(tmp_path, index="key", seq_column={"name": "day", "granularity": "D"})
    for dm in dms.values():
        run_script(dm)
    s, h = dms["sqlite"], dms["hdf5"]
    ids = [f"k{i:03d}" for i in range(300)] + ["nope"]
    assert_same(s.get_by_index(ids, with_props=True), h.get_by_index(ids, with_props=True),
                with_props=True)
    got = h.get_by_index(["k010", "k123", "k126", "k000"])
    assert sorted(got.ind) == ["k010", "k123"] and sorted(got.y.tolist()) == [5, 6]
    assert_same(s.get_by_index(ids, with_removed=True), h.get_by_index(ids, with_removed=True))
    for node in ("a", "b", "c"):
        assert h.get_by_nodes([node]).ind.tolist() == s.get_by_nodes([node]).ind.tolist()
    sizes = [len(b.ind) for b in h.read_data(50)]
    assert sizes == [50, 50, 50, 48] and sizes == [len(b.ind) for b in s.read_data(50)]
    assert_same(next(iter(s.read_data(1000))), next(iter(h.read_data(1000))))
    for dm in dms.values():
        dm.close()


def test_save_and_load_keep_only_live_rows(tmp_path):
    dm = managers(tmp_path, index="key")["hdf5"]
    run_script(dm)
    before = dm.get_by_index(None, with_props=True)
    where = tmp_path / "saved"
    where.mkdir()
    schema = dm.save(str(where))
    assert schema["h5_file"] == "quilmarest_samples.h5" and schema["in_memory"] is False
    with h5py.File(where / schema["h5_file"], "r") as f:
        assert len(f["rows/ind/0"]) == len(before.ind) == 198  # text ids: one text column
        assert f["rows/X/m"].chunks is not None and f["rows/X/m"].maxshape[0] is None
    dm.close()
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**schema), working_directory=str(tmp_path / "w2"),
                                  load_dir=str(where))
    assert loaded.h5_file == str(tmp_path / "w2" / "quilmarest_samples.h5")
    assert_same(before, loaded.get_by_index(None))
    assert sorted(loaded.get_removed()) == ["k000", "k126", "k200"]
    # the loaded store goes on taking rows, and keeps refusing ids stored before
    batch = next(loaded.init_and_preprocess([mixed_frame(5).assign(key=list("vwxyz"))]))
    loaded.save_selected_samples_async(batch, None, "d")
    assert len(loaded.get_by_index(None).ind) == 203
    loaded.close()


@pytest.mark.parametrize("name", ["../escape.h5", "/tmp/abs.h5", "", ".."])
def test_load_takes_only_a_bare_file_name(tmp_path, name):
    with pytest.raises(ValueError, match="bare file name"):
        DataManagerHDF5.load(DMSchemaHDF5(h5_file=name), working_directory=str(tmp_path),
                             load_dir=str(tmp_path))


def test_in_memory_store_and_its_saved_copy(tmp_path):
    dm = DataManagerHDF5(DMSchemaHDF5(in_memory=True), data_params=DataParams(target="y"))
    batch = next(dm.init_and_preprocess([mixed_frame(40)]))
    dm.save_selected_samples_async(batch, None, "n")
    dm.close()  # an in-memory store lives as long as the manager
    assert len(dm.get_by_index(np.arange(40)).ind) == 40
    assert not list(tmp_path.iterdir())
    dm.remove([1, 2])
    where = tmp_path / "saved"
    where.mkdir()
    schema = dm.save(str(where))
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**schema), working_directory=str(tmp_path / "w"),
                                  load_dir=str(where))
    assert sorted(loaded.get_by_index(np.arange(40)).ind) == [i for i in range(40) if i not in (1, 2)]


def test_columns_whose_type_changes_keep_every_value(tmp_path):
    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    props = np.array([[1, "a"], [2, "b"]], dtype=object)
    store.append(np.array([1, 2]), {"y": np.array([0, 1]), "props": props})
    # text targets after integer ones, a number among text props, a float after integers
    store.append(np.array([3, 4]), {"y": np.array(["x", "y"], dtype=object),
                                    "props": np.array([[2.5, 7], [None, "c"]], dtype=object)})
    store.write(np.array([1]), "y", np.array([1.5]))
    got = store.read(store.positions_of([1, 2, 3, 4]), ("ind", "y", "props"))
    assert got["y"].tolist() == [1.5, 1, "x", "y"]
    assert got["props"].tolist() == [[1.0, "a"], [2.0, "b"], [2.5, 7], [None, "c"]]
    assert got["props"][3, 1] == "c" and got["props"][2, 1] == 7
    # text: longer values widen the column, non-ASCII and trailing NULs come back as given
    text = H5RowStore(lambda: str(tmp_path / "text.h5"))
    values = ["a", "much longer é", "nul\x00", ""]
    for i, v in enumerate(values):
        text.append(np.array([i]), {"y": np.array([v], dtype=object)})
    assert text.read(None, ("y",))["y"].tolist() == values



def test_mixed_columns_keep_values_that_hash_alike(tmp_path):
    # each distinct value is written and read once: values equal as keys but not as values
    # (True, 1, 1.0; 0.0 and -0.0; NaN) and repeated lists must still come back each as given
    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    values = [True, 1, 1.0, -0.0, 0.0, float("nan"), 2**70, np.int64(1), False, 0, "1", None,
              [1, 2], [1, 2], b"1", True, 1, 1.0, -0.0, 0.0]
    col = np.empty(len(values), dtype=object)
    col[:] = values
    store.append(np.arange(len(values)), {"y": col})
    got = store.read(None, ("y",))["y"]
    assert [type(v) for v in got] == [int if type(v) is np.int64 else type(v) for v in values]
    assert [repr(v) for v in got] == [repr(v) if type(v) is not np.int64 else "1"
                                      for v in values]
    assert got[12] is not got[13]  # (a list changed in place changes one row)


def _random_ids(rng, step):
    return rng.integers(0, 3000, size=int(rng.integers(1, 400)))


def _ascending_ids(rng, step):
    # a stream's chunks: generated ids, a sorted share of each chunk kept
    return np.sort(rng.choice(np.arange(step * 100, step * 100 + 100), size=30, replace=False))


def _stragglers(rng, step):
    # now and then ids seen before: stored already, deleted and stored again, or new
    ids = _ascending_ids(rng, step)
    return np.concatenate([ids, rng.integers(0, step * 100 + 1, size=3)]) if step % 7 == 6 \
        else ids


def _text_ids(rng, step):
    return np.array([f"k{i:04d}" for i in _random_ids(rng, step)], dtype=object)


def _text_of_many_lengths(rng, step):
    # each batch as long as its longest id: segments and lookups of other widths
    return np.array(["é" * (i % 3) + f"k{i}" for i in _random_ids(rng, step) * (step % 4 + 1)],
                    dtype=object)


@pytest.mark.parametrize("make_ids", [_random_ids, _ascending_ids, _stragglers, _text_ids,
                                      _text_of_many_lengths],
                         ids=["random", "ascending", "ascending with stragglers", "text",
                              "text of many lengths"])
@pytest.mark.parametrize("single", [0, 8], ids=["batches", "single rows first"])
@pytest.mark.parametrize("filters", [False, True], ids=["", "filters on small segments"])
def test_id_index_over_many_appends_and_deletions(tmp_path, monkeypatch, make_ids, single,
                                                  filters):
    """The store against a plain dictionary: first stored row wins, deleted ids can be stored
    again, lookups hit only live rows, also once the file is opened again. With `single`, the
    first ids of a batch are stored one by one (segments of one id each, merged up); with
    `filters`, segments of a few ids already keep a filter of their ids."""
    if filters:
        monkeypatch.setattr(_hdf5, "_FILTER_MIN", 16)
    rng = np.random.default_rng(3)
    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    model = {}
    for step in range(40):
        ids = make_ids(rng, step)
        values = rng.random(len(ids))
        parts = [slice(i, i + 1) for i in range(min(single, len(ids)))] + \
            [slice(min(single, len(ids)), len(ids))]
        for part in parts:
            store.append(ids[part], {"X": values[part].reshape(-1, 1)})
        for i, v in zip(ids.tolist(), values.tolist()):
            model.setdefault(i, v)
        if step % 3 == 2:
            gone = rng.choice(np.array(list(model)), size=min(50, len(model)),
                              replace=False)
            store.delete(gone)
            for i in gone.tolist():
                model.pop(i)
        # a lookup visits one segment per size class at most: their classes fall
        classes = [len(seg).bit_length() for seg in store._segments]
        assert classes == sorted(set(classes), reverse=True)
    stored = sorted(model, key=str)
    # ids never stored: a text one longer than any stored
    query = np.array(stored + (["k9999", "k" * 40] if isinstance(stored[0], str) else [10 ** 9]),
                     dtype=object if isinstance(stored[0], str) else np.int64)

    def check(store):
        got = store.read(store.positions_of(query), ("ind", "X"))
        assert len(got["ind"]) == len(model)
        assert dict(zip(got["ind"].tolist(), got["X"][:, 0].tolist())) == model
        assert store.n_live == len(model)
        found, _ = store.lookup(query[::-1])
        assert found.sum() == len(model) and not found[0]
        # ids of the other kind (text for numbers, numbers for text) are none of them
        other = np.arange(5) if query.dtype == object else query.astype(str).astype(object)
        assert not store.lookup(other)[0].any()

    check(store)
    live = str(tmp_path / "live.h5")
    store.copy_live(live)
    again = H5RowStore(lambda: live)
    again.open_existing()
    check(again)


@pytest.mark.parametrize("text", [False, True], ids=["int64 ids", "text ids"])
def test_id_index_of_large_segments_in_no_order(tmp_path, text):
    """Segments large enough to keep a filter of their ids: every stored id is found at its
    row, deleted and never stored ones are not."""
    rng = np.random.default_rng(7)
    ids = rng.choice(1 << 40, size=150_000, replace=False)
    if text:
        ids = np.array([f"id{i}" for i in ids.tolist()], dtype=object)
    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    for part in np.array_split(np.arange(len(ids)), 3):
        store.append(ids[part], {"X": part.reshape(-1, 1).astype(float)})
    gone = ids[::5]
    store.delete(gone)
    absent = np.array([f"no{i}" for i in range(20_000)], dtype=object) if text \
        else rng.integers(1 << 41, 1 << 42, 20_000)
    query = np.concatenate([ids, absent])[rng.permutation(len(ids) + len(absent))]
    found, pos = store.lookup(query)
    live = set(ids.tolist()) - set(gone.tolist())
    assert found.tolist() == [v in live for v in query.tolist()]
    # rows were stored in id order: each id's row is its place among the ids
    place = {v: k for k, v in enumerate(ids.tolist())}
    assert pos[found].tolist() == [place[v] for v in query[found].tolist()]
    assert any(seg.filter is not None for seg in store._segments)


@pytest.mark.parametrize("order", ["stream", "chunks shuffled"])
def test_id_index_of_a_stream_keeps_the_ids_alone(tmp_path, order):
    """The selections of a stream's chunks (ascending ids within a chunk, chunks one after the
    other or stored in the order parallel work ends) cost the index their ids, not a position
    each as well; every id is found at its row."""
    rng = np.random.default_rng(5)
    chunks = [np.sort(rng.choice(np.arange(k * 1000, (k + 1) * 1000), 140, replace=False))
              for k in range(300)]
    if order == "chunks shuffled":
        chunks = [chunks[k] for k in rng.permutation(len(chunks))]
    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    for ids in chunks:
        store.append(ids, {"X": (ids * 0.5).reshape(-1, 1)})
    ids = np.concatenate(chunks)
    assert all(seg.pos is None for seg in store._segments)
    held = sum(seg.keys.nbytes + seg.run_at.nbytes + seg.run_pos.nbytes
               for seg in store._segments)
    assert held < 8.5 * len(ids)
    found, pos = store.lookup(ids[::-1])
    assert found.all()
    np.testing.assert_array_equal(pos, np.arange(len(ids))[::-1])
    got = store.read(store.positions_of(ids[:500]), ("ind", "X"))
    np.testing.assert_array_equal(got["X"][:, 0], got["ind"] * 0.5)


def _segment(keys, start):
    """The index segment of the rows `start`, `start` + 1, ... whose ids are `keys` (text as
    the store keeps it)."""
    keys = H5RowStore._key(np.asarray(keys, dtype=object if isinstance(keys[0], str) else None)
                           if len(keys) else np.zeros(0, dtype=np.int64))
    return _hdf5._Segment.of(keys, start)


def _merged_by_sort(segments, alive):
    """The segments' live ids laid end to end, a stable sort, and the positions of their rows."""
    keys, pos = [], []
    for seg in segments:
        at = seg.positions(np.arange(len(seg)))
        keys.append(seg.keys[alive[at]])
        pos.append(at[alive[at]])
    keys, pos = np.concatenate(keys), np.concatenate(pos)
    order = np.argsort(keys, kind="stable")
    return _hdf5._Segment.compact(keys[order], pos[order])


def _text(ids, pad=""):
    return [f"{pad}{i}" for i in ids]


# (ids of each segment, oldest first; dead positions)
MERGES = {
    "ascending": ([np.arange(0, 300), np.arange(300, 420), np.arange(420, 430)], []),
    "ascending, dead rows": ([np.arange(0, 300), np.arange(300, 420), np.arange(420, 430)],
                             [5, 6, 299, 300, 429]),
    "random": ([np.random.default_rng(1).permutation(5000)[:k] * 7 + k for k in (600, 90, 40)],
               []),
    "repeats": ([[5, 3, 3, 9, 1], [3, 5, 5, 0], [9, 9, 2], [3]], []),
    "repeats, first rows dead": ([[5, 3, 3, 9, 1], [3, 5, 5, 0], [9, 9, 2], [3]], [0, 1, 3, 5]),
    "empty and dead middle segments": ([[10, 11, 12, 13], [], [20, 21], [1], [2]], [4, 5]),
    "every row dead": ([[4, 2], [3, 1]], [0, 1, 2, 3]),
    "runs and positions": ([np.arange(100, 400), [7, 500, 3, 250, 1], np.arange(0, 50)],
                           [0, 302]),
    "extreme int64": ([[-2 ** 63, 0, 2 ** 63 - 1], [2 ** 63 - 1, -2 ** 63]], []),
    "text": ([_text([5, 3, 3, 9, 1], "k"), _text(range(20), "k"), _text([3], "k")], [2]),
    "text of several widths": ([_text([12345, 7, 999]), _text([7, 7], "é"), _text([1, 12]),
                                _text([70], "x" * 20)], [3]),
    "text, a prefix of another": ([["ab", "abc", "a"], ["a", "ab", "b"], ["abcd"]], []),
    "text ascending, several widths": ([["a", "b"], ["c", "dé"], ["eeeee"]], []),
    # more ids than a block of the merges
    "two large": ([np.random.default_rng(k).integers(0, 2 ** 62, 20_000) for k in (1, 2)], []),
    "many, repeats and dead rows": (
        [np.random.default_rng(k).integers(0, 40_000, n) for k, n in
         enumerate((30_000, 12_000, 9_000, 5_000, 4_097))], list(range(0, 60_000, 7))),
    "many texts of several widths": (
        [_text(np.random.default_rng(k).integers(0, 10 ** k, n), "k" * k) for k, n in
         enumerate((9_000, 5_000, 4_100), start=2)], list(range(0, 18_000, 5))),
}


@pytest.mark.parametrize("segments,dead", list(MERGES.values()), ids=list(MERGES))
@pytest.mark.parametrize("shuffled", [False, True], ids=["rows in id order", "rows shuffled"])
def test_id_index_merge_is_a_stable_sort(segments, dead, shuffled):
    """Merged index segments hold what a stable sort of their live ids gives, bit for bit:
    the same ids in the same dtype, an id's rows in stored order, positions kept as runs
    exactly where the sorted road keeps them."""
    rng = np.random.default_rng(9)
    segs, start = [], 0
    for ids in segments:
        ids = list(ids)
        if shuffled:
            ids = [ids[i] for i in rng.permutation(len(ids))]
        segs.append(_segment(ids, start))
        start += len(ids)
    alive = np.ones(start + 3, dtype=bool)
    alive[dead] = False
    want = _merged_by_sort(segs, alive)
    got = _hdf5._Segment.merged(segs, alive, all_live=not dead)
    assert got.keys.dtype == want.keys.dtype
    np.testing.assert_array_equal(got.keys, want.keys)
    np.testing.assert_array_equal(got.positions(np.arange(len(got))),
                                  want.positions(np.arange(len(want))))
    # all live, ascending ids in runs: those runs laid end to end
    end_to_end = not dead and all(seg.pos is None and len(seg) for seg in segs) and \
        all(a.keys[-1] < b.keys[0] for a, b in zip(segs, segs[1:]))
    if not end_to_end:
        for name in ("pos", "run_at", "run_pos"):
            a, b = getattr(got, name), getattr(want, name)
            assert (a is None) == (b is None), name
            if a is not None:
                np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("keys", [
    np.array([], dtype=np.int64), np.array([7]), np.array([3, 3, 3, 8, 8, 2 ** 62]),
    np.array([-2 ** 63, -1, 0, 2 ** 63 - 1]), np.arange(0, 100_000, 3),
    np.array([b"a", b"ab", b"ab", b"b\xc3\xa9", b"\xff"]),
    np.array([b"id%d" % i for i in range(1000)]),
], ids=["empty", "one", "repeats", "extremes", "many", "text", "many texts"])
def test_id_index_searches_and_filters_as_numpy(keys):
    """The index's native search finds what NumPy's searchsorted finds, and a segment's filter
    of its ids holds the bits of the hashes its lookups test."""
    from quilmarest.core._chunkwork import key_filter, search_sorted

    keys = np.sort(keys)
    rng = np.random.default_rng(2)
    if keys.dtype.kind == "S":
        q = np.concatenate([keys, [b"", b"a\x00", b"aa", b"id5", b"\xff\xff", b"zz"]])
    else:
        q = np.concatenate([keys, keys + 1, rng.integers(-2 ** 63, 2 ** 63 - 1, 500),
                            [-2 ** 63, 2 ** 63 - 1]]).astype(np.int64)
    q = np.sort(q.astype(keys.dtype) if len(keys) else q)
    if len(keys):
        np.testing.assert_array_equal(search_sorted(keys, q), np.searchsorted(keys, q))
    for shift in (58, 50):
        flags = np.zeros(1 << (64 - shift), dtype=bool)
        flags[_hdf5._hashes(keys) >> np.uint64(shift)] = True
        np.testing.assert_array_equal(key_filter(keys, shift),
                                      np.packbits(flags, bitorder="little"))


def test_id_filters_hash_text_under_a_key_of_each_process():
    """The id index's filters hash text ids under a key each process draws for itself (so no
    ids can be made in advance to share their bits); within a process the hash stays put."""
    code = ("import numpy as np; from quilmarest.data._hdf5 import _hashes; "
            "k = np.array([b'r0001234', b'', b'a much longer text id than a word']); "
            "print(_hashes(k).tolist() == _hashes(k.astype('S40')).tolist(), _hashes(k).tolist())")
    runs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           check=True).stdout.split(" ", 1) for _ in range(2)]
    assert [same for same, _ in runs] == ["True", "True"]
    assert runs[0][1] != runs[1][1]


@pytest.mark.parametrize("text", [False, True], ids=["int64 ids", "text ids"])
def test_id_index_after_a_segment_of_dead_rows(tmp_path, text):
    """Ids stored after a whole segment's rows were deleted, then merged with it and the
    segments before: every live id is found at its row and is not stored twice."""
    def ids(*values):
        return np.array([f"k{v:02d}" for v in values], dtype=object) if text \
            else np.array(values)

    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    store.append(ids(10, 11, 12, 13), {"X": np.zeros((4, 1))})
    store.append(ids(20, 21), {"X": np.zeros((2, 1))})
    store.delete(ids(20, 21))
    store.append(ids(1), {"X": np.ones((1, 1))})
    store.append(ids(2), {"X": np.ones((1, 1))})
    found, pos = store.lookup(ids(1, 2, 10, 11, 12, 13, 20))
    assert found.tolist() == [True] * 6 + [False]
    assert pos[:6].tolist() == [6, 7, 0, 1, 2, 3]
    assert store.append(ids(1, 2, 13), {"X": np.full((3, 1), 5.0)}) == 0
    assert store.n_live == 6


def test_refusals(tmp_path, monkeypatch):
    dm = managers(tmp_path)["hdf5"]
    batch = next(dm.init_and_preprocess([mixed_frame(10)]))
    dm.save_selected_samples_async(batch, None, "n")
    with pytest.raises(NotImplementedError, match="SQL condition"):
        next(iter(dm._read_data(5, "y > 0")))
    with pytest.raises(TypeError, match="Argument 'chunk_size' has incorrect type"):
        dm._read_data(5.0)
    with pytest.raises(NotImplementedError):
        dm.remove_nodes(["n"])
    with pytest.raises(ValueError, match=r"rows of 'X' have shape \(3,\)"):
        dm._store.append(np.array([100]), {"X": np.zeros((1, 3))})
    dm.close()
    monkeypatch.setitem(sys.modules, "h5py", None)
    with pytest.raises(ImportError, match="needs h5py"):
        DataManagerHDF5(working_directory=str(tmp_path / "x"))


def test_empty_manager_reads_nothing(tmp_path):
    dm = managers(tmp_path)["hdf5"]
    assert dm.get_by_index([1, 2]).ind.size == 0
    assert list(dm.read_data(10)) == []
    assert dm.get_orig_by_index([1]).empty
    where = tmp_path / "saved"
    where.mkdir()
    schema = dm.save(str(where))
    loaded = DataManagerHDF5.load(DMSchemaHDF5(**schema), working_directory=str(tmp_path / "w"),
                                  load_dir=str(where))
    assert loaded.get_by_index([1]).ind.size == 0


def test_rows_without_props_or_weights_still_align(tmp_path):
    store = H5RowStore(lambda: str(tmp_path / "rows.h5"))
    store.append(np.array([1, 2]), {"X": np.ones((2, 1))})
    store.append(np.array([3]), {"X": np.ones((1, 1)), "w": np.array([2.0])})
    got = store.read(None, ("ind", "w"))
    assert got["ind"].tolist() == [1, 2, 3]
    np.testing.assert_array_equal(got["w"], [np.nan, np.nan, 2.0])
    assert isinstance(DataManagerHDF5(DMSchemaHDF5(in_memory=True)).get_by_index(None), Dataset)
