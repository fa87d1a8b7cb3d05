"""Maintenance of built coreset trees: removal, recomputation, replacement, filtering, node
removal and pruning."""

import ast

import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, FeatureField
from quilmarest.data.manager import DataManagerMemory

N = 4_300


def data(n=N, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, 3)) + rng.integers(0, 4, n)[:, None] * 10.0


def built(save_all=False, n=N, chunk=500, cs=50, model=None):
    X = data(n)
    dm = DataManagerMemory(
        data_params=DataParams(features=[FeatureField(f"f{i}") for i in range(3)]), n_features=3)
    t = tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=chunk, data_manager=dm, save_all=save_all,
        sample_params=CoresetSampleParams(coreset_size=cs), model_train_function=model,
        coreset_params={"algorithm": "lightweight", "k": 4, "random_state": 0})
    t.build(iter([Dataset(ind=np.arange(n), X=X)]))
    return t, X


def all_nodes(t):
    nodes = [nd for level in t.tree for nd in level]
    return nodes + ([t.buffer_node] if t.buffer_node is not None else [])


def holders(t, ids):
    return [nd.node_id for nd in all_nodes(t) if np.isin(nd.indexes, ids).any()]


@pytest.fixture
def telemetry(monkeypatch):
    sent = []
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda k, v: sent.append((k, v)))
    return sent


def removal_set(t):
    root = t.tree[-1][0]
    return np.unique(np.concatenate(
        [root.indexes[:10], t.tree[0][0].indexes[:5], np.arange(4_250, 4_260)]))


@pytest.mark.parametrize("save_all", [False, True])
def test_removed_samples_leave_every_node_and_the_coreset(save_all, telemetry):
    t, X = built(save_all)
    rem = removal_set(t)
    assert 20 <= len(rem) <= 25
    telemetry.clear()
    t.remove_samples(rem, None, None, False)
    assert holders(t, rem) == []
    for level in range(t.get_max_level() + 1):
        res = t.get_coreset(level=level)
        assert not np.isin(res["ind"], rem).any()
        assert res["n_represents"] == N - len(rem)
        np.testing.assert_allclose(res["X"], X[res["ind"]])
    # Recomputed nodes are clean; with save_all the leaves are recomputed as well.
    assert all(not nd.dirty for level in t.tree for nd in level)
    assert t.is_dirty() is (not save_all)
    keys = [k for k, _ in telemetry]
    assert keys[0] == "Samples removed" and "Root samples replaced" in keys
    sent = ast.literal_eval(telemetry[0][1])
    assert list(sent) == ["count", "% on the tree"] and sent["count"] > 0


def test_skipped_buffer_is_recomputed_by_update_dirty():
    t, _ = built()
    t.remove_samples(np.arange(4_250, 4_260), None, None, False)
    assert t.buffer_node.dirty and t.buffer_node.n_represents == 290
    with pytest.raises(TypeError, match="Argument 'force_sensitivity_recalc' has incorrect type "
                                        r"\(expected int, got bool\)"):
        t.update_dirty(None, True)
    t.update_dirty(None, -1)
    assert not t.buffer_node.dirty and t.buffer_node.n_represents == 290
    assert not np.isin(t.buffer_node.indexes, np.arange(4_250, 4_260)).any()


def test_force_do_nothing_leaves_marks_for_update_dirty():
    t, _ = built(save_all=True)
    rem = t.tree[0][1].indexes[:3]
    t.remove_samples(rem, None, None, True)
    dirty = [(l, i) for l, level in enumerate(t.tree) for i, nd in enumerate(level) if nd.dirty]
    assert (0, 1) in dirty and (1, 0) in dirty
    assert holders(t, rem) == []  # dropped from the selections at once
    t.update_dirty(None, None)
    assert not t.is_dirty()
    assert t.get_coreset(level=0)["n_represents"] == N - 3


@pytest.mark.parametrize("force_resample_all", [-1, 0])
def test_full_resampling_keeps_counts(force_resample_all):
    t, _ = built(save_all=True)
    rem = t.tree[-1][0].indexes[:4]
    t.remove_samples(rem, force_resample_all, None, False)
    assert holders(t, rem) == []
    assert t.get_coreset(level=0)["n_represents"] == N - 4
    assert t.tree[-1][0].n_represents == 4_000 - 4


def test_repeated_removal_counts_once():
    t, _ = built()
    rem = t.tree[0][2].indexes[:6]
    t.remove_samples(rem, None, None, False)
    t.remove_samples(rem, None, None, False)
    assert t.get_coreset(level=0)["n_represents"] == N - 6


@pytest.mark.parametrize("bad", [True, np.int64(1), 1.0])
def test_force_levels_must_be_plain_ints(bad):
    t, _ = built()
    msg = r"Argument 'force_resample_all' has incorrect type \(expected int, got .*" + (
        type(bad).__name__)
    for call in (lambda: t.remove_samples([1], bad, None, False),
                 lambda: t.update_targets([1], [0.0], bad, None, False),
                 lambda: t._process_samples_on_tree(0, bad, False)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError, match=msg):
        t.remove_samples([1], bad, None, False)


def test_levels_below_the_leaves_are_refused():
    t, _ = built(save_all=True)
    levels = len(t.tree)
    assert t._get_actual_levels_for_update(force_sensitivity_recalc=None,
                                           force_resample_all=None) == (0, 2 ** 100)
    assert t._get_actual_levels_for_update(force_sensitivity_recalc=0,
                                           force_resample_all=-1) == (levels - 1, 0)
    with pytest.raises(RuntimeError, match="No resampling below leaf level"):
        t._get_actual_levels_for_update(force_sensitivity_recalc=levels, force_resample_all=None)


def test_unknown_and_empty_indices_change_nothing(telemetry):
    t, _ = built()
    telemetry.clear()
    before = [nd.indexes.copy() for nd in all_nodes(t)]
    t.remove_samples([10**9], None, None, False)
    t.remove_samples([], None, None, False)
    assert [ast.literal_eval(v) for _, v in telemetry] == [
        {"count": 0, "% on the tree": 0.0}, {"count": 0, "% on the tree": 0.0}]
    assert not t.is_dirty()
    assert all(np.array_equal(a, nd.indexes) for a, nd in zip(before, all_nodes(t)))


def test_update_targets_changes_the_coreset():
    X = data()
    dm = DataManagerMemory(
        data_params=DataParams(features=[FeatureField(f"f{i}") for i in range(3)]), n_features=3)
    t = tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=500, data_manager=dm, save_all=True,
        sample_params=CoresetSampleParams(coreset_size=50),
        coreset_params={"algorithm": "lightweight", "k": 4, "random_state": 0})
    y = np.zeros(N)
    t.build(iter([Dataset(ind=np.arange(N), X=X, y=y)]))
    ids = t.tree[-1][0].indexes[:5]
    t.update_targets(ids, np.full(5, 7.0), None, None, False)
    res = t.get_coreset(level=0)
    hit = np.isin(res["ind"], ids)
    assert hit.any() and np.all(res["y"][hit] == 7.0) and np.all(res["y"][~hit] == 0.0)
    assert not t.is_dirty() or t.get_dirty_leaves(with_buffer=True) == []


def test_update_features_changes_the_coreset_and_keeps_other_columns():
    t, X = built(save_all=True)
    ids = t.tree[-1][0].indexes[:5]
    t.update_features(ids, np.full((5, 1), 1e3), ["f1"], None, None, False)
    res = t.get_coreset(level=0)
    expected = X.copy()
    expected[ids, 1] = 1e3
    np.testing.assert_allclose(res["X"], expected[res["ind"]])
    assert np.isin(ids, res["ind"]).any()
    with pytest.raises(ValueError, match="Unknown feature names"):
        t.update_features(ids, np.ones((5, 1)), ["nope"], None, None, False)


def test_update_features_of_buffered_samples():
    t, X = built()
    ids = np.arange(4_200, 4_205)
    t.update_features(ids, np.full((5, 3), -5.0), ["f2", "f0", "f1"], None, -1, False)
    buffered = t.blockfeed.get_buffer()
    np.testing.assert_allclose(buffered.X[np.isin(buffered.ind, ids)], -5.0)
    assert not t.buffer_node.dirty


def test_filter_out_samples_removes_what_the_filter_picks():
    t, X = built(save_all=True)
    seen = []

    def pick(ind, X, y, props):
        seen.append(len(ind))
        return ind[X[:, 0] > 31]

    t.filter_out_samples(pick, None, None, False)
    gone = np.flatnonzero(X[:, 0] > 31)
    assert len(gone) > 0 and holders(t, gone) == []
    assert t.get_coreset(level=0)["n_represents"] == N - len(gone)
    assert len(seen) == len(t.get_leaves(with_buffer=True)) + 1  # and the in-memory buffer


def test_leaf_lists():
    t, _ = built()
    leaves = t.get_leaves()
    assert [id(nd) for nd in leaves] == [id(nd) for nd in t.tree[0]]
    assert t.get_leaves(with_buffer=True)[-1] is t.buffer_node
    t.tree[0][1].dirty = True
    t.buffer_node.dirty = True
    assert [id(nd) for nd in t.get_dirty_leaves()] == [id(t.tree[0][1])]
    assert t.get_dirty_leaves(with_buffer=True)[-1] is t.buffer_node
    t.tree[0][2].indexes = np.array([], dtype=int)
    assert id(t.tree[0][2]) not in map(id, t.get_leaves())
    assert id(t.tree[0][2]) in map(id, t.get_leaves(include_empty=True))


def test_rebuild_leaf_of_the_buffer_saves_the_chunk():
    t, _ = built()
    chunk = next(t.blockfeed.rebuild(["buffer"]))
    t.rebuild_leaf(chunk, None, 0, 2 ** 100)
    assert not t.buffer_node.dirty
    assert len(chunk.indices) == len(t.buffer_node.indexes)
    leaf_chunk = next(t.blockfeed.rebuild([t.tree[0][3].chunk_node_id]))
    with pytest.raises(TypeError):
        t.rebuild_leaf(leaf_chunk, None, None, 0)
    other = next(t.blockfeed.rebuild([t.tree[0][3].chunk_node_id]))
    other.node_id = "no-such-chunk"
    with pytest.raises(ValueError):
        t.rebuild_leaf(other, None, 0, 0)


def test_random_sample_lists_lose_removed_indices():
    t, _ = built()
    t.tree[0][0].random_sample_indexes = np.array([5, 3, 3, 9])
    t._remove_random_sample_indices([9])
    np.testing.assert_array_equal(t.tree[0][0].random_sample_indexes, [3, 5])
    t._remove_random_sample_indices([3, 5])
    assert t.tree[0][0].random_sample_indexes.size == 0


# ---------------------------------------------------------------- node removal and pruning

def consistent(t):
    """Every parent slot stands over full leaf_factor groups; no level exceeds its groups."""
    for l in range(len(t.tree) - 1):
        assert len(t.tree[l + 1]) <= len(t.tree[l]) // t.leaf_factor
    for nd in all_nodes(t):
        assert len(nd.indexes) == len(nd.weights)
    assert not any(nd.dirty for level in t.tree for nd in level)


def small_tree():
    return built(n=2_100, chunk=500)[0]  # four leaves, P and Q, top R, a buffer


def test_remove_a_leaf_copies_its_sibling_into_the_parent():
    t = small_tree()
    a, b, c, d = t.tree[0]
    q_id, r_id = t.tree[1][1].node_id, t.tree[2][0].node_id
    t.remove_nodes([(0, 3)])
    consistent(t)
    assert [len(level) for level in t.tree] == [4, 2, 1]
    assert t.tree[0][3].is_empty()
    q = t.tree[1][1]
    assert q.node_id == q_id and np.array_equal(q.indexes, c.indexes) and q is not c
    assert t.tree[2][0].node_id != r_id
    assert t.get_coreset(level=0)["n_represents"] == 1_500 + 100


def test_remove_an_inner_node_prunes_and_regrows_the_top():
    t = small_tree()
    r_id = t.tree[2][0].node_id
    t.remove_nodes([(1, 1)])
    consistent(t)
    assert [len(level) for level in t.tree] == [4, 2, 1]
    assert t.tree[1][1].is_empty()
    top = t.tree[2][0]
    assert top.node_id != r_id and not np.isin(top.indexes, t.tree[0][2].indexes).any()


def test_removing_every_leaf_leaves_no_level():
    t = small_tree()
    t.remove_nodes([(0, 0), (0, 1), (0, 2), (0, 3), (0, 3)])
    assert t.tree == []


def test_removing_an_orphan_leaf_prunes_it():
    t = built(n=2_700, chunk=500)[0]  # five leaves: the fifth is an orphan
    fifth = t.tree[0][4].node_id
    t.remove_nodes([(0, 4)])
    consistent(t)
    assert len(t.tree[0]) == 4 and fifth not in [nd.node_id for nd in t.tree[0]]


@pytest.mark.parametrize("bad, name", [(((0, 1),), "node_idxs"), ([(0, True)], "index"),
                                       ([(np.int64(0), 1)], "level")])
def test_remove_nodes_argument_types(bad, name):
    t = small_tree()
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        t.remove_nodes(bad)


def test_prune_helpers():
    t = small_tree()
    t.tree[0] = t.tree[0] + [t.tree[0][0]]
    nodes = list(t.tree[0])
    t._prune_nodes([(0, 1), (0, 3), (0, -1), (7, 0), (0, 1)])
    assert t.tree[0] == [nodes[0], nodes[2], nodes[4]]
    with pytest.raises(ValueError):
        t._prune_nodes([(0, 1, 2)])
    assert t._get_nodes_to_prune_after_removal([], 2) == []
    heads = [(5, 5)]
    assert t._get_nodes_to_prune_after_removal(heads, -1) is heads
    assert t._analyze_full_children(0, 0) == (None, None, None, None)
    children, flags, full, nr = t._analyze_full_children(1, 0)
    assert list(children) == t.tree[0][0:2] and flags == [True, True] and nr == 2


def test_classification_tree_with_dropped_rows_keeps_exact_totals():
    from quilmarest.core.coreset.quadset import CoresetQDA
    from quilmarest.core.types import CoresetSampleParamsClassification

    n = 2_100
    rng = np.random.default_rng(0)
    y = rng.integers(0, 2, n)
    X = rng.normal(size=(n, 3)) + y[:, None] * 3.0
    X[[5, 600, 1300], 1] = np.nan  # dropped by preprocessing
    dm = DataManagerMemory(data_params=DataParams(
        features=[FeatureField(f"f{i}") for i in range(3)], drop_rows_below=0.9), n_features=3)
    t = tree_module.CoresetTree(
        coreset_cls=CoresetQDA, chunk_size=500, data_manager=dm, save_all=True,
        sample_params=CoresetSampleParamsClassification(coreset_size=60), coreset_params={})
    t.build(iter([Dataset(ind=np.arange(n), X=X, y=y)]))
    rem = t.tree[-1][0].indexes[:6]
    t.remove_samples(rem, None, None, False)
    res = t.get_coreset(level=0)
    assert sum(res["n_represents"].values()) == n - 3 - len(rem)
    assert not np.isin(res["ind"], rem).any()
    t.update_dirty(-1, -1)
    assert sum(t.get_coreset(level=0)["n_represents"].values()) == n - 3 - len(rem)
