"""CoresetKMeans: construction, sensitivities, sampling with centres, estimation, state."""
import numpy as np
import pytest

from quilmarest.core.coreset import kcentroid
from quilmarest.core.coreset._base import CoresetBase
from quilmarest.core.coreset.kcentroid import CoresetKMeans

POSSIBLE = "['lightweight', 'lightweight_per_feature', 'practical', 'offline']"


@pytest.fixture
def X():
    return np.random.default_rng(5).normal(size=(200, 3))


def test_defaults_and_class_attributes():
    c = CoresetKMeans()
    assert c.algorithm == "lightweight" and not c.enable_estimation and not c.safe_mode
    assert c._coreset_type == "unsupervised"
    assert c.center_idxs_ is None and c.estimation_params_ is None and c.sensitivity_kwargs == {}


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"algorithm": "fast"}, ValueError, f"`Algorithm` must be one of {POSSIBLE}, found fast"),
    ({"algorithm": "practical", "enable_estimation": True}, ValueError,
     "For estimation, `algorithm` must be one of ['lightweight', 'lightweight_per_feature'], found practical"),
    ({"algorithm": None}, TypeError, None),
    ({"algorithm": 1}, TypeError, None),
])
def test_constructor_errors(kwargs, exc, text):
    with pytest.raises(exc) as info:
        CoresetKMeans(**kwargs)
    if text:
        assert str(info.value) == text


def test_k_dropped_only_for_lightweight(X):
    assert CoresetKMeans(k=3).sensitivity_kwargs == {}
    c = CoresetKMeans(algorithm="practical", k=3)
    assert c.sensitivity_kwargs == {"k": 3}
    np.random.seed(0)
    c.compute_sensitivities(X)
    assert len(c.center_idxs_) == 3
    with pytest.raises(TypeError):
        CoresetKMeans(algorithm="lightweight_per_feature", k=3).compute_sensitivities(X)


def test_algorithm_changed_later_is_refused(X):
    c = CoresetKMeans()
    c._algorithm = "other"
    with pytest.raises(ValueError, match=r"`self.algorithm` must be one of"):
        c.sensitivity(X)


def test_empty_input_calls_nothing(monkeypatch):
    monkeypatch.setattr(kcentroid, "sensitivity_lightweight", None)
    c = CoresetKMeans().compute_sensitivities(np.zeros((0, 3)))
    assert c.sensitivities.shape == (0,)


@pytest.mark.parametrize("n,safe,k_used", [(5, True, 5), (12, True, 8), (5, False, 8)])
def test_safe_mode_lowers_cluster_count(monkeypatch, n, safe, k_used):
    seen = {}

    def fake(X, w, k=8, dtype=None):
        seen["k"] = k
        return np.ones(len(X)), np.arange(k), np.ones(k), np.zeros(len(X), dtype=int)

    monkeypatch.setattr(kcentroid, "sensitivity_practical", fake)
    c = CoresetKMeans(algorithm="practical")
    c.safe_mode = safe
    c.compute_sensitivities(np.ones((n, 2)))
    assert seen["k"] == k_used
    assert c.sensitivity_kwargs.get("k") == (5 if n == 5 and safe else None)


def test_per_feature_flag_and_return_info(X):
    c = CoresetKMeans(algorithm="lightweight_per_feature", enable_estimation=True)
    c.compute_sensitivities(X)
    assert c.sensitivity_kwargs == {"return_info": True, "per_feature": True}
    assert np.shape(c.estimation_params_["di_sum"]) == (3,)
    assert c.sensitivity_f is kcentroid.sensitivity_lightweight


@pytest.mark.parametrize("algorithm", ["lightweight", "lightweight_per_feature"])
def test_estimation_reproduces_and_keeps_state(X, algorithm):
    c = CoresetKMeans(algorithm=algorithm, enable_estimation=True)
    c.compute_sensitivities(X)
    params = c.estimation_params_
    est = c.sensitivity(X, estimate=True)
    np.testing.assert_allclose(est, c.sensitivities, rtol=1e-12)
    assert c.estimation_params_ is params


def test_estimation_on_small_chunk(X):
    # below 20 rows the record is built from the chunk itself
    c = CoresetKMeans(enable_estimation=True)
    c.compute_sensitivities(X[:7])
    np.testing.assert_allclose(c.sensitivities, np.full(7, 1 / 7))
    params = c.estimation_params_
    np.testing.assert_allclose(params["mu"], X[:7].mean(axis=0))
    assert params["w_sum"] == 7
    assert params["di_sum"] == pytest.approx(((X[:7] - X[:7].mean(axis=0)) ** 2).sum())
    assert c.sensitivity(X[:2], estimate=True).shape == (2,)


def test_estimate_without_estimation_is_refused(X):
    c = CoresetKMeans().compute_sensitivities(X)
    with pytest.raises(ValueError):
        c.sensitivity(X, estimate=True)


def test_union():
    with pytest.raises(NotImplementedError):
        CoresetKMeans().union([])
    with pytest.raises(TypeError):
        CoresetKMeans().union((1,))


@pytest.mark.parametrize("size", [0, (10, 20), 2.5])
def test_sample_refuses_resampling_sizes(X, size):
    c = CoresetKMeans().compute_sensitivities(X)
    with pytest.raises(TypeError) as info:
        c.sample(coreset_size=size)
    assert str(info.value) == (
        f"`coreset_size` must be None or a positive int, found {type(size)} "
        "(resampling is not yet supported for k-Means)"
    )


def test_sample_needs_a_size(X):
    c = CoresetKMeans().compute_sensitivities(X)
    with pytest.raises(AssertionError, match="sample_kwargs should contain `coreset_size` different than None"):
        c.sample()
    c.sample_kwargs["coreset_size"] = 10
    idx, w = c.sample()
    assert len(idx) <= 10
    with pytest.raises(TypeError):
        c.sample(coreset_size=10, order=1)
    with pytest.raises(TypeError):
        c.sample(coreset_size=10, det_weights_behaviour=None)


def test_seeded_coresets_give_the_same_sample(X):
    pairs = [CoresetKMeans(random_state=7).compute_sensitivities(X).sample(coreset_size=30) for _ in range(2)]
    np.testing.assert_array_equal(pairs[0][0], pairs[1][0])
    np.testing.assert_array_equal(pairs[0][1], pairs[1][1])
    gen = CoresetKMeans(random_state=np.random.default_rng(7)).compute_sensitivities(X)
    np.testing.assert_array_equal(gen.sample(coreset_size=30)[0], pairs[0][0])


def practical_coreset(n=10, centres=(0, 5), sizes=(6.0, 4.0)):
    c = CoresetKMeans(algorithm="practical")
    c.set_state({
        "sensitivities": np.ones(n),
        "center_idxs_": list(centres),
        "cluster_sizes_": list(sizes),
        "pred_idxs_": [0] * 5 + [1] * (n - 5),
    })
    return c


@pytest.mark.parametrize("size,n", [(2, 10), (1, 10), (20, 2)])
def test_sample_returns_centres_when_too_small(size, n):
    c = practical_coreset(n=n) if n > 2 else practical_coreset(n=2, centres=(0, 1))
    c.pred_idxs_ = np.array([0, 1][:n] + [1] * max(n - 2, 0))
    idx, w = c.sample(coreset_size=size)
    np.testing.assert_array_equal(idx, c.center_idxs_)
    np.testing.assert_array_equal(w, c.cluster_sizes_)


@pytest.mark.parametrize("drawn,weights,exp_idx,exp_w", [
    # drawn weights scaled up to each cluster's size
    ([1, 6], [2.0, 1.0], [1, 6], [6.0, 4.0]),
    # cluster 0 already weighs its size: unchanged
    ([1, 2, 6], [3.0, 3.0, 1.0], [1, 2, 6], [3.0, 3.0, 4.0]),
    # cluster 0 drawn above its size: scaled down
    ([1, 2, 6], [4.0, 8.0, 1.0], [1, 2, 6], [2.0, 4.0, 4.0]),
    # a drawn centre (twice) is scaled like any drawn row, no second entry
    ([0, 0, 1, 7], [1.0, 1.0, 2.0, 1.0], [0, 0, 1, 7], [1.5, 1.5, 3.0, 4.0]),
    # a cluster with no drawn row is stood for by its centre
    ([1], [2.0], [1, 5], [6.0, 4.0]),
])
def test_sample_completes_clusters_with_centres(monkeypatch, drawn, weights, exp_idx, exp_w):
    calls = []

    def fake_sample(self, **kwargs):
        calls.append(kwargs)
        return np.array(drawn), np.array(weights)

    monkeypatch.setattr(CoresetBase, "sample", fake_sample)
    c = practical_coreset()
    idx, w = c.sample(coreset_size=6, keep_duplicates=True)
    # the whole size is drawn, again with a row less per cluster left without a drawn row
    empty = len(set(range(2)) - set(c.pred_idxs_[drawn]))
    assert [k["coreset_size"] for k in calls] == [6] + ([6 - empty] if empty else [])
    assert calls[0]["keep_duplicates"] is True
    np.testing.assert_array_equal(idx, exp_idx)
    np.testing.assert_allclose(w, exp_w)
    # every cluster weighs exactly its size
    np.testing.assert_allclose(np.bincount(c.pred_idxs_[idx], weights=w), c.cluster_sizes_)


def test_practical_sample_end_to_end(X):
    np.random.seed(0)
    c = CoresetKMeans(algorithm="practical", random_state=3).compute_sensitivities(X)
    idx, w = c.sample(coreset_size=40)
    assert len(idx) <= 40 and (w > 0).all()
    # every cluster weighs its size after completion, so the whole sample weighs the data
    per_cluster = np.bincount(c.pred_idxs_[idx], weights=w, minlength=len(c.cluster_sizes_))
    np.testing.assert_allclose(per_cluster, c.cluster_sizes_)
    assert w.sum() == pytest.approx(len(X))


def test_to_dict_round_trip(X):
    np.random.seed(0)
    c = CoresetKMeans(algorithm="offline", random_state=4, k=4)
    c.compute_sensitivities(X, w=np.linspace(1, 2, 200))
    d = c.to_dict()
    assert isinstance(d["center_idxs_"], list) and isinstance(d["pred_idxs_"], list)
    back = CoresetKMeans.from_dict(d, algorithm="offline", k=4)
    assert isinstance(back.center_idxs_, np.ndarray)
    np.testing.assert_array_equal(back.sensitivities, c.sensitivities)
    np.testing.assert_array_equal(back.pred_idxs_, c.pred_idxs_)
    a, b = c.sample(coreset_size=25), back.sample(coreset_size=25)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_allclose(a[1], b[1])
    assert "center_idxs_" in c.to_dict(sensi_only=True)


def test_lightweight_state_cluster_keys(X):
    c = CoresetKMeans().compute_sensitivities(X)
    d = c.to_dict()
    assert d["center_idxs_"] is None and d["cluster_sizes_"] is None and d["pred_idxs_"] is None
    back = CoresetKMeans.from_dict(d)
    assert back.center_idxs_.shape == (0,)
    assert back.to_dict()["pred_idxs_"] == []
