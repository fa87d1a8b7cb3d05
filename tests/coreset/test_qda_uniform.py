"""QDA and uniform coresets."""
import numpy as np
import pytest

from quilmarest.core.coreset import quadset
from quilmarest.core.coreset.coreset_pca import sensitivity_pca
from quilmarest.core.coreset.flatset import (
    CoresetUniform,
    CoresetUniformClassification,
    CoresetUniformRegression,
    sensitivity_kmeans,
    sensitivity_uniform,
)
from quilmarest.core.coreset.quadset import CoresetQDA, sensitivity_qda


@pytest.fixture
def Xy():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(40, 3))
    y = np.array([2, 0, 1, 0] * 10)
    return X, y


# ---------------------------------------------------------------- QDA

def test_one_class_equals_pca(Xy):
    X, _ = Xy
    s = sensitivity_qda(X, np.zeros(40, dtype=int))
    np.testing.assert_allclose(s, sensitivity_pca(X, w=np.ones(40), n_components=3, dtype="float32"))
    assert s.dtype == np.float64


def test_classes_land_on_their_rows(monkeypatch, Xy):
    X, y = Xy
    calls = []

    def fake_pca(Xc, w=None, n_components=None, svd_function=None, dtype=None):
        calls.append((len(Xc), n_components, svd_function, dtype))
        return Xc[:, 0] * 0 + len(calls)

    monkeypatch.setattr(quadset, "sensitivity_pca", fake_pca)
    s = sensitivity_qda(X, y, svd_function="group")
    # classes 0, 1, 2 in ascending order; priors are the frequencies
    assert calls == [(20, 3, "group", "float32"), (10, 3, "group", "float32"), (10, 3, "group", "float32")]
    np.testing.assert_allclose(s[y == 0], 1 * 0.5)
    np.testing.assert_allclose(s[y == 1], 2 * 0.25)
    np.testing.assert_allclose(s[y == 2], 3 * 0.25)
    s = sensitivity_qda(X, y, priors=[1.0, 0.0, 2.0])
    np.testing.assert_allclose(s[y == 2], 2 * 6)


@pytest.mark.parametrize("priors", [[0.5, 0.5], [0.2, 0.2, 0.2, 0.4]])
def test_priors_length_mismatch_is_refused(Xy, priors):
    X, y = Xy
    with pytest.raises(ValueError):
        sensitivity_qda(X, y, priors=priors)


def test_class_weight_scales_weights(monkeypatch, Xy):
    X, y = Xy
    seen = {}

    def fake_pca(Xc, w=None, **kw):
        seen[len(seen)] = w
        return np.ones(len(Xc))

    monkeypatch.setattr(quadset, "sensitivity_pca", fake_pca)
    sensitivity_qda(X, y, class_weight={1: 0.0, 2: 3.0})
    np.testing.assert_array_equal(seen[0], 1.0)
    np.testing.assert_array_equal(seen[1], 0.0)
    np.testing.assert_array_equal(seen[2], 3.0)


@pytest.mark.parametrize("kwargs", [
    {"n_components": 2.0}, {"n_components": True}, {"n_components": np.int64(2)},
    {"class_weight": []}, {"dtype": None},
])
def test_qda_argument_types(Xy, kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        sensitivity_qda(*Xy, **kwargs)


def test_qda_coreset(Xy):
    X, y = Xy
    c = CoresetQDA(random_state=1)
    assert c.algorithm == "svd" and c.is_classification and c._coreset_type == "classification"
    c.compute_sensitivities(X, y)
    np.testing.assert_allclose(c.sensitivities, sensitivity_qda(X, y, svd_function="svd"))
    idx, w = c.sample(coreset_size=10)
    assert 0 < len(idx) <= 10
    with pytest.raises(ValueError) as info:
        CoresetQDA("pca")
    assert str(info.value) == "Sensitivity must be in ['svd', 'super', 'group', 'woodruff']"
    with pytest.raises(TypeError):
        CoresetQDA(1)
    c._algorithm = "pca"
    with pytest.raises(ValueError, match="Sensitivity must be in"):
        c.sensitivity(X, y)
    with pytest.raises(TypeError):
        CoresetQDA(svd_function="svd").sensitivity(X, y)


# ---------------------------------------------------------------- uniform

def test_uniform_values():
    np.testing.assert_array_equal(sensitivity_uniform(np.zeros((4, 2))), [0.25] * 4)
    assert sensitivity_uniform(np.zeros((0, 2))).shape == (0,)
    with pytest.raises(TypeError):
        sensitivity_uniform(np.zeros((4, 2)), dtype=1)


def test_kmeans_uniform_values():
    X = np.array([[0.0, 0.0], [0.1, 0.0], [0.0, 0.1], [10.0, 10.0]])
    s = sensitivity_kmeans(X, k=2)
    np.testing.assert_array_equal(s, [6, 6, 6, 2])
    assert s.dtype == np.float64
    X32 = X.astype(np.float32)
    np.testing.assert_array_equal(sensitivity_kmeans(X32, k=2, dtype="float32"), s)


@pytest.mark.parametrize("kwargs", [{"k": 2.0}, {"k": True}, {"dtype": 3}])
def test_kmeans_uniform_types(kwargs):
    with pytest.raises(TypeError):
        sensitivity_kmeans(np.zeros((4, 2)), **kwargs)


@pytest.mark.parametrize("cls,flag,expected", [
    (CoresetUniformClassification, False, True),
    (CoresetUniformRegression, True, True),
    (CoresetUniform, None, False),
])
def test_uniform_classification_flag(cls, flag, expected):
    c = cls() if flag is None else cls(is_classification=flag)
    assert c.is_classification is expected


def test_uniform_coreset_algorithms():
    X = np.random.default_rng(2).normal(size=(30, 2))
    c = CoresetUniform(algorithm="kmeans", k=3, random_state=0)
    s = c.compute_sensitivities(X).sensitivities
    # k times the cluster size: a value v / 3 is carried by a multiple of v / 3 rows
    sizes, counts = np.unique(s / 3, return_counts=True)
    assert len(sizes) <= 3 and (counts % sizes == 0).all() and counts.sum() == 30
    u = CoresetUniform(k=3)
    with pytest.raises(TypeError):
        u.compute_sensitivities(X)
    d = CoresetUniform(dtype="float32")
    assert d.sensitivity_kwargs == {"dtype": "float32"}
    np.testing.assert_allclose(d.compute_sensitivities(X).sensitivities, 1 / 30)
    CoresetUniform(algorithm="kmeans", dtype="float32").compute_sensitivities(X)


@pytest.mark.parametrize("kwargs,exc", [
    ({"algorithm": "other"}, ValueError), ({"algorithm": None}, TypeError),
    ({"deterministic_size": 1}, TypeError), ({"det_weights_behaviour": None}, TypeError),
])
def test_uniform_constructor_errors(kwargs, exc):
    with pytest.raises(exc) as info:
        CoresetUniform(**kwargs)
    if exc is ValueError:
        assert str(info.value) == "Sensitivity must be in ['uniform', 'kmeans']"


def test_uniform_accepts_unused_settings():
    c = CoresetUniform(deterministic_size=0.5, det_weights_behaviour="keep")
    assert c.sensitivity_kwargs == {}
    assert not hasattr(c, "deterministic_size")


@pytest.mark.parametrize("cls,params", [
    (CoresetQDA, {"algorithm": "svd", "n_components": 2}),
    (CoresetUniform, {"algorithm": "kmeans", "k": 3}),
    (CoresetUniformClassification, {}),
    (CoresetUniformRegression, {"dtype": "float32"}),
])
def test_state_round_trip(Xy, cls, params):
    X, y = Xy
    c = cls(random_state=9, **params).compute_sensitivities(X, y)
    c.sample(coreset_size=12)
    back = cls.from_dict(c.to_dict(), **params)
    assert type(back) is cls and back.algorithm == c.algorithm
    assert back.sensitivity_kwargs == c.sensitivity_kwargs
    assert back.is_classification == c.is_classification
    np.testing.assert_array_equal(back.sensitivities, c.sensitivities)
    np.testing.assert_array_equal(back.idxs, c.idxs)
    # the random stream goes on where it was
    a, b = c.sample(coreset_size=12), back.sample(coreset_size=12)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_allclose(a[1], b[1])


def test_kmeans_uniform_float32_works_on_the_array_itself(monkeypatch):
    from quilmarest.core.coreset import flatset

    seen = {}

    class SpyKMeans:
        def __init__(self, **kwargs):
            seen["kwargs"] = kwargs

        def fit_predict(self, X):
            seen["X"] = X
            return np.array([0, 0, 0, 1])

    monkeypatch.setattr(flatset, "KMeans", SpyKMeans)
    X32 = np.zeros((4, 2), dtype=np.float32)
    np.testing.assert_array_equal(sensitivity_kmeans(X32, k=2, dtype="float32"), [6, 6, 6, 2])
    assert seen["X"] is X32 and seen["kwargs"] == {"n_clusters": 2}
    sensitivity_kmeans(X32, k=2, dtype="float64")
    assert seen["X"].dtype == np.float64


def test_qda_n_components_from_whole_data(monkeypatch):
    seen = []
    monkeypatch.setattr(quadset, "sensitivity_pca",
                        lambda Xc, n_components=None, **kw: seen.append(n_components) or np.ones(len(Xc)))
    X = np.random.default_rng(0).normal(size=(1000, 5))
    y = np.r_[np.zeros(997, dtype=int), np.ones(3, dtype=int)]
    sensitivity_qda(X, y)
    assert seen == [5, 5]
