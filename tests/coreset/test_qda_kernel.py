"""The native PCA sensitivity (Gram matrix and its eigen-decomposition) against a NumPy SVD of
the weighted data, and the one-call QDA road against the class-by-class one."""
import numpy as np
import pytest

from quilmarest.core.coreset import quadset
from quilmarest.core.coreset.coreset_pca import sensitivity_pca
from quilmarest.core.coreset.quadset import CoresetQDA, sensitivity_qda


def svd_reference(X, w, n_components, dtype):
    X = X.astype(dtype)
    n, d = X.shape
    Xw = X if w is None else X * np.sqrt(np.asarray(w, dtype))[:, None]
    k = min(n, d) if n_components is None else max(1, min(n_components, n, d))
    U, S, Vt = np.linalg.svd(Xw.astype(np.float64), full_matrices=False)
    U, S, Vt = U[:, :k], S[:k], Vt[:k]
    keep = S > S.max(initial=0) * max(n, d) * np.finfo(dtype).eps
    lev = (U[:, keep] ** 2).sum(axis=1)
    R = Xw - (Xw @ Vt[keep].T) @ Vt[keep]
    res = (R * R).sum(axis=1)
    noise = (64 * np.finfo(dtype).eps) ** 2 * (Xw * Xw).sum()
    return lev + res / res.sum() if res.sum() > noise else lev


rng = np.random.default_rng(0)
BASE = rng.normal(size=(400, 6))
CASES = {
    "full rank": (BASE, None, None),
    "fewer components": (BASE, None, 3),
    "weights": (BASE, rng.random(400) * 3, 4),
    "duplicate column": (np.c_[BASE, BASE[:, 0]], None, None),
    "duplicate column, fewer components": (np.c_[BASE, BASE[:, 0]], None, 2),
    "fewer rows than columns": (rng.normal(size=(5, 12)), None, None),
    "all zero": (np.zeros((10, 3)), None, None),
    "badly scaled": (BASE * np.array([1e3, 1, 1e-3, 1, 1, 1]), None, 3),
}


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("case", CASES)
def test_pca_sensitivity_matches_the_svd(case, dtype):
    X, w, k = CASES[case]
    got = sensitivity_pca(X, w=w, n_components=k, dtype=dtype)
    np.testing.assert_allclose(got, svd_reference(X, w, k, dtype), rtol=1e-5, atol=1e-8)
    assert got.dtype == np.float64 and got.shape == (X.shape[0],)


@pytest.mark.parametrize("kwargs", [
    {}, {"n_components": 2}, {"class_weight": {0: 2.0, 2: 0.5}}, {"priors": [0.2, 0.3, 0.5]},
    {"dtype": "float64"},
])
def test_one_call_for_all_classes_equals_class_by_class(monkeypatch, kwargs):
    X = rng.normal(size=(300, 5))
    y = rng.integers(0, 3, 300)
    w = rng.random(300) + 0.5
    native = sensitivity_qda(X, y, w, **kwargs)
    # any other PCA function is called class by class
    monkeypatch.setattr(quadset, "sensitivity_pca", lambda *a, **k: sensitivity_pca(*a, **k))
    np.testing.assert_allclose(native, sensitivity_qda(X, y, w, **kwargs), rtol=1e-12, atol=1e-15)


def test_qda_coreset_samples_every_class():
    X = np.r_[rng.normal(size=(500, 4)), rng.normal(5, 1, size=(500, 4))]
    y = np.repeat(["a", "b"], 500)
    c = CoresetQDA(random_state=3).compute_sensitivities(X, y)
    # each class's leverages sum to its rank, scaled by its prior
    np.testing.assert_allclose([c.sensitivities[y == k].sum() for k in "ab"], [2.0, 2.0])
    idx, _ = c.sample(coreset_size=100)
    assert set(y[idx]) == {"a", "b"}
