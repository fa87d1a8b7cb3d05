from types import SimpleNamespace

import numpy as np
import pytest

lgb = pytest.importorskip("lightgbm")
ql = pytest.importorskip("quilmarest.core.training.refinement.lgb")

from .refit_helpers import soft_threshold, softmax  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

SMALL = dict(num_leaves=4, min_child_samples=5, verbose=-1, n_jobs=1)


def leaf_values(booster, tree, n_leaves):
    return np.array([booster.get_leaf_output(tree, leaf) for leaf in range(n_leaves)])


def num_leaves(booster, tree):
    return booster.dump_model()["tree_info"][tree]["num_leaves"]


def start_value(booster, tree):
    """The starting value LightGBM folded into a tree of round 0 (its root value)."""
    root = booster.dump_model()["tree_info"][tree]["tree_structure"]
    return root.get("internal_value", root.get("leaf_value"))


@pytest.fixture
def reg_data(rng):
    X = rng.normal(size=(240, 3))
    return X, 2 * X[:, 0] - X[:, 1] + 0.2 * rng.normal(size=240)


def refinement_set(rng, n=150):
    X = rng.normal(size=(n, 3))
    return X, 2 * X[:, 0] - X[:, 1] + 1.0 + 0.2 * rng.normal(size=n), rng.uniform(0.5, 3.0, size=n)


@pytest.mark.parametrize("r", [0, 2])
@pytest.mark.parametrize("alpha, weighted", [(0.0, False), (0.8, True)])
def test_regression_matches_closed_form(reg_data, rng, r, alpha, weighted):
    lam, lr = 1.5, 0.2
    model = lgb.LGBMRegressor(n_estimators=4, learning_rate=lr, reg_lambda=lam, reg_alpha=alpha, **SMALL).fit(*reg_data)
    b = model.booster_
    Xr, yr, wr = refinement_set(rng)
    w = wr if weighted else np.ones_like(yr)
    leaves = b.predict(Xr, start_iteration=r, num_iteration=1, pred_leaf=True).reshape(-1)
    # round 0 is refitted around the average LightGBM started from, which stays in its leaves
    base = start_value(b, 0) if r == 0 else 0.0
    res = yr - base if r == 0 else yr - b.predict(Xr, start_iteration=0, num_iteration=r)
    old = [leaf_values(b, t, num_leaves(b, t)) for t in range(4)]
    ql.refine_iteration(b, Xr, yr, weights=wr if weighted else None, current_iteration=r)
    new = [leaf_values(b, t, num_leaves(b, t)) for t in range(4)]
    for leaf in range(num_leaves(b, r)):
        m = leaves == leaf
        if m.any():
            exp = base + soft_threshold(np.sum(w[m] * res[m]), alpha) / (np.sum(w[m]) + lam) * lr
            assert new[r][leaf] == pytest.approx(exp, rel=1e-9, abs=1e-12)
        else:
            assert new[r][leaf] == old[r][leaf]
    for t in range(4):
        if t != r:
            np.testing.assert_array_equal(new[t], old[t])


@pytest.mark.parametrize("kind", ["regression", "binary"])
def test_refit_on_training_rows_reproduces_later_rounds(rng, kind):
    X = rng.normal(size=(300, 3))
    if kind == "regression":
        y = X[:, 0] + 0.3 * rng.normal(size=300)
        model = lgb.LGBMRegressor(n_estimators=3, reg_lambda=1.0, **SMALL).fit(X, y)
        refine = ql.refine_iteration
    else:
        y = (X[:, 0] + 0.5 * rng.normal(size=300) > 0.2).astype(int)
        model = lgb.LGBMClassifier(n_estimators=3, reg_lambda=1.0, **SMALL).fit(X, y)
        refine = ql.refine_iteration_clf
    b = model.booster_
    old = [leaf_values(b, t, num_leaves(b, t)) for t in (1, 2)]
    for r in (1, 2):
        refine(b, X, y, current_iteration=r)
    for t, before in zip((1, 2), old):
        np.testing.assert_allclose(leaf_values(b, t, num_leaves(b, t)), before, rtol=1e-6, atol=1e-9)


def stump_regressor(**params):
    """Two-leaf trees without a starting average, so round 0 holds the leaf formula alone."""
    X = np.array([[-1.0], [1.0]] * 20)
    y = np.where(X[:, 0] > 0, 1.0, 0.0)
    model = lgb.LGBMRegressor(n_estimators=2, num_leaves=2, min_child_samples=1, min_data_in_bin=1, verbose=-1, n_jobs=1,
                              boost_from_average=False, **params)
    model.fit(X, y)
    b = model.booster_
    left = int(b.predict(np.array([[-1.0]]), start_iteration=0, num_iteration=1, pred_leaf=True).ravel()[0])
    return b, left


@pytest.mark.parametrize(
    "targets, weights, expected",
    [
        ([1.0, 2.0, np.nan], None, 2.5 / 3 * 0.1),             # NaN row dropped, count 2
        ([1.0, np.inf, 2.0], [2.0, 5.0, 1.0], (2.0 + 2.0 - 0.5) / (3.0 + 1) * 0.1),
        ([np.nan, -np.inf], None, 0.0),                        # nothing usable: set to 0
        ([0.2], None, 0.0),                                    # |sum| <= alpha: no sign flip
        ([-0.2], None, 0.0),
    ],
)
def test_regression_leaf_values(targets, weights, expected):
    b, left = stump_regressor(reg_alpha=0.5, reg_lambda=1.0, learning_rate=0.1)
    right = 1 - left
    right_before = b.get_leaf_output(0, right)
    Xr = np.full((len(targets), 1), -1.0)
    ql.refine_iteration(b, Xr, np.array(targets), None if weights is None else np.array(weights), 0)
    assert b.get_leaf_output(0, left) == pytest.approx(expected, abs=1e-12)
    assert b.get_leaf_output(0, right) == right_before


def test_default_round_is_last(reg_data, rng):
    b = lgb.LGBMRegressor(n_estimators=5, **SMALL).fit(*reg_data).booster_
    old = [leaf_values(b, t, num_leaves(b, t)) for t in range(5)]
    Xr, yr, _ = refinement_set(rng)
    ql.refine_iteration(b, Xr, yr)
    new = [leaf_values(b, t, num_leaves(b, t)) for t in range(5)]
    assert all(np.array_equal(new[t], old[t]) for t in range(4))
    assert not np.array_equal(new[4], old[4])


def test_binary_round_zero_worked_value():
    X = np.array([[-1.0], [1.0]] * 20)
    y = (X[:, 0] > 0).astype(int)
    b = lgb.LGBMClassifier(n_estimators=1, num_leaves=2, min_child_samples=1, min_data_in_bin=1, reg_lambda=0.25,
                           learning_rate=0.1, verbose=-1).fit(X, y).booster_
    right = int(b.predict(np.array([[1.0]]), pred_leaf=True).ravel()[0])
    left_before = b.get_leaf_output(0, 1 - right)
    ql.refine_iteration_clf(b, np.full((3, 1), 1.0), np.array([1, 0, 1]), weights=np.array([9.0, 1.0, 1.0]))
    assert b.get_leaf_output(0, right) == pytest.approx(0.05, abs=1e-12)
    assert b.get_leaf_output(0, 1 - right) == left_before  # unreached: the booster's value stays


@pytest.mark.parametrize("r", [0, 2])
def test_multiclass_matches_closed_form(rng, r):
    K, lam, alpha, lr = 3, 1.0, 0.3, 0.1
    X = rng.normal(size=(300, 3))
    y = np.digitize(X[:, 0] + 0.5 * rng.normal(size=300), [-0.5, 0.5])
    b = lgb.LGBMClassifier(n_estimators=3, reg_lambda=lam, reg_alpha=alpha, learning_rate=lr, **SMALL).fit(X, y).booster_
    Xr = rng.normal(size=(120, 3))
    yr = np.digitize(Xr[:, 0], [-0.5, 0.5])
    keep = yr < 2  # the top class is missing from the refinement rows
    Xr, yr = Xr[keep], yr[keep]
    # round 0 starts from the class log-shares LightGBM folded into the round's trees
    start = np.array([start_value(b, k) for k in range(K)]) if r == 0 else np.zeros(K)
    p = np.tile(softmax(start[None, :]), (len(yr), 1)) if r == 0 else b.predict(Xr, start_iteration=0, num_iteration=r)
    # LightGBM's own softmax hessian: K / (K - 1) p (1 - p)
    g, h = p - np.eye(K)[yr], K / (K - 1) * p * (1 - p)
    leaves = b.predict(Xr, start_iteration=r, num_iteration=1, pred_leaf=True)
    old = {(k, leaf): b.get_leaf_output(r * K + k, leaf) for k in range(K) for leaf in range(num_leaves(b, r * K + k))}
    ql.refine_iteration_clf(b, Xr, yr, current_iteration=r)
    for (k, leaf), before in old.items():
        m = leaves[:, k] == leaf
        got = b.get_leaf_output(r * K + k, leaf)
        if m.sum() < SMALL["min_child_samples"]:  # too few rows for the model's smallest leaf
            assert got == before
        else:
            exp = start[k] - soft_threshold(g[m, k].sum(), alpha) / (h[m, k].sum() + lam) * lr
            assert got == pytest.approx(exp, rel=1e-9, abs=1e-12)


def test_multiclass_label_outside_classes(rng):
    X = rng.normal(size=(200, 3))
    y = np.digitize(X[:, 0], [-0.5, 0.5])
    b = lgb.LGBMClassifier(n_estimators=2, **SMALL).fit(X, y).booster_
    with pytest.raises(ValueError, match="class indices from 0 to 2"):
        ql.refine_iteration_clf(b, X[:3], np.array([0, 1, 3]))


@pytest.mark.parametrize("version, route", [("3.3.5", "c"), ("4.1.0", "method"), ("10.0.0", "c")])
def test_leaf_write_route(monkeypatch, reg_data, version, route):
    b = lgb.LGBMRegressor(n_estimators=2, **SMALL).fit(*reg_data).booster_
    seen = []
    real_c = ql.lgb_set_leaf_output

    def via_c(booster, tree_id, leaf_id, value):
        seen.append("c")
        return real_c(booster, tree_id=tree_id, leaf_id=leaf_id, value=value)

    monkeypatch.setattr(ql, "lgb_set_leaf_output", via_c)
    monkeypatch.setattr(lgb, "__version__", version)
    before = leaf_values(b, 1, num_leaves(b, 1))
    ql.refine_iteration(b, reg_data[0], reg_data[1] + 5.0)
    assert seen if route == "c" else not seen
    assert np.all(leaf_values(b, 1, num_leaves(b, 1)) > before + 0.3)


def test_set_leaf_output_through_c(reg_data):
    b = lgb.LGBMRegressor(n_estimators=2, **SMALL).fit(*reg_data).booster_
    assert ql.lgb_set_leaf_output(b, 1, 2, 0.625) is b
    assert b.get_leaf_output(1, 2) == 0.625
    before = b.get_leaf_output(0, 0)
    with pytest.raises(TypeError, match=r"^Argument 'tree_id' has incorrect type \(expected int, got numpy.int64\)$"):
        ql.lgb_set_leaf_output(b, np.int64(0), 0, 1.0)
    with pytest.raises(TypeError, match="Argument 'leaf_id' has incorrect type"):
        ql.lgb_set_leaf_output(b, 0, True, 1.0)
    assert b.get_leaf_output(0, 0) == before


@pytest.mark.parametrize("fn", ["refine_iteration", "refine_iteration_clf"])
@pytest.mark.parametrize("bad", [True, np.int64(1)])
def test_current_iteration_type(reg_data, fn, bad):
    b = lgb.LGBMRegressor(n_estimators=2, **SMALL).fit(*reg_data).booster_
    with pytest.raises(TypeError, match=r"^Argument 'current_iteration' has incorrect type \(expected int"):
        getattr(ql, fn)(b, reg_data[0], reg_data[1], current_iteration=bad)


# ---------------------------------------------------------------- callback


class _Model:
    def __init__(self, trained):
        self.trained = trained
        self.asked = 0

    def current_iteration(self):
        self.asked += 1
        return self.trained


@pytest.mark.parametrize(
    "steps, is_clf, trained, expected",
    [
        (3, False, 10, [0, 1, 2]),
        (0, False, 10, []),
        ("all", True, 10, list(range(6))),
        ("all", False, 4, [0, 1, 2, 3]),  # rounds the booster does not hold are skipped
    ],
)
def test_callback_rounds(monkeypatch, steps, is_clf, trained, expected):
    calls = []

    def record(kind):
        return lambda booster, X, y, weights=None, current_iteration=None: calls.append((kind, current_iteration, weights))

    monkeypatch.setattr(ql, "refine_iteration", record("reg"))
    monkeypatch.setattr(ql, "refine_iteration_clf", record("clf"))
    w = np.ones(3)
    cb = ql.RefinementCallbackLGB("X", "y", w, steps, is_clf)
    model = _Model(trained)
    for it in range(6):
        assert cb(SimpleNamespace(model=model, iteration=it)) is None
    assert calls == [("clf" if is_clf else "reg", e, w) for e in expected]
    if steps == 0:
        assert model.asked == 0


def test_callback_refines_while_training(reg_data, rng):
    X, y = reg_data
    Xr, yr, _ = refinement_set(rng)
    plain = lgb.LGBMRegressor(n_estimators=4, learning_rate=0.2, **SMALL).fit(X, y)
    cb = ql.RefinementCallbackLGB(X=Xr, y=yr, n_refinement_steps=1)
    assert cb.weights is None and cb.is_classification is False
    model = lgb.LGBMRegressor(n_estimators=4, learning_rate=0.2, **SMALL).fit(X, y, callbacks=[cb])
    b = model.booster_
    assert not np.allclose(model.predict(Xr), plain.predict(Xr))
    leaves = b.predict(Xr, start_iteration=0, num_iteration=1, pred_leaf=True).reshape(-1)
    base = start_value(plain.booster_, 0)
    for leaf in np.unique(leaves):
        m = leaves == leaf
        exp = base + (yr[m] - base).sum() / m.sum() * 0.2
        assert b.get_leaf_output(0, int(leaf)) == pytest.approx(exp, abs=1e-6)


@pytest.mark.parametrize("kind", ["regression", "binary"])
def test_refined_round_zero_keeps_mean_prediction(rng, kind):
    """A far-from-zero average lives in round 0's leaves: refining that round keeps it."""
    X = rng.normal(size=(3000, 4))
    signal = 2 * X[:, 0] - X[:, 1] + np.sin(3 * X[:, 2])
    if kind == "regression":
        y = 50.0 + signal + 0.3 * rng.normal(size=3000)
        est = lgb.LGBMRegressor(n_estimators=60, learning_rate=0.1, verbose=-1, n_jobs=1)
    else:
        y = (signal + rng.normal(size=3000) > 2.0).astype(int)  # about one in five positive
        est = lgb.LGBMClassifier(n_estimators=60, learning_rate=0.1, verbose=-1, n_jobs=1)
    fit, ref, test = slice(0, 1000), slice(1000, 2000), slice(2000, 3000)
    plain = lgb.LGBMRegressor if kind == "regression" else lgb.LGBMClassifier
    plain = plain(**est.get_params()).fit(X[fit], y[fit])
    cb = ql.RefinementCallbackLGB(X=X[ref], y=y[ref], n_refinement_steps=1,
                                  is_classification=kind == "binary")
    refined = est.fit(X[fit], y[fit], callbacks=[cb])

    if kind == "regression":
        before, after = plain.predict(X[test]), refined.predict(X[test])
        assert abs(after.mean() - before.mean()) < 0.05 * y.std()
        r2 = 1 - np.mean((y[test] - after) ** 2) / y[test].var()
        assert r2 > 0.9
    else:
        before, after = plain.predict_proba(X[test])[:, 1], refined.predict_proba(X[test])[:, 1]
        assert abs(after.mean() - before.mean()) < 0.02
        assert abs(after.mean() - y[test].mean()) < 0.05
