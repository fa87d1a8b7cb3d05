"""Parent creation, node statistics, the node-data cache and sample fetch."""

import numpy as np
import pandas as pd
import pytest

from .build_doubles import RecordingClassificationCoreset, RecordingCoreset
from quilmarest.data.common import Dataset, DataParams
from quilmarest.data.manager import DataManagerMemory


@pytest.fixture
def stored_dm():
    """An in-memory data manager holding rows 0..29 (feature 0 = 10 * index)."""
    dm = DataManagerMemory()
    ind = np.arange(30)
    dm.save_selected_samples_async(Dataset(ind, np.c_[ind * 10.0, ind]), None, "all")
    return dm


def child(tree_module, ids, size=None, w=None, n_rep=None, metadata=None, stats=None):
    ids = np.asarray(ids)
    return tree_module.Node(ids, np.ones(len(ids)) if w is None else np.asarray(w),
                            len(ids) if n_rep is None else n_rep, coreset_size=size,
                            metadata=metadata, statistics=stats, coreset=RecordingCoreset())


@pytest.mark.parametrize(
    "sizes, expected",
    [((100, 101), 100), ((100,), 50), ((100, None), None), ((100, 0), None)],
)
def test_parent_coreset_size(make_tree, tree_module, stored_dm, sizes, expected):
    t = make_tree(data_manager=stored_dm)
    t.tree = [[child(tree_module, [2 * i, 2 * i + 1], size=s) for i, s in enumerate(sizes)], []]
    node = t._create_father_node(1, 0)
    assert node.coreset_size == expected == RecordingCoreset.builds[-1]["coreset_size"]


def test_parent_union_order_cache_and_lock(make_tree, tree_module, stored_dm, fake_pool):
    t = make_tree(data_manager=stored_dm, leaf_factor=3)
    kids = [child(tree_module, [1, 2], w=[1.0, 2.0]), child(tree_module, [3], w=[3.0]),
            child(tree_module, [4, 5], w=[4.0, 5.0])]
    t.tree = [kids, []]
    for kid, pos in ((kids[0], [0, 1]), (kids[2], [0, 1])):
        t._add_node_data_to_cache(kid.node_id, pos, np.c_[kid.indexes * 10.0, kid.indexes], None,
                                  kid.weights, kid.indexes, None)
    t._create_father_node(1, 0)
    union = RecordingCoreset.builds[-1]
    np.testing.assert_array_equal(union["X"][:, 1], [1, 2, 4, 5, 3])
    np.testing.assert_array_equal(union["w"], [1, 2, 4, 5, 3])
    assert fake_pool.dm_lock.entered == 1 and fake_pool.dm_lock.depth == 0
    # all children in the cache: no fetch, no lock
    parent = t._nodes_cache
    assert kids[0].node_id not in parent and kids[2].node_id not in parent
    t2 = make_tree(data_manager=stored_dm)
    t2.tree = [[child(tree_module, [7]), child(tree_module, [8])], []]
    for kid in t2.tree[0]:
        t2._add_node_data_to_cache(kid.node_id, [0], np.c_[kid.indexes * 1.0], None, kid.weights,
                                   kid.indexes, None)
    t2._create_father_node(1, 0)
    assert fake_pool.dm_lock.entered == 1


def test_parent_sums_metadata_and_missing_rows(make_tree, tree_module, monkeypatch):
    dm = DataManagerMemory()
    dm.save_selected_samples_async(Dataset(np.arange(4), np.ones((4, 1)), np.array([0, 1, 1, 2])),
                                   None, "c")
    seen = []
    monkeypatch.setattr(dm, "get_node_metadata",
                        lambda data, indexes, children=None: seen.append(children) or "meta")
    t = make_tree(coreset_cls=RecordingClassificationCoreset, data_manager=dm)
    a = child(tree_module, [0, 1, 9], n_rep={"a": 3, "b": 1}, metadata={"m": 1})
    b = child(tree_module, [2, 3], n_rep={"b": 2, "c": 5}, metadata={})
    a.sum_orig_weights, b.sum_orig_weights = {"a": 1.5}, {"c": 2.0}
    t.tree = [[a, b], []]
    node = t._create_father_node(1, 0)
    assert node.n_represents == {"a": 3, "b": 3, "c": 5}
    assert node.sum_orig_weights == {"a": 1.5, "c": 2.0}
    assert seen == [[{"m": 1}]] and node.metadata == "meta"
    # sample 9 is not held by the data manager: its row and weight are gone
    np.testing.assert_array_equal(RecordingCoreset.builds[-1]["y"], [0, 1, 1, 2])


def test_all_my_sons_checks(make_tree, tree_module):
    t = make_tree()
    t.tree = [[child(tree_module, [1])], []]
    with pytest.raises(AssertionError, match="Leaf level has no sons"):
        t._all_my_sons(0, 0)
    with pytest.raises(TypeError, match="incorrect type"):
        t._all_my_sons(True, 0)
    group, w_sum, n_sum = t._all_my_sons(1, 5)
    assert group == [] and w_sum == 0 and n_sum == 0


def test_sequence_violation_stops_before_the_cache(make_tree, tree_module, stored_dm):
    stored_dm.data_params = DataParams(seq_column="s")
    t = make_tree(data_manager=stored_dm)
    kids = [child(tree_module, [1], stats=pd.DataFrame({"seq": [5], "count": [1]})),
            child(tree_module, [2], stats=pd.DataFrame({"seq": [3], "count": [1]}))]
    t.tree = [kids, []]
    t._nodes_cache[kids[0].node_id] = "entry"
    with pytest.raises(ValueError, match="not sequential for father node 0 on 0 level"):
        t._create_father_node(1, 0)
    assert t._nodes_cache == {kids[0].node_id: "entry"}


def test_statistics_merge(make_tree, tree_module):
    t = make_tree()
    kids = [child(tree_module, [1], stats=pd.DataFrame({"seq": [1, 2], "count": [5, 4]})),
            child(tree_module, [2]),
            child(tree_module, [3], stats=pd.DataFrame({"seq": [2, 3], "count": [1, 7]}))]
    node = t._compute_node_statistics(child(tree_module, [9]), None, None, kids, False)
    assert node.statistics.to_dict("list") == {"seq": [1, 2, 3], "count": [5, 5, 7]}
    node = t._compute_node_statistics(child(tree_module, [9]), None, None, [kids[1]], False)
    assert node.statistics is None


def test_node_data_cache(make_tree):
    t = make_tree()
    X = np.arange(8.0).reshape(4, 2)
    t._add_node_data_to_cache("n", [3, 1], X, None, np.array([1.0, 2.0]), np.array([10, 11, 12, 13]),
                              None)
    t._add_node_data_to_cache("n", [0], X, None, np.array([1.0]), np.array([10, 11, 12, 13]), None)
    first = t._get_node_data_from_cache("n", remove=False)
    assert t._get_node_data_from_cache("n", remove=False) is first
    np.testing.assert_array_equal(first[0], [10])
    assert first[2] is None and first[4] is None
    assert t._get_node_data_from_cache("n") is first and t._get_node_data_from_cache("n") is None
    t._remove_node_data_from_cache("nothing")
    t._add_node_data_to_cache("m", [0], X, None, np.ones(1), np.arange(4), None)
    t._clear_node_data_cache()
    assert t._nodes_cache == {}


def test_get_by_index_follows_the_callers_order(make_tree, stored_dm):
    t = make_tree(data_manager=stored_dm)
    ds = t.get_by_index([5, 2, 9])
    assert isinstance(ds, Dataset)
    np.testing.assert_array_equal(ds.ind, [5, 2, 9])
    np.testing.assert_array_equal(ds.X[:, 0], [50, 20, 90])
    ds, w = t._get_by_index(np.array([5, 99, 2]), np.array([0.5, 9.0, 0.2]))
    np.testing.assert_array_equal(ds.ind, [5, 2])
    np.testing.assert_array_equal(w, [0.5, 0.2])
    empty = t._get_by_index(np.array([99]))
    assert empty.X.shape == (0, 2)


def test_get_by_nodes_falls_back_to_build_indexes(make_tree, tree_module, stored_dm, monkeypatch):
    t = make_tree(data_manager=stored_dm)
    a = child(tree_module, [1])
    a.build_indexes, a.chunk_node_id = np.array([4, 3]), "all"
    assert len(t._get_by_nodes([a]).ind) == 30  # the data manager answers by node

    def not_by_node(*args, **kwargs):
        raise NotImplementedError

    monkeypatch.setattr(stored_dm, "get_by_nodes", not_by_node)
    np.testing.assert_array_equal(t._get_by_nodes([a]).ind, [4, 3])
