import json
import warnings
from datetime import date, datetime, timedelta

import numpy as np
import pytest

xgb = pytest.importorskip("xgboost")
qx = pytest.importorskip("quilmarest.core.training.refinement.xgb")

from .refit_helpers import soft_threshold, softmax  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")


def n_trees(booster):
    return len(json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"]["trees"])


def all_sc(booster):
    return [np.array(qx.get_split_conditions(booster, i)) for i in range(n_trees(booster))]


def leaf_ids(booster):
    tree = json.loads(booster.save_raw(raw_format="json"))["learner"]["gradient_booster"]["model"]["trees"]
    return [sorted(set(range(len(t["parents"]))) - set(t["parents"])) for t in tree]


@pytest.fixture
def reg_data(rng):
    X = rng.normal(size=(240, 3))
    y = 2 * X[:, 0] - X[:, 1] + 0.2 * rng.normal(size=240)
    return X, y


@pytest.fixture
def regressor(reg_data):
    X, y = reg_data
    return xgb.XGBRegressor(n_estimators=5, max_depth=2, learning_rate=0.3, reg_lambda=1.0).fit(X, y)


def refinement_set(rng, n=150):
    X = rng.normal(size=(n, 3))
    y = 2 * X[:, 0] - X[:, 1] + 1.0 + 0.2 * rng.normal(size=n)
    w = rng.uniform(0.5, 3.0, size=n)
    return X, y, w


# ---------------------------------------------------------------- model access


def test_split_conditions_round_trip_keeps_predictions(regressor, reg_data):
    b = regressor.get_booster()
    d = xgb.DMatrix(reg_data[0])
    before = b.predict(d)
    sc = qx.get_split_conditions(b, 2)
    assert isinstance(sc, list) and len(sc) == len(leaf_ids(b)[2]) * 2 - 1
    assert qx.set_split_conditions(sc, b, 2) is b
    np.testing.assert_array_equal(b.predict(d), before)
    assert qx.get_split_conditions(b, -1) == qx.get_split_conditions(b, 4)
    # the returned list is a copy
    sc[0] = 123.0
    assert qx.get_split_conditions(b, 2)[0] != 123.0


def test_changed_leaf_changes_output_and_copy_keeps_original(regressor, reg_data):
    b = regressor.get_booster()
    d = xgb.DMatrix(reg_data[0])
    before = b.predict(d)
    leaf = leaf_ids(b)[0][0]
    sc = qx.get_split_conditions(b, 0)
    sc[leaf] += 10.0
    other = qx.set_split_conditions(sc, b, 0, copy=True)
    assert other is not b
    np.testing.assert_array_equal(b.predict(d), before)
    hit = b[0].predict(d, pred_leaf=True).astype(int) == leaf
    diff = other.predict(d) - before
    np.testing.assert_allclose(diff[hit], 10.0, rtol=1e-5)
    np.testing.assert_allclose(diff[~hit], 0.0, atol=1e-6)
    assert qx.set_split_conditions(split_conditions=sc, booster=b, tree_idx=0) is b
    np.testing.assert_allclose(b.predict(d), other.predict(d))


@pytest.mark.parametrize("delta", [-1, 1])
def test_length_mismatch(regressor, delta):
    b = regressor.get_booster()
    sc = qx.get_split_conditions(b, 0)
    sc = sc[:-1] if delta < 0 else sc + [0.0]
    before = qx.get_split_conditions(b, 0)
    with pytest.raises(ValueError, match="^Length of old split conditions must match the length of new split conditions$"):
        qx.set_split_conditions(sc, b, 0)
    assert qx.get_split_conditions(b, 0) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda b: qx.get_split_conditions(b, True),
        lambda b: qx.get_split_conditions(b, np.int64(0)),
        lambda b: qx.set_split_conditions(qx.get_split_conditions(b, 0), b, np.int64(0)),
        lambda b: qx.set_split_conditions(np.array(qx.get_split_conditions(b, 0)), b, 0),
        lambda b: qx.refine_iteration(b, xgb.DMatrix(np.zeros((2, 3)), label=[0, 1]), current_iteration=True),
        lambda b: qx.refine_iteration_clf(b, xgb.DMatrix(np.zeros((2, 3)), label=[0, 1]), current_iteration=np.int64(0)),
    ],
)
def test_argument_types(regressor, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(regressor.get_booster())


@pytest.mark.parametrize(
    "value, text",
    [
        (np.float32(1.5), "1.5"),
        (np.int16(7), "7"),
        (np.bool_(True), "true"),
        (np.arange(3), "[0, 1, 2]"),
        (date(2024, 5, 1), '"2024-05-01"'),
        (datetime(2024, 5, 1, 12, 30), '"2024-05-01T12:30:00"'),
        (timedelta(hours=1), '"1:00:00"'),
    ],
)
def test_np_encoder(value, text):
    assert json.dumps(value, cls=qx.NpEncoder) == text


def test_np_encoder_refuses_other_objects():
    with pytest.raises(TypeError):
        json.dumps(object(), cls=qx.NpEncoder)


# ---------------------------------------------------------------- regression


def expected_regression(booster, X, y, w, it, lr, alpha, lam):
    d = xgb.DMatrix(X)
    leaves = booster[it].predict(d, pred_leaf=True).astype(int).reshape(len(y), -1)[:, -1]
    if it == 0:
        base = float(json.loads(booster.save_raw(raw_format="json"))["learner"]["learner_model_param"]["base_score"].strip("[]"))
        res = y - base
    else:
        res = y - booster.predict(d, iteration_range=(0, it))
    out = {}
    for leaf in np.unique(leaves):
        m = leaves == leaf
        out[leaf] = soft_threshold(np.sum(w[m] * res[m]), alpha) / (np.sum(w[m]) + lam) * lr
    return out


@pytest.mark.parametrize("it", [0, 3])
@pytest.mark.parametrize("alpha", [0.0, 0.7])
def test_regression_matches_closed_form(reg_data, rng, it, alpha):
    X, y = reg_data
    model = xgb.XGBRegressor(n_estimators=5, max_depth=2, learning_rate=0.3, reg_lambda=1.5, reg_alpha=alpha).fit(X, y)
    b = model.get_booster()
    Xr, yr, wr = refinement_set(rng)
    old = all_sc(b)
    prev_pred = b.predict(xgb.DMatrix(Xr), iteration_range=(0, it)) if it else None
    expected = expected_regression(b, Xr, yr, wr, it, 0.3, alpha, 1.5)
    qx.refine_iteration(b, xgb.DMatrix(Xr, label=yr, weight=wr), current_iteration=it)
    new = all_sc(b)
    for leaf in leaf_ids(b)[it]:
        if leaf in expected:
            assert new[it][leaf] == pytest.approx(expected[leaf], rel=1e-4, abs=1e-6)
        else:
            assert new[it][leaf] == old[it][leaf]
    for t in range(5):
        if t != it:
            np.testing.assert_array_equal(new[t], old[t])
    if it:
        np.testing.assert_allclose(b.predict(xgb.DMatrix(Xr), iteration_range=(0, it)), prev_pred)


def test_refit_on_training_rows_reproduces_leaves(regressor, reg_data):
    b = regressor.get_booster()
    old = all_sc(b)
    d = xgb.DMatrix(*reg_data)
    for it in range(5):
        qx.refine_iteration(b, d, current_iteration=it)
    for a, c in zip(old, all_sc(b)):
        np.testing.assert_allclose(a, c, rtol=1e-4, atol=1e-6)


def test_default_round_is_last(regressor, rng):
    b = regressor.get_booster()
    old = all_sc(b)
    Xr, yr, _ = refinement_set(rng)
    qx.refine_iteration(b, xgb.DMatrix(Xr, label=yr))
    new = all_sc(b)
    assert all(np.array_equal(new[t], old[t]) for t in range(4))
    assert not np.array_equal(new[4], old[4])


def stump(base_score=0.0, **params):
    """One split on feature 0 at 0; rows at -1 go left (leaf 1), rows at 1 right (leaf 2)."""
    X = np.array([[-1.0], [1.0]] * 20)
    y = np.where(X[:, 0] > 0, 1.0, 0.0)
    model = xgb.XGBRegressor(n_estimators=1, max_depth=1, base_score=base_score, **params).fit(X, y)
    return model.get_booster()


@pytest.mark.parametrize(
    "targets, weights, alpha, lam, lr, expected",
    [
        ([1.0, 1.0, 1.0], [1, 1, 2], 0.0, 1.0, 0.3, 4 / 5 * 0.3),   # denominator sums the weights
        ([1.0, 2.0], [2, 1], 0.0, 0.0, 1.0, 4 / 3),                 # weighted mean of the residuals
        ([1.0, 1.0], None, 0.5, 0.0, 1.0, 1.5 / 2),                 # sum 2.0 shrinks to 1.5
        ([-1.0, -1.0], None, 0.5, 0.0, 1.0, -1.5 / 2),              # sum -2.0 shrinks to -1.5
        ([0.2], None, 0.5, 1.0, 1.0, 0.0),                          # |sum| <= alpha: no sign flip
        ([-0.2], None, 0.5, 1.0, 1.0, 0.0),
        ([0.5], None, 0.5, 1.0, 1.0, 0.0),                          # sum equal to alpha
    ],
)
def test_regression_leaf_values(targets, weights, alpha, lam, lr, expected):
    b = stump(reg_alpha=alpha, reg_lambda=lam, learning_rate=lr)
    left_before = qx.get_split_conditions(b, 0)[2]
    Xr = np.full((len(targets), 1), -1.0)
    d = xgb.DMatrix(Xr, label=np.array(targets), weight=None if weights is None else np.array(weights, float))
    qx.refine_iteration(b, d, current_iteration=0)
    sc = qx.get_split_conditions(b, 0)
    assert sc[1] == pytest.approx(expected, abs=1e-6)
    assert sc[2] == left_before  # no refinement row reaches the right leaf


def test_version_text_10_reads_updater(monkeypatch, regressor, rng):
    # "10.0.0" compares below "2.0.0": the updater's train_param is read, absent here
    monkeypatch.setattr(xgb, "__version__", "10.0.0")
    Xr, yr, _ = refinement_set(rng)
    b = regressor.get_booster()
    before = all_sc(b)
    with pytest.raises(ValueError, match="^Can't find hyperparameters$"):
        qx.refine_iteration(b, xgb.DMatrix(Xr, label=yr))
    assert all(np.array_equal(a, c) for a, c in zip(before, all_sc(b)))


class _ConfigBooster:
    def __init__(self, updater):
        self.config = {"learner": {"gradient_booster": {"updater": updater}}}
        self.rounds_taken = []

    def num_boosted_rounds(self):
        return 1

    def save_config(self):
        return json.dumps(self.config)

    def __getitem__(self, i):
        self.rounds_taken.append(i)
        raise LookupError("reached the round model")


TRAIN_PARAM = {"train_param": {"learning_rate": "0.1", "reg_alpha": "0", "reg_lambda": "1"}}


@pytest.mark.parametrize(
    "version, updater, error, message",
    [
        ("1.7.6", {"grow_colmaker": TRAIN_PARAM}, LookupError, "reached the round model"),
        ("1.7.6", {"grow_quantile_histmaker": TRAIN_PARAM}, LookupError, "reached the round model"),
        ("1.7.6", {"prune": {}}, ValueError, "^Can't find hyperparameters$"),
        ("1.5.2", {"grow_colmaker": TRAIN_PARAM}, ValueError, "^Refinement not supported on versions older than 1.6.0$"),
    ],
)
def test_hyperparameter_sources_below_2(monkeypatch, version, updater, error, message):
    monkeypatch.setattr(xgb, "__version__", version)
    b = _ConfigBooster(updater)
    if version == "1.5.2":
        b.__class__ = type("_Sliceable", (_ConfigBooster,), {"__getitem__": lambda self, i: "round model"})
    d = xgb.DMatrix(np.zeros((2, 1)), label=[0.0, 1.0])
    with pytest.raises(error, match=message):
        qx.refine_iteration(b, d)


# ---------------------------------------------------------------- classification


def clf_data(rng, k, n=300):
    X = rng.normal(size=(n, 3))
    score = X[:, 0] + 0.5 * X[:, 1] + 0.6 * rng.normal(size=n)
    cuts = [0.3] if k == 2 else [-0.5, 0.5]
    return X, np.digitize(score, cuts)


@pytest.mark.parametrize("k", [2, 3])
def test_classification_refit_on_training_rows_reproduces_leaves(rng, k):
    # the model's own start (its estimated intercept) is used for round 0
    X, y = clf_data(rng, k)
    b = xgb.XGBClassifier(n_estimators=3, max_depth=2).fit(X, y).get_booster()
    old = all_sc(b)
    d = xgb.DMatrix(X, label=y)
    for it in range(3):
        qx.refine_iteration_clf(b, d, current_iteration=it)
    for a, c in zip(old, all_sc(b)):
        np.testing.assert_allclose(a, c, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("k", [2, 3])
@pytest.mark.parametrize("it", [0, 2])
def test_classification_matches_closed_form(rng, k, it):
    X, y = clf_data(rng, k)
    alpha, lam, lr = 0.4, 2.0, 0.2
    b = xgb.XGBClassifier(n_estimators=3, max_depth=2, reg_alpha=alpha, reg_lambda=lam, learning_rate=lr, base_score=0.5).fit(X, y).get_booster()
    Xr, yr = clf_data(rng, k, n=120)
    T = 1 if k == 2 else k
    dr = xgb.DMatrix(Xr)
    if it == 0:
        p = np.full((len(yr), T), 0.5 if T == 1 else 1.0 / T)
    elif T == 1:
        p = b[:it].predict(dr).reshape(-1, 1)
    else:
        p = softmax(b[:it].predict(dr, output_margin=True))
    Y = yr.reshape(-1, 1).astype(float) if T == 1 else np.eye(T)[yr]
    c = 1.0 if T == 1 else 2.0
    g, h = p - Y, c * p * (1 - p)
    leaves = b[it].predict(dr, pred_leaf=True, strict_shape=True)[:, 0, :, 0].astype(int)
    old = all_sc(b)
    # weights on the refinement rows play no part
    qx.refine_iteration_clf(b, xgb.DMatrix(Xr, label=yr, weight=np.arange(1, len(yr) + 1.0)), current_iteration=it)
    new = all_sc(b)
    ids = leaf_ids(b)
    for t in range(T):
        for leaf in ids[it * T + t]:
            m = leaves[:, t] == leaf
            exp = -soft_threshold(g[m, t].sum(), alpha) / (h[m, t].sum() + lam) * lr
            assert new[it * T + t][leaf] == pytest.approx(exp, rel=1e-4, abs=1e-6)
    for i in range(len(new)):
        if i // T != it:
            np.testing.assert_array_equal(new[i], old[i])


def test_binary_round_zero_worked_value():
    X = np.array([[-1.0], [1.0]] * 20)
    y = (X[:, 0] > 0).astype(int)
    b = xgb.XGBClassifier(n_estimators=1, max_depth=1, base_score=0.5, reg_lambda=0.25, learning_rate=0.1,
                          min_child_weight=0).fit(X, y).get_booster()
    left_before = qx.get_split_conditions(b, 0)[1]
    d = xgb.DMatrix(np.full((3, 1), 1.0), label=[1, 0, 1])
    qx.refine_iteration_clf(b, d)
    sc = qx.get_split_conditions(b, 0)
    assert sc[2] == pytest.approx(0.05, abs=1e-7)
    assert sc[1] == left_before  # no refinement row reaches it: the booster's value stays


def test_multiclass_label_outside_classes(rng):
    X, y = clf_data(rng, 3)
    b = xgb.XGBClassifier(n_estimators=2, max_depth=2).fit(X, y).get_booster()
    before = all_sc(b)
    with pytest.raises(ValueError, match="class indices from 0 to 2"):
        qx.refine_iteration_clf(b, xgb.DMatrix(X[:3], label=[0, 1, 5]))
    assert all(np.array_equal(a, c) for a, c in zip(before, all_sc(b)))


def test_multiclass_sample_missing_top_class(rng):
    X, y = clf_data(rng, 3)
    b = xgb.XGBClassifier(n_estimators=2, max_depth=2).fit(X, y).get_booster()
    keep = y < 2
    qx.refine_iteration_clf(b, xgb.DMatrix(X[keep], label=y[keep]), current_iteration=1)


# ---------------------------------------------------------------- callback


class _FakeBooster:
    def __init__(self, rounds):
        self.rounds = rounds
        self.params = []

    def num_boosted_rounds(self):
        return self.rounds

    def set_param(self, params):
        self.params.append(params)


@pytest.mark.parametrize(
    "steps, is_clf, rounds, expected",
    [
        (3, False, 10, [0, 1, 2]),
        (0, False, 10, []),
        ("all", True, 10, list(range(6))),
        (10, True, 4, [0, 1, 2, 3]),  # rounds the booster does not hold are skipped
    ],
)
def test_callback_rounds(monkeypatch, steps, is_clf, rounds, expected):
    calls = []
    monkeypatch.setattr(qx, "refine_iteration", lambda b, d, current_iteration=None: calls.append(("reg", current_iteration)))
    monkeypatch.setattr(qx, "refine_iteration_clf", lambda b, d, current_iteration=None: calls.append(("clf", current_iteration)))
    params = {"learning_rate": 0.1}
    cb = qx.RefinementCallbackXGB("dm", params, n_refinement_steps=steps, is_classification=is_clf)
    assert isinstance(cb, xgb.callback.TrainingCallback)
    booster = _FakeBooster(rounds)
    for epoch in range(6):
        assert cb.after_iteration(booster, epoch, {}) is None
    assert calls == [("clf" if is_clf else "reg", e) for e in expected]
    assert booster.params == [params] * 6


def test_callback_refines_while_training(reg_data, rng):
    X, y = reg_data
    Xr, yr, wr = refinement_set(rng)
    dref = xgb.DMatrix(Xr, label=yr, weight=wr)
    plain = xgb.XGBRegressor(n_estimators=4, max_depth=2, learning_rate=0.3)
    model = xgb.XGBRegressor(n_estimators=4, max_depth=2, learning_rate=0.3)
    cb = qx.RefinementCallbackXGB(dmatrix=dref, model_params=model.get_params(), n_refinement_steps=1)
    model.set_params(callbacks=[cb])
    plain.fit(X, y)
    model.fit(X, y)
    b = model.get_booster()
    assert not np.allclose(model.predict(Xr), plain.predict(Xr))
    # round 0 holds the refined values, computed before round 1 was grown on top of it
    expected = expected_regression(b, Xr, yr, wr, 0, 0.3, 0.0, 1.0)
    sc = qx.get_split_conditions(b, 0)
    for leaf, value in expected.items():
        assert sc[leaf] == pytest.approx(value, rel=1e-4, abs=1e-6)
    assert b.num_boosted_rounds() == 4


@pytest.mark.parametrize("kind", ["binary", "regression"])
def test_callback_on_a_weighted_training_keeps_every_refined_round(rng, kind):
    """Coreset rows carry weights; the parameters set again after a round must not make the next
    rounds undo the refit (rows drawn from the same data: the refined model scores as well)."""
    X = rng.normal(size=(2400, 5))
    signal = X[:, 0] + 0.5 * X[:, 1] - 0.5 * X[:, 2]
    y = (signal + 0.5 * rng.normal(size=2400) > 0.3).astype(int) if kind == "binary" \
        else signal + 0.3 * rng.normal(size=2400)
    fit, ref, test = slice(0, 120), slice(120, 420), slice(1150, 2400)
    w = np.full(120, 8.0)
    cls = xgb.XGBClassifier if kind == "binary" else xgb.XGBRegressor
    make = lambda: cls(n_estimators=4, max_depth=2, n_jobs=1, tree_method="hist")  # noqa: E731
    plain = make().fit(X[fit], y[fit], sample_weight=w)
    model = make()
    params = model.get_params()
    params.pop("objective")
    cb = qx.RefinementCallbackXGB(dmatrix=xgb.DMatrix(X[ref], label=y[ref]), model_params=params,
                                  n_refinement_steps="all", is_classification=kind == "binary")
    model.set_params(callbacks=[cb]).fit(X[fit], y[fit], sample_weight=w)
    if kind == "binary":
        quality = [(m.predict(X[test]) == y[test]).mean() for m in (plain, model)]
    else:
        quality = [1 - np.mean((m.predict(X[test]) - y[test]) ** 2) / y[test].var() for m in (plain, model)]
    assert quality[1] > quality[0] - 0.03
