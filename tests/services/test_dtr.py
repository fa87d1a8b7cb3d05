"""The decision-tree regression service on a continuous target: build (with an orphan leaf and
a buffer), fit at every enhancement level with XGBoost, LightGBM and a scikit-learn tree,
predict on the raw frame, save and load, partial build, estimators."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeRegressor

from quilmarest.core.coreset import CoresetDTR
from quilmarest.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from quilmarest.data.common import TargetField
from quilmarest.services import helpers
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

from .realdata import check_estimator

xgboost = pytest.importorskip("xgboost")
lightgbm = pytest.importorskip("lightgbm")

pytestmark = pytest.mark.filterwarnings("ignore")

N_ROWS = 1100  # chunks of 300: a pair, an orphan leaf and a buffer of 200


def frame(n=N_ROWS, seed=0, category=True):
    """Numeric features, a text category and a continuous target (heavy right tail)."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                       "c": rng.uniform(size=n),
                       "colour": rng.choice(["red", "green", "blue"], size=n)})
    signal = df["a"] + 0.5 * df["b"] + np.sin(3 * df["c"]) + (df["colour"] == "red") * 1.5
    df["y"] = 10.0 * signal + 0.5 * rng.normal(size=n) + rng.exponential(0.3, size=n) ** 2
    return df if category else df.drop(columns=["colour"])


def make(tmp_path, category=True, **kw):
    kw.setdefault("coreset_params", {"random_state": 0})
    s = CoresetTreeServiceDTR(data_params={"target": TargetField("y")}, chunk_size=300,
                              chunk_sample_ratio=0.3, data_tuning_params={"coreset_size": [60]},
                              working_directory=str(tmp_path), **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(frame(category=category), verbose=0)
    return s


@pytest.fixture(scope="module")
def svc(tmp_path_factory):
    s = make(tmp_path_factory.mktemp("dtr"))
    yield s
    s._cleanup()


def model_for(lib):
    if lib == "xgb":
        return xgboost.XGBRegressor(n_estimators=12, max_depth=3, n_jobs=1, random_state=0)
    if lib == "lgb":
        return lightgbm.LGBMRegressor(n_estimators=12, num_leaves=8, min_child_samples=5,
                                      n_jobs=1, verbose=-1, random_state=0)
    return DecisionTreeRegressor(max_depth=4, random_state=0)


def r2(s, model=None):
    test = frame(seed=1)
    X, y = test.drop(columns=["y"]), test["y"].to_numpy()
    pred = s.predict(X) if model is None else model.predict(s.auto_preprocessing(X))
    return 1 - np.mean((y - pred) ** 2) / y.var()


def test_a_regression_service_on_a_continuous_target(svc):
    assert not svc.is_classification and svc.is_supervised
    assert type(svc.trees[0].tree[0][0].coreset) is CoresetDTR
    tree = svc.trees[0]
    assert tree.buffer_node is not None and len(tree.tree[0]) == 3
    assert any(level == svc.get_max_level() for level, _ in tree._get_tree_heads())
    core = svc.get_coreset(level=0)
    assert isinstance(core["n_represents"], (int, np.integer)) and core["n_represents"] == N_ROWS
    y = np.asarray(core["y"], dtype=float)
    assert np.any(y != np.round(y))                       # the continuous target, as given
    # the tree's weights stand for the rows; those returned sum to their effective size
    assert tree.get_coreset(level=0, purpose="analytics")["w"].sum() == \
        pytest.approx(N_ROWS, rel=0.1)
    assert np.sum(core["w"] ** 2) == pytest.approx(core["w"].sum())


def test_exported_beside_the_other_services():
    import quilmarest.services as services
    import quilmarest.services.coreset_tree as coreset_tree

    assert services.CoresetTreeServiceDTR is CoresetTreeServiceDTR
    assert coreset_tree.CoresetTreeServiceDTR is CoresetTreeServiceDTR
    assert services.CoresetTreeServiceDTC.__name__ == "CoresetTreeServiceDTC"
    names = [c.__name__ for c in CoresetTreeServiceDTR.__mro__]
    assert names[:7] == ["CoresetTreeServiceDTR", "DTMixin", "ResampleMixin", "RefinementMixin",
                         "CoresetTreeServiceSupervisedMixin", "EstimationMixin",
                         "CoresetTreeService"]


@pytest.mark.parametrize("installed, expected", [((True, True), "XGBRegressor"),
                                                 ((False, True), "LGBMRegressor"),
                                                 ((False, False), "GradientBoostingRegressor")])
def test_default_model_class(tmp_path, monkeypatch, installed, expected):
    for name, answer in zip(("is_xgb_installed", "is_lgb_installed"), installed):
        monkeypatch.setattr(helpers, name, lambda v=answer: v)
    s = CoresetTreeServiceDTR(working_directory=str(tmp_path))
    try:
        assert s.model_cls.__name__ == expected and not s.user_set_model
    finally:
        s._cleanup()


@pytest.mark.parametrize("kw, error, match", [
    ({"chunk_sample_ratio": 1}, TypeError, "^Argument 'chunk_sample_ratio' has incorrect type"),
    ({"n_instances": True}, TypeError, "^Argument 'n_instances' has incorrect type"),
    ({"coreset_params": {"class_weight": {1: 2.0}}}, ValueError, "class_weight"),
    ({"coreset_params": {"n_strata": 0}}, ValueError, "n_strata"),
])
def test_arguments_refused(tmp_path, kw, error, match):
    with pytest.raises(error, match=match):
        CoresetTreeServiceDTR(working_directory=str(tmp_path), **kw)


@pytest.mark.parametrize("level", [0, 1, 2, 3])
@pytest.mark.parametrize("lib", ["xgb", "lgb", "sklearn"])
def test_fit_at_every_level(svc, lib, level):
    trained = svc.fit(model=model_for(lib), enhancement=level)
    assert svc.model is trained
    assert r2(svc) > 0.6
    if lib != "sklearn":
        assert trained.n_estimators == 12


def test_default_model_trains_and_predicts_the_raw_frame(svc):
    trained = svc.fit(n_estimators=30, max_depth=3)
    assert type(trained).__name__ == "XGBRegressor"
    pred = svc.predict(frame(n=50, seed=3).drop(columns=["y"]))
    assert pred.shape == (50,) and np.isfinite(pred).all()
    assert r2(svc) > 0.8


def test_validation_operations(svc):
    model = model_for("xgb").set_params(n_estimators=4)
    assert len(svc.cross_validate(model=model, enhancement=3)) == 5
    assert len(svc.holdout_validate(model=model, enhancement=1)) == 1
    best, scores, refit = svc.grid_search({"max_depth": [2, 3]}, model=model, enhancement=2,
                                          validation_method="hold-out validation")
    assert best["max_depth"] in (2, 3) and svc.model is refit


def test_save_load_and_partial_build(tmp_path):
    s = make(tmp_path / "a")
    try:
        s.fit(model=model_for("xgb"), enhancement=1)
        before = s.predict(frame(n=40, seed=4).drop(columns=["y"]))
        s.save(str(tmp_path / "saved"))
        back = CoresetTreeServiceDTR.load(str(tmp_path / "saved"),
                                          working_directory=str(tmp_path / "b"))
        try:
            assert type(back) is CoresetTreeServiceDTR and not back.is_classification
            np.testing.assert_allclose(back.predict(frame(n=40, seed=4).drop(columns=["y"])),
                                       before, rtol=1e-6)
            more = frame(n=700, seed=6)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                back.partial_build_from_df(more, verbose=0)
            assert back.get_coreset(level=0)["n_represents"] == N_ROWS + 700
            back.fit(model=model_for("lgb"), enhancement=3)
            # 0.73 to 0.77 over coreset seeds
            assert r2(back) > 0.7
        finally:
            back._cleanup()
    finally:
        s._cleanup()


@pytest.mark.parametrize("algorithm, cls", [("unified", SensitivityEstimatorUnified),
                                            ("lightweight", SensitivityEstimatorLightweight)])
@pytest.mark.parametrize("with_estimation", [True, False])
def test_estimators(tmp_path, algorithm, cls, with_estimation):
    s = make(tmp_path / "s", category=False, build_w_estimation=with_estimation,
             coreset_params={"random_state": 0, "algorithm": algorithm,
                             "enable_estimation": with_estimation})
    try:
        estimator, _ = check_estimator(s, cls, frame(n=200, seed=5, category=False), tmp_path)
        # one reference per target stratum, not per distinct target value
        assert len(estimator.reference) <= 4
    finally:
        s._cleanup()
