"""Draws spread over the rows: exact inclusion probabilities (unbiased weights), the requested
number of distinct rows, reproducible seeds, and estimates steadier than a draw in random order."""
import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core._native import inclusion_probabilities, sensitivity_sample
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")

ALGORITHMS = ["lightweight", "lightweight_per_feature", "practical", "offline"]


def blobs(n=600, d=3, seed=0, dtype=np.float64):
    """Three clusters of different spread and size, one of them small and far."""
    rng = np.random.default_rng(seed)
    label = rng.choice(3, size=n, p=[0.6, 0.35, 0.05])
    centres = np.array([[0.0] * d, [5.0] * d, [30.0] * d])
    X = centres[label] + rng.normal(size=(n, d)) * np.array([1.0, 2.0, 0.5])[label][:, None]
    return X.astype(dtype), label


def draw(s, m, seed, rows=None, w=None):
    return sensitivity_sample(s, w, m, 0, False, False, False, "keep", "sort", seed, rows)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_every_row_is_drawn_with_its_inclusion_probability(dtype):
    X, _ = blobs(n=200, dtype=dtype)
    s = np.random.default_rng(1).random(200) ** 2 + 0.05
    w = np.random.default_rng(2).uniform(0.5, 2.0, 200)
    m, draws = 20, 4000
    pi = inclusion_probabilities(s / s.sum(), m)
    hits = np.zeros(200)
    for seed in range(draws):
        pos, wt = draw(s, m, seed, X, w)
        assert len(pos) == len(np.unique(pos)) == m
        # Horvitz-Thompson weights: the data weight over the inclusion probability
        np.testing.assert_allclose(wt, w[pos] / pi[pos])
        hits[pos] += 1
    # binomial spread of the counts: within 4.5 standard deviations for every row
    sd = np.sqrt(draws * pi * (1 - pi))
    assert (np.abs(hits - draws * pi) <= 4.5 * sd + 1).all()


def test_spread_draws_estimate_better_than_draws_in_random_order():
    X, _ = blobs(n=2000)
    s = np.ones(2000)
    f = (X ** 2).sum(1) + X[:, 0]
    spread, scattered = [], []
    for seed in range(300):
        pos, wt = draw(s, 100, seed, X)
        spread.append(wt @ f[pos])
        pos, wt = draw(s, 100, seed)
        scattered.append(wt @ f[pos])
    # both unbiased; the spread draw has far less variance
    for est in (spread, scattered):
        assert np.mean(est) == pytest.approx(f.sum(), rel=0.02)
    assert np.std(spread) < 0.5 * np.std(scattered)


@pytest.mark.parametrize("rows,text", [
    (np.zeros((10, 2)), "one row per sensitivity"),
    (np.zeros(20), "two-dimensional"),
    (np.zeros((20, 2), dtype=np.int64), "float32 or float64"),
])
def test_rows_that_do_not_fit_are_refused(rows, text):
    with pytest.raises(ValueError, match=text):
        draw(np.ones(20), 5, 0, rows)


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_kmeans_coresets_spread_their_draw(algorithm):
    X, label = blobs(n=3000, d=4)
    params = {"k": 4} if algorithm in ("practical", "offline") else {}

    def built(seed):
        np.random.seed(seed)  # the k-means++ seeding of practical and offline draws from it
        c = CoresetKMeans(algorithm=algorithm, random_state=seed, **params)
        c.build(X, coreset_size=150, sum_to_previous=True)  # the draw weighs what X weighs
        return np.asarray(c.idxs), np.asarray(c.weights)

    a, b = built(5), built(5)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])
    counts = []
    for seed in range(40):
        idx, w = built(seed)
        assert len(idx) == len(np.unique(idx)) and 145 <= len(idx) <= 150
        assert w.sum() == pytest.approx(len(X), rel=0.02)
        counts.append([w[label[idx] == j].sum() for j in range(3)])
    # every cluster, the small far one too, is counted closely on average and draw by draw
    truth = np.bincount(label)
    np.testing.assert_allclose(np.mean(counts, 0), truth, rtol=0.05)
    assert (np.abs(np.asarray(counts) / truth - 1) < 0.35).all()


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_tree_root_level_counts_every_cluster(monkeypatch, algorithm):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda key, value: None)
    X, label = blobs(n=8 * 1000 + 300, d=4, seed=3)
    params = {"algorithm": algorithm, "random_state": 7}
    if algorithm in ("practical", "offline"):
        params["k"] = 4
    t = tree_module.CoresetTree(coreset_cls=CoresetKMeans, coreset_params=params,
                                chunk_size=1000, data_manager=DataManagerMemory(),
                                sample_params=CoresetSampleParams(coreset_size=150))
    t.build(iter([Dataset(np.arange(len(X)), X)]))
    root = t.tree[-1][0]
    assert len(np.unique(root.indexes)) >= 0.95 * 150
    res = t.get_coreset(level=0)
    ind, w = np.asarray(res["ind"]), np.asarray(res["w"])
    assert w.sum() == pytest.approx(len(X), rel=0.02)
    counts = np.array([w[label[ind] == j].sum() for j in range(3)])
    np.testing.assert_allclose(counts, np.bincount(label), rtol=0.15)
