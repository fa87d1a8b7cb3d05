"""Whole builds with the real chunk layer, the k-means coreset and the in-memory data manager."""

import numpy as np
import pytest

from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory


class CountingDM(DataManagerMemory):
    def __init__(self, **kw):
        super().__init__(**kw)
        self.commits = 0

    def _commit(self):
        self.commits += 1


def batches(n, size=3000, start=0, n_features=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.random((n, n_features))
    return [Dataset(np.arange(start + s, start + min(n, s + size)), X[s:s + size])
            for s in range(0, n, size)]


def kmeans_tree(tree_module, dm, chunk_size=1000, **kw):
    return tree_module.CoresetTree(coreset_cls=CoresetKMeans,
                                   coreset_params={"algorithm": "lightweight", "random_state": 0},
                                   chunk_size=chunk_size, data_manager=dm, **kw)


def heads_total(tree):
    return sum(tree._get_tree_heads().values())


def shape(tree):
    return [len(level) for level in tree.tree]


def test_sequential_build(tree_module, telemetry):
    dm = CountingDM()
    t = kmeans_tree(tree_module, dm)
    t.build(batches(10_500))
    assert shape(t) == [10, 5, 2, 1]
    assert len(t.buffer_node.build_indexes) == 500 and t.buffer_node.node_id == "buffer"
    assert heads_total(t) == 10_500
    assert dm.commits == 1 and t._nodes_cache == {}
    assert all(node is not None for level in t.tree for node in level)
    # every leaf's selection is stored and its chunk saved under the leaf's chunk id
    leaf = t.tree[0][3]
    assert set(leaf.indexes) <= set(dm.get_by_nodes([leaf.chunk_node_id]).ind)
    keys = [k for k, _ in telemetry]
    assert keys[:2] == ["tree._build.number_of_leaf_nodes", "tree._build.heads_representation"]
    assert dict(telemetry)["tree._build.number_of_leaf_nodes"] == 10


def test_partial_build_appends_leaves_and_replaces_the_buffer(tree_module, telemetry):
    dm = CountingDM()
    t = kmeans_tree(tree_module, dm)
    t.build(batches(2500))
    first_leaves = list(t.tree[0])
    t.partial_build(batches(1700, start=10_000, seed=1))
    assert t.tree[0][:2] == first_leaves and len(t.tree[0]) == 3
    assert len(t.buffer_node.build_indexes) == 700
    assert heads_total(t) == 2000 + 1700  # the earlier buffer's 500 rows are not re-fed
    t.partial_build(batches(1000, start=20_000, seed=2))
    assert t.buffer_node is None and len(t.tree[0]) == 4 and dm.commits == 3


def test_build_without_partial_chunk_keeps_the_earlier_buffer_node(tree_module, telemetry):
    t = kmeans_tree(tree_module, CountingDM())
    t.build(batches(2500))
    buffer = t.buffer_node
    t.build(batches(2000, seed=3))
    assert t.buffer_node is buffer and shape(t) == [2, 1]


@pytest.mark.parametrize("datasets", [None, []])
def test_build_without_any_batch_completes_as_an_empty_build(tree_module, telemetry, datasets):
    dm = CountingDM()
    t = kmeans_tree(tree_module, dm)
    t.build(datasets)
    assert dm.commits == 1 and shape(t) == [0] and t.buffer_node is None
    assert dict(telemetry)["tree._build.tree_build_params"] == "{'coreset_size': None}"
    assert dict(telemetry)["tree._build.number_of_leaf_nodes"] == 0


@pytest.mark.parametrize("repeat", range(6))
def test_parallel_build_matches_the_sequential_one(tree_module, telemetry, repeat):
    data = batches(13_300, size=2100, seed=repeat)
    seq = kmeans_tree(tree_module, CountingDM())
    seq.build(data)
    dm = CountingDM(n_jobs=2)
    par = kmeans_tree(tree_module, dm, leaf_factor=2 + repeat % 2)
    par.build(data)
    if repeat % 2 == 0:
        assert shape(par) == shape(seq)
    assert all(node is not None for level in par.tree for node in level)
    assert [n.n_represents for n in par.tree[0]] == [1000] * 13
    assert heads_total(par) == 13_300 and dm.commits == 1 and par._nodes_cache == {}
    # leaves keep the input order
    assert [int(n.build_indexes.min()) // 1000 for n in par.tree[0]] == list(range(13))
    assert not hasattr(par, "_parallel_build")


def test_parallel_build_leaves_a_processor_to_the_thread_that_feeds_it(tree_module, telemetry,
                                                                        monkeypatch):
    import os
    import threading

    from quilmarest.common import ThreadPoolManager

    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 1, 2}, raising=False)
    threads = set()

    class Watched(CoresetKMeans):
        def compute_sensitivities(self, X, y=None, w=None, estimate=False):
            threads.add(threading.get_ident())
            return super().compute_sensitivities(X, y=y, w=w)

    data = batches(9000, size=1500, seed=7)
    seq = kmeans_tree(tree_module, CountingDM())
    seq.build(data)
    pool = ThreadPoolManager()
    before = pool.max_workers
    try:
        par = tree_module.CoresetTree(coreset_cls=Watched,
                                      coreset_params={"algorithm": "lightweight",
                                                      "random_state": 0},
                                      chunk_size=1000, data_manager=CountingDM(n_jobs=8))
        par.build(data)
        assert pool.max_workers == 2
    finally:
        pool._set_max_workers(before)
    assert 1 <= len(threads) <= 2 and threading.get_ident() not in threads
    assert shape(par) == shape(seq) and heads_total(par) == 9000


def test_parallel_partial_build_places_leaves_after_the_existing_ones(tree_module, telemetry):
    t = kmeans_tree(tree_module, CountingDM(n_jobs=2))
    t.build(batches(3000))
    t.partial_build(batches(5000, start=10_000, seed=4))
    assert shape(t) == [8, 4, 2, 1] and heads_total(t) == 8000
    assert [int(n.build_indexes.min()) // 1000 for n in t.tree[0]] == [0, 1, 2, 10, 11, 12, 13, 14]


class FailingKMeans(CoresetKMeans):
    """Fails on chunks holding a negative feature value."""

    def compute_sensitivities(self, X, y=None, w=None, estimate=False):
        if (np.asarray(X)[:, 0] < 0).any():
            raise ValueError("bad chunk")
        return super().compute_sensitivities(X, y=y, w=w)


def test_parallel_build_failure_is_raised_without_hanging(tree_module, telemetry):
    data = batches(6000)
    data[1].X[100, 0] = -1.0  # rows 3100.. : the fourth chunk fails
    dm = CountingDM(n_jobs=2)
    t = tree_module.CoresetTree(coreset_cls=FailingKMeans, coreset_params={"algorithm": "lightweight"},
                                chunk_size=1000, data_manager=dm)
    with pytest.raises(ValueError, match="bad chunk"):
        t.build(data)
    assert dm.commits == 0
    # the failed chunk's rows went back to the chunk layer's buffer
    assert 3100 in set(t.blockfeed.buffer.ind)
    assert not hasattr(t, "_parallel_build")


@pytest.mark.parametrize("failing", [False, True])
@pytest.mark.parametrize("n_jobs", [None, 2])
def test_a_built_tree_is_freed_once_dropped(tree_module, telemetry, n_jobs, failing):
    # the tasks a parallel build makes refer to the tree: none of them outlives the build
    import gc
    import weakref

    data = batches(6000)
    if failing:
        data[1].X[100, 0] = -1.0
    t = tree_module.CoresetTree(coreset_cls=FailingKMeans, coreset_params={"algorithm": "lightweight"},
                                chunk_size=1000, data_manager=CountingDM(n_jobs=n_jobs))
    if failing:
        with pytest.raises(ValueError, match="bad chunk"):
            t.build(data)
    else:
        t.build(data)
    ref = weakref.ref(t)
    del t
    gc.collect()
    assert ref() is None
