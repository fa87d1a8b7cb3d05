"""Node coresets of really built trees: requested sizes, weights that stand for exactly the
rows below, per-row state that follows the stored rows, every class on a cleaning tree."""
import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.coreset_analytics import CoresetAnalytics
from quilmarest.core.coreset.coreset_dtc import CoresetDTC
from quilmarest.core.coreset.coreset_lg import CoresetLG
from quilmarest.core.coreset.coreset_pca import CoresetSVD
from quilmarest.core.coreset.factorset import CoresetNMF
from quilmarest.core.coreset.flatset import (CoresetUniform, CoresetUniformClassification,
                                             CoresetUniformRegression)
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.coreset.quadset import CoresetQDA
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

KMEANS = ["lightweight", "lightweight_per_feature", "practical", "offline"]
CHUNK, SIZE = 1000, 200
# 5 full chunks: a perfect pair of leaves under the root, an orphan leaf, and a buffer
N = 5 * CHUNK + 700


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda key, value: None)


def skewed(n=N, d=4, seed=0):
    """Two big clusters and a tiny far one; labels follow the clusters."""
    rng = np.random.default_rng(seed)
    y = rng.choice(3, size=n, p=[0.6, 0.39, 0.01])
    X = rng.normal(size=(n, d)) + np.array([0.0, 4.0, 40.0])[y][:, None]
    return X, y


def build(coreset_cls, params, y=False, size=SIZE, w=None, data=None, **kw):
    X, labels = skewed() if data is None else data
    dm = DataManagerMemory()
    # scaled draws: node weights stand for exactly the rows below with every class
    sample_params = None if coreset_cls._coreset_type == "classification" else \
        CoresetSampleParams(coreset_size=size, sum_to_previous=True)
    t = tree_module.CoresetTree(coreset_cls=coreset_cls, coreset_params=params, chunk_size=CHUNK,
                                data_manager=dm, sample_params=sample_params, **kw)
    if sample_params is None:
        t.coreset_size = size
    t.build(iter([Dataset(np.arange(N), X, labels if y else None, w)]))
    return t, dm, X


def nodes(t):
    return [nd for level in t.tree for nd in level] + [t.buffer_node]


def inputs(t, nd):
    """Rows a node's coreset was computed over: its chunk, or its children's selections."""
    for lvl, level in enumerate(t.tree):
        for i, other in enumerate(level):
            if other is nd:
                return CHUNK if lvl == 0 else sum(
                    len(c.indexes) for c in t.tree[lvl - 1][2 * i:2 * i + 2])
    return int(np.ceil(SIZE * len(nd.build_indexes) / CHUNK))  # the buffer's scaled size


def is_leaf(t, nd):
    return any(other is nd for other in t.tree[0])


@pytest.mark.parametrize("algorithm", KMEANS)
def test_nodes_hold_the_requested_rows_and_weigh_what_they_stand_for(algorithm):
    t, _, X = build(CoresetKMeans, {"algorithm": algorithm, "random_state": 1})
    assert [len(level) for level in t.tree] == [5, 2, 1]
    for nd in nodes(t):
        ids = np.asarray(nd.indexes)
        asked = min(SIZE, inputs(t, nd))
        if nd is t.buffer_node:
            asked = inputs(t, nd)
        # practical and offline spend up to k rows on cluster centres
        assert len(np.unique(ids)) == len(ids) and 0.95 * asked <= len(ids) <= asked
        assert np.sum(nd.weights) == pytest.approx(nd.n_represents, rel=1e-9)
    res = t.get_coreset(level=0)
    assert np.sum(res["w"]) == pytest.approx(N, rel=1e-9)


def test_weighted_rows_are_represented_by_their_weight():
    w = np.random.default_rng(3).uniform(0.5, 2.0, N)
    t, _, _ = build(CoresetKMeans, {"algorithm": "practical", "random_state": 1}, w=w)
    root = t.tree[-1][0]
    assert np.sum(root.weights) == pytest.approx(w[:4 * CHUNK].sum(), rel=1e-9)


@pytest.mark.parametrize("coreset_cls,params,y", [
    (CoresetKMeans, {"algorithm": "lightweight", "random_state": 2}, False),
    (CoresetKMeans, {"algorithm": "practical", "random_state": 2}, False),
    (CoresetDTC, {"random_state": 2}, True),
])
@pytest.mark.parametrize("save_all", [False, True])
def test_draws_from_a_node_come_from_its_stored_rows(coreset_cls, params, y, save_all):
    t, dm, _ = build(coreset_cls, params, y=y, save_all=save_all)
    for nd in nodes(t):
        pre = np.asarray(nd.preprocessed_indexes)
        c = nd.coreset
        assert c.n_samples == len(pre)
        if not save_all and (is_leaf(t, nd) or nd is t.buffer_node):
            # leaves store their selection only: only it can be drawn, standing for the leaf
            if nd is not t.buffer_node:
                np.testing.assert_array_equal(pre, np.unique(nd.indexes))
            assert np.sum(c.data_weights) == pytest.approx(np.sum(nd.weights))
            assert set(pre[np.asarray(c.data_weights) > 0]) == set(nd.indexes)
        # the node's selection, as coreset positions, names the same rows as its indexes
        np.testing.assert_array_equal(np.sort(pre[c.idxs]), np.sort(nd.indexes))
        for size in (50, len(pre)):
            pos, w = c.sample(coreset_size=size)
            ids = pre[pos]
            assert len(dm.get_by_index(ids).ind) == len(ids) > 0
        # the stored per-row state goes through the node dict
        assert len(c.to_dict()["sensitivities"]) == len(pre)


def test_draws_from_a_leaf_estimate_its_chunk():
    t, _, X = build(CoresetKMeans, {"algorithm": "lightweight", "random_state": 4})
    leaf = t.tree[0][1]
    pre = np.asarray(leaf.preprocessed_indexes)
    estimates = []
    for _ in range(200):
        pos, w = leaf.coreset.sample(coreset_size=60)
        estimates.append(w @ X[pre[pos], 0])
    # the draws estimate what the leaf's coreset says of its chunk
    leaf_sum = np.asarray(leaf.weights) @ X[np.asarray(leaf.indexes), 0]
    assert np.mean(estimates) == pytest.approx(leaf_sum, rel=0.02)


@pytest.mark.parametrize("coreset_cls,params,y", [
    *[(CoresetKMeans, {"algorithm": a}, False) for a in KMEANS],
    (CoresetUniform, {}, False),
    (CoresetUniformClassification, {}, True),
    (CoresetUniformRegression, {}, True),
    (CoresetQDA, {}, True),
    (CoresetDTC, {}, True),
    (CoresetLG, {"algorithm": "unified"}, True),
    (CoresetSVD, {}, False),
    (CoresetAnalytics, {}, False),
    (CoresetNMF, {"k": 2, "coreset_size": SIZE}, False),
])
def test_every_coreset_class_builds_a_cleaning_tree(coreset_cls, params, y):
    X, labels = skewed()
    t, _, _ = build(coreset_cls, dict(params), y=y, data=(np.abs(X), labels), save_all=True,
                    optimized_for="cleaning")
    for nd in nodes(t):
        assert (np.asarray(nd.weights) == 1).all()
    leaf = t.tree[0][0]
    # the whole sample is taken by rank: the most sensitive rows of the chunk (practical and
    # offline complete it with up to 8 cluster centres)
    s = np.asarray(leaf.coreset.sensitivities)
    pre = np.asarray(leaf.preprocessed_indexes)
    top = pre[np.argsort(-s, kind="stable")[:SIZE]]
    assert SIZE - 8 <= len(np.intersect1d(leaf.indexes, top)) <= len(leaf.indexes) <= SIZE
