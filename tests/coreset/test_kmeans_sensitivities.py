"""Lightweight, practical and offline k-means sensitivities."""
import inspect
import math
import warnings

import numpy as np
import pytest
from scipy.spatial.distance import cdist

from quilmarest.core.coreset import kcentroid
from quilmarest.core.coreset.kcentroid import (
    _lightweight_inner_sens,
    adjust_centers_ind,
    estimate_lightweight,
    sensitivity_lightweight,
    sensitivity_offline,
    sensitivity_practical,
)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    return rng.normal(size=(60, 4)), rng.random(60) + 0.1


def numpy_lightweight(X, w, per_feature=False):
    mu = np.average(X, weights=w, axis=0)
    if per_feature:
        di = w[:, None] * (X - mu) ** 2
        return 0.5 * w / w.sum() + (0.5 * di / (di.sum(axis=0) + 1e-20)).sum(axis=1)
    di = np.linalg.norm(X - mu, axis=1) ** 2 * w
    return 0.5 * w / w.sum() + 0.5 * di / (di.sum() + 1e-20)


# ---------------------------------------------------------------- lightweight

def test_small_set_is_weight_share_even_with_info():
    X = np.arange(38.0).reshape(19, 2)
    w = np.arange(1.0, 20.0)
    s = sensitivity_lightweight(X, w, return_info=True)
    assert isinstance(s, np.ndarray)
    np.testing.assert_allclose(s, w / 190)


@pytest.mark.parametrize("per_feature", [False, True])
def test_full_bound_matches_formula(data, per_feature):
    X, w = data
    s, info = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
    np.testing.assert_allclose(s, numpy_lightweight(X, w, per_feature), rtol=1e-12)
    assert sorted(info) == ["di_sum", "mu", "w_sum"]
    np.testing.assert_allclose(info["mu"], np.average(X, weights=w, axis=0))
    assert info["w_sum"] == pytest.approx(w.sum())
    assert np.shape(info["di_sum"]) == ((4,) if per_feature else ())
    assert s.sum() == pytest.approx(0.5 + 0.5 * (4 if per_feature else 1))


def test_twenty_rows_use_full_bound():
    X = np.arange(40.0).reshape(20, 2)
    s = sensitivity_lightweight(X)
    np.testing.assert_allclose(s, numpy_lightweight(X, np.ones(20)))
    assert not np.allclose(s, 1 / 20)


def test_identical_rows_have_no_deviation_term():
    X = np.ones((25, 3))
    w = np.arange(1.0, 26.0)
    s, info = sensitivity_lightweight(X, w, return_info=True)
    assert info["di_sum"] == 0
    np.testing.assert_allclose(s, 0.5 * w / w.sum())


def test_estimate_reproduces_sensitivities(data):
    X, w = data
    for per_feature in (False, True):
        s, info = sensitivity_lightweight(X, w, per_feature=per_feature, return_info=True)
        est = estimate_lightweight(X, w, info["mu"], info["w_sum"], info["di_sum"], per_feature)
        np.testing.assert_allclose(est, s, rtol=1e-12)
    one = estimate_lightweight(X[0], None, info["mu"], int(10), info["di_sum"], True)
    assert one.shape == (1,)


def test_estimate_refuses_record_of_other_width(data):
    X, w = data
    _, info = sensitivity_lightweight(X, w, return_info=True)
    with pytest.raises(ValueError, match="mu and X must have the same number of features"):
        estimate_lightweight(X[:, :3], w, info["mu"], info["w_sum"], info["di_sum"])
    with pytest.raises(TypeError):
        estimate_lightweight(X, w, info["mu"], "many", info["di_sum"])


def test_inner_without_w_sum_uses_the_weights(data):
    X, w = data
    mu = np.average(X, weights=w, axis=0)
    s, w_sum, di_sum = _lightweight_inner_sens(X, w, mu)
    assert w_sum == pytest.approx(w.sum())
    np.testing.assert_allclose(s, numpy_lightweight(X, w))


def test_weights_none_dtype_and_types(data):
    X, _ = data
    np.testing.assert_allclose(sensitivity_lightweight(X), sensitivity_lightweight(X, np.ones(60)))
    np.testing.assert_array_equal(sensitivity_lightweight(X, dtype="float32"), sensitivity_lightweight(X))
    with pytest.raises(TypeError, match="Argument 'dtype' has incorrect type"):
        sensitivity_lightweight(X, dtype=np.float32)
    with pytest.raises(ValueError):
        sensitivity_lightweight(X[0])


def test_float32_is_kept(data):
    X, w = data
    s, info = sensitivity_lightweight(X.astype(np.float32), w.astype(np.float32), return_info=True)
    assert s.dtype == np.float32 and info["mu"].dtype == np.float32
    np.testing.assert_allclose(s, numpy_lightweight(X, w), rtol=1e-5)


# ---------------------------------------------------------------- practical and offline

@pytest.fixture
def fixed_seeding(monkeypatch):
    """Seeding that takes the first k rows as centres."""
    def seed(X, k, w=None):
        X = np.asarray(X)
        return X[:k].copy(), np.arange(k)

    monkeypatch.setattr(kcentroid, "kmeans_plusplus_w", seed)


ALPHA = {1: 32.0, 4: 16 * (math.log(4) + 2), 8: 65.27106466687738}


def reference_bound(X, w, k, practical=True):
    d = cdist(X, X[:k])
    c = d.argmin(axis=1)
    dist = d[np.arange(len(X)), c]
    W = np.array([w[c == j].sum() for j in range(k)])
    Q = np.array([(dist[c == j] ** 2 * w[c == j]).sum() for j in range(k)])
    I, eps = Q.sum(), np.finfo(float).eps
    if practical:
        a = ALPHA[k]
        # squared distances over the mean cost of a point; every term scales with the row's
        # weight, the total weight standing for the number of points
        mean_cost = (I + eps) / w.sum()
        return (a * w * dist**2 / mean_cost + w * (2 * a * Q[c] / (W[c] * mean_cost))
                + w * (4 * w.sum() / W[c])), c, W
    return w * dist**2 / (2 * I + eps) + w / (2 * k * W[c]), c, W


@pytest.mark.parametrize("func,practical", [(sensitivity_practical, True), (sensitivity_offline, False)])
@pytest.mark.parametrize("k", [1, 8])
def test_bounds_match_formulas(fixed_seeding, data, func, practical, k):
    X, w = data
    s, centres, sizes, closest = func(X, w, k=k)
    ref, c, W = reference_bound(X, w, k, practical)
    np.testing.assert_allclose(s, ref, rtol=1e-12)
    np.testing.assert_array_equal(closest, c)
    np.testing.assert_allclose(sizes, W)
    np.testing.assert_array_equal(centres, np.arange(k))
    assert s[0] == pytest.approx(ref[0])  # a centre row: its distance term is 0


@pytest.mark.parametrize("func", [sensitivity_practical, sensitivity_offline])
def test_bounds_do_not_depend_on_the_unit_of_the_data(fixed_seeding, data, func):
    # distances enter squared over a cost: rows far from their centre weigh the same share
    # whatever the scale, and a uniform row of a cluster does not outweigh them
    X, w = data
    s = func(X, w, k=4)[0]
    np.testing.assert_allclose(func(X * 1000.0, w, k=4)[0] / s, 1.0, rtol=1e-9)
    np.testing.assert_allclose(func(X / 1000.0, w, k=4)[0] / s, 1.0, rtol=1e-9)


def test_offline_unit_weights_second_term(fixed_seeding, data):
    X, _ = data
    s, _, sizes, closest = sensitivity_offline(X, k=4)
    first = s - 1 / (2 * 4 * sizes[closest])
    assert (first >= 0).all()
    assert first[:4] == pytest.approx(0)


def test_duplicates_give_fewer_clusters_with_warning():
    X = np.repeat(np.array([[0.0, 0.0], [5.0, 5.0], [9.0, 0.0]]), 10, axis=0)
    np.random.seed(0)
    with pytest.warns(UserWarning, match=r"found \(3\) smaller than planned \(8\)"):
        s, centres, sizes, closest = sensitivity_practical(X, k=8)
    assert len(centres) == 3 and len(sizes) == 3
    np.testing.assert_allclose(np.sort(sizes), [10, 10, 10])
    assert set(closest) == {0, 1, 2}
    assert np.isfinite(s).all()


def test_adjust_centers_ind():
    ind = np.arange(8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert adjust_centers_ind(ind, 8, 8) is ind
        assert adjust_centers_ind(ind, 9, 8) is ind
    with pytest.warns(UserWarning, match=r"Number of actual distinct clusters found \(2\) smaller than planned \(8\)"):
        np.testing.assert_array_equal(adjust_centers_ind(ind, 2, 8), [0, 1])


@pytest.mark.parametrize("call", [
    lambda X: sensitivity_practical(X, None, 8),
    lambda X: sensitivity_practical(X, k=8.0),
    lambda X: sensitivity_practical(X, k=np.int64(8)),
    lambda X: sensitivity_offline(X, k=True),
    lambda X: sensitivity_offline(X, dtype=1),
])
def test_argument_types_refused(data, call):
    with pytest.raises(TypeError):
        call(data[0])


def test_dtype_same_name_makes_no_copy(monkeypatch, data):
    X, w = data
    seen = {}

    def seed(Xs, k, w=None):
        seen["X"] = Xs
        return np.asarray(Xs)[:k], np.arange(k)

    monkeypatch.setattr(kcentroid, "kmeans_plusplus_w", seed)
    sensitivity_practical(X, w, k=2, dtype="float64")
    assert seen["X"] is X
    sensitivity_practical(X, w, k=2, dtype="float32")
    assert seen["X"].dtype == np.float32


def test_float32_input(data):
    X, w = data
    np.random.seed(1)
    s, centres, sizes, closest = sensitivity_practical(X.astype(np.float32), w.astype(np.float32), k=3)
    assert s.dtype == np.float64 and sizes.dtype == np.float32 and closest.dtype == np.int64


def _adjust_from(ind):
    return adjust_centers_ind(ind, 2, 8)


def _practical_from(X):
    return sensitivity_practical(X, k=8)


def test_fewer_clusters_warning_points_at_the_callers_caller():
    X = np.repeat(np.array([[0.0, 0.0], [5.0, 5.0], [9.0, 0.0]]), 10, axis=0)
    np.random.seed(0)
    for call, arg in ((_adjust_from, np.arange(8)), (_practical_from, X)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = inspect.currentframe().f_lineno + 1
            call(arg)
        (w,) = caught
        # adjust_centers_ind called by _adjust_from: the line here; sensitivity_practical
        # calls it for _practical_from: the line inside _practical_from
        expected = line if call is _adjust_from else _practical_from.__code__.co_firstlineno + 1
        assert (w.filename, w.lineno) == (__file__, expected)
