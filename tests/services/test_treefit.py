"""Decision-tree training step, enhancement levels and the training operations of DTMixin."""

import importlib
import math
import sys
import types
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

MIXIN = "quilmarest.services.coreset_tree._mixin"


def _load_treefit():
    """The training module; while the service mixins are missing, it is loaded over plain
    stand-in bases (its training step only calls them through the service object)."""
    try:
        importlib.import_module(MIXIN)
    except ImportError:
        stub = types.ModuleType(MIXIN)
        stub.ResampleMixin = type("ResampleMixin", (), {})
        stub.RefinementMixin = type("RefinementMixin", (), {})
        sys.modules[MIXIN] = stub
        try:
            return importlib.import_module("quilmarest.services.coreset_tree._treefit")
        finally:
            del sys.modules[MIXIN]
            pkg = sys.modules["quilmarest.services.coreset_tree"]
            if getattr(pkg, "_mixin", None) is stub:
                delattr(pkg, "_mixin")
    return importlib.import_module("quilmarest.services.coreset_tree._treefit")


treefit = _load_treefit()
DTMixin = treefit.DTMixin


# ---------------------------------------------------------------- stand-ins

class FakeTree:
    """Built from 1000 samples with a coreset of 5%: five refined rounds."""

    coreset_size = 0.05
    n_built = 1000
    n_represented = 1000

    def get_tree_sum_build_indexes(self, level=0):
        return self.n_built

    def get_all_nodes_at_some_generalised_level(self, level):
        head = SimpleNamespace(n_represents_total=self.n_represented)
        return [head], [level], [0], None

    @staticmethod
    def _compose_coreset_size(coreset_size, n_samples):
        return int(n_samples * coreset_size)


def make_data(n=200, seed=0, classes=2):
    rng = np.random.default_rng(seed)
    X = rng.random((n, 4))
    y = (X[:, 0] * classes).astype(int) % classes
    return X, y, np.full(n, 5.0)


class Service(DTMixin):
    """Stand-in service: one fake tree, data providers that record their calls."""

    model_cls = None

    def __init__(self, ref_y=None, n_draws_seed=1):
        self.trees = [FakeTree(), FakeTree()]
        self.calls = []
        self.ref = make_data(150, seed=3)
        if ref_y is not None:
            self.ref = (self.ref[0], ref_y, self.ref[2])

    def _get_refinement_data(self, tree_idx, model, params, preprocessing_info=None,
                             sparse_threshold=None):
        self.calls.append(("refinement", tree_idx, sparse_threshold))
        return self.ref

    @staticmethod
    def _n_refinement_rounds(coreset_size, n_instances):
        return max(10 - math.floor(100 * coreset_size / n_instances), 1)

    @staticmethod
    def _n_resampling_rounds():
        return 10

    def _get_resample_training_data(self, **kw):
        self.calls.append(("resample", kw))
        draws = [make_data(120, seed=10 + i) for i in range(kw["n_iter"] - 1)]
        return {"draws": draws}

    def _get_resample_iteration_data(self, data, iteration):
        return data["draws"][iteration]


def spy_estimator(name):
    """An estimator class of the given class name that records its fits."""

    def __init__(self, n_estimators=100, **kw):
        self.n_estimators = n_estimators
        self.params = dict(kw)
        self.fits = []

    def set_params(self, **kw):
        for k, v in kw.items():
            if k == "n_estimators":
                self.n_estimators = v
            else:
                self.params[k] = v
        return self

    def fit(self, X, y, sample_weight=None, **kw):
        self.fits.append({"n": len(X), "n_estimators": self.n_estimators, "w": sample_weight, **kw})
        return self

    return type(name, (), {"__init__": __init__, "set_params": set_params, "fit": fit})


def service_with(level, tree_idx=0, **kw):
    s = Service(**kw)
    s._set_fit_params(enhancement=level, tree_idx=tree_idx)
    return s


# ---------------------------------------------------------------- enhancement levels

@pytest.mark.parametrize("kw, expected", [
    ({}, {"resample": False, "refine": False, "tree_idx": 0}),
    ({"enhancement": 1}, {"resample": False, "refine": True, "tree_idx": 0}),
    ({"enhancement": 2.0, "tree_idx": 1}, {"resample": True, "refine": False, "tree_idx": 1}),
    ({"enhancement": 3, "tree_idx": 2, "other": "x"}, {"resample": True, "refine": True, "tree_idx": 2}),
])
def test_levels_are_recorded(kw, expected):
    s = Service()
    s._set_fit_params(**kw)
    assert s.fit_params == expected


def test_bad_level_keeps_the_record_and_later_calls_keep_other_keys():
    s = Service()
    with pytest.raises(ValueError) as err:
        s._set_fit_params(enhancement=4)
    assert str(err.value) == "`enhancement` must be a value from [0, 1, 2, 3], found 4"
    assert s.fit_params == {}
    s._set_fit_params(enhancement=3, tree_idx=1)
    s.fit_params["training_nodes_levels_indexes"] = [(0, 1)]
    with pytest.raises(ValueError):
        s._set_fit_params(enhancement=-1)
    s._set_fit_params(enhancement=1)
    assert s.fit_params == {"resample": False, "refine": True, "tree_idx": 0,
                            "training_nodes_levels_indexes": [(0, 1)]}


# ---------------------------------------------------------------- training step: roads

def test_level_zero_is_one_plain_fit_with_fit_params():
    X, y, w = make_data()
    s = service_with(0)
    s.model_cls = spy_estimator("XGBRegressor")
    model = s._fit_internal(X, y, w, model_fit_params={"verbose": False}, max_depth=3)
    assert len(model.fits) == 1 and model.fits[0]["verbose"] is False
    # the equal coreset weights reach the model scaled to the effective sample size: all 1
    np.testing.assert_array_equal(model.fits[0]["w"], np.ones(len(w)))
    assert model.params == {"max_depth": 3, "tree_method": "hist"}
    assert s.calls == []


@pytest.mark.parametrize("given, expected", [(None, "hist"), ("approx", "approx")])
def test_xgboost_tree_method(given, expected):
    X, y, w = make_data()
    model = spy_estimator("XGBClassifier")(tree_method="exact")
    kw = {} if given is None else {"tree_method": given}
    service_with(0)._fit_internal(X, y, w, model=model, **kw)
    assert model.params["tree_method"] == expected


@pytest.mark.parametrize("n_estimators, rounds, continuation, final", [
    (None, 10, 90, 100),
    (4, 4, None, 4),
    (10, 10, None, 10),
    (11, 10, 1, 11),
])
def test_resampling_rounds(n_estimators, rounds, continuation, final):
    X, y, w = make_data()
    s = service_with(2)
    model = spy_estimator("LGBMRegressor")(n_estimators=n_estimators)
    out = s._fit_internal(X, y, w, model=model, params={"level": "1"},
                          model_fit_params={"eval_set": "ignored"})
    assert out is model and model.n_estimators == final
    assert [f["n_estimators"] for f in model.fits[:rounds]] == [1] * rounds
    # round 0 trains on the coreset, later rounds on the draws, each continuing the booster
    assert model.fits[0]["n"] == 200 and model.fits[0]["init_model"] is None
    assert all(f["n"] == 120 and f["init_model"] is model for f in model.fits[1:])
    assert all("eval_set" not in f for f in model.fits)
    if continuation is None:
        assert len(model.fits) == rounds
    else:
        assert len(model.fits) == rounds + 1 and model.fits[-1]["n_estimators"] == continuation
    (what, kw), = s.calls
    assert what == "resample" and kw["n_iter"] == rounds and kw["level"] == 1


@pytest.mark.parametrize("name", ["GradientBoostingClassifier", "CatBoostClassifier", "Pipeline"])
@pytest.mark.parametrize("level", [1, 2, 3])
def test_other_estimators_train_plainly(name, level):
    X, y, w = make_data()
    s = service_with(level)
    model = s._fit_internal(X, y, w, model=spy_estimator(name)())
    assert len(model.fits) == 1 and s.calls == []


def test_decision_tree_refinement(monkeypatch):
    from sklearn.tree import DecisionTreeRegressor

    import quilmarest.core.training.refinement.sklearn as sk_ref

    seen = []
    monkeypatch.setattr(sk_ref, "refine_tree", lambda *args: seen.append(args) or "refined")
    X, y, w = make_data()
    for level, expected in [(1, "refined"), (3, "refined"), (2, None)]:
        seen.clear()
        s = service_with(level, tree_idx=1)
        out = s._fit_internal(X, y, w, model=DecisionTreeRegressor(max_depth=2))
        if expected:
            assert out == expected and len(seen) == 1 and seen[0][1] is s.ref[0]
            assert s.calls == [("refinement", 1, 0.01)]
        else:
            assert isinstance(out, DecisionTreeRegressor) and seen == [] and s.calls == []


def test_old_library_versions_switch_enhancements_off(monkeypatch):
    import lightgbm
    import xgboost

    X, y, w = make_data()
    monkeypatch.setattr(xgboost, "__version__", "1.5.2")
    s = service_with(1)
    assert len(s._fit_internal(X, y, w, model=spy_estimator("XGBRegressor")()).fits) == 1
    s = service_with(3)
    model = s._fit_internal(X, y, w, model=spy_estimator("XGBRegressor")(n_estimators=3))
    assert len(model.fits) == 3 and [c[0] for c in s.calls] == ["resample"]
    # versions compare as text: "10.0.0" is below "3.0.0"
    for version in ("2.3.1", "10.0.0"):
        monkeypatch.setattr(lightgbm, "__version__", version)
        for level in (1, 2, 3):
            s = service_with(level)
            assert len(s._fit_internal(X, y, w, model=spy_estimator("LGBMRegressor")()).fits) == 1
            assert s.calls == []


@pytest.mark.parametrize("arg", ["params", "preprocessing_info", "model_fit_params"])
def test_dictionary_arguments_are_exact(arg):
    X, y, w = make_data()
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        service_with(0)._fit_internal(X, y, w, model=spy_estimator("A")(), **{arg: OrderedDict()})


def test_missing_record_keys_fail_and_bad_tree_index_fails():
    X, y, w = make_data()
    s = Service()
    s.fit_params = {"refine": False, "resample": False}
    with pytest.raises(AssertionError):
        s._fit_internal(X, y, w, model=spy_estimator("A")())
    s = service_with(0, tree_idx=5)
    with pytest.raises(IndexError):
        s._fit_internal(X, y, w, model=spy_estimator("A")())


# ---------------------------------------------------------------- training step: real boosters

def test_xgboost_refinement_road_restores_callbacks():
    from xgboost import XGBClassifier
    from xgboost.callback import TrainingCallback

    X, y, w = make_data()
    s = service_with(1)
    model = s._fit_internal(X, y, w, model=XGBClassifier(n_estimators=6, max_depth=2))
    assert model.callbacks is None and model.get_params()["tree_method"] == "hist"
    assert s.calls == [("refinement", 0, 0.01)]
    assert model.predict_proba(X).shape == (200, 2)

    own = TrainingCallback()
    model = XGBClassifier(n_estimators=3, max_depth=2, callbacks=[own])
    s._fit_internal(X, y, w, model=model)
    assert model.callbacks == [own]


def count_refined_rounds(monkeypatch, tree, model):
    """Rounds the XGBoost refinement callback refines in one training on `tree`."""
    from quilmarest.core.training.refinement import xgb as xgb_ref

    seen = []
    real = xgb_ref.refine_iteration_clf
    monkeypatch.setattr(xgb_ref, "refine_iteration_clf",
                        lambda b, d, current_iteration=None: seen.append(current_iteration)
                        or real(b, d, current_iteration=current_iteration))
    s = service_with(1)
    s.trees = [tree]
    X, y, w = make_data()
    s._fit_internal(X, y, w, model=model)
    return seen


@pytest.mark.parametrize("n_built, n_represented, coreset_size, rounds", [
    (1000, 1000, 0.05, 5),
    # leaves keep only their selected rows: the top level was built from 5,104 rows but
    # stands for 200,000, of which a 1,000-row coreset is 0.5%
    (5104, 200000, 1000, 10),
])
def test_refined_rounds_follow_the_samples_the_tree_represents(monkeypatch, n_built, n_represented,
                                                               coreset_size, rounds):
    from xgboost import XGBClassifier

    tree = FakeTree()
    tree.n_built, tree.n_represented, tree.coreset_size = n_built, n_represented, coreset_size
    tree._compose_coreset_size = lambda size, n: size if size >= 1 else int(n * size)
    seen = count_refined_rounds(monkeypatch, tree, XGBClassifier(n_estimators=12, max_depth=2))
    assert seen == list(range(rounds))


def test_xgboost_multiclass_refinement_road():
    """Setting the parameters again after a refined round keeps the multi-class objective."""
    from xgboost import XGBClassifier

    X, y, w = make_data(classes=3)
    s = service_with(1)
    s.ref = make_data(150, seed=3, classes=3)
    model = s._fit_internal(X, y, w, model=XGBClassifier(n_estimators=6, max_depth=2))
    assert model.callbacks is None
    proba = model.predict_proba(X)
    assert proba.shape == (200, 3) and np.allclose(proba.sum(axis=1), 1.0)
    assert (model.predict(X) == y).mean() > 0.8


def test_xgboost_refine_and_resample_keeps_all_trees():
    from xgboost import XGBRegressor

    X, y, w = make_data()
    s = service_with(3)
    model = s._fit_internal(X, y.astype(float), w, model=XGBRegressor(n_estimators=12, max_depth=2))
    assert model.n_estimators == 12 and len(model.get_booster().get_dump()) == 12
    assert [c[0] for c in s.calls] == ["refinement", "resample"]
    assert np.isfinite(model.predict(X)).all()


@pytest.mark.parametrize("ref_y", [None, np.zeros(150, dtype=int), np.ones(150, dtype=int)])
@pytest.mark.parametrize("level", [1, 3])
def test_lightgbm_binary_refinement_whatever_classes_the_refinement_rows_hold(ref_y, level):
    """The model's classes are those it trains on: a refinement sample of one class refines a
    binary classifier (it is not taken for a multi-class one)."""
    from lightgbm import LGBMClassifier

    X, y, w = make_data()
    s = service_with(level, ref_y=ref_y)
    model = s._fit_internal(X, y, w, model=LGBMClassifier(n_estimators=12, verbose=-1, n_jobs=1),
                            preprocessing_info={"classes": [0, 1]})
    assert model.predict_proba(X).shape == (200, 2) and model.n_estimators == 12
    assert ("refinement", 0, 0.01) in s.calls
    if ref_y is None:  # refinement rows labelled as the data
        assert (model.predict(X) == y).mean() > 0.9


@pytest.mark.parametrize("classes", [[0, 1, 2], None])
def test_lightgbm_multiclass_refinement_is_refused_before_anything(classes):
    from lightgbm import LGBMClassifier

    X, y, w = make_data(classes=3)
    fresh = LGBMClassifier(n_estimators=5, verbose=-1)
    s = service_with(1, ref_y=np.zeros(150, dtype=int))
    with pytest.raises(ValueError, match=r"^Refinement for multi-class LGBMClassifier is not supported\.$"):
        s._fit_internal(X, y, w, model=fresh, preprocessing_info=None if classes is None else {"classes": classes})
    assert not hasattr(fresh, "booster_") and s.calls == []


def _unsupported_models():
    from lightgbm import LGBMRegressor
    from sklearn.tree import DecisionTreeRegressor
    from xgboost import XGBRegressor

    return [
        (XGBRegressor(objective="survival:cox", n_estimators=3), "objective 'survival:cox'"),
        (XGBRegressor(booster="dart", n_estimators=3), "'dart' booster"),
        (LGBMRegressor(objective="lambdarank", n_estimators=3, verbose=-1, n_jobs=1), "objective 'lambdarank'"),
        (LGBMRegressor(boosting_type="rf", n_estimators=3, verbose=-1, n_jobs=1), "'rf' boosting"),
        (DecisionTreeRegressor(criterion="absolute_error"), "criterion 'absolute_error'"),
    ]


@pytest.mark.parametrize("case", range(5))
@pytest.mark.parametrize("level", [1, 3])
def test_models_refinement_cannot_serve_are_refused_before_training(case, level):
    model, what = _unsupported_models()[case]
    X, y, w = make_data()
    s = service_with(level)
    before = dict(model.get_params())
    with pytest.raises(ValueError, match=f"^Leaf refinement does not support .*{what}"):
        s._fit_internal(X, y.astype(float), w, model=model)
    assert s.calls == []  # no tree data fetched
    with pytest.raises(NotFittedError):
        check_is_fitted(model)
    assert {k: v for k, v in model.get_params().items() if k != "tree_method"} == \
        {k: v for k, v in before.items() if k != "tree_method"}


# ---------------------------------------------------------------- training operations

class Outside:
    """Stand-in of the outside service: records forwarded calls."""

    def _get_default_preprocessing_stage(self, stage, model):
        self.log.append(("stage", stage, model))
        return "auto" if stage is None else stage

    def _forward(name):
        def op(self, **kw):
            self.log.append((name, kw))
            return name + "-result"
        return op

    fit = _forward("fit")
    grid_search = _forward("grid_search")
    cross_validate = _forward("cross_validate")
    holdout_validate = _forward("holdout_validate")
    seq_dependent_validate = _forward("seq_dependent_validate")


class OpService(DTMixin, Outside):
    def __init__(self):
        self.log = []


def forwarded(s):
    (name, kw), = [e for e in s.log if e[0] != "stage"]
    return name, kw


def test_fit_forwards_defaults_in_order():
    s = OpService()
    assert s.fit() == "fit-result"
    name, kw = forwarded(s)
    assert list(kw.items()) == [("tree_idx", 0), ("level", 0), ("seq_from", None), ("seq_to", None),
                                ("model", None), ("preprocessing_stage", "auto"),
                                ("sparse_threshold", 0.01), ("model_fit_params", None)]
    assert s.fit_params == {"resample": False, "refine": False, "tree_idx": 0}


def test_fit_extra_keywords_and_float_conversion():
    s = OpService()
    s.fit(1, enhancement=3, sparse_threshold=1, n_estimators=50)
    _, kw = forwarded(s)
    assert list(kw)[-1] == "n_estimators" and kw["n_estimators"] == 50
    assert type(kw["sparse_threshold"]) is float and kw["sparse_threshold"] == 1.0
    assert "enhancement" not in kw and s.fit_params["tree_idx"] == 1 and s.fit_params["refine"]


def test_grid_search_forwards_eighteen_keywords():
    s = OpService()
    s.grid_search({"max_depth": [2, 3]})
    _, kw = forwarded(s)
    assert list(kw) == ["param_grid", "tree_indices", "level", "validation_method", "model",
                        "model_fit_params", "scoring", "refit", "verbose", "preprocessing_stage",
                        "sparse_threshold", "error_score", "validation_size", "seq_train_from",
                        "seq_train_to", "seq_validate_from", "seq_validate_to", "n_jobs"]
    assert kw["validation_method"] == "cross validation" and kw["refit"] is True
    assert math.isnan(kw["error_score"]) and kw["validation_size"] == 0.2 and kw["n_jobs"] is None
    with pytest.raises(TypeError):
        s.grid_search({}, n_estimators=50)


@pytest.mark.parametrize("op", ["cross_validate", "holdout_validate", "seq_dependent_validate"])
def test_validation_records_tree_zero_and_forwards_the_tree(op):
    s = OpService()
    s._set_fit_params(enhancement=0, tree_idx=2)
    getattr(s, op)(1, None, enhancement=2, max_depth=3)
    name, kw = forwarded(s)
    assert name == op and kw["tree_idx"] == 1 and kw["level"] is None and kw["max_depth"] == 3
    assert s.fit_params == {"resample": True, "refine": False, "tree_idx": 0}
    assert "enhancement" not in kw


@pytest.mark.parametrize("op, kw, arg", [
    ("fit", {"level": None}, "level"),
    ("fit", {"tree_idx": True}, "tree_idx"),
    ("fit", {"tree_idx": np.int64(1)}, "tree_idx"),
    ("fit", {"model_fit_params": OrderedDict()}, "model_fit_params"),
    ("fit", {"enhancement": 1.0}, "enhancement"),
    ("grid_search", {"param_grid": {}, "tree_indices": (0,)}, "tree_indices"),
    ("cross_validate", {"verbose": False}, "verbose"),
    ("holdout_validate", {"tree_idx": None}, "tree_idx"),
])
def test_argument_types_are_exact(op, kw, arg):
    s = OpService()
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        getattr(s, op)(**kw)
    assert s.log == [] and not hasattr(s, "fit_params")


def test_refusals_before_forwarding():
    s = OpService()
    with pytest.raises(TypeError):
        s.fit(sparse_threshold=None)
    with pytest.raises(TypeError):
        s.holdout_validate(validation_size="x")
    with pytest.raises(ValueError, match=r"^`enhancement` must be a value from \[0, 1, 2, 3\], found 4$"):
        s.fit(enhancement=4)
    assert s.log == []
    s.grid_search({}, tree_indices=[0], level=None)
    assert forwarded(s)[1]["tree_indices"] == [0]


# ---------------------------------------------------------------- failures leave the estimator as given

def test_multiclass_lightgbm_resampling_is_refused_before_training():
    from lightgbm import LGBMClassifier

    X, y, w = make_data(classes=3)
    model = LGBMClassifier(n_estimators=7, verbose=-1)
    s = service_with(3, ref_y=y[:150])
    with pytest.raises(ValueError, match=r"^Refinement for multi-class LGBMClassifier is not supported\.$"):
        s._fit_internal(X, y, w, model=model)
    assert model.n_estimators == 7 and not hasattr(model, "booster_")


def test_failed_resampling_round_restores_the_tree_count():
    class Failing(Service):
        def _get_resample_iteration_data(self, data, iteration):
            raise RuntimeError("draw lost")

    X, y, w = make_data()
    s = Failing()
    s._set_fit_params(enhancement=2)
    model = spy_estimator("XGBRegressor")(n_estimators=None)
    with pytest.raises(RuntimeError, match="draw lost"):
        s._fit_internal(X, y, w, model=model)
    assert model.n_estimators is None and len(model.fits) == 1


def test_failed_xgboost_refinement_training_removes_its_callback():
    from xgboost import XGBClassifier

    X, y, w = make_data()
    model = XGBClassifier(n_estimators=3)
    with pytest.raises(Exception):
        service_with(1)._fit_internal(X, y[:10], w, model=model)
    assert model.callbacks is None
