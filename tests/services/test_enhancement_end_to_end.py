"""Enhancement levels on really built decision-tree services (the classification service on a
binary and a three-class target, the regression service on a continuous target), on trees with
an orphan leaf and a buffer: training and validation with XGBoost, LightGBM and scikit-learn
trees, also on rows with text sample ids on each data manager and after a load; sensitivity
estimators built, saved and loaded."""

import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from quilmarest.core.estimator import SensitivityEstimatorLightweight, SensitivityEstimatorUnified
from quilmarest.data.common import IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

from .. import children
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
    elif target == "count":
        # counts with a mean a little above 1, as delays counted in quarter hours
        df["y"] = rng.poisson(np.exp(-0.2 + 0.5 * signal)).astype(float)
    elif target == "positive":
        df["y"] = rng.gamma(2.0, np.exp(0.5 * signal))
    else:
        # a continuous target with a heavy right tail
        df["y"] = 10.0 * signal + 0.5 * rng.normal(size=n) + rng.exponential(1.0, size=n) ** 2
    return df


REGRESSION_TARGETS = ("regression", "count", "positive")


def with_text_ids(df):
    """`df` with an "id" column of text sample ids, numbered in no order of the rows (so their
    sort order is neither the rows' nor the chunks')."""
    order = np.random.default_rng(7).permutation(len(df))
    return df.assign(id=[f"row-{i:05d}" for i in order])


def service(tmp_path, target, text_ids=False, **kw):
    """A service built on the target's frame; with `text_ids`, on its rows under text sample
    ids, in two builds (rows wait in the buffer after each)."""
    cls = CoresetTreeServiceDTR if target in REGRESSION_TARGETS else CoresetTreeServiceDTC
    data_params = {"target": TargetField("y")}
    if text_ids:
        data_params["index"] = IndexField("id")
    s = cls(data_params=data_params, chunk_size=300, chunk_sample_ratio=0.3,
            data_tuning_params=kw.pop("data_tuning_params", {"coreset_size": [60]}),
            coreset_params=kw.pop("coreset_params", {"random_state": 0}),
            working_directory=str(tmp_path / target), **kw)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if text_ids:
            df = with_text_ids(frame(target))
            s.build_from_df(df.iloc[:500], verbose=0)
            s.partial_build_from_df(df.iloc[500:], verbose=0)
        else:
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
        c = s.trees[0].get_coreset(level=level, purpose="analytics")
        w, y = np.asarray(c["w"]), np.asarray(c["y"])
        for label, n in c["n_represents"].items():
            assert w[y == label].sum() == pytest.approx(n)
        # the weights returned for training keep each class's share of the weight
        c = s.get_coreset(level=level)
        w, y = np.asarray(c["w"]), np.asarray(c["y"])
        total = sum(c["n_represents"].values())
        for label, n in c["n_represents"].items():
            assert w[y == label].sum() / w.sum() == pytest.approx(n / total)


def _node_of_rows(tree, level, ind):
    """The position, among the heads and nodes a level's coreset pools, of every row's node."""
    keys = [k for k in tree._get_tree_heads() if k[0] >= level]
    keys += [(level, i) for i in range(len(tree.tree[::-1][level]))]
    owner = {}
    for k, key in enumerate(dict.fromkeys(keys)):
        node = tree._get_node(*key, root_zero=True)
        owner.update(dict.fromkeys(np.asarray(node.indexes).tolist(), k))
    return np.array([owner[i] for i in np.asarray(ind).tolist()])


@pytest.mark.parametrize("drift", [False, True])
def test_training_weights_pool_the_heads_of_one_population_alike(tmp_path, drift):
    """The root (200 rows for 8,000) and the orphan leaf (200 for 1,000) stand for one
    population at two densities: for training, a class's rows weigh alike in both, so the
    level trains like the rows it holds. When the later rows drift, each node keeps the
    weights of the rows it stands for."""
    df = frame("binary", n=9000)
    if drift:
        df.loc[8000:, "a"] += 3.0
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=1000,
                              data_tuning_params={"coreset_size": [200]},
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(df, verbose=0)
    c = s.get_coreset(level=0)
    w, y = np.asarray(c["w"]), np.asarray(c["y"])
    raw = s.trees[0].get_coreset(level=0, purpose="analytics")
    rw = np.asarray(raw["w"], dtype=float)
    assert np.array_equal(np.asarray(raw["ind"]), np.asarray(c["ind"]))
    nodes = _node_of_rows(s.trees[0], 0, c["ind"])
    assert len(np.unique(nodes)) == 2
    for label in (0, 1):
        rows = y == label
        ratio = w[rows & (nodes == 0)].mean() / w[rows & (nodes == 1)].mean()
        raw_ratio = rw[rows & (nodes == 0)].mean() / rw[rows & (nodes == 1)].mean()
        assert raw_ratio > 5
        assert ratio == pytest.approx(raw_ratio, rel=0.05) if drift else ratio == pytest.approx(1)
        # the class keeps its share of the weight
        assert w[rows].sum() / w.sum() == pytest.approx(rw[rows].sum() / rw.sum())

    def ess(v):
        return v.sum() ** 2 / np.sum(v ** 2)

    assert (ess(w) > 1.3 * ess(rw)) != drift
    # fit trains with these weights
    XGBClassifier.seen = []
    s.fit(model=XGBClassifier(n_estimators=5, max_depth=3, n_jobs=1, random_state=0))
    np.testing.assert_allclose(np.sort(XGBClassifier.seen[0]), np.sort(w))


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
    coreset's rows-per-sample scale; plain training takes the weights `get_coreset` returns."""
    s = services[target]
    cls = XGBRegressor if target == "regression" else XGBClassifier
    cls.seen = []
    s.fit(model=cls(n_estimators=12, max_depth=3, n_jobs=1, random_state=0), enhancement=level)
    rounds = 1 + 10 if level in (2, 3) else 1  # ten single-tree rounds and the continuation
    assert len(cls.seen) == rounds
    for w in cls.seen:
        assert np.isclose(np.sum(w ** 2), np.sum(w))
    coreset_w = np.asarray(s.get_coreset(level=0)["w"], dtype=float)
    np.testing.assert_allclose(np.sort(cls.seen[0]), np.sort(coreset_w))
    # the tree's own weights count rows per sample
    assert np.mean(s.trees[0].get_coreset(level=0, purpose="analytics")["w"]) > 2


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


# ---------------------------------------------------------------- refinement under each objective


@pytest.fixture(scope="module")
def objective_services(tmp_path_factory):
    made = {t: service(tmp_path_factory.mktemp("obj"), t) for t in ("count", "positive")}
    yield made
    for s in made.values():
        s._cleanup()


def held_out_loss(target, objective, y, pred):
    """The loss each objective minimises, on held-out rows."""
    if objective in ("poisson", "count:poisson", "tweedie", "reg:tweedie"):
        mu = np.clip(pred, 1e-9, None)
        return np.mean(mu - y * np.log(mu))
    if objective in ("gamma", "reg:gamma"):
        mu = np.clip(pred, 1e-9, None)
        return np.mean(y / mu + np.log(mu))
    if objective in ("quantile", "reg:quantileerror"):
        d = y - pred
        return np.mean(np.maximum(0.3 * d, -0.7 * d))
    if objective in ("l1", "reg:absoluteerror"):
        return np.mean(np.abs(y - pred))
    return np.mean((y - pred) ** 2)


REFINED_OBJECTIVES = [
    ("xgb", "count:poisson", "count", {}),
    ("lgb", "poisson", "count", {}),
    ("xgb", "reg:tweedie", "count", {}),
    ("lgb", "tweedie", "count", {}),
    ("xgb", "reg:gamma", "positive", {}),
    ("lgb", "gamma", "positive", {}),
    ("xgb", "reg:absoluteerror", "positive", {}),
    ("lgb", "l1", "positive", {}),
    ("xgb", "reg:quantileerror", "positive", {"quantile_alpha": 0.3}),
    ("lgb", "quantile", "positive", {"alpha": 0.3}),
    ("xgb", "reg:pseudohubererror", "positive", {}),
    ("lgb", "huber", "positive", {"alpha": 2.0}),
]


@pytest.mark.parametrize("lib, objective, target, params", REFINED_OBJECTIVES)
def test_refinement_under_the_models_objective(objective_services, lib, objective, target, params):
    """A service refining a count or positive target with the model's own objective: the
    predictions stay finite and on the data's scale, and the held-out loss of that objective is
    not worse than without refinement (the Poisson model once moved its mean away from the
    data, and XGBoost's Poisson predictions were not numbers)."""
    s = objective_services[target]
    if lib == "xgb":
        make = lambda: xgboost.XGBRegressor(objective=objective, n_estimators=40, max_depth=3,  # noqa: E731
                                            learning_rate=0.1, n_jobs=1, random_state=0, **params)
    else:
        make = lambda: lightgbm.LGBMRegressor(objective=objective, n_estimators=40, num_leaves=8,  # noqa: E731
                                              min_child_samples=10, learning_rate=0.1, n_jobs=1,
                                              verbose=-1, random_state=0, **params)
    test = frame(target, n=4000, seed=1)
    X, y = s.auto_preprocessing(test.drop(columns=["y"])), test["y"].to_numpy()
    plain = s.fit(model=make(), enhancement=0).predict(X)
    refined = s.fit(model=make(), enhancement=1).predict(X)
    assert np.isfinite(refined).all()
    assert not np.allclose(plain, refined)
    if objective in ("count:poisson", "poisson", "reg:tweedie", "tweedie", "reg:gamma", "gamma"):
        assert (refined > 0).all()
        assert abs(refined.mean() - y.mean()) <= abs(plain.mean() - y.mean()) + 0.05 * y.mean()
    assert held_out_loss(target, objective, y, refined) <= held_out_loss(target, objective, y, plain) * 1.03


@pytest.mark.parametrize("lib, model", [
    ("xgb", lambda: xgboost.XGBRegressor(objective="survival:cox", n_estimators=5)),
    ("lgb", lambda: lightgbm.LGBMRegressor(objective="lambdarank", n_estimators=5, verbose=-1)),
])
@pytest.mark.parametrize("level", [1, 3])
def test_objectives_refinement_cannot_serve_are_refused_and_the_model_kept(services, lib, model, level):
    s = services["regression"]
    kept = s.fit(model=model_for("regression", lib), enhancement=0)
    with pytest.raises(ValueError, match="^Leaf refinement does not support"):
        s.fit(model=model(), enhancement=level)
    assert s.model is kept


def test_one_class_refinement_rows_refine_a_binary_lightgbm_classifier(services, monkeypatch):
    """The classes are the service's: refinement rows that hold one class still refine the
    binary classifier."""
    s = services["binary"]
    real = s._get_refinement_data

    def one_class(*a, **k):
        X, y, w = real(*a, **k)
        keep = np.flatnonzero(np.asarray(y) == 0)
        return X.iloc[keep] if hasattr(X, "iloc") else X[keep], np.asarray(y)[keep], w

    monkeypatch.setattr(s, "_get_refinement_data", one_class)
    for level in (1, 3):
        trained = s.fit(model=model_for("binary", "lgb"), enhancement=level)
        # leaves that only class-0 rows reach move towards class 0, as far as the coreset's
        # booster lets them (accuracy 0.52 to 0.84 over coreset seeds): the model stays a
        # binary classifier better than a constant one
        assert trained.n_estimators == 12 and list(trained.classes_) == [0, 1]
        y = frame("binary", seed=1)["y"].to_numpy()
        assert quality(s, "binary", trained) > max(y.mean(), 1 - y.mean())


# ---------------------------------------------------------------- the tree trained on


@pytest.fixture(scope="module")
def two_trees(tmp_path_factory):
    s = service(tmp_path_factory.mktemp("two"), "binary",
                data_tuning_params={"coreset_size": [40, 90]})
    yield s
    s._cleanup()


@pytest.mark.parametrize("level", [1, 2, 3])
def test_enhancement_rows_come_from_the_tree_trained_on(two_trees, monkeypatch, level):
    """Validation, grid search and fit on tree 1 draw refinement and resampling rows from tree 1,
    and leave the service's record as it was."""
    s = two_trees
    assert len(s.trees) == 2
    seen = []
    for name in ("_get_refinement_data", "_get_resample_training_data"):
        real = getattr(s, name)

        def spy(*a, _real=real, **k):
            seen.append(k["tree_idx"] if "tree_idx" in k else a[0])
            return _real(*a, **k)

        monkeypatch.setattr(s, name, spy)
    model = model_for("binary", "xgb").set_params(n_estimators=4)
    s.cross_validate(tree_idx=1, model=model, enhancement=level)
    assert s.fit_params["tree_idx"] == 0
    s.holdout_validate(tree_idx=1, model=model, enhancement=level)
    s.seq_dependent_validate(tree_idx=1, model=model, enhancement=level)
    best, _, refit = s.grid_search({"max_depth": [2, 3]}, tree_indices=[1], model=model,
                                   enhancement=level, validation_method="hold-out validation")
    assert best["tree_idx"] == 1 and s.model is refit
    s.fit(tree_idx=1, model=model, enhancement=level)
    per_training = (level in (1, 3)) + (level in (2, 3))
    assert len(seen) == (5 + 1 + 1 + 2 + 1 + 1) * per_training
    assert set(seen) == {1}


def test_grid_search_refits_on_the_level_it_validated(two_trees):
    s = two_trees
    tree = DecisionTreeClassifier(random_state=0)
    best, scores, refit = s.grid_search({"max_depth": [2, 3]}, tree_indices=[0], model=tree,
                                        validation_method="hold-out validation")
    deepest = s.get_max_level()
    rows = len(s.get_coreset(level=deepest)["w"])
    assert rows > len(s.get_coreset(level=0)["w"])
    assert refit.tree_.n_node_samples[0] == rows
    # fit keeps the root as its default; the deeper level is one argument away
    assert s.fit(model=tree).tree_.n_node_samples[0] == len(s.get_coreset(level=0)["w"])
    assert s.fit(model=tree, level=deepest).tree_.n_node_samples[0] == rows


# ---------------------------------------------------------------- text sample ids

MANAGERS = ("sqlite", "hdf5", "memory")


def data_manager(name):
    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite

    return {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5,
            "memory": DataManagerMemory}[name]()


@pytest.fixture(scope="module", params=MANAGERS)
def text_id_services(request, tmp_path_factory):
    """The binary and the regression service on rows with text sample ids, on each data
    manager."""
    made = {t: service(tmp_path_factory.mktemp("text"), t, text_ids=True,
                       data_manager=data_manager(request.param))
            for t in ("binary", "regression")}
    yield made
    for s in made.values():
        s._cleanup()


TEXT_ID_MODELS = [("binary", "xgb", 0.75), ("binary", "lgb", 0.75), ("regression", "xgb", 0.6),
                  ("regression", "lgb", 0.6), ("regression", "sklearn", 0.6)]


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("target, lib, floor", TEXT_ID_MODELS)
def test_text_sample_ids_train_at_every_level(text_id_services, target, lib, floor, level):
    """Leaf refinement and resampling fetch rows by the service's own ids, text ones too."""
    s = text_id_services[target]
    tree = s.trees[0]
    assert tree.buffer_node is not None and len(tree.tree[0]) == 3
    assert all(isinstance(i, str) for n in tree.tree[0] for i in n.random_sample_indexes)
    trained = s.fit(model=model_for(target, lib), enhancement=level)
    assert s.model is trained
    assert quality(s, target, trained) > floor


@pytest.mark.parametrize("level", [1, 2, 3])
@pytest.mark.parametrize("target, lib, floor", [("binary", "xgb", 0.75),
                                                ("regression", "lgb", 0.3)])  # four small trees
def test_text_sample_ids_validate_and_search(text_id_services, target, lib, floor, level):
    s = text_id_services[target]
    model = model_for(target, lib).set_params(n_estimators=4)
    assert np.isfinite(s.cross_validate(model=model, enhancement=level)).all()
    assert np.isfinite(s.holdout_validate(model=model, enhancement=level)).all()
    assert np.isfinite(s.seq_dependent_validate(model=model, enhancement=level)).all()
    best, scores, refit = s.grid_search({"max_depth": [2, 3]}, model=model, enhancement=level,
                                        validation_method="hold-out validation", n_jobs=2)
    assert np.isfinite(scores["score"]).all() and s.model is refit
    assert quality(s, target, refit) > floor


def test_text_sample_ids_refinement_draws_within_the_memory_bound(text_id_services,
                                                                   monkeypatch):
    """More random samples than fit in memory: a draw of them, by the nodes' shares."""
    from quilmarest.services.coreset_tree import _mixin

    s = text_id_services["binary"]
    tree = s.trees[0]
    nodes = tree.tree[0] + [tree.buffer_node]
    samples = np.concatenate([n.random_sample_indexes for n in nodes])
    assert len(samples) > 120
    monkeypatch.setattr(_mixin, "evaluate_max_batch_size", lambda **kw: 120)
    fetched = []
    fetch = s.data_manager.get_by_index
    monkeypatch.setattr(s.data_manager, "get_by_index",
                        lambda ind, *a, **k: fetched.append(np.asarray(ind).copy()) or
                        fetch(ind, *a, **k))
    monkeypatch.setattr(s, "_get_refinement_data",
                        lambda *a, _real=s._get_refinement_data, **k:
                        fetched.clear() or _real(*a, **k))
    trained = s.fit(model=model_for("binary", "xgb"), enhancement=1)
    drawn = fetched[0]
    assert abs(len(drawn) - 120) <= len(nodes) and len(set(drawn)) == len(drawn)
    assert np.isin(drawn, samples).all()
    assert quality(s, "binary", trained) > 0.75


def test_each_resampled_row_meets_the_weight_of_its_draw(text_id_services):
    """The rows of a resampling round come one per draw, in draw order, beside the draw's
    weight, whatever order the data manager returns them in."""
    s = text_id_services["binary"]
    df = with_text_ids(frame("binary"))
    id_of_a = dict(zip(df["a"], df["id"]))
    s._set_fit_params(enhancement=2)
    data = s._get_resample_training_data(tree_idx=0, n_iter=4, level=0)
    assert not np.array_equal(data["idxs_all"][data["iter_idxs"] == 0],
                              np.sort(data["idxs_all"][data["iter_idxs"] == 0]))
    for r in range(3):
        X, y, w = s._get_resample_iteration_data(data, r)
        drawn = data["iter_idxs"] == r
        assert [id_of_a[a] for a in np.asarray(X)[:, 0]] == data["idxs_all"][drawn].tolist()
        np.testing.assert_array_equal(y, df.set_index("id").loc[data["idxs_all"][drawn], "y"])
        np.testing.assert_array_equal(w, data["weights_all"][drawn])


def train_loaded(saved, workdir):
    """In a child: loads a saved binary service and trains it at every enhancement level with
    XGBoost and LightGBM; the held-out accuracy of each."""
    s = CoresetTreeServiceDTC.load(saved, working_directory=workdir)
    try:
        out = {}
        for lib in ("xgb", "lgb"):
            for level in LEVELS:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    trained = s.fit(model=model_for("binary", lib), enhancement=level)
                out[f"{lib} {level}"] = float(quality(s, "binary", trained))
        return out
    finally:
        s._cleanup()


@pytest.mark.parametrize("manager", MANAGERS)
def test_a_loaded_service_with_text_sample_ids_trains_at_every_level(tmp_path, manager):
    s = service(tmp_path / "built", "binary", text_ids=True, data_manager=data_manager(manager))
    try:
        saved = s.save(str(tmp_path / "saves"))
    finally:
        s._cleanup()
    code, out = children.run(train_loaded, saved, str(tmp_path / "loaded"),
                             result_path=tmp_path / "result.json")
    assert code == 0 and out is not None
    assert sorted(out) == sorted(f"{lib} {level}" for lib in ("xgb", "lgb") for level in LEVELS)
    assert all(q > 0.75 for q in out.values()), out
