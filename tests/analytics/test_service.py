"""The analytics service class: construction, the analytics coreset and disabled operations."""

import types

import numpy as np
import pytest

from quilmarest.data import DataParams
from quilmarest.services.common import CategoricalEncoding
from quilmarest.services.coreset_tree._base import CoresetTreeService

KEY, NOTHING = CategoricalEncoding.ENCODING_METHOD_KEY, CategoricalEncoding.NOTHING

DISABLED = ["fit", "predict", "predict_proba", "get_cleaning_samples", "auto_preprocessing",
            "get_important_samples", "update_targets", "update_features", "set_seen_indication",
            "explain", "grid_search", "get_hyperparameter_tuning_data", "holdout_validate",
            "seq_dependent_validate", "cross_validate"]


# ---------------------------------------------------------------- the analytics coreset


class FakeService:
    """Stands in for the outside service around `_get_tree_coreset`."""

    def __init__(self, X, w, props=None, with_props=True):
        self.internal = {"ind": np.arange(100, 100 + len(w)), "X": X, "w": list(w), "n_represents": 42}
        if with_props:
            self.internal["props"] = props
        self.calls = {}
        self.data_manager = types.SimpleNamespace(convert_encoded_data_to_user=self._to_user)

    def _to_user(self, X):
        self.calls["convert"] = X.copy()
        return X

    def _get_coreset_internal(self, **kw):
        self.calls["internal"] = kw
        return self.internal

    def _apply_auto_processing(self, **kw):
        self.calls["auto"] = kw
        X = np.where(np.isnan(kw["X"]), 0.0, kw["X"])
        return {"X_processed": X, "ind_processed": kw["ind"]}, None, None


@pytest.fixture
def tree_coreset(an):
    def run(service, **kw):
        kw.setdefault("tree_idx", 0)
        kw.setdefault("level", 0)
        kw.setdefault("seq_from", None)
        kw.setdefault("seq_to", None)
        return an.CoresetTreeServiceAnalytics._get_tree_coreset(service, **kw)

    return run


def test_tree_coreset_merges_rows_and_keeps_missing_cells(tree_coreset):
    X = np.array([[1.0, np.nan], [1.0, 0.0], [2.0, 3.0], [1.0, 0.0]])
    props = np.array([[10], [11], [12], [13]])
    svc = FakeService(X, [1.0, 2.0, 3.0, 4.0], props)
    out = tree_coreset(svc, tree_idx=1, level=2, seq_from="a", seq_to="b", purpose="analytics", extra=5)
    assert list(out) == ["ind", "X", "w", "n_represents", "props"]
    # The first row was filled with 0 by the processing and merged with the two equal rows,
    # yet its missing cell comes back missing.
    np.testing.assert_array_equal(out["ind"], [100, 102])
    np.testing.assert_array_equal(out["X"], [[1.0, np.nan], [2.0, 3.0]])
    np.testing.assert_array_equal(out["w"], [7.0, 3.0])
    np.testing.assert_array_equal(out["props"], [[10], [12]])
    assert out["n_represents"] == 42
    assert svc.calls["internal"] == {"tree_idx": 1, "level": 2, "seq_from": "a", "seq_to": "b",
                                     "inverse_class_weight": True, "purpose": "analytics"}
    auto = dict(svc.calls["auto"])
    assert {k: auto[k] for k in ("sparse_threshold", "calc_replacements", "allow_drop_rows")} == \
        {"sparse_threshold": 0, "calc_replacements": False, "allow_drop_rows": False}


@pytest.mark.parametrize("with_props", [True, False])
def test_tree_coreset_without_props(tree_coreset, with_props):
    svc = FakeService(np.ones((2, 1)), [1.0, 1.0], None, with_props=with_props)
    assert tree_coreset(svc)["props"] is None


@pytest.mark.parametrize("kw, name", [({"tree_idx": 1.0}, "tree_idx"), ({"level": None}, "level"),
                                      ({"tree_idx": True}, "tree_idx"), ({"purpose": 3}, "purpose")])
def test_tree_coreset_argument_types(tree_coreset, kw, name):
    svc = FakeService(np.ones((1, 1)), [1.0])
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
        tree_coreset(svc, **kw)
    assert svc.calls == {}


def test_tree_coreset_rejects_wrong_processing_result(tree_coreset):
    svc = FakeService(np.ones((1, 1)), [1.0])
    svc._apply_auto_processing = lambda **kw: ({"X_processed": kw["X"], "ind_processed": kw["ind"]},)
    with pytest.raises(ValueError):
        tree_coreset(svc)


# ---------------------------------------------------------------- the class


@pytest.fixture
def base_init(monkeypatch):
    """Records the keywords the outside service constructor receives."""
    seen = {}
    real = CoresetTreeService.__init__

    def record(self, **kw):
        seen.update(kw)
        real(self, **kw)

    monkeypatch.setattr(CoresetTreeService, "__init__", record)
    return seen


@pytest.fixture
def make(service_cls, tmp_path, monkeypatch, made_services):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))

    def run(**kw):
        kw.setdefault("working_directory", str(tmp_path / "work"))
        s = service_cls(**kw)
        made_services.append(s)
        return s

    return run


def test_class_shape(service_cls):
    from quilmarest.core.coreset import CoresetAnalytics
    from quilmarest.services.common import CoresetParams, DataTuningParamsClassification
    from quilmarest.services.coreset_tree._mixin import CoresetTreeServiceUnsupervisedMixin

    assert service_cls.__bases__ == (CoresetTreeServiceUnsupervisedMixin, CoresetTreeService)
    assert service_cls._coreset_cls is CoresetAnalytics
    assert service_cls._coreset_params_cls is CoresetParams
    assert service_cls._data_tuning_params_cls is DataTuningParamsClassification
    assert not service_cls._is_supervised


def test_constructor_settings(make, base_init):
    s = make(model_cls=object, chunk_sample_ratio=0.5)
    assert s.model_cls is None and base_init["model_cls"] is None
    assert base_init["chunk_sample_ratio"] == 0.5
    assert s.chunk_sample_ratio == 0.0 and isinstance(s.chunk_sample_ratio, float)
    assert s.save_all is False
    assert base_init["optimized_for"] == "training"


class MyDict(dict):
    pass


@pytest.mark.parametrize("data_params, expected", [
    (None, NOTHING),
    ({"target": None}, NOTHING),
    ({KEY: "OHE"}, "OHE"),
    (DataParams(cat_encoding_method="OHE"), NOTHING),
])
def test_constructor_turns_categorical_encoding_off(make, base_init, data_params, expected):
    make(data_params=data_params)
    got = base_init["data_params"]
    assert (got[KEY] if isinstance(got, dict) else got.cat_encoding_method) == expected


def test_constructor_keeps_caller_dict_and_passes_subclass(make, base_init):
    given = {"target": None}
    make(data_params=given)
    assert given == {"target": None}
    sub = MyDict(target=None)
    make(data_params=sub)
    assert base_init["data_params"] is sub


@pytest.mark.parametrize("kw, name", [
    ({"chunk_sample_ratio": 1}, "chunk_sample_ratio"), ({"n_instances": True}, "n_instances"),
    ({"chunk_size": 10.0}, "chunk_size"), ({"node_train_function_params": MyDict()}, "node_train_function_params"),
])
def test_constructor_types(make, kw, name):
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type"):
        make(**kw)


def test_constructor_is_keyword_only(service_cls):
    with pytest.raises(TypeError):
        service_cls(None)


@pytest.mark.parametrize("name", DISABLED)
def test_disabled_operations(make, monkeypatch, name):
    s = make()
    with pytest.raises(NotImplementedError, match="CoresetTreeServiceAnalytics"):
        getattr(s, name)(1, key=2)


@pytest.fixture
def built(make):
    rng = np.random.default_rng(0)
    X = rng.integers(0, 3, size=(3000, 2)).astype(float)
    X[:100, 0] = np.nan
    s = make(data_tuning_params={"coreset_size": [0.2]}, chunk_size=1000,
             coreset_params={"random_state": 0})
    s.build(X, sample_weight=np.full(3000, 1000.0))
    return s


def test_end_to_end(built, tmp_path, capsys):
    cs = built.get_coreset()
    assert "y" not in cs
    assert len(cs["ind"]) == len(cs["X"]) == len(cs["w"])
    # Equal rows are merged: no two rows of the result are alike.
    filled = np.where(np.isnan(cs["X"]), -99, cs["X"])
    assert len(np.unique(filled, axis=0)) == len(filled)
    assert np.isnan(cs["X"]).any()
    table = built.get_estimator()
    assert table.shape[1] == 2 and table.shape[0] >= 1
    built.save_estimator(estimator_path=str(tmp_path / "e"), preprocessing_data_path=str(tmp_path / "p"),
                         gzip=False)
    assert len((tmp_path / "e.csv").read_text().splitlines()) == table.shape[0]


def test_get_coreset_checks(built, make):
    with pytest.raises(TypeError, match=r"Argument 'tree_idx' has incorrect type"):
        built.get_coreset(tree_idx=1.0)
    with pytest.raises(RuntimeError):
        make().get_coreset()


def test_save_and_load_keep_the_coreset(built, service_cls, tmp_path):
    built.save(str(tmp_path / "saves"))
    loaded = service_cls.load(str(tmp_path / "saves"))
    try:
        assert loaded.data_manager.data_params.cat_encoding_method == NOTHING
        assert loaded.chunk_sample_ratio == 0.0 and loaded.model_cls is None
        a, b = built.get_coreset(), loaded.get_coreset()
        np.testing.assert_array_equal(a["ind"], b["ind"])
        np.testing.assert_allclose(a["w"], b["w"])
        np.testing.assert_allclose(a["X"], b["X"])
    finally:
        loaded._cleanup()
