"""Enhancement levels on really built decision-tree services (the classification service on a
binary and a three-class target, the regression service on a continuous target), on trees with
an orphan leaf and a buffer: training and validation with XGBoost, LightGBM and scikit-learn
trees; sensitivity estimators built, saved and loaded."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quilmarest.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

from .realdata import check_estimator

xgboost = pytest.importorskip("xgboost")
lightgbm = pytest.importorskip("lightgbm")

pytestmark = pytest.mark.filterwarnings("ignore")

N_ROWS = 1100  # three chunks of 300 (the third an orphan leaf beside a pair) and a buffer of 200
LEVELS = [0, 1, 2, 3]
MULTI_LGB = "Refinement for multi-class LGBMClassifier is not supported."


def frame(target, n=N_ROWS, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                       "c": rng.uniform(size=n), "d": rng.integers(0, 4, n).astype(float)})
    signal = df["a"] + 0.5 * df["b"] + np.sin(3 * df["c"])
    if target == "binary":
        df["y"] = (signal + 0.4 * rng.normal(size=n) > 0.6).astype(int)
    elif target == "three":
        df["y"] = np.digitize(signal + 0.3 * rng.normal(size=n), [-0.3, 0.9])
    else:
        # a continuous target with a heavy right tail
        df["y"] = 10.0 * signal + 0.5 * rng.normal(size=n) + rng.exponential(1.0, size=n) ** 2
    return df


def service(tmp_path, target, **kw):
    cls = CoresetTreeServiceDTR if target == "regression" else CoresetTreeServiceDTC
    s = cls(data_params={"target": TargetField("y")}, chunk_size=300, chunk_sample_ratio=0.3,
            data_tuning_params={"coreset_size": [60]},
            coreset_params=kw.pop("coreset_params", {"random_state": 0}),
            working_directory=str(tmp_path / target), **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(frame(target), verbose=0)
    return s


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    made = {t: service(tmp_path_factory.mktemp("svc"), t) for t in ("binary", "three", "regression")}
    yield made
    for s in made.values():
        s._cleanup()


def model_for(target, lib):
    """A small estimator of the library for the target; 12 trees: ten single-tree rounds and one
    continuation when resampling."""
    clf = target != "regression"
    if lib == "xgb":
        cls = xgboost.XGBClassifier if clf else xgboost.XGBRegressor
        return cls(n_estimators=12, max_depth=3, n_jobs=1, random_state=0)
    if lib == "lgb":
        cls = lightgbm.LGBMClassifier if clf else lightgbm.LGBMRegressor
        return cls(n_estimators=12, num_leaves=8, min_child_samples=5, n_jobs=1, verbose=-1,
                   random_state=0)
    return (DecisionTreeClassifier if clf else DecisionTreeRegressor)(max_depth=4, random_state=0)


def quality(s, target, model):
    df = frame(target, seed=1)
    X, y = df.drop(columns=["y"]), df["y"].to_numpy()
    pred = model.predict(s.auto_preprocessing(X))
    if target == "regression":
        return 1 - np.mean((y - pred) ** 2) / y.var()
    return np.mean(pred == y)


def test_the_trees_hold_an_orphan_leaf_and_a_buffer(services):
    for s in services.values():
        tree = s.trees[0]
        assert tree.buffer_node is not None and len(tree.tree[0]) == 3
        heads = tree._get_tree_heads()
        assert any(level == s.get_max_level() for level, _ in heads)  # the orphan leaf
        assert all(n.random_sample_indexes is not None and len(n.random_sample_indexes)
                   for n in tree.tree[0] + [tree.buffer_node])


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("lib", ["xgb", "lgb", "sklearn"])
@pytest.mark.parametrize("target, floor", [("binary", 0.75), ("three", 0.6), ("regression", 0.6)])
def test_fit_at_every_level(services, target, floor, lib, level):
    s = services[target]
    model = model_for(target, lib)
    if lib == "lgb" and target == "three" and level in (1, 3):
        with pytest.raises(ValueError, match=MULTI_LGB):
            s.fit(model=model, enhancement=level)
        return
    trained = s.fit(model=model, enhancement=level)
    assert s.model is trained
    assert quality(s, target, trained) > floor
    if lib in ("xgb", "lgb"):
        assert trained.n_estimators == 12


@pytest.mark.parametrize("target, level", [("binary", 0), ("binary", 1), ("binary", 2),
                                           ("binary", 3), ("regression", 3)])
def test_validation_operations_at_every_level(services, monkeypatch, target, level):
    s = services[target]
    calls = []
    for name in ("_get_refinement_data", "_get_resample_training_data"):
        real = getattr(s, name)
        monkeypatch.setattr(s, name, lambda *a, _real=real, _name=name, **k:
                            calls.append(_name) or _real(*a, **k))
    model = model_for(target, "xgb").set_params(n_estimators=4)
    assert len(s.cross_validate(model=model, enhancement=level)) == 5
    assert len(s.holdout_validate(model=model, enhancement=level)) == 1
    assert len(s.seq_dependent_validate(model=model, enhancement=level)) == 1
    best, scores, refit = s.grid_search({"max_depth": [2, 3]}, model=model, enhancement=level,
                                        validation_method="hold-out validation")
    assert best["max_depth"] in (2, 3) and s.model is refit
    assert np.isfinite(scores["score"]).all()
    refined, resampled = level in (1, 3), level in (2, 3)
    trainings = 5 + 1 + 1 + 2 + 1
    assert calls.count("_get_refinement_data") == (trainings if refined else 0)
    assert calls.count("_get_resample_training_data") == (trainings if resampled else 0)


@pytest.mark.parametrize("target", ["binary", "regression"])
def test_refinement_changes_the_boosted_leaves(services, target):
    s = services[target]
    plain = s.fit(model=model_for(target, "xgb"), enhancement=0)
    refined = s.fit(model=model_for(target, "xgb"), enhancement=1)
    X = s.auto_preprocessing(frame(target, seed=1).drop(columns=["y"]))
    out = "predict" if target == "regression" else "predict_proba"
    assert not np.allclose(getattr(plain, out)(X), getattr(refined, out)(X))


@pytest.mark.parametrize("target", ["binary", "three"])
def test_coreset_weights_hold_the_class_totals_up_the_tree(services, target):
    """Every level's coreset weighs each class as the rows it stands for, through the orphan
    leaf and the buffer, so the priors a model learns are those of the data."""
    s = services[target]
    for level in range(s.get_max_level() + 1):
        c = s.get_coreset(level=level)
        w, y = np.asarray(c["w"]), np.asarray(c["y"])
        for label, n in c["n_represents"].items():
            assert w[y == label].sum() == pytest.approx(n)


class _Recording:
    """Keeps the sample weights of every `fit` (the library is chosen by the class name, so the
    subclasses below train as the real estimators)."""

    def fit(self, X, y, **kw):
        self.seen.append(np.asarray(kw.get("sample_weight"), dtype=float))
        return super().fit(X, y, **kw)


class XGBClassifier(_Recording, xgboost.XGBClassifier):
    seen = []


class XGBRegressor(_Recording, xgboost.XGBRegressor):
    seen = []


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("target", ["binary", "regression"])
def test_models_train_on_weights_of_the_effective_sample_size(services, target, level):
    """Every training call, the resampling rounds' included, gets weights summing to the
    effective sample size (sum w = (sum w)^2 / sum w^2, i.e. sum w^2 = sum w) rather than the
    coreset's rows-per-sample scale; plain training keeps the coreset weights' ratios."""
    s = services[target]
    cls = XGBRegressor if target == "regression" else XGBClassifier
    cls.seen = []
    s.fit(model=cls(n_estimators=12, max_depth=3, n_jobs=1, random_state=0), enhancement=level)
    rounds = 1 + 10 if level in (2, 3) else 1  # ten single-tree rounds and the continuation
    assert len(cls.seen) == rounds
    for w in cls.seen:
        assert np.isclose(np.sum(w ** 2), np.sum(w))
    coreset_w = np.asarray(s.get_coreset(level=0)["w"], dtype=float)
    assert coreset_w.mean() > 2  # the coreset's own scale is rows per sample
    ratio = np.sort(cls.seen[0]) / np.sort(coreset_w)
    np.testing.assert_allclose(ratio, ratio[0])


@pytest.mark.parametrize("w, expected", [
    (None, None),
    ([40.0, 40.0, 40.0], [1.0, 1.0, 1.0]),
    ([1.0, 3.0, 0.0], [0.4, 1.2, 0.0]),
    ([1e300, 3e300], [0.4, 1.2]),
    ([0.0, 0.0], [0.0, 0.0]),  # nothing to scale: passed on as given
    ([-1.0, 2.0], [-1.0, 2.0]),
    ([1.0, np.nan], [1.0, np.nan]),
    ([], []),
])
def test_training_weights(w, expected):
    got = CoresetTreeServiceDTC.training_weights(None if w is None else np.asarray(w))
    if expected is None:
        assert got is None
    else:
        np.testing.assert_allclose(got, expected)


@pytest.mark.parametrize("algorithm, cls", [("unified", SensitivityEstimatorUnified),
                                            ("lightweight", SensitivityEstimatorLightweight),
                                            ("lightweight_per_feature",
                                             SensitivityEstimatorLightweight)])
@pytest.mark.parametrize("with_estimation", [True, False])
def test_estimators_built_saved_and_loaded(tmp_path, algorithm, cls, with_estimation):
    s = service(tmp_path, "binary", build_w_estimation=with_estimation,
                coreset_params={"random_state": 0, "algorithm": algorithm,
                                "enable_estimation": with_estimation})
    try:
        estimator, prep = check_estimator(s, cls, frame("binary", n=200, seed=5), tmp_path)
        assert estimator.algorithm == algorithm
        assert list(prep) == ["missing_values", "ohe_used_categories", "te_used_categories"]
    finally:
        s._cleanup()
