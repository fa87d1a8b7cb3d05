"""Outside helpers the coreset modules call, and the compiled modules themselves."""
import importlib

import numpy as np
import pytest

from quilmarest.core.coreset.common import is_int, is_percent, safe_average, safe_mv, safe_norm, w_dot_X
from quilmarest.core.coreset.coreset_pca import sensitivity_pca
from quilmarest.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w


@pytest.mark.parametrize("name", ["kcentroid", "quadset", "flatset", "factorset"])
def test_modules_are_compiled(name):
    module = importlib.import_module(f"quilmarest.core.coreset.{name}")
    assert module.__file__.endswith(".so")


@pytest.mark.parametrize("value,positive,expected", [
    (3, True, True), (0, True, False), (0, False, True), (np.int64(2), True, True),
    (True, False, False), (2.0, False, False), ((1, 2), False, False), (None, False, False),
])
def test_is_int(value, positive, expected):
    assert is_int(value, positive=positive) is expected


@pytest.mark.parametrize("value,expected", [(0.5, True), (1.0, False), (0.0, False), (1, False), ("0.5", False)])
def test_is_percent(value, expected):
    assert is_percent(value) is expected


def test_weighted_helpers():
    X = np.array([[1.0, 2.0], [3.0, 6.0]])
    np.testing.assert_allclose(safe_average(X, weights=np.array([1.0, 3.0])), [2.5, 5.0])
    np.testing.assert_allclose(safe_average(X, weights=np.zeros(2)), [2.0, 4.0])
    np.testing.assert_allclose(safe_mv(X, np.array([2.0, 0.5])), [[2, 4], [1.5, 3]])
    np.testing.assert_allclose(safe_norm(np.array([[3.0, 4.0]])), [5.0])
    assert w_dot_X(X) is X
    assert w_dot_X(X.astype(np.float32), w=np.array([1.0, 4.0])).dtype == np.float32
    with pytest.raises(ValueError):
        w_dot_X(X, w=np.ones(3))


def test_seeding_gives_rows_of_X_real_centres_first():
    X = np.repeat(np.array([[0.0, 0.0], [4.0, 4.0], [8.0, 0.0]]), 5, axis=0)
    centers, ind = kmeans_plusplus_w(X, 5, w=np.ones(15), random_state=0)
    np.testing.assert_array_equal(centers, X[ind])
    assert len({tuple(c) for c in centers[:3]}) == 3


def test_pca_sensitivity():
    X = np.random.default_rng(1).normal(size=(30, 4))
    for name in ("svd", "super", "group", "woodruff"):
        s = sensitivity_pca(X, w=np.ones(30), n_components=2, svd_function=name)
        assert s.shape == (30,) and (s >= 0).all()
    full = sensitivity_pca(X, n_components=4)
    assert full.sum() == pytest.approx(4, rel=1e-4)  # leverages of a full-rank matrix
