"""NMF coreset and point-to-line distances."""
import numpy as np
import pytest
from scipy import sparse

from quilmarest.core.coreset import factorset
from quilmarest.core.coreset._base import CoresetBase
from quilmarest.core.coreset.factorset import CoresetNMF, dist_points_to_line, dist_points_to_line_norm

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


@pytest.fixture
def X():
    return np.abs(np.random.default_rng(4).normal(size=(50, 4)))


def test_distances_and_in_place_normalisation():
    p = np.array([[3.0, 4.0], [1.0, 0.0]])
    lines = np.array([[2.0, 0.0]])
    np.testing.assert_allclose(dist_points_to_line(p, lines), [4.0, 0.0])
    np.testing.assert_array_equal(lines, [[1.0, 0.0]])
    line = np.array([2.0, 0.0])
    np.testing.assert_allclose(dist_points_to_line(sparse.csr_matrix(p), line), [4.0, 0.0])
    np.testing.assert_array_equal(line, [1.0, 0.0])
    with pytest.raises(TypeError):  # NumPy's casting error
        dist_points_to_line(p, np.array([[2, 0]]))


def test_distances_float32_and_several_lines():
    p = np.array([[1.0, 1.0, 1.0]], dtype=np.float32)
    lines = np.eye(3, dtype=np.float32)[:2]
    d = dist_points_to_line(p, lines)
    assert d.dtype == np.float32
    np.testing.assert_allclose(d, [1.0])


def test_norm_variant():
    p = np.array([[3.0, 4.0], [0.5, 2.0]])
    np.testing.assert_allclose(
        dist_points_to_line_norm(p, np.array([1.0, 0.0]), 2), dist_points_to_line(p, np.array([1.0, 0.0]))
    )
    assert dist_points_to_line_norm(p[:1], np.array([1.0, 0.0]))[0] == pytest.approx(4.0)
    with pytest.raises(ZeroDivisionError):
        dist_points_to_line_norm(p, np.array([1.0, 0.0]), 0)


def test_small_sets_are_uniform(monkeypatch):
    c = CoresetNMF(2, 5)
    monkeypatch.setattr(factorset, "NMF", None)  # no model is fitted
    s = c.sensitivity(np.ones((2, 3)))
    np.testing.assert_array_equal(s, [0.5, 0.5])


def test_sensitivities_sum_to_22(X):
    c = CoresetNMF(1, 10)
    s = c.sensitivity(X)
    assert s.sum() == pytest.approx(22)
    assert (s >= 16 / 50).all()
    sw = c.sensitivity(X, w=np.linspace(0.5, 2, 50))
    assert sw.sum() == pytest.approx(22)


def test_degenerate_data_has_finite_sensitivities():
    # every row on one line and with the same coefficients: both normalisers are 0
    X = np.tile([[1.0, 2.0]], (6, 1))
    s = CoresetNMF(1, 3).sensitivity(X)
    np.testing.assert_allclose(s, 16 / 6)


def test_fit_with_dict_skips_sampling(monkeypatch, X):
    monkeypatch.setattr(CoresetBase, "sample", None)
    c = CoresetNMF(1, 10, max_iter=500)
    assert c.model.max_iter == 500 and c.model.n_components == 1
    assert c.fit({"X": X, "w": np.ones(50)}) is c.model
    assert not hasattr(c, "sample_time")
    with pytest.raises(KeyError):
        c.fit({"X": X})


def test_fit_trains_on_the_sample(monkeypatch, X):
    c = CoresetNMF(1, 10, random_state=0, init="nndsvda")
    seen = {}
    fit = c.model.fit
    monkeypatch.setattr(c.model, "fit", lambda data: seen.setdefault("rows", data) is None or fit(data))
    c.fit(X)
    assert c.sample_time >= 0
    assert len(seen["rows"]) == len(c.idxs) <= 10
    np.testing.assert_allclose(seen["rows"], X[c.idxs] * np.sqrt(c.weights)[:, None])


def test_predict_and_cost():
    H = np.array([[1.0, 2.0, 0.5]])
    X = np.array([[1.0], [2.0], [3.0]]) @ H
    c = CoresetNMF(1, 3, init="nndsvda", max_iter=2000, tol=1e-12)
    c.fit({"X": X, "w": np.ones(3)})
    assert c.predict(X).shape == (3, 1)
    assert c.cost(X) == pytest.approx(0.0, abs=1e-5)


def test_sampling_is_seeded(X):
    a = CoresetNMF(1, 10, replace=False)
    b = CoresetNMF(1, 10, replace=False)
    a._rng = np.random.default_rng(3)
    b._rng = np.random.default_rng(3)
    ia, wa = a.sample(X)
    ib, wb = b.sample(X)
    np.testing.assert_array_equal(ia, ib)
    assert len(ia) == 10 and len(set(ia)) == 10


def test_sensitivity_fits_with_library_defaults(monkeypatch, X):
    made = []
    real = factorset.NMF

    def spy(**kwargs):
        made.append(kwargs)
        return real(**kwargs)

    c = CoresetNMF(1, 10, max_iter=500, init="nndsvda")
    monkeypatch.setattr(factorset, "NMF", spy)
    c.sensitivity(X)
    assert made == [{"n_components": 1}]
    assert c.model.max_iter == 500


def test_state_round_trip(X):
    c = CoresetNMF(1, 10)
    c._rng = np.random.default_rng(2)
    c.compute_sensitivities(X)
    c.sample(coreset_size=10)
    back = CoresetNMF.from_dict(c.to_dict(), k=1, coreset_size=10)
    assert back.k == 1 and back.replace is True and back.what_am_i == "nmf"
    np.testing.assert_allclose(back.sensitivities, c.sensitivities)
    np.testing.assert_array_equal(back.idxs, c.idxs)
    np.testing.assert_array_equal(back.sample(coreset_size=10)[0], c.sample(coreset_size=10)[0])
