"""Node coreset computation, sizes and node dispatch."""

import numpy as np
import pytest

from .build_doubles import RecordingClassificationCoreset, RecordingCoreset
from quilmarest.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from quilmarest.data.common import DataParams, Dataset


def warn_text(size, cap):
    return f"Provided coreset_size is too big: {size}. It will be capped to {cap}"


@pytest.mark.parametrize(
    "size, n, expected, warned",
    [
        (0.5, 1000, 500, None),
        (0.6, 1000, 600, None),
        (0.9, 1000, 600, (0.9, 0.6)),
        (600, 1000, 600, None),
        (700, 1000, 600, (700, 600)),
        (5, 1, 0, (5, 0)),  # a count for a single sample is capped to 0
        (3, 2, 1, (3, 1)),
        (0.1, 5, 0, None),
        (0.5, 0, 0, None),
        (None, 1000, None, None),
    ],
)
def test_compose_coreset_size(tree_module, warnings_seen, size, n, expected, warned):
    assert tree_module.CoresetTree._compose_coreset_size(size, n) == expected
    assert warnings_seen == ([warn_text(*warned)] if warned else [])


@pytest.mark.parametrize("size", ["x", 1.0, -3])
def test_compose_coreset_size_refuses_other_values(tree_module, size):
    with pytest.raises(ValueError) as err:
        tree_module.CoresetTree._compose_coreset_size(size, 10)
    assert str(err.value) == f"Invalid coreset size: {size}"


class _Sel:
    def __init__(self, idxs):
        self.idxs = np.asarray(idxs)


class _Proc:
    def __init__(self, removed):
        self.removed_rows = removed


@pytest.mark.parametrize(
    "n, removed, idxs, expected",
    [
        (5, [1, 3], [0, 2], [0, 4]),
        (5, [], [4, 0], [4, 0]),
        (4, [0], [2, 2], [3, 3]),
    ],
)
def test_map_to_original_indexes(tree_module, n, removed, idxs, expected):
    out = tree_module.CoresetTree._map_to_original_indexes(_Sel(idxs), _Proc(np.asarray(removed)),
                                                          np.zeros((n, 2)))
    np.testing.assert_array_equal(out, expected)


def test_map_to_original_indexes_edges(tree_module):
    m = tree_module.CoresetTree._map_to_original_indexes
    sel = _Sel(np.array([1, 0], dtype=np.int32))
    assert m(sel, _Proc(None), np.zeros((3, 1))) is sel.idxs
    empty = m(sel, _Proc(np.array([0])), np.zeros((0, 1)))
    assert empty.size == 0 and empty.dtype == np.int32
    with pytest.raises(IndexError):
        m(_Sel([3]), _Proc(np.array([0])), np.zeros((3, 1)))


@pytest.fixture
def sized_tree(make_tree, make_node):
    def make(coreset_cls=RecordingCoreset, sample_params=None, leaves=1, **kw):
        t = make_tree(coreset_cls=coreset_cls, chunk_size=1000,
                      sample_params=sample_params or CoresetSampleParams(coreset_size=100), **kw)
        t.tree = [[make_node() for _ in range(leaves)]]
        return t

    return make


def built_size():
    return RecordingCoreset.builds[-1]["coreset_size"]


@pytest.mark.parametrize(
    "rows, is_buffer, leaves, expected",
    [(250, True, 1, 25), (15, True, 1, 2), (1000, True, 1, 100), (250, False, 1, 100),
     (250, True, 0, 100)],
)
def test_buffer_scaling(sized_tree, rows, is_buffer, leaves, expected):
    t = sized_tree(leaves=leaves)
    t._build_coreset(np.ones((rows, 2)), None, is_buffer=is_buffer, is_leaf=True)
    assert built_size() == expected


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["a"] * 30 + ["b"] * 12 + ["c"] * 208, 42),
        (["a"] * 10 + ["b"] * 5 + ["c"] * 235, 25),
        ([0.0] * 30 + [1.0] * 12 + [np.nan] * 208, 42),  # missing targets are not counted
        # only the two sample_all classes: the size differs from the tree's and goes to None
        (["a"] * 238 + ["b"] * 12, None),
    ],
)
def test_buffer_scaling_with_sample_all(sized_tree, labels, expected):
    numeric = isinstance(labels[0], float)
    sp = CoresetSampleParamsClassification(coreset_size=100,
                                           sample_all=[0.0, 1.0] if numeric else ["a", "b"])
    t = sized_tree(coreset_cls=RecordingClassificationCoreset, sample_params=sp)
    y = np.array(labels, dtype=float if numeric else object)
    t._build_coreset(np.ones((250, 2)), y, is_buffer=True, is_leaf=True)
    assert built_size() == expected


def test_sample_keywords(sized_tree):
    from dataclasses import dataclass

    @dataclass
    class WithClassWeight(CoresetSampleParams):
        class_weight: dict = None

    t = sized_tree(sample_params=WithClassWeight(coreset_size=100, fair=None, class_weight={0: 2}),
                   optimized_for="cleaning")
    t._build_coreset(np.ones((5, 2)), None, is_leaf=True)
    leaf_kw = RecordingCoreset.builds[-1]
    t._build_coreset(np.ones((5, 2)), None, children_nodes=[])
    parent_kw = RecordingCoreset.builds[-1]
    assert leaf_kw["class_weight"] == {0: 2} and "class_weight" not in parent_kw
    assert leaf_kw["fair"] == parent_kw["fair"] == "cleaning"
    assert parent_kw["from_coresets"] is None
    assert t.sample_params.fair is None  # the tree's record is untouched


def test_empty_selection_fallback_and_rows_all_dropped(sized_tree, memory_dm):
    t = sized_tree()
    cs, n_rep, _, _, new_idx = t._build_coreset(np.ones((4, 2)), None, coreset=RecordingCoreset(select=0))
    np.testing.assert_array_equal(cs.idxs, [0])
    np.testing.assert_array_equal(cs.weights, [1.0])
    assert n_rep == 4 and list(new_idx) == [0]
    memory_dm.data_params = DataParams(drop_rows_below=0.5)
    X = np.full((3, 2), np.nan)
    cs, n_rep, _, removed, new_idx = t._build_coreset(X, None, coreset=RecordingCoreset(select=0))
    assert len(cs.idxs) == 0 and len(new_idx) == 0 and n_rep == 0
    assert list(removed) == [0, 1, 2]


@pytest.mark.parametrize("given, expected", [(0, 6), (None, 6), (40, 40)])
def test_n_represents_recomputed_unless_given(sized_tree, given, expected):
    t = sized_tree()
    assert t._build_coreset(np.ones((6, 2)), None, n_represents=given)[1] == expected


def test_build_coreset_refuses_tuple_of_children(sized_tree, make_node):
    t = sized_tree()
    with pytest.raises(TypeError, match="children_nodes"):
        t._build_coreset(np.ones((3, 2)), None, children_nodes=(make_node(),))


def test_rebuild_coreset_needs_removed_positions(sized_tree):
    t = sized_tree()
    with pytest.raises(TypeError):
        t._rebuild_coreset(RecordingCoreset(), np.ones((3, 2)), None)


def test_rebuild_with_kmeans_reuses_the_remaining_sensitivities(make_tree):
    from quilmarest.core.coreset.kcentroid import CoresetKMeans

    t = make_tree(coreset_cls=CoresetKMeans, coreset_params={"random_state": 1},
                  sample_params=CoresetSampleParams(coreset_size=3))
    X = np.random.default_rng(0).random((10, 2))
    coreset = t._build_coreset(X, None)[0]
    n_rep, new_idx = t._rebuild_coreset(coreset, X[2:], None, idxs_removed=[0, 1], n_represents=8)
    assert n_rep == 8 and len(coreset.sensitivities) == 8 and new_idx.max() < 8


def _raise(exc):
    raise exc


@pytest.mark.parametrize(
    "fn, expected",
    [
        (None, (None, None)),
        (lambda X, y, w: (X.shape, y, list(w)), ((2, 2), None, [1.0, 2.0])),
        (lambda X, y, w: _raise(ValueError("no fit")), (None, "no fit")),
    ],
)
def test_train_node_model(make_tree, fn, expected):
    t = make_tree(model_train_function=fn)
    mask = [0, 2] if fn else [99]
    res = t._train_node_model(np.ones((3, 2)), None, [1.0, 2.0], mask)
    assert (res[0], res[1]) == (expected if fn is None or expected[0] is None
                                else (expected, None))


def test_train_node_model_lets_interrupts_through(make_tree):
    t = make_tree(model_train_function=lambda X, y, w: _raise(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        t._train_node_model(np.ones((3, 2)), None, [1.0], [0])


# ---------------------------------------------------------------- node dispatch


def test_empty_input_node(make_tree):
    t = make_tree(coreset_cls=RecordingClassificationCoreset)
    node = t._coreset_it(np.zeros(0, int), np.zeros((0, 2)), None, node_id="n")
    assert node.indexes.size == 0 and node.indexes.dtype.kind == "i"
    assert node.weights.size == 0 and node.weights.dtype.kind == "f"
    assert node.n_represents == {} and node.sum_orig_weights == {}
    assert node.n_represents is not node.sum_orig_weights
    assert node.coreset is None and t._nodes_cache == {} and t._removed_features == {}


@pytest.mark.parametrize(
    "chunk_node_id, save_all, is_leaf, keeps_all",
    [("c1", False, True, False), ("c1", True, True, True), ("buffer", False, True, True),
     (None, False, False, True)],
)
def test_build_indexes(make_tree, chunk_node_id, save_all, is_leaf, keeps_all):
    t = make_tree(save_all=save_all)
    ind = np.array([13, 11, 12, 10])
    node = t._coreset_it(ind, np.ones((4, 2)), None, chunk_node_id=chunk_node_id, is_leaf=is_leaf)
    np.testing.assert_array_equal(node.indexes, [13, 11])
    np.testing.assert_array_equal(node.build_indexes, ind if keeps_all else [13, 11])
    np.testing.assert_array_equal(node.preprocessed_indexes, sorted(node.build_indexes))
    entry = t._nodes_cache[node.node_id]
    np.testing.assert_array_equal(entry[0], [13, 11])
    assert entry[2] is None and entry[4] is None and t._removed_features[node.node_id] == []


def test_cleaning_tree_unit_weights_and_weight_sums(make_tree):
    t = make_tree(coreset_cls=RecordingClassificationCoreset, optimized_for="cleaning")
    y = np.array([0, 2, 2, 0, 2])
    w = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    node = t._coreset_it(np.arange(5), np.ones((5, 2)), y, w=w, is_leaf=True, chunk_node_id="c")
    np.testing.assert_array_equal(node.weights, [1.0, 1.0])
    assert node.sum_orig_weights == {0: 5.0, 2: 10.0} and node.weighted_leaf
    assert node.n_represents == {0: 2, 2: 3}


def test_preprocessing_without_removed_rows_report(make_tree, tree_module, monkeypatch):
    class NoReport(tree_module.DataAutoProcessor):
        def handle_missing_and_feature_encoding(self, *a, **k):
            out = super().handle_missing_and_feature_encoding(*a, **k)
            self.removed_rows = None
            return out

    monkeypatch.setattr(tree_module, "DataAutoProcessor", NoReport)
    t = make_tree()
    node = t._coreset_it(np.array([5, 3, 3]), np.ones((3, 2)), None)
    np.testing.assert_array_equal(node.preprocessed_indexes, [3, 5])


def test_leaf_creation(make_tree, warnings_seen):
    t = make_tree(sample_params=CoresetSampleParams(coreset_size=100))
    ds = Dataset(np.arange(10), np.ones((10, 2)))
    leaf = t._create_leaf_node(ds, chunk_node_id="c")
    buffer = t._create_leaf_node(tuple(ds), node_id="buffer", chunk_node_id="buffer")
    assert leaf.coreset_size == 6 and warnings_seen[0] == warn_text(100, 6)
    assert len(leaf.node_id) == 32 and buffer.node_id == "buffer"
    assert RecordingCoreset.builds[-1]["coreset_size"] == 6
    assert leaf.random_sample_indexes is None and len(buffer.build_indexes) == 10
