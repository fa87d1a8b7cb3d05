import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import quilmarest.core.sklearn_extra as sklearn_extra
from quilmarest.core.sklearn_extra import wsvd
from quilmarest.core.sklearn_extra.wsvd import WSVD


@pytest.fixture
def data():
    return np.random.default_rng(7).normal(size=(8, 5))


def projector(model):
    return model.T @ model


def test_plain_class_reexported():
    assert WSVD.__bases__ == (object,)
    assert sklearn_extra.WSVD is WSVD
    assert WSVD().k == 2 and WSVD(k=4).k == 4


def test_default_k(data):
    model = WSVD()
    assert model.fit(data) is model
    assert model.model.shape == (2, 5)
    assert model.predict(data).shape == (8, 2)


def test_model_rows_are_leading_right_singular_vectors(data):
    w = np.arange(1.0, 9.0)
    model = WSVD(k=3).fit(data, sample_weight=w)
    _, s, vt = np.linalg.svd(data * np.sqrt(w)[:, None], full_matrices=False)
    np.testing.assert_allclose(np.abs(model.model), np.abs(vt[:3]))
    np.testing.assert_allclose(model.predict(data), data @ model.model.T)


@pytest.mark.parametrize("k, rows", [(10, 5), (5, 5), (0, 0)])
def test_k_beyond_the_rank_keeps_every_row(data, k, rows):
    model = WSVD(k=k).fit(data)
    assert model.model.shape == (rows, 5)
    assert model.predict(data).shape == (8, rows)


def test_weights_are_passed_unchanged(monkeypatch, data):
    seen = []

    def fake(X, y=None, w=None):
        seen.append(w)
        return X

    monkeypatch.setattr(wsvd, "w_dot_X", fake)
    WSVD().fit(data, y=np.ones(8))
    w = [1.0] * 8
    WSVD().fit(data, sample_weight=w)
    assert seen[0] is None and seen[1] is w


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_cost_is_the_reconstruction_norm(data, dtype):
    X = (data * 10).astype(dtype)
    model = WSVD(k=2).fit(data)
    expected = np.linalg.norm(X - X.dot(model.model.T).dot(model.model))
    assert model.cost(X) == pytest.approx(expected, rel=1e-6)
    assert model.score(X) == -model.cost(X)


def test_cost_of_a_single_sample_vector(data):
    model = WSVD(k=2).fit(data)
    x = data[0]
    expected = np.linalg.norm(x - x.dot(model.model.T).dot(model.model))
    assert model.cost(x) == pytest.approx(expected)


def test_cost_of_a_dictionary_uses_only_X(data):
    model = WSVD().fit(data)
    coreset = {"X": data, "w": np.arange(8.0), "y": None}
    assert model.cost(coreset) == model.cost(data)
    assert model.score(coreset, y=np.ones(8)) == -model.cost(data)
    with pytest.raises(KeyError):
        model.cost({"w": np.ones(8)})


def test_data_in_the_span_costs_nothing():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(20, 2)) @ rng.normal(size=(2, 6))
    model = WSVD(k=2).fit(X, sample_weight=rng.uniform(0.5, 2.0, 20))
    assert model.cost(X) == pytest.approx(0.0, abs=1e-9)


def test_refit_replaces_model_and_reads_k_again(data):
    model = WSVD(k=1).fit(data)
    first = model.model
    model.k = 3
    model.fit(data[:, :4])
    assert model.model.shape == (3, 4) and model.model is not first


def test_failed_fit_keeps_the_previous_model(data):
    model = WSVD().fit(data)
    before = model.model
    bad = data.copy()
    bad[0, 0] = np.nan
    with pytest.raises(np.linalg.LinAlgError):
        model.fit(bad)
    assert model.model is before


@pytest.mark.parametrize("call", ["predict", "cost", "score"])
def test_unfitted_model_fails(data, call):
    with pytest.raises(NotFittedError):
        getattr(WSVD(), call)(data)


def test_sklearn_protocol(data):
    model = WSVD(k=3).fit(data)
    assert model.get_params() == {"k": 3}
    twin = clone(model)
    assert twin.k == 3 and not hasattr(twin, "model")
    assert model.set_params(k=1) is model and model.k == 1
    with pytest.raises(ValueError, match="Invalid parameter 'n'"):
        model.set_params(n=1)
    restored = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(restored.model, model.model)
