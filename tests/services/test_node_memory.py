"""What a built DTC tree keeps per row: its nodes hold the state of the rows they store, no
array over a leaf's whole chunk, in narrow types where the values allow, and that state
survives to_dict/from_dict and a save and load."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.coreset import CoresetDTC
from quilmarest.data.common import TargetField
from quilmarest.services import CoresetTreeServiceDTC

CHUNK = 2_000


def frames(n, seed=0, frame=5_000):
    for start in range(0, n, frame):
        rng = np.random.default_rng([seed, start])
        X = rng.normal(size=(frame, 4))
        z = 1.5 * X[:, 0] - X[:, 1] + 0.5 * X[:, 2] ** 2 - 0.5
        y = (rng.random(frame) < 1.0 / (1.0 + np.exp(-z))).astype(np.int64)
        df = pd.DataFrame(X, columns=[f"x{j}" for j in range(4)],
                          index=pd.RangeIndex(start, start + frame))
        df["y"] = y
        yield df


@pytest.fixture(scope="module", params=[1, 2], ids=["n_jobs=1", "n_jobs=2"])
def built(request, tmp_path_factory):
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=CHUNK,
                              coreset_params={"random_state": 0},
                              working_directory=tmp_path_factory.mktemp("work"))
    s.build_from_df(frames(20_000), n_jobs=request.param, verbose=0)
    yield s
    s._cleanup()


def nodes(tree):
    return [(level, node) for level, nodes in enumerate(tree.tree) for node in nodes]


def arrays(obj):
    """Every array an attribute holds, also inside tuples, lists and dicts."""
    if isinstance(obj, np.ndarray):
        yield obj
    elif isinstance(obj, (tuple, list)):
        for o in obj:
            yield from arrays(o)
    elif isinstance(obj, dict):
        for o in obj.values():
            yield from arrays(o)


def test_a_sampled_node_keeps_no_array_over_rows_it_does_not_store(built):
    tree = built.trees[0]
    leaves = tree.tree[0]
    assert len(leaves) == 10 and tree.get_max_level() >= 2
    for level, node in nodes(tree):
        held = len(node.preprocessed_indexes)
        cs = node.coreset
        assert cs.n_samples == held
        # a leaf stores its selection only: a tenth of its chunk
        assert level > 0 or held == len(node.indexes) < CHUNK // 5
        for name, value in vars(cs).items():
            for a in arrays(value):
                if a.ndim:
                    assert a.shape[-1] <= held, (level, name, a.shape)
        assert cs._mixed is None or cs._mixed[0] is cs.sensitivities
        # the per-row state of the rows stored, aligned with them
        for name in ("sensitivities", "data_weights", "class_codes"):
            assert len(getattr(cs, name)) == held, name
        # pilot values: a leaf's rows are its selection; a parent keeps its selection's alone
        sel = cs.get_pilot_selected()
        assert sel.shape == (3, len(node.indexes))
        if level == 0:
            assert len(cs.row_loss) == held and cs._pilot_selected is None
            assert cs.row_loss.dtype == cs.row_grad.dtype == cs.row_hess.dtype == np.float32
        else:
            assert cs.row_loss is None and cs._pilot_selected is sel
            assert sel.dtype == np.float32
        # one array for the ids a leaf stores, its selection's ids and its coreset's weights
        if level == 0:
            assert node.build_indexes is node.indexes and cs.weights is node.weights
            assert cs.data_weights is cs.weights
            # its selection is all its rows in order: one read-only array for every leaf
            np.testing.assert_array_equal(cs.idxs, np.arange(held))
            assert not cs.idxs.flags.writeable and cs.idxs is tree.tree[0][0].coreset.idxs


def test_a_child_reads_its_stored_rows_from_its_parents_rows(built):
    tree = built.trees[0]
    k = tree.leaf_factor
    shared = 0
    for level in range(1, len(tree.tree)):
        for i, parent in enumerate(tree.tree[level]):
            kids = [c for c in tree.tree[level - 1][k * i:k * i + k] if c is not None]
            # the parent's rows are its children's stored rows, one child after the other
            np.testing.assert_array_equal(parent.build_indexes,
                                          np.concatenate([c.indexes for c in kids]))
            np.testing.assert_array_equal(parent.coreset.data_weights,
                                          np.concatenate([c.weights for c in kids]))
            for kid in kids:
                assert np.shares_memory(kid.indexes, parent.build_indexes)
                assert np.shares_memory(kid.weights, parent.coreset.data_weights)
                assert not kid.indexes.flags.writeable and not kid.weights.flags.writeable
                assert kid.coreset.weights is kid.weights
                shared += 1
    # every leaf (10 of them, in pairs) and the parents below full pairs
    assert shared > len(tree.tree[0])


def pilot_by_id(nodes_):
    """Sample id -> pilot values (loss, gradient, hessian) the nodes' selections keep."""
    out = {}
    for node in nodes_:
        cs = node.coreset
        sel = cs.get_pilot_selected()
        ids = np.asarray(node.indexes)
        if sel.shape[1] != len(ids):
            # a leaf whose selection lost rows keeps its coreset's draw: its stored rows there
            ids = np.asarray(node.preprocessed_indexes)[cs.idxs]
        for i, v in zip(ids.tolist(), sel.T.tolist()):
            out[i] = v
    return out


def check_pilot_values_travel_up(tree):
    """A parent's selection keeps the pilot values its children kept for the same rows."""
    for level in range(1, len(tree.tree)):
        below = pilot_by_id(n for n in tree.tree[level - 1] if n is not None)
        for node in tree.tree[level]:
            got = pilot_by_id([node])
            assert got and all(below[i] == v for i, v in got.items())


def test_a_parent_keeps_its_childrens_pilot_values_for_its_selection(built):
    check_pilot_values_travel_up(built.trees[0])


def test_removed_rows_leave_each_parents_selection_with_its_childrens_pilot_values(tmp_path):
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=CHUNK,
                              coreset_params={"random_state": 0}, working_directory=tmp_path)
    s.build_from_df(frames(8_000), verbose=0)
    try:
        tree = s.trees[0]
        parent = tree.tree[1][0]
        before = np.asarray(parent.indexes).copy()
        for part in (before[:20], before[20:40]):
            s.remove_samples(part)
            assert not np.isin(part, tree.tree[1][0].indexes).any()
            check_pilot_values_travel_up(tree)
        # the parent whose rows lost some kept the values of its rows left and draws again
        assert tree.tree[1][0].coreset.get_pilot_selected().shape == (3, 200)
    finally:
        s._cleanup()


def test_kept_class_codes_and_targets_are_narrow_and_read_back_as_given(built):
    tree = built.trees[0]
    for level, node in nodes(tree):
        cs = node.coreset
        assert cs.class_codes.dtype == np.int8
        values, dtype = cs._y_kept
        assert values.dtype == np.int8 and dtype == np.int64
        y = cs._y_built
        assert y.dtype == np.int64
        np.testing.assert_array_equal(y, cs.class_codes)  # targets 0 and 1
        # the selection's targets are those of the stored rows the selection names
        got = built.get_coreset(level=level, preprocessing_stage="auto")
        assert set(np.unique(cs.get_y_decoded_selected())) <= set(np.unique(got["y"]))


def test_a_node_without_removed_rows_keeps_one_array_of_its_ids(built):
    for _, node in nodes(built.trees[0]):
        assert node.preprocessed_indexes is node.build_indexes


def test_node_coresets_round_trip_their_state(built):
    for _, node in nodes(built.trees[0]):
        cs = node.coreset
        state = cs.to_dict()
        back = CoresetDTC.from_dict(state, random_state=0)
        assert back.to_dict() == state
        assert back.class_codes.dtype == np.int8
        for name in ("sensitivities", "data_weights", "idxs", "weights", "row_loss"):
            if getattr(cs, name) is None:
                assert getattr(back, name) is None
            else:
                np.testing.assert_array_equal(getattr(back, name), getattr(cs, name))
        np.testing.assert_array_equal(back.get_pilot_selected(), cs.get_pilot_selected())
        # a draw from the state draws as the node's own coreset
        a, b = CoresetDTC.from_dict(state), CoresetDTC.from_dict(state)
        np.testing.assert_array_equal(a.sample(coreset_size=50)[0], b.sample(coreset_size=50)[0])


def test_a_saved_service_loads_the_same_coresets(built, tmp_path):
    path = built.save(str(tmp_path), name="svc", override=True)
    loaded = CoresetTreeServiceDTC.load(path, working_directory=str(tmp_path / "load"))
    try:
        for level in range(built.trees[0].get_max_level() + 1):
            a, b = built.get_coreset(level=level), loaded.get_coreset(level=level)
            np.testing.assert_array_equal(a["ind"], b["ind"])
            np.testing.assert_array_equal(a["w"], b["w"])
        for (_, x), (_, y) in zip(nodes(built.trees[0]), nodes(loaded.trees[0])):
            np.testing.assert_array_equal(x.coreset.sensitivities, y.coreset.sensitivities)
            np.testing.assert_array_equal(x.coreset.class_codes, y.coreset.class_codes)
    finally:
        loaded._cleanup()


@pytest.mark.parametrize("y, narrow", [
    (np.array([0, 1, 1, 0], dtype=np.int64), np.int8),
    (np.array([-5, 300, 7], dtype=np.int64), np.int16),
    (np.array([0, 70_000], dtype=np.int32), None),  # int32 already the narrowest that holds it
    (np.array([3, 2**40], dtype=np.int64), None),
    (np.array([1, 2**63 + 5], dtype=np.uint64), None),
    (np.array([7, 9], dtype=np.uint16), np.int8),
    (np.array([0.5, 1.0]), None),
    (np.array(["a", "b"], dtype=object), None),
    (np.array([], dtype=np.int64), None),
])
def test_targets_are_kept_narrow_and_read_back_in_their_own_type(y, narrow):
    c = CoresetDTC(random_state=0)
    c._y_built = y
    values, dtype = c._y_kept
    assert values.dtype == (y.dtype if narrow is None else narrow)
    assert dtype == (None if narrow is None else y.dtype)
    back = c._y_built
    assert back.dtype == y.dtype
    np.testing.assert_array_equal(back, y)
    c._y_built = None
    assert c._y_built is None


def test_an_object_pickled_with_its_targets_as_they_came_reads_them_back():
    c = CoresetDTC(random_state=0)
    vars(c).pop("_y_kept", None)
    vars(c)["_y_built"] = np.array([4, 5])
    np.testing.assert_array_equal(c._y_built, [4, 5])
    c._y_built = np.array([1, 2])
    assert "_y_built" not in vars(c)
    np.testing.assert_array_equal(c._y_built, [1, 2])


@pytest.mark.parametrize("n_classes, dtype", [(2, np.int8), (128, np.int8), (129, np.int16)])
def test_class_codes_take_the_narrowest_type_of_the_classes(n_classes, dtype):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3 * n_classes + 300, 3))
    y = np.arange(len(X)) % n_classes
    c = CoresetDTC(random_state=0, algorithm="lightweight").build(X, y, coreset_size=100)
    assert c.class_codes.dtype == dtype
    np.testing.assert_array_equal(c.class_codes, y)
    back = CoresetDTC.from_dict(c.to_dict())
    assert back.class_codes.dtype == dtype
    np.testing.assert_array_equal(back.class_codes, y)


def test_the_data_manager_keeps_its_rows_records_compact(built):
    dm = built.data_manager
    for leaf in built.trees[0].tree[0]:
        runs, codes, weights = dm._chunk_rows[leaf.chunk_node_id]
        # a 0/1 target: eight class codes to the byte, every row of the chunk
        assert codes.bits == 1 and len(codes) == CHUNK and codes.nbytes == CHUNK // 8
        # the ids of the rows stored for a leaf, as narrow steps; its coreset's among them
        stored = dm._node_index[leaf.chunk_node_id]
        assert stored.steps is not None and stored.steps.dtype.itemsize <= 4
        assert np.isin(leaf.indexes, np.asarray(stored)).all()
    leaf = built.trees[0].tree[0][3]
    ind, _, labels, _ = dm.chunk_rows([leaf.chunk_node_id])
    got = built.get_coreset(level=0, preprocessing_stage="auto")
    np.testing.assert_array_equal(ind, np.arange(3 * CHUNK, 4 * CHUNK))
    assert set(labels.tolist()) == {0, 1}
    rows = dm.get_by_nodes([leaf.chunk_node_id])
    np.testing.assert_array_equal(rows.ind, np.asarray(dm._node_index[leaf.chunk_node_id]))
    assert set(got["y"]) <= {0, 1}


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_the_hdf5_manager_indexes_a_streams_rows_by_their_ids_alone(tmp_path, n_jobs):
    """A streamed build on the HDF5 manager: its index of the stored ids keeps the ids (the
    positions of their rows as a few runs), on either road, and serves every stored row."""
    from quilmarest.data import DataManagerHDF5, DMSchemaHDF5

    s = CoresetTreeServiceDTC(data_manager=DataManagerHDF5(DMSchemaHDF5()),
                              data_params={"target": TargetField("y")}, chunk_size=CHUNK,
                              coreset_params={"random_state": 0}, working_directory=tmp_path)
    try:
        s.build_from_df(frames(40_000), n_jobs=n_jobs, verbose=0)
        store = s.data_manager._store
        ids = np.concatenate([leaf.indexes for leaf in s.trees[0].tree[0]])
        assert store.n_live >= len(ids) > 0
        assert all(seg.pos is None for seg in store._segments)
        held = sum(seg.keys.nbytes + seg.run_at.nbytes + seg.run_pos.nbytes
                   for seg in store._segments)
        assert held < 9 * store.n_live
        found, _ = store.lookup(ids)
        assert found.all()
        got = s.get_coreset(level=s.trees[0].get_max_level())
        np.testing.assert_array_equal(np.sort(got["ind"]), np.sort(ids))
    finally:
        s._cleanup()
