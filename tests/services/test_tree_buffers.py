"""The rows that wait in the buffers of a service's two trees (one optimized for training, one
for cleaning), which share one data manager and both save their buffer under the chunk id
"buffer": every row stays counted by every tree, on every data manager, over partial builds,
removal and target updates of buffered rows, and saves; the in-memory manager holds only the
rows the trees reach, whatever the batch sizes."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerMemory
from quilmarest.data.common import IndexField, TargetField
from quilmarest.services.coreset_tree._building import BuildMixin
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import frame


@pytest.fixture(params=["default", "memory"])
def service(request, dtc):
    """Makes two-tree classification services on the run's default data manager (SQLite or
    HDF5) and on the in-memory one."""
    def make(**kw):
        if request.param == "memory":
            kw["data_manager"] = DataManagerMemory()
        return dtc(optimized_for=["training", "cleaning"], **kw)

    return make


def feed(s, road, df):
    """Adds `df` to `s` by one road: frames, or arrays (features and targets apart)."""
    if road == "frames":
        s.partial_build_from_df(df, verbose=0)
    else:
        s.partial_build(df.drop(columns="y"), df["y"].to_numpy(), verbose=0)


def built(service, road, df, parts=3, first_build=False, **kw):
    """A service that took `df` in `parts` batches, the first one by a build when
    `first_build`."""
    s = service(data_params=None, **kw) if road == "arrays" else service(**kw)
    for k, part in enumerate(np.array_split(np.arange(len(df)), parts)):
        if k == 0 and first_build:
            if road == "frames":
                s.build_from_df(df.iloc[part], verbose=0)
            else:
                s.build(df.drop(columns="y").iloc[part], df["y"].to_numpy()[part], verbose=0)
        else:
            feed(s, road, df.iloc[part])
    return s


def assert_every_row_counted(s, df):
    """Every tree counts each row of `df` once, under its class, and finds the rows of its
    buffer in the data manager, by id and under the buffer's chunk id."""
    truth = df["y"].value_counts().to_dict()
    for i, tree in enumerate(s.trees):
        counts = s.get_coreset(level=0, tree_idx=i)["n_represents"]
        assert {k: v for k, v in counts.items() if v} == truth, f"tree {i}"
        if tree.buffer_node is not None:
            # the trees' buffers hold the same rows, which the latest save of the chunk
            # "buffer" holds (removed rows left out)
            assert tree.buffer_node.chunk_node_id == "buffer"
            removed = s.data_manager.get_removed()

            def live(ind):
                ind = np.asarray(ind)
                return sorted(ind[~np.isin(ind, removed)].tolist())

            ids = live(tree.buffer_node.build_indexes)
            assert live(s.data_manager.get_by_index(ids).ind) == ids, f"tree {i}"
            by_node = s.data_manager.get_by_nodes([tree.buffer_node.chunk_node_id]).ind
            assert live(by_node) == ids, f"tree {i}"


@pytest.mark.parametrize("road, first_build", [("frames", False), ("arrays", False),
                                               ("frames", True), ("arrays", True)])
def test_each_tree_keeps_its_buffer_over_builds_and_saves(service, road, first_build, tmp_path):
    df = frame(1700)
    s = built(service, road, df.iloc[:1300], first_build=first_build)
    assert all(t.buffer_node is not None for t in s.trees)
    assert_every_row_counted(s, df.iloc[:1300])

    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        assert_every_row_counted(loaded, df.iloc[:1300])
        for part in np.array_split(np.arange(1300, 1700), 2):
            feed(loaded, road, df.iloc[part])
        assert_every_row_counted(loaded, df)
    finally:
        loaded._cleanup()


# one coreset size: a tree of each purpose; two: two trees of each purpose
@pytest.mark.parametrize("sizes", [[60], [30, 90]])
@pytest.mark.parametrize("state", ["fresh", "loaded"])
def test_removal_and_target_updates_of_buffered_rows_count_on_every_tree(service, state, sizes,
                                                                         tmp_path):
    df = frame(1700)
    s = built(service, "frames", df.iloc[:1300], data_tuning_params={"coreset_size": sizes})
    assert len(s.trees) == 2 * len(sizes)
    if state == "loaded":
        s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")))
    try:
        held = [set(np.asarray(t.buffer_node.build_indexes).tolist()) for t in s.trees]
        waiting = np.array(sorted(set.intersection(*held)))
        assert len(waiting) >= 12
        rows = df.iloc[:1300].copy()

        gone = waiting[:3]
        s.remove_samples(gone)
        rows = rows.drop(index=gone)
        changed = waiting[3:8]
        s.update_targets(changed, 1 - rows.loc[changed, "y"].to_numpy())
        rows.loc[changed, "y"] = 1 - rows.loc[changed, "y"]
        picked = set(waiting[8:11].tolist())
        s.filter_out_samples(lambda ind, X, y, props: [i for i in ind if i in picked])
        rows = rows.drop(index=sorted(picked))
        assert_every_row_counted(s, rows)

        # the buffered rows left go on into the next leaves with their new classes
        feed(s, "frames", df.iloc[1300:])
        assert_every_row_counted(s, pd.concat([rows, df.iloc[1300:]]))
    finally:
        if state == "loaded":
            s._cleanup()


@pytest.mark.parametrize("road", ["frames", "arrays"])
def test_the_in_memory_manager_builds_the_trees_of_the_default_one(dtc, road):
    df = frame(1700)
    made = {}
    for name, kw in (("default", {}), ("memory", {"data_manager": DataManagerMemory()})):
        s = dtc(optimized_for=["training", "cleaning"],
                **(dict(kw, data_params=None) if road == "arrays" else kw))
        for part in np.array_split(np.arange(len(df)), 5):
            feed(s, road, df.iloc[part])
        made[name] = [s.get_coreset(level=0, tree_idx=i) for i in range(len(s.trees))]
    for default, memory in zip(made["default"], made["memory"]):
        np.testing.assert_array_equal(memory["ind"], default["ind"])
        np.testing.assert_allclose(memory["w"], default["w"])
        assert memory["n_represents"] == default["n_represents"]


def reached_ids(s):
    """Ids of the rows the service's trees reach: those their leaves' chunks hold, and the
    rows of their buffers."""
    parts = [np.zeros(0, dtype=np.int64)]
    for tree in s.trees:
        chunks = [n.chunk_node_id for n in tree.tree[0] if n is not None]
        if chunks:
            parts.append(np.asarray(s.data_manager.get_by_nodes(chunks).ind))
        if tree.buffer_node is not None:
            parts.append(np.asarray(tree.buffer_node.build_indexes))
    return np.unique(np.concatenate(parts)).tolist()


def assert_holds_what_the_trees_reach(s, where):
    """The in-memory manager serves by id the rows its trees reach and no others, and a save
    of it holds no rows beside its chunks' latest saves."""
    assert sorted(np.asarray(s.data_manager.get_by_index(None).ind).tolist()) == reached_ids(s)
    path = s.save(str(where))
    with np.load(f"{path}/data_manager_rows.npz", allow_pickle=False) as z:
        assert "kept_keys" not in z
    return path


# batches that do not meet the chunk size (200): rows wait in the buffer between builds; the
# stream ends with rows in the buffer (1300 rows) or with none (1400); integer or text ids; the
# save made now, or as before, when it held the rows of every earlier buffer
@pytest.mark.parametrize("purposes, n, ids, saved", [
    (["training"], 1300, "int", "now"),
    (["training", "cleaning"], 1300, "text", "now"),
    (["training", "cleaning"], 1400, "int", "now"),
    (["training"], 1400, "text", "now"),
    (["training", "cleaning"], 1300, "int", "before"),
    (["training"], 1400, "text", "before"),
])
def test_the_in_memory_manager_holds_only_the_rows_its_trees_reach(dtc, purposes, n, ids, saved,
                                                                   tmp_path, monkeypatch):
    df = frame(n + 400)
    kw = {}
    if ids == "text":
        df["id"] = np.array([f"r{v:05d}" for v in range(len(df))], dtype=object)
        kw["data_params"] = {"target": TargetField("y"), "index": IndexField("id")}
    if saved == "before":
        monkeypatch.setattr(BuildMixin, "_keep_held_buffer_rows", lambda self: None)
    s = dtc(optimized_for=purposes, data_manager=DataManagerMemory(), **kw)
    for start in range(0, n, 70):
        feed(s, "frames", df.iloc[start:min(start + 70, n)])
    assert_every_row_counted(s, df.iloc[:n])
    if saved == "now":
        path = assert_holds_what_the_trees_reach(s, tmp_path / "first")
    else:
        path = s.save(str(tmp_path / "first"))
        monkeypatch.undo()
        with np.load(f"{path}/data_manager_rows.npz", allow_pickle=False) as z:
            assert "kept_keys" in z

    loaded = CoresetTreeServiceDTC.load(path)
    try:
        assert sorted(np.asarray(loaded.data_manager.get_by_index(None).ind).tolist()) == \
            reached_ids(loaded)
        for start in range(n, n + 400, 130):
            feed(loaded, "frames" if ids == "text" else "arrays",
                 df.iloc[start:min(start + 130, n + 400)])
        assert_every_row_counted(loaded, df)
        assert_holds_what_the_trees_reach(loaded, tmp_path / "second")
    finally:
        loaded._cleanup()
