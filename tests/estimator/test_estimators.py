"""Sensitivity estimators built from decision-tree coresets: scoring, levels, drift, files."""

import inspect
import json
import pickle
from pathlib import Path

import joblib
import numpy as np
import pytest

from quilmarest.core.coreset import CoresetDTC
from quilmarest.core.estimator import (SensitivityEstimatorBase, SensitivityEstimatorLightweight,
                                       SensitivityEstimatorUnified)

CLASSES = {"unified": SensitivityEstimatorUnified,
           "lightweight": SensitivityEstimatorLightweight,
           "lightweight_per_feature": SensitivityEstimatorLightweight}


def data(seed=0, n=2000):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = (X[:, 0] + 0.5 * rng.normal(size=n) > 0.8).astype(int)
    return X, y


def built(algorithm, seed=0):
    X, y = data(seed)
    c = CoresetDTC(algorithm=algorithm, enable_estimation=True, random_state=seed)
    c.compute_sensitivities(X, y)
    return c, X, y


@pytest.mark.parametrize("algorithm", list(CLASSES))
def test_scores_unseen_rows_like_the_coreset(algorithm, tmp_path):
    c, X, y = built(algorithm)
    Xn, yn = data(seed=9, n=300)
    est = CLASSES[algorithm].from_coreset(coreset=c, sensitivities=c.sensitivities, y=y)
    expected = c.sensitivity(Xn, yn, estimate=True)
    np.testing.assert_allclose(est.estimate(Xn, yn), expected, rtol=1e-9)
    ranks = est.rank(Xn, yn)
    assert ((ranks >= 0) & (ranks <= 1)).all()
    # rows the coreset holds as most sensitive rank at the top of their class
    top = np.argsort(-c.sensitivities)[:20]
    assert est.rank(X[top], y[top]).min() > 0.95
    for as_json, suffix in [(True, ".json"), (False, ".joblib")]:
        _, path = est.save(tmp_path / f"est_{as_json}", as_json=as_json, return_filepath=True)
        assert path.endswith(suffix)
        back = SensitivityEstimatorBase.load(path)
        assert type(back) is CLASSES[algorithm]
        np.testing.assert_allclose(back.estimate(Xn, yn), expected, rtol=1e-9)
        np.testing.assert_array_equal(back.predict(Xn, yn), est.predict(Xn, yn))


def test_the_two_estimators_keep_different_statistics(tmp_path):
    uni, _, y = built("unified")
    lw, _, _ = built("lightweight")
    u = SensitivityEstimatorUnified.from_coreset(uni, uni.sensitivities, y)
    l_ = SensitivityEstimatorLightweight.from_coreset(lw, lw.sensitivities, y)
    assert "pilot_left" in u.coreset.estimation_params_ and "cov_centres" in u.coreset.estimation_params_
    assert "lw_mu" in l_.coreset.estimation_params_
    assert not {"pilot_left", "cov_centres"} & set(l_.coreset.estimation_params_)
    with pytest.raises(ValueError, match="lightweight algorithm"):
        SensitivityEstimatorLightweight.from_coreset(uni, uni.sensitivities, y)
    u.save(tmp_path / "u.json", as_json=True)
    with pytest.raises(ValueError, match="holds a SensitivityEstimatorUnified"):
        SensitivityEstimatorLightweight.load(tmp_path / "u.json")


def test_levels_follow_the_percent_thresholds():
    c, X, y = built("lightweight")
    s = np.linspace(0.0, 1.0, 1001)
    est = SensitivityEstimatorLightweight.from_coreset(c, s, None, percent=1, percent_step=1.0,
                                                       percent_n_steps=3)
    np.testing.assert_allclose(est.thresholds[None], [0.99, 0.98, 0.97])
    est.estimate = lambda X, y=None: np.asarray(X, dtype=float)
    assert est.predict(np.array([0.5, 0.975, 0.985, 0.995])).tolist() == [0, 1, 2, 3]
    per_class = SensitivityEstimatorLightweight.from_coreset(
        c, np.r_[s, s], np.r_[np.zeros(1001), np.ones(1001)], percent={0: 10, 1: 1},
        percent_n_steps=1)
    assert per_class.thresholds[0][0] == pytest.approx(0.9)
    assert per_class.thresholds[1][0] == pytest.approx(0.99)


def test_reference_window_thinning_and_drift():
    c, X, y = built("unified")
    s = np.arange(100.0)
    windowed = SensitivityEstimatorUnified.from_coreset(c, s, None, sliding_window_size=10)
    assert windowed.reference[None].tolist() == list(range(90, 100))
    thin = SensitivityEstimatorUnified.from_coreset(c, s, None, adjust_threshold=30, random_state=1)
    assert len(thin.reference[None]) == 30

    est = SensitivityEstimatorUnified.from_coreset(c, s, None, percent=10, percent_n_steps=1,
                                                   adjust_threshold=50, adjustment_strength=0.5)
    before = est.thresholds[None][0]
    est.estimate = lambda X, y=None: np.asarray(X, dtype=float)
    est.update(np.full(40, 1000.0))
    assert est.thresholds[None][0] == before          # not enough new rows yet
    est.update(np.full(10, 1000.0))
    assert est.thresholds[None][0] == pytest.approx(0.5 * before + 0.5 * 1000.0)
    assert len(est.reference[None]) == 50 + 50   # thinned to adjust_threshold, then the new rows


def test_refusals(tmp_path):
    c = CoresetDTC(random_state=0)
    X, y = data()
    c.compute_sensitivities(X, y)
    with pytest.raises(ValueError, match="enable_estimation"):
        SensitivityEstimatorUnified.from_coreset(c, c.sensitivities, y)
    # a saved file naming a class outside this package is not imported
    est = SensitivityEstimatorUnified.from_coreset(*built("unified")[::2][:1],
                                                   sensitivities=np.ones(5), y=None)
    state = est._state()
    for named in ["not_loaded_module:Anything", "os:system", "quilmarest.utils:telemetry"]:
        state["coreset"]["cls"] = named
        (tmp_path / "bad.json").write_text(json.dumps(state))
        with pytest.raises(ValueError, match="Not a coreset class of this package"):
            SensitivityEstimatorBase.load(tmp_path / "bad.json")
    joblib.dump({"something": 1}, tmp_path / "other.joblib")
    with pytest.raises(ValueError, match="holds no saved sensitivity estimator"):
        SensitivityEstimatorBase.load(tmp_path / "other.joblib")
    # labels of types that do not compare, for an estimator of integer classes
    c, X, y = built("unified")
    est = SensitivityEstimatorUnified.from_coreset(coreset=c, sensitivities=c.sensitivities, y=y)
    mixed = np.array([0, "a"] * 5, dtype=object)
    for operation in (est.estimate, est.predict, est.rank, est.update):
        with pytest.raises(ValueError, match=r"labels of mixed types \(0, 'a'\)"):
            operation(X[:10], mixed)


FIXTURES = Path(__file__).with_name("fixtures")


def test_the_estimator_classes_keep_their_name_show_their_source_and_load_old_pickles():
    # Named by the package that gives them, as earlier releases named them (reprs, pickles).
    for cls in (SensitivityEstimatorUnified, SensitivityEstimatorLightweight):
        assert cls.__module__ == "quilmarest.core.estimator"
        assert inspect.getsource(cls).startswith(f"class {cls.__name__}(SensitivityEstimatorBase)")
        assert pickle.loads(pickle.dumps(cls)) is cls
    assert inspect.getsource(SensitivityEstimatorBase).startswith(
        "class SensitivityEstimatorBase:")
    # Estimator objects pickled by the previous release load and score as they did there.
    with open(FIXTURES / "previous_release_estimators.pkl", "rb") as f:
        old = pickle.load(f)
    expected = json.loads((FIXTURES / "previous_release_estimators.json").read_text())
    Xn, yn = data(seed=9, n=50)
    for algorithm, cls in [("unified", SensitivityEstimatorUnified),
                           ("lightweight", SensitivityEstimatorLightweight)]:
        assert type(old[algorithm]) is cls
        np.testing.assert_allclose(old[algorithm].estimate(Xn, yn),
                                   expected[algorithm]["estimate"], rtol=1e-12)
        assert old[algorithm].predict(Xn, yn).tolist() == expected[algorithm]["predict"]
