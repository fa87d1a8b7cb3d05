"""Chunk records, exclude_removed and chunk nodes."""
import uuid

import numpy as np
import pytest

from quilmarest.core.tree import blockfeed as bf
from quilmarest.core.tree.common import BUFFER_NODE_ID as TREE_BUFFER_ID
from quilmarest.data.common import DataParams, Dataset, FeatureField

from .chunk_doubles import FailingCoreset, FakeCoreset, make_batch


def test_module_is_compiled_with_its_names():
    assert bf.__file__.endswith(".so")
    assert bf.BUFFER_NODE_ID == "buffer" == TREE_BUFFER_ID
    for name in ("np", "colored", "evaluate_max_batch_size", "CoresetBase", "align_arrays_by_key",
                 "filter_missing_and_inf", "Dataset", "DataManagerT", "utils",
                 "DataAutoProcessor", "ThreadPoolManager", "itertools", "time", "uuid4"):
        assert hasattr(bf, name), name


def test_records_fields_defaults_and_equality():
    p = bf.ChunkSensitivitiesParams()
    assert (p.coreset_params, p.coreset_cls, p.coreset_size, p.chunk_id) == (None, None, 10, None)
    assert bf.ChunkSensitivitiesParams({"a": 1}, FakeCoreset, 5, "c") == bf.ChunkSensitivitiesParams(
        coreset_params={"a": 1}, coreset_cls=FakeCoreset, coreset_size=5, chunk_id="c")
    s = bf.ChunkSensitivities()
    assert (s.coreset, s.params, s.removed_rows, s.n_features) == (None, None, None, None)
    assert [f for f in bf.ChunkSensitivities.__dataclass_fields__] == [
        "coreset", "params", "removed_rows", "n_features"]


@pytest.mark.parametrize("removed", [None, [], np.array([], dtype=np.int64)])
def test_exclude_removed_without_removed_returns_inputs_themselves(removed):
    ind = np.array([1, 2, 3])
    ds = Dataset(ind, np.zeros((3, 2)))
    assert bf.exclude_removed(removed, ind) is ind
    out_ind, out_ds = bf.exclude_removed(removed, ind, ds)
    assert out_ind is ind and out_ds is ds


def test_exclude_removed_filters_every_field():
    ind = np.array([1, 2, 3])
    ds = Dataset(ind, np.arange(6).reshape(3, 2), np.array([0, 1, 0]), None, np.array([7, 8, 9]))
    out_ind, out_ds = bf.exclude_removed([3], ind, ds)
    np.testing.assert_array_equal(out_ind, [1, 2])
    np.testing.assert_array_equal(out_ds.X, [[0, 1], [2, 3]])
    np.testing.assert_array_equal(out_ds.props, [7, 8])
    assert out_ds.sample_weight is None


def test_exclude_removed_all_removed_gives_empty_ids_of_same_dtype():
    ind = np.array([1, 2, 3], dtype=np.int32)
    out_ind, out_ds = bf.exclude_removed(np.array([1, 2, 3, 4]), ind, Dataset(ind, np.ones((3, 2))))
    assert out_ind.shape == (0,) and out_ind.dtype == np.int32
    assert out_ds.X.shape == (0, 2) and out_ds.ind.shape == (0,)


@pytest.mark.parametrize("node_id", [None, ""])
def test_chunk_node_draws_a_fresh_hex_id(node_id):
    a = bf.ChunkNode(make_batch(0, 3), [], node_id=node_id)
    b = bf.ChunkNode(make_batch(0, 3), [], node_id=node_id)
    for nid in (a.node_id, b.node_id):
        assert uuid.UUID(hex=nid).hex == nid and uuid.UUID(hex=nid).version == 4
    assert a.node_id != b.node_id
    assert a.indices.size == 0 and a.indices.dtype == np.array([], dtype=int).dtype
    assert a.coresets == [] and a.data_manager is None and a.tree_build_params is None
    assert list(vars(a)) == ["dset", "params", "node_id", "tree_build_params", "indices",
                             "coresets", "data_manager"]


@pytest.mark.parametrize("value,ok", [(None, True), ({"k": 1}, True), ([1], False), ((), False)])
def test_chunk_node_tree_build_params_type(value, ok):
    if ok:
        assert bf.ChunkNode(make_batch(0, 3), (), tree_build_params=value).tree_build_params == value
    else:
        with pytest.raises(TypeError) as e:
            bf.ChunkNode(make_batch(0, 3), (), tree_build_params=value)
        assert str(e.value) == (
            "Argument 'tree_build_params' has incorrect type "
            f"(expected dict, got {type(value).__name__})")


def test_build_keeps_one_state_per_flavour_and_passes_parameters(dm, flavour):
    second = bf.ChunkSensitivitiesParams(coreset_params={"class_weight": {0: 2.0}},
                                         coreset_cls=FakeCoreset)
    none_params = bf.ChunkSensitivitiesParams(coreset_params=None, coreset_cls=FakeCoreset)
    node = bf.ChunkNode(make_batch(0, 10), [flavour, second, none_params], data_manager=dm)
    assert node.build() is node
    assert [c.params for c in node.coresets] == [flavour, second, none_params]
    first, cw, bare = FakeCoreset.instances
    assert first.kwargs == {"algorithm": "x"} and cw.kwargs == {"class_weight": {0: 2.0}}
    assert bare.kwargs == {}
    # The coreset receives a copy of the parameters, never the flavour's own dict.
    first.kwargs["algorithm"] = "changed"
    assert flavour.coreset_params == {"algorithm": "x"}
    state = node.coresets[0].coreset
    assert state["with_important"] is True and state["use_keep_selected_only"] is False
    assert node.coresets[0].n_features == 3
    assert node.coresets[0].removed_rows.size == 0
    assert dm.calls.count(("cat_encoding_config_clear",)) == 3


@pytest.mark.parametrize("node_id", ["buffer", None])
def test_build_of_every_chunk_sets_safe_mode_before_sensitivities(dm, flavour, node_id):
    # any chunk, not only the buffer, may hold fewer rows than a coreset's clusters
    node = bf.ChunkNode(make_batch(0, 5), [flavour, flavour], node_id=node_id, data_manager=dm)
    assert node.is_buffer() is (node_id == "buffer")
    node.build()
    assert [c.safe_mode_at_compute for c in FakeCoreset.instances] == [True, True]


def test_preprocessing_drops_rows_and_later_flavours_see_the_kept_rows(flavour):
    from quilmarest.data.manager import DataManagerMemory

    X = np.ones((4, 2))
    X[1, :] = np.nan  # no value present: dropped
    X[2, 0] = np.nan  # half present: kept, filled
    dset = Dataset(np.array([10, 11, 12, 13]), X, np.array([0, 1, 0, 1]), np.full(4, 2.0))
    dm = DataManagerMemory(data_params=DataParams(
        features=[FeatureField("a"), FeatureField("b")], drop_rows_below=0.5))
    node = bf.ChunkNode(dset, [flavour, flavour], data_manager=dm).build()
    np.testing.assert_array_equal(node.dset.ind, [10, 12, 13])
    np.testing.assert_array_equal(node.coresets[0].removed_rows, [1])
    assert node.coresets[1].removed_rows.size == 0
    X_seen, y_seen, w_seen = FakeCoreset.instances[1].seen
    assert not np.isnan(X_seen).any() and X_seen.shape == (3, 2)
    np.testing.assert_array_equal(y_seen, [0, 0, 1])
    # The caller's array is not filled in place.
    assert np.isnan(X[2, 0])


def test_build_failure_keeps_finished_flavours(dm, flavour):
    bad = bf.ChunkSensitivitiesParams(coreset_cls=FailingCoreset)
    node = bf.ChunkNode(make_batch(0, 4), [flavour, bad], data_manager=dm)
    with pytest.raises(RuntimeError, match="sensitivities failed"):
        node.build()
    assert len(node.coresets) == 1


def test_flavour_without_class_fails(dm):
    node = bf.ChunkNode(make_batch(0, 4), [bf.ChunkSensitivitiesParams()], data_manager=dm)
    with pytest.raises(TypeError):
        node.build()


@pytest.mark.parametrize("node_id,save_all", [("abc", False), ("abc", True), ("buffer", False)])
def test_save_passes_ids_node_id_and_buffer_mark(dm, node_id, save_all):
    node = bf.ChunkNode(make_batch(0, 4), [], node_id=node_id)
    node.add_indices(np.array([1, 3]))
    node.save(dm, save_all=save_all)
    (call,) = [c for c in dm.calls if c[0] == "save"]
    expected_ids = None if save_all else [1, 3]
    assert call[1] is None if save_all else list(call[1]) == expected_ids
    assert call[2:] == (node_id, node_id == "buffer")
    stored = dm.get_by_nodes([node_id])
    np.testing.assert_array_equal(stored.ind, [0, 1, 2, 3] if save_all else [1, 3])


def test_add_indices_appends_in_order():
    node = bf.ChunkNode(make_batch(0, 3), [])
    node.add_indices(np.array([5, 6]))
    np.testing.assert_array_equal(node.indices, [5, 6])
    node.add_indices(np.array([1]))
    np.testing.assert_array_equal(node.indices, [5, 6, 1])
    node.indices = None
    ids = np.array([9])
    node.add_indices(ids)
    assert node.indices is ids


def test_is_empty_also_after_every_row_was_dropped(flavour):
    from quilmarest.data.manager import DataManagerMemory

    assert bf.ChunkNode(Dataset(np.array([], dtype=int), np.zeros((0, 2))), []).is_empty()
    dm = DataManagerMemory(data_params=DataParams(drop_rows_below=1.0))
    X = np.full((2, 2), np.nan)
    X[:, 0] = 1.0
    node = bf.ChunkNode(Dataset(np.array([1, 2]), X), [flavour], data_manager=dm)
    assert not node.is_empty()
    node.build()
    assert node.is_empty()


def test_preprocessor_receives_the_fourteen_settings(monkeypatch, dm, flavour):
    real = bf.DataAutoProcessor
    seen = []

    def spy(**kwargs):
        seen.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(bf, "DataAutoProcessor", spy)
    weighted = bf.ChunkSensitivitiesParams(coreset_params={"class_weight": {1: 3.0}},
                                           coreset_cls=FakeCoreset)
    bare = bf.ChunkSensitivitiesParams(coreset_params=None, coreset_cls=FakeCoreset)
    dset = make_batch(0, 6, weights=np.full(6, 2.0), props=True)
    bf.ChunkNode(dset, [weighted, flavour, bare], data_manager=dm).build()
    assert list(seen[0]) == [
        "X", "y", "weight", "ind", "props", "categorical_features", "array_features",
        "feature_names", "cat_encoding_config", "array_encoding_config", "missing_replacement",
        "drop_rows_below", "drop_cols_above", "class_weights"]
    assert seen[0]["X"] is dset.X and seen[0]["weight"] is dset.sample_weight
    assert seen[0]["props"] is dset.props
    # the class weights reach both the coreset and the preprocessor
    assert [s["class_weights"] for s in seen] == [{1: 3.0}, None, None]
    assert FakeCoreset.instances[0].kwargs == {"class_weight": {1: 3.0}}
    assert seen[0]["feature_names"] == [f.name for f in dm.data_params.features]
    assert seen[0]["drop_rows_below"] == dm.data_params.drop_rows_below
