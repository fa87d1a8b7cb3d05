"""Leaf refinement under each boosting objective: the leaves are re-fitted with the objective's
own gradient and hessian in raw-score space (or its own quantile), objectives it cannot re-fit
are refused before anything changes, and leaves the refinement rows do not reach, or reach too
thinly for the model's smallest leaf, keep the booster's values."""

import json

import numpy as np
import pytest

xgb = pytest.importorskip("xgboost")
lgb = pytest.importorskip("lightgbm")
qx = pytest.importorskip("quilmarest.core.training.refinement.xgb")
ql = pytest.importorskip("quilmarest.core.training.refinement.lgb")

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

ROUNDS = 4


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    n = 600
    X = rng.normal(size=(n, 3))
    mu = np.exp(0.4 * X[:, 0] - 0.3 * X[:, 1])
    targets = {
        "count": rng.poisson(mu).astype(float),
        "positive": rng.gamma(2.0, mu),
        "real": X[:, 0] + 0.5 * rng.standard_t(3, size=n),
        "binary": (X[:, 0] + rng.normal(size=n) > 0).astype(float),
        "three": np.digitize(X[:, 0] + 0.5 * rng.normal(size=n), [-0.5, 0.5]).astype(float),
    }
    return X, targets


def xgb_leaves(booster):
    trees = json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"]["trees"]
    return [np.array(t["split_conditions"]) for t in trees]


def lgb_leaves(booster):
    info = booster.dump_model()["tree_info"]
    return [np.array([booster.get_leaf_output(t, leaf) for leaf in range(i["num_leaves"])])
            for t, i in enumerate(info)]


XGB_CASES = [
    ("reg:squarederror", "real", {}),
    ("reg:squarederror", "real", {"max_delta_step": 0.1, "reg_alpha": 0.5}),
    ("reg:squaredlogerror", "positive", {}),
    ("reg:pseudohubererror", "real", {"huber_slope": 0.5}),
    ("reg:absoluteerror", "real", {}),
    ("reg:quantileerror", "real", {"quantile_alpha": 0.3}),
    ("reg:logistic", "binary", {}),
    ("binary:logistic", "binary", {}),
    ("binary:logitraw", "binary", {"scale_pos_weight": 2.0}),
    ("binary:hinge", "binary", {}),
    ("multi:softprob", "three", {}),
    ("multi:softmax", "three", {}),
    ("count:poisson", "count", {}),
    ("reg:gamma", "positive", {}),
    ("reg:tweedie", "count", {"tweedie_variance_power": 1.3}),
]


@pytest.mark.parametrize("objective, target, params", XGB_CASES)
def test_xgboost_refit_on_the_training_rows_keeps_every_leaf(data, objective, target, params):
    """Re-fitted from the rows the booster was trained on, every leaf of every round gets the
    value XGBoost gave it: the refinement uses the objective's own loss and leaf rule."""
    X, targets = data
    y = targets[target]
    cls = xgb.XGBClassifier if objective.startswith("multi") else xgb.XGBRegressor
    b = cls(objective=objective, n_estimators=ROUNDS, max_depth=3, learning_rate=0.3, **params).fit(X, y).get_booster()
    old = xgb_leaves(b)
    d = xgb.DMatrix(X, label=y)
    refine = qx.refine_iteration_clf if cls is xgb.XGBClassifier else qx.refine_iteration
    for it in range(ROUNDS):
        refine(b, d, current_iteration=it)
    for before, after in zip(old, xgb_leaves(b)):
        np.testing.assert_allclose(after, before, rtol=1e-4, atol=1e-6)


LGB_CASES = [
    ("regression", "real", {}, 1e-6),
    ("regression", "real", {"max_delta_step": 0.05, "reg_alpha": 0.5, "reg_lambda": 2.0}, 1e-6),
    ("l1", "real", {}, 1e-6),
    ("huber", "real", {"alpha": 0.5}, 1e-3),  # LightGBM sums these gradients in single precision
    ("fair", "real", {"fair_c": 0.7}, 1e-3),
    ("poisson", "count", {}, 1e-6),
    ("gamma", "positive", {}, 1e-6),
    ("tweedie", "count", {"tweedie_variance_power": 1.3}, 1e-6),
    ("quantile", "real", {"alpha": 0.3}, 3e-2),  # LightGBM interpolates its quantiles its own way
    ("mape", "positive", {}, 3e-2),
    ("binary", "binary", {"scale_pos_weight": 2.0}, 1e-6),
    ("xentropy", "binary", {}, 1e-6),
    ("multiclass", "three", {"num_class": 3}, 1e-6),
    ("multiclassova", "three", {"num_class": 3}, 1e-6),
]


@pytest.mark.parametrize("objective, target, params, tol", LGB_CASES)
def test_lightgbm_refit_on_the_training_rows_keeps_every_leaf(data, objective, target, params, tol):
    X, targets = data
    y = targets[target]
    b = lgb.LGBMRegressor(objective=objective, n_estimators=ROUNDS, num_leaves=8, learning_rate=0.1, verbose=-1,
                          n_jobs=1, **params).fit(X, y).booster_
    old = lgb_leaves(b)
    per_round = len(old) // ROUNDS
    for r in range(1, ROUNDS):  # round 0 holds LightGBM's starting value, read back approximately
        ql.refine_iteration(b, X, y, current_iteration=r)
    for before, after in zip(old[per_round:], lgb_leaves(b)[per_round:]):
        np.testing.assert_allclose(after, before, atol=tol)


def poisson_sets(seed=3, n_fit=400, n_ref=3000):
    """Rows the booster trains on (a sample that over-represents large counts, weighted back as a
    coreset is) and refinement rows drawn from the data as it is."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_fit + n_ref + 3000, 3))
    y = rng.poisson(np.exp(0.3 + 0.5 * X[:, 0])).astype(float)
    keep = rng.random(len(y)) < np.where(y > 1, 0.9, 0.3)
    fit = np.flatnonzero(keep[:n_fit * 3])[:n_fit]
    w = np.where(y[fit] > 1, 1 / 0.9, 1 / 0.3)
    ref = np.arange(n_fit * 3, n_fit * 3 + n_ref)
    test = np.arange(len(y) - 3000, len(y))
    return X, y, fit, w, ref, test


def deviance(y, mu):
    mu = np.clip(mu, 1e-9, None)
    return 2 * np.mean(np.where(y > 0, y * np.log(np.where(y > 0, y, 1) / mu), 0) - (y - mu))


@pytest.mark.parametrize("lib", ["xgb", "lgb"])
def test_poisson_refinement_moves_the_predictions_towards_the_data(lib):
    X, y, fit, w, ref, test = poisson_sets()
    if lib == "xgb":
        make = lambda: xgb.XGBRegressor(objective="count:poisson", n_estimators=30, max_depth=3,  # noqa: E731
                                        learning_rate=0.1, n_jobs=1)
        plain = make().fit(X[fit], y[fit], sample_weight=w)
        p = make().get_xgb_params()
        for key in ("missing", "enable_categorical", "objective"):
            p.pop(key, None)
        cb = qx.RefinementCallbackXGB(dmatrix=xgb.DMatrix(X[ref], label=y[ref]), model_params=p, n_refinement_steps=10)
        refined = make().set_params(callbacks=[cb]).fit(X[fit], y[fit], sample_weight=w)
    else:
        make = lambda: lgb.LGBMRegressor(objective="poisson", n_estimators=30, num_leaves=8,  # noqa: E731
                                         learning_rate=0.1, verbose=-1, n_jobs=1)
        plain = make().fit(X[fit], y[fit], sample_weight=w)
        cb = ql.RefinementCallbackLGB(X=X[ref], y=y[ref], n_refinement_steps=10)
        refined = make().fit(X[fit], y[fit], sample_weight=w, callbacks=[cb])
    before, after = plain.predict(X[test]), refined.predict(X[test])
    assert np.isfinite(after).all() and (after > 0).all()
    truth = y[test].mean()
    assert abs(after.mean() - truth) <= abs(before.mean() - truth) + 0.02 * truth
    assert deviance(y[test], after) <= deviance(y[test], before) * 1.01


# ---------------------------------------------------------------- refusals


def custom_objective(y_true, y_pred):
    return y_pred - y_true, np.ones_like(y_pred)


@pytest.mark.parametrize("params, what", [
    ({"objective": "survival:cox"}, "objective 'survival:cox'"),
    ({"objective": "rank:pairwise"}, "objective 'rank:pairwise'"),
    ({"objective": "reg:quantileerror", "quantile_alpha": [0.1, 0.9]}, "2 quantiles"),
    ({"objective": custom_objective}, "custom XGBoost objective"),
    ({"booster": "dart"}, "'dart' booster"),
    ({"booster": "gblinear"}, "'gblinear' booster"),
    ({"num_parallel_tree": 3}, "3 parallel trees"),
    ({"multi_strategy": "multi_output_tree"}, "multi-target"),
])
def test_xgboost_estimators_refinement_cannot_serve_are_refused(params, what):
    est = xgb.XGBRegressor(**params)
    with pytest.raises(ValueError, match=f"^Leaf refinement does not support .*{what}.* It re-fits the XGBoost objectives"):
        qx.check_refinable(est.get_params())


@pytest.mark.parametrize("params, what", [
    ({"objective": "lambdarank"}, "objective 'lambdarank'"),
    ({"objective": "xentlambda"}, "objective 'xentlambda'"),
    ({"objective": custom_objective}, "custom LightGBM objective"),
    ({"boosting_type": "dart"}, "'dart' boosting"),
    ({"boosting_type": "rf"}, "'rf' boosting"),
    ({"linear_tree": True}, "linear trees"),
    ({"objective": "binary", "is_unbalance": True}, "is_unbalance"),
    ({"objective": "regression", "reg_sqrt": True}, "reg_sqrt"),
])
def test_lightgbm_estimators_refinement_cannot_serve_are_refused(params, what):
    est = lgb.LGBMRegressor(**params)
    with pytest.raises(ValueError, match=f"^Leaf refinement does not support .*{what}.* It re-fits the LightGBM objectives"):
        ql.check_refinable(est.get_params())


@pytest.mark.parametrize("module, params, expected", [
    ("xgb", {}, "reg:squarederror"),
    ("xgb", {"objective": "count:poisson"}, "count:poisson"),
    ("xgb", {"objective": "reg:quantileerror", "quantile_alpha": 0.2}, "reg:quantileerror"),
    ("lgb", {}, None),
    ("lgb", {"objective": "mae"}, "mae"),
    ("lgb", {"objective": "poisson", "boosting_type": "goss"}, "poisson"),
])
def test_supported_estimators_pass_the_check(module, params, expected):
    est = xgb.XGBRegressor(**params) if module == "xgb" else lgb.LGBMRegressor(**params)
    assert (qx if module == "xgb" else ql).check_refinable(est.get_params()) == expected


def test_trained_boosters_of_an_unsupported_objective_are_left_as_they_were(data):
    X, targets = data
    b = xgb.XGBRegressor(objective="survival:cox", n_estimators=2, max_depth=2).fit(X, targets["positive"]).get_booster()
    before = xgb_leaves(b)
    with pytest.raises(ValueError, match="objective 'survival:cox'"):
        qx.refine_iteration(b, xgb.DMatrix(X, label=targets["positive"]), current_iteration=1)
    assert all(np.array_equal(a, c) for a, c in zip(before, xgb_leaves(b)))

    lb = lgb.LGBMRegressor(objective="regression", boosting_type="dart", n_estimators=3, verbose=-1, n_jobs=1).fit(X, targets["real"]).booster_
    before = lgb_leaves(lb)
    with pytest.raises(ValueError, match="'dart' boosting"):
        ql.refine_iteration(lb, X, targets["real"], current_iteration=1)
    assert all(np.array_equal(a, c) for a, c in zip(before, lgb_leaves(lb)))


# ---------------------------------------------------------------- leaves without refinement rows


def stump(lib, kind):
    """One split on feature 0 at 0 (rows at -1 left, at 1 right), a round of one tree."""
    X = np.array([[-1.0], [1.0]] * 30)
    y = (X[:, 0] > 0).astype(float) + (0.0 if kind == "classification" else 2.0)
    if lib == "xgb":
        cls = xgb.XGBClassifier if kind == "classification" else xgb.XGBRegressor
        return cls(n_estimators=2, max_depth=1, learning_rate=0.5, min_child_weight=3).fit(X, y).get_booster()
    cls = lgb.LGBMClassifier if kind == "classification" else lgb.LGBMRegressor
    return cls(n_estimators=2, num_leaves=2, min_child_samples=3, min_data_in_bin=1, learning_rate=0.5, n_jobs=1,
               verbose=-1).fit(X, y).booster_


@pytest.mark.parametrize("lib", ["xgb", "lgb"])
@pytest.mark.parametrize("kind", ["classification", "regression"])
@pytest.mark.parametrize("n_rows, right_changes", [(20, True), (2, False)])
def test_leaves_without_enough_refinement_rows_keep_their_values(lib, kind, n_rows, right_changes):
    """Refinement rows all fall right of the split: the left leaf keeps the booster's value; the
    right one is re-fitted only when the rows are enough for the model's smallest leaf
    (XGBoost's min_child_weight, LightGBM's min_child_samples: 3 here)."""
    b = stump(lib, kind)
    leaves = xgb_leaves if lib == "xgb" else lgb_leaves
    before = leaves(b)[1]
    Xr = np.ones((n_rows, 1))
    yr = np.zeros(n_rows)  # far from what the booster learnt for that side
    if lib == "xgb":
        fn = qx.refine_iteration_clf if kind == "classification" else qx.refine_iteration
        fn(b, xgb.DMatrix(Xr, label=yr), current_iteration=1)
    else:
        fn = ql.refine_iteration_clf if kind == "classification" else ql.refine_iteration
        fn(b, Xr, yr, current_iteration=1)
    after = leaves(b)[1]
    changed = ~np.isclose(after, before)
    assert changed.sum() == (1 if right_changes else 0)
