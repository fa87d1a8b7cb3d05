"""Queries on trees made by a real build (skipped while the tree build is not available)."""

import numpy as np
import pytest
from sklearn.cluster import KMeans

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, FeatureField
from quilmarest.data.manager import DataManagerMemory


def blobs(n, d=4, k=5, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-50, 50, size=(k, d))
    labels = rng.integers(0, k, n)
    return centres[labels] + rng.normal(size=(n, d)), labels


def built_tree(X, chunk_size, coreset_size, y=None):
    n, d = X.shape
    dm = DataManagerMemory(data_params=DataParams(
        features=[FeatureField(f"f{i}") for i in range(d)]), n_features=d)
    t = tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=chunk_size, data_manager=dm,
        sample_params=CoresetSampleParams(coreset_size=coreset_size),
        coreset_params={"algorithm": "lightweight", "k": 5, "random_state": 0})
    try:
        t.build(iter([Dataset(ind=np.arange(n), X=X, y=y)]))
    except NotImplementedError:
        pytest.skip("the tree build is not available yet")
    return t


@pytest.fixture(scope="module")
def small():
    X, _ = blobs(5_300, seed=1)
    return built_tree(X, chunk_size=1_000, coreset_size=100), X


def test_coreset_of_every_level_of_a_built_tree(small):
    t, X = small
    n = len(X)
    for level in range(t.get_max_level() + 1):
        res = t.get_coreset(level=level)
        assert list(res) == ["ind", "X", "y", "w", "n_represents", "props"]
        assert res["n_represents"] == n
        np.testing.assert_allclose(res["X"], X[res["ind"]])
        assert len(res["w"]) == len(res["ind"])
    with pytest.warns(UserWarning, match="maximal available level"):
        t.get_coreset(level=t.get_max_level() + 3)


def test_cleaning_on_a_built_tree(small):
    t, X = small
    t.seen_cleaning_samples = np.array([], dtype=int)
    first = t.get_cleaning_samples(size=30)
    second = t.get_cleaning_samples(size=30)
    assert len(first["idx"]) == 30 and len(second["idx"]) == 30
    assert not set(first["idx"]) & set(second["idx"])
    np.testing.assert_allclose(first["X"], X[first["idx"]])
    assert first["importance"].max() == pytest.approx(1.0)
    assert np.all(np.diff(first["importance"]) <= 1e-12)


def test_root_coreset_trains_k_means_as_well_as_the_full_data():
    X, _ = blobs(200_000, seed=0)
    t = built_tree(X, chunk_size=20_000, coreset_size=2_000)
    res = t.get_coreset(level=0)
    assert res["n_represents"] == len(X)
    on_coreset = KMeans(5, n_init=5, random_state=0).fit(res["X"], sample_weight=res["w"])
    on_full = KMeans(5, n_init=5, random_state=0).fit(X)
    cost_coreset = -on_coreset.score(X)
    cost_full = -on_full.score(X)
    assert cost_coreset <= 1.05 * cost_full
