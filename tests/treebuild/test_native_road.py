"""Trees of the k-means coreset on clean numeric rows take the native road of a node (the draw
and the row work without the interpreter lock); they are the trees of the general road, and
a parallel build is the sequential one."""

import numpy as np
import pytest

from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.data.common import Dataset

from .test_build_end_to_end import CountingDM


class GeneralRoadKMeans(CoresetKMeans):
    """The same coreset class under another name: its trees take the general road."""


NODE_FIELDS = ["indexes", "weights", "n_represents", "sum_orig_weights", "build_indexes",
               "preprocessed_indexes", "weighted_leaf", "coreset_size", "random_sample_indexes",
               "metadata", "statistics", "model", "model_err", "dirty"]


def assert_same(a, b, where):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        assert isinstance(a, np.ndarray) and isinstance(b, np.ndarray), where
        assert a.dtype == b.dtype and np.array_equal(a, b), where
    elif isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b), where
        for k in a:
            assert_same(a[k], b[k], f"{where}.{k}")
    else:
        assert type(a) is type(b) and a == b, where


def assert_same_trees(a, b):
    assert [len(level) for level in a.tree] == [len(level) for level in b.tree]
    for level, (la, lb) in enumerate(zip(a.tree, b.tree)):
        for i, (na, nb) in enumerate(zip(la, lb)):
            for field in NODE_FIELDS:
                assert_same(getattr(na, field), getattr(nb, field), f"{level}.{i}.{field}")
            state_a = {k: v for k, v in vars(na.coreset).items() if k != "_rng"}
            state_b = {k: v for k, v in vars(nb.coreset).items() if k != "_rng"}
            assert sorted(state_a) == sorted(state_b)
            for k in state_a:
                assert_same(state_a[k], state_b[k], f"{level}.{i}.coreset.{k}")
            assert_same(na.coreset._rng.bit_generator.state, nb.coreset._rng.bit_generator.state,
                        f"{level}.{i}.coreset._rng")
            assert a._removed_features[na.node_id] == b._removed_features[nb.node_id]
    assert_same(a.buffer_node.weights, b.buffer_node.weights, "buffer")


def data(n=10_700, dtype=np.float64, weights=False, props=False, shuffled_ids=False, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.random((n, 5)).astype(dtype)
    w = rng.random(n) + 0.5 if weights else None
    p = np.arange(n) * 10 if props else None
    ids = rng.permutation(n) + seed * 100_000 if shuffled_ids else np.arange(n) + seed * 100_000
    return [Dataset(ids[s:s + 2500], X[s:s + 2500], None,
                    None if w is None else w[s:s + 2500], None if p is None else p[s:s + 2500])
            for s in range(0, n, 2500)]


@pytest.fixture
def coreset_it_calls(tree_module, monkeypatch):
    calls = []
    original = tree_module.CoresetTree._coreset_it

    def counting(self, *args, **kwargs):
        calls.append(kwargs.get("is_leaf", False))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(tree_module.CoresetTree, "_coreset_it", counting)
    return calls


@pytest.mark.parametrize("case", [
    dict(),
    dict(weights=True, props=True),
    dict(dtype=np.float32, weights=True),
    dict(algorithm="lightweight_per_feature"),
    dict(save_all=True),
    dict(shuffled_ids=True, weights=True),
    dict(shuffled_ids=True, save_all=True),
    dict(n_jobs=2, weights=True),
])
def test_native_road_builds_the_general_roads_tree(tree_module, telemetry, coreset_it_calls, case):
    case = dict(case)
    params = {"algorithm": case.pop("algorithm", "lightweight"), "random_state": 7}
    n_jobs, save_all = case.pop("n_jobs", None), case.pop("save_all", False)

    def build(cls):
        t = tree_module.CoresetTree(coreset_cls=cls, coreset_params=dict(params), chunk_size=1000,
                                    save_all=save_all, data_manager=CountingDM(n_jobs=n_jobs))
        t.build(data(**case))
        t.partial_build(data(n=3300, seed=4, **case))
        return t

    native = build(CoresetKMeans)
    # only the buffer nodes were made by the general road
    assert len(coreset_it_calls) == 2
    general = build(GeneralRoadKMeans)
    assert len(coreset_it_calls) > 20
    assert_same_trees(native, general)


def test_missing_values_take_the_general_road_in_the_same_tree(tree_module, telemetry,
                                                               coreset_it_calls):
    batches = data()
    batches[1] = batches[1]._replace(X=batches[1].X.copy())
    batches[1].X[7, 2] = np.nan  # one chunk, and the parents above it, need preprocessing
    trees = []
    for cls in (CoresetKMeans, GeneralRoadKMeans):
        t = tree_module.CoresetTree(coreset_cls=cls, coreset_params={"random_state": 1},
                                    chunk_size=1000, data_manager=CountingDM())
        t.build(batches)
        trees.append(t)
    assert_same_trees(*trees)


@pytest.mark.parametrize("n_jobs", [2, 4])
def test_parallel_build_is_the_sequential_build(tree_module, telemetry, n_jobs):
    def build(jobs):
        t = tree_module.CoresetTree(coreset_cls=CoresetKMeans,
                                    coreset_params={"algorithm": "lightweight", "random_state": 5},
                                    chunk_size=500, data_manager=CountingDM(n_jobs=jobs))
        t.build(data(n=16_300, weights=True))
        return t

    assert_same_trees(build(None), build(n_jobs))
