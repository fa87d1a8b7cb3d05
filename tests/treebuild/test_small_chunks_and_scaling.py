"""Trees over chunks of a single row (or fewer rows than clusters), of every kind, and the scaling
of node weights that `sum_to_previous` asks for, on really built trees (SQLite data manager)."""

import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, DMSchemaSqlite, FeatureField
from quilmarest.data.sql import DataManagerSqlite

pytestmark = pytest.mark.filterwarnings("ignore:Provided coreset_size is too big")

FEATURES = DataParams(features=[FeatureField(f"f{i}") for i in range(3)])


@pytest.fixture
def dm():
    manager = DataManagerSqlite(DMSchemaSqlite(in_memory=True), data_params=FEATURES)
    yield manager
    manager.close()


def kmeans_tree(dm, algorithm, chunk_size, size=50, sum_to_previous=False, **kw):
    params = {"algorithm": algorithm, "random_state": 0}
    if algorithm == "practical":
        params["k"] = 4
    return tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=chunk_size, data_manager=dm, coreset_params=params,
        sample_params=CoresetSampleParams(coreset_size=size, sum_to_previous=sum_to_previous),
        **kw)


def data(n, seed=0):
    return np.random.default_rng(seed).normal(size=(n, 3))


@pytest.mark.parametrize("algorithm", ["lightweight", "practical"])
@pytest.mark.parametrize("n, chunk_size, leaves, buffer_rows", [
    (1_001, 500, 2, 1),   # a buffer of one row after full chunks
    (1, 500, 0, 1),       # one row in all: the buffer alone
    (6, 1, 6, 0),         # every chunk one row (fewer rows than clusters)
    (7, 3, 2, 1),         # chunks of fewer rows than clusters, and a one-row buffer
])
def test_chunks_of_one_row_build_and_stand_for_their_rows(dm, algorithm, n, chunk_size, leaves,
                                                          buffer_rows):
    t = kmeans_tree(dm, algorithm, chunk_size)
    t.build(iter([Dataset(ind=np.arange(n), X=data(n))]))
    assert len(t.tree[0]) == leaves
    nodes = [nd for level in t.tree for nd in level]
    if buffer_rows:
        assert len(t.buffer_node.build_indexes) == buffer_rows
        nodes.append(t.buffer_node)
    # every node keeps at least one row: one row is its own coreset
    assert all(len(nd.indexes) >= 1 for nd in nodes)
    res = t.get_coreset(level=0)
    assert res["n_represents"] == n and len(res["ind"]) >= 1
    # and maintenance of such a node works too
    last = int(t.buffer_node.indexes[0]) if buffer_rows else int(t.tree[0][-1].indexes[0])
    t.remove_samples([last], None, None, False)
    assert sum(t._get_tree_heads().values()) == n - 1


@pytest.mark.parametrize("size, n, expected", [(5, 1, 0), (0.1, 5, 0), (0.5, 0, 0), (3, 2, 1)])
def test_composed_size_of_a_small_node_is_the_whole_part_of_its_cap(size, n, expected):
    # a size of 0 for a node with rows: the node still keeps a row (above)
    assert tree_module.CoresetTree._compose_coreset_size(size, n) == expected


def _service(kind, chunk_size, tmp_path):
    from quilmarest.services import (CoresetTreeServiceAnalytics, CoresetTreeServiceDTC,
                                     CoresetTreeServiceDTR, CoresetTreeServiceSVD)

    cls = {"dtc": CoresetTreeServiceDTC, "dtr": CoresetTreeServiceDTR,
           "svd": CoresetTreeServiceSVD, "analytics": CoresetTreeServiceAnalytics}[kind]
    return cls(chunk_size=chunk_size, data_tuning_params={"coreset_size": [0.1]},
               coreset_params={"random_state": 0}, working_directory=str(tmp_path))


@pytest.mark.parametrize("kind", ["dtc", "dtr", "svd", "analytics"])
@pytest.mark.parametrize("n, chunk_size", [(11, 5), (3, 1), (1, 5)])
def test_one_row_chunks_build_every_tree_kind(tmp_path, kind, n, chunk_size):
    X = data(n)
    target = {"dtc": {"y": (X[:, 0] > 0).astype(int)}, "dtr": {"y": 2.0 * X[:, 1]}}
    s = _service(kind, chunk_size, tmp_path)
    try:
        s.build(X, **target.get(kind, {}), verbose=0)
        t = s.trees[0]
        nodes = [nd for level in t.tree for nd in level]
        if t.buffer_node is not None:
            nodes.append(t.buffer_node)
        # a size composed to 0 for a node of one row: the node keeps its row
        assert nodes and all(len(nd.indexes) >= 1 for nd in nodes)
        res = s.get_coreset(level=0)
        n_rep = res["n_represents"]
        assert (sum(n_rep.values()) if isinstance(n_rep, dict) else n_rep) == n
        assert 1 <= len(res["ind"]) <= n
    finally:
        s._cleanup()


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
@pytest.mark.parametrize("native", [True, False])
def test_sum_to_previous_scales_node_weights_to_what_they_stand_for(dm, algorithm, native):
    X = data(4_300) * np.r_[1.0, 5.0, 0.2]
    X[::97] += 30.0  # far rows: draws weigh them apart from the rest
    ratios = {}
    for scaled in (False, True):
        manager = dm if scaled else DataManagerSqlite(DMSchemaSqlite(in_memory=True),
                                                      data_params=FEATURES)
        # a node model takes every node through the general road
        t = kmeans_tree(manager, algorithm, 500, size=40, sum_to_previous=scaled,
                        model_train_function=None if native else (lambda X, y, w: None))
        t.build(iter([Dataset(ind=np.arange(len(X)), X=X)]))
        ratios[scaled] = np.array([np.sum(nd.weights) / nd.n_represents
                                   for level in t.tree for nd in level])
        if not scaled:
            manager.close()
    np.testing.assert_allclose(ratios[True], 1.0, rtol=1e-9)
    # unscaled: inverse-probability weights, each node's an estimate of its count
    assert not np.allclose(ratios[False], 1.0, rtol=1e-6, atol=0)
    assert np.all(np.abs(ratios[False] - 1.0) < 0.3)


@pytest.mark.parametrize("sum_to_previous", [False, True])
def test_kmeans_sample_honours_sum_to_previous(sum_to_previous):
    X = data(3_000)
    X[:30] += 25.0
    c = CoresetKMeans(algorithm="lightweight", random_state=3)
    c.compute_sensitivities(X)
    idx, w = c.sample(coreset_size=100, sum_to_previous=sum_to_previous)
    if sum_to_previous:
        assert np.sum(w) == pytest.approx(len(X), rel=1e-12)
    else:
        # inverse-probability weights: an estimate of the row count, not scaled to it
        assert np.sum(w) != pytest.approx(len(X), rel=1e-9)
        assert np.sum(w) == pytest.approx(len(X), rel=0.2)


def test_practical_nodes_cluster_the_rows_left_after_removal(dm):
    t = kmeans_tree(dm, "practical", 500, save_all=True)
    t.build(iter([Dataset(ind=np.arange(4_300), X=data(4_300))]))
    t.remove_samples(t.tree[-1][0].indexes[-10:], None, None, False)
    for level in t.tree:
        for nd in level:
            c = nd.coreset
            # the clustering numbers the rows the node's coreset now holds
            assert len(c.pred_idxs_) == c.n_samples == len(nd.preprocessed_indexes)
            assert np.all(np.asarray(c.center_idxs_) < c.n_samples)
    assert t.get_coreset(level=0)["n_represents"] == 4_290
