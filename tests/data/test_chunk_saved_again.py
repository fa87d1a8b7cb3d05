"""A chunk id saved again (the buffer, which every tree of a service saves at every build) is
served by node as its latest save holds it, while every row it was given stays found by id, on
the SQLite, HDF5 and in-memory data managers: fresh, after changes of those rows, loaded from a
save and after a failed build; the in-memory manager keeps of the chunk's rows those the trees'
buffers hold once every tree saved its own."""

import json
import os
import shutil

import numpy as np
import pytest

from quilmarest.data import resolve_manager_cls
from quilmarest.data._hdf5 import DMSchemaHDF5
from quilmarest.data.common import Dataset, DataParams, DMSchemaSqlite, TargetField
from quilmarest.data.manager import DataManagerHDF5, DataManagerMemory
from quilmarest.data.sql import DataManagerSqlite

from .frames import mixed_frame

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")
KINDS = ["memory", "sqlite", "hdf5"]


def make(kind, tmp_path):
    params = DataParams(target=TargetField("y"))
    if kind == "memory":
        return DataManagerMemory(data_params=params)
    cls, schema = ((DataManagerHDF5, DMSchemaHDF5()) if kind == "hdf5"
                   else (DataManagerSqlite, DMSchemaSqlite()))
    return cls(schema, working_directory=str(tmp_path / "w"), data_params=params)


def save_and_load(dm, tmp_path, name="saved"):
    where = tmp_path / name
    where.mkdir()
    schema = dm.save(str(where))
    cls = resolve_manager_cls(type(dm).__name__)
    loaded = cls.load(cls.schema_cls(**schema) if schema else None,
                      working_directory=str(tmp_path / f"w_{name}"), load_dir=str(where))
    dm.close()
    return loaded


def rows(ds, start, stop):
    return Dataset(*(None if f is None else f[start:stop] for f in ds))


def first_batch(dm):
    """Rows 0-29: a leaf keeps 3 of rows 0-9; rows 10-29 wait in the buffer, which two trees
    save whole."""
    df = mixed_frame(40)
    first, = dm.init_and_preprocess([df.iloc[:30]])
    dm.save_selected_samples_async(rows(first, 0, 10), [0, 4, 8], "leaf")
    for _ in range(2):
        dm.save_selected_samples_async(rows(first, 10, 30), None, "buffer")
    dm.commit()
    return df, first


def next_batch(dm, df, first):
    """Rows 30-39: rows 10-24 of the buffer go into a leaf that keeps 2 of them, and the
    buffer is saved again with rows 25-39."""
    second, = dm.init_and_preprocess([df.iloc[30:]])
    dm.save_selected_samples_async(rows(first, 10, 25), [12, 18], "leaf2")
    dm.save_selected_samples_async(
        Dataset(*(None if a is None else np.concatenate([a[25:], b])
                  for a, b in zip(first, second))), None, "buffer")
    dm.commit()
    return second


def stored(dm):
    df, first = first_batch(dm)
    second = next_batch(dm, df, first)
    X = np.concatenate([first.X, second.X])
    y = np.concatenate([first.y, second.y])
    return X, y


def check_rows(dm, X, y, ids):
    """The rows of `ids` (positions in X and y) are served by id, and no others."""
    got = dm.get_by_index(np.arange(40))
    order = np.argsort(got.ind)
    assert np.asarray(got.ind)[order].tolist() == list(ids)
    np.testing.assert_array_equal(np.asarray(got.X, dtype=float)[order], X[list(ids)])
    np.testing.assert_array_equal(np.asarray(got.y)[order], y[list(ids)])


def check_nodes(dm, buffer_ids):
    assert sorted(dm.get_by_nodes(["buffer"]).ind.tolist()) == buffer_ids
    assert sorted(dm.get_by_nodes(["leaf2"]).ind.tolist()) == [12, 18]
    # the chunk's every row is its latest save's
    assert sorted(np.asarray(dm.chunk_rows(["buffer"])[0]).tolist()) == buffer_ids


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("state", ["fresh", "loaded"])
def test_every_row_stays_found_and_the_chunk_serves_its_latest_save(kind, state, tmp_path):
    dm = make(kind, tmp_path)
    X, y = stored(dm)
    if state == "loaded":
        dm = save_and_load(dm, tmp_path)
    try:
        check_rows(dm, X, y, [0, 4, 8] + list(range(10, 40)))
        check_nodes(dm, list(range(25, 40)))
    finally:
        dm.close()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("state", ["fresh", "loaded"])
def test_changes_reach_the_rows_of_earlier_saves(kind, state, tmp_path):
    dm = make(kind, tmp_path)
    X, y = stored(dm)
    # 11 and 14 only the earlier saves of the buffer held, 31 its latest
    new_y = {11: 1 - y[11], 31: 1 - y[31]}
    dm.replace([11, 31], y=np.array(list(new_y.values())))
    y[list(new_y)] = list(new_y.values())
    X[14] = X[14] + 1
    dm.replace([14], X=X[[14]])
    dm.remove([13, 30])
    if state == "loaded":
        dm = save_and_load(dm, tmp_path)
    try:
        check_rows(dm, X, y, [0, 4, 8, 10, 11, 12] + list(range(14, 30)) + list(range(31, 40)))
        # (the in-memory manager serves removed rows by node too: the tree drops them)
        by_node = set(dm.get_by_nodes(["buffer"]).ind.tolist()) - {30}
        assert sorted(by_node) == list(range(25, 30)) + list(range(31, 40))
        assert sorted(dm.get_removed().tolist()) == [13, 30]
    finally:
        dm.close()


@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_build_leaves_the_chunk_as_it_was(kind, tmp_path):
    dm = make(kind, tmp_path)
    df, first = first_batch(dm)
    checkpoint = dm.build_checkpoint()
    next_batch(dm, df, first)
    dm.build_rollback(checkpoint)
    try:
        check_rows(dm, first.X, first.y, [0, 4, 8] + list(range(10, 30)))
        assert sorted(dm.get_by_nodes(["buffer"]).ind.tolist()) == list(range(10, 30))
    finally:
        dm.close()


def test_removing_a_chunk_takes_the_rows_of_its_earlier_saves(tmp_path):
    dm = make("memory", tmp_path)
    X, y = stored(dm)
    dm.remove_nodes(["buffer"])
    check_rows(dm, X, y, [0, 4, 8, 12, 18])


def test_memory_saves_of_before_and_of_now_load_both_ways(tmp_path):
    # a save made before rows of earlier saves of a chunk were kept: its rows file holds
    # each chunk's latest save alone
    before = str(tmp_path / "before")
    shutil.copytree(os.path.join(FIXTURES, "memory_saved_before"), before)
    with open(os.path.join(before, "schema.json")) as f:
        schema = json.load(f)
    dm = DataManagerMemory.load(DataManagerMemory.schema_cls(**schema),
                                working_directory=str(tmp_path / "w"), load_dir=before)
    X, y = stored(make("memory", tmp_path))
    check_rows(dm, X, y, [0, 4, 8, 12, 18] + list(range(25, 40)))
    check_nodes(dm, list(range(25, 40)))

    # a save made now keeps each chunk's latest rows where loaders of before read them
    now = make("memory", tmp_path)
    stored(now)
    where = tmp_path / "now"
    where.mkdir()
    now.save(str(where))
    with np.load(str(where / "data_manager_rows.npz"), allow_pickle=False) as z:
        keys = json.loads(str(z["keys"]))
        latest = {key: sorted(z[f"{k}_ind"].tolist()) for k, key in enumerate(keys)}
    assert latest == {"leaf": [0, 4, 8], "buffer": list(range(25, 40)), "leaf2": [12, 18]}


# the buffers the trees hold once each saved its own: one tree behind the other (rows 10-29
# and 25-39), both at rows 25-39, or none holding a buffer (every row went into leaves)
@pytest.mark.parametrize("held, ids, buffer_ids", [
    ([range(10, 30), range(25, 40)], [0, 4, 8] + list(range(10, 40)), list(range(25, 40))),
    ([range(25, 40)] * 2, [0, 4, 8, 12, 18] + list(range(25, 40)), list(range(25, 40))),
    ([], [0, 4, 8, 12, 18], []),
])
@pytest.mark.parametrize("state", ["fresh", "loaded"])
def test_memory_keeps_of_the_buffer_the_rows_the_trees_buffers_hold(held, ids, buffer_ids,
                                                                      state, tmp_path):
    dm = make("memory", tmp_path)
    X, y = stored(dm)
    if state == "loaded":
        dm = save_and_load(dm, tmp_path)
    try:
        dm.keep_held_rows("buffer", [np.array(h) for h in held])
        check_rows(dm, X, y, ids)
        assert sorted(dm.get_by_nodes(["buffer"]).ind.tolist()) == buffer_ids
        assert sorted(dm.get_by_nodes(["leaf2"]).ind.tolist()) == [12, 18]
        # a save holds the rows left
        check_rows(save_and_load(dm, tmp_path, "again"), X, y, ids)
    finally:
        dm.close()
