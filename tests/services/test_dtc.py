"""The decision-tree classification service: construction, build, fit, predict, save and load."""

import numpy as np
import pytest

try:
    import quilmarest.services.coreset_tree._mixin  # noqa: F401
except ImportError:
    pytest.skip("the service mixins (quilmarest.services.coreset_tree._mixin) cannot be imported yet",
                allow_module_level=True)

from sklearn.ensemble import GradientBoostingClassifier
from sklearn.tree import DecisionTreeClassifier

from quilmarest.data.common import TargetField
from quilmarest.services import helpers
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC


@pytest.fixture
def dtc(make_service):
    def make(**kw):
        kw.setdefault("coreset_params", {"random_state": 0})
        kw.setdefault("data_params", {"target": TargetField("y")})
        return make_service(CoresetTreeServiceDTC, **kw)
    return make


def test_method_resolution_order():
    names = [c.__name__ for c in CoresetTreeServiceDTC.__mro__]
    assert names[:8] == ["CoresetTreeServiceDTC", "DTMixin", "ResampleMixin", "RefinementMixin",
                         "CoresetTreeServiceClassifierMixin", "CoresetTreeServiceSupervisedMixin",
                         "EstimationMixin", "CoresetTreeService"]
    assert CoresetTreeServiceDTC._estimator_types == ["unified", "lightweight", "lightweight_per_feature"]


@pytest.mark.parametrize("installed, expected, n_probes", [
    ((True, True, True), "XGBClassifier", 1),
    ((False, True, True), "LGBMClassifier", 2),
    ((False, False, False), "GradientBoostingClassifier", 3),
])
def test_default_model_class(dtc, monkeypatch, installed, expected, n_probes):
    probed = []
    for name, answer in zip(("is_xgb_installed", "is_lgb_installed", "is_catboost_installed"), installed):
        monkeypatch.setattr(helpers, name, lambda n=name, v=answer: probed.append(n) or v)
    s = dtc()
    assert s.model_cls.__name__ == expected and s.user_set_model is False
    assert len(probed) == n_probes


def test_given_model_class_is_kept(dtc):
    s = dtc(model_cls=DecisionTreeClassifier)
    assert s.model_cls is DecisionTreeClassifier and s.user_set_model is True


@pytest.mark.parametrize("kw", [{"n_instances": True}, {"chunk_sample_ratio": 1},
                                {"node_train_function_params": 1}])
def test_constructor_argument_types(dtc, kw):
    with pytest.raises(TypeError, match="^Argument '.*' has incorrect type"):
        dtc(**kw)


def test_estimation_forces_one_hot_encoding(dtc):
    params = {"target": TargetField("y"), "cat_encoding_method": "TE"}
    with pytest.warns(UserWarning, match="^Categorical encoding method 'TE' unsupported in conjunction "
                                         "with estimation - defaulting to 'OHE'$"):
        dtc(data_params=params, coreset_params={"random_state": 0, "enable_estimation": True})
    assert params["cat_encoding_method"] == "OHE"


def test_build_fit_predict_save_load(dtc, data, tmp_path):
    X, y = data
    s = dtc(model_cls=GradientBoostingClassifier)
    s.build(X, y)
    model = s.fit(n_estimators=5, random_state=0)
    assert isinstance(model, GradientBoostingClassifier) and s.fit_params["tree_idx"] == 0
    pred = s.predict(X[:20])
    assert pred.shape == (20,)
    s.save(str(tmp_path / "saved"))
    loaded = CoresetTreeServiceDTC.load(str(tmp_path / "saved"))
    try:
        np.testing.assert_array_equal(loaded.predict(X[:20]), pred)
    finally:
        loaded._cleanup()


@pytest.mark.parametrize("enhancement", [0, 1])
def test_boosted_fit_with_enhancement(dtc, data, enhancement):
    xgboost = pytest.importorskip("xgboost")
    X, y = data
    s = dtc(model_cls=xgboost.XGBClassifier)
    s.build(X, y)
    # every leaf keeps its whole chunk as its random sample
    for leaf in [*s.trees[0].tree[0], s.trees[0].buffer_node]:
        kept = [] if leaf.build_indexes is None else leaf.build_indexes
        leaf.random_sample_indexes = np.asarray(kept, dtype=int)
    model = s.fit(enhancement=enhancement, n_estimators=12, max_depth=2)
    assert model.n_estimators == 12 and len(model.get_booster().get_dump()) == 12
    assert model.callbacks is None
    assert s.fit_params["refine"] == (enhancement == 1)
    assert s.predict(X[:20]).shape == (20,)


def test_build_with_estimation_enables_it_on_the_training_parameters(dtc):
    s = dtc(build_w_estimation=True)
    assert s.build_w_estimation is True
    params = s.coreset_params["training"] if isinstance(s.coreset_params, dict) else s.coreset_params
    assert params.enable_estimation is True


def test_model_warning_defaults_to_classifier(dtc, monkeypatch):
    from quilmarest.services.coreset_tree._base import CoresetTreeService

    seen = []
    monkeypatch.setattr(CoresetTreeService, "_print_model_warning",
                        lambda self, model, model_type=None: seen.append((model, model_type)) or "r")
    assert dtc()._print_model_warning("m") == "r" and seen == [("m", "Classifier")]


def test_validation_operations_through_the_service(dtc, data):
    X, y = data
    s = dtc(model_cls=GradientBoostingClassifier)
    s.build(X, y)
    scores = s.cross_validate(enhancement=2, n_estimators=5, random_state=0)
    assert len(scores) == 5 and s.fit_params == {"resample": True, "refine": False, "tree_idx": 0}
    best, df, model = s.grid_search({"max_depth": [1, 2]}, validation_method="hold-out validation",
                                    model=GradientBoostingClassifier(n_estimators=5, random_state=0))
    assert best["max_depth"] in (1, 2) and len(df) == 2 and s.model is model


def test_catboost_default_and_failed_import(dtc, monkeypatch):
    import sys
    import types

    fake = types.ModuleType("catboost")
    fake.CatBoostClassifier = type("CatBoostClassifier", (), {})
    monkeypatch.setitem(sys.modules, "catboost", fake)
    monkeypatch.setattr(helpers, "is_xgb_installed", lambda: False)
    monkeypatch.setattr(helpers, "is_lgb_installed", lambda: 0)
    monkeypatch.setattr(helpers, "is_catboost_installed", lambda: 1)
    assert dtc().model_cls is fake.CatBoostClassifier
    # a probe that answers true commits the choice: its failed import is not passed over
    monkeypatch.setattr(helpers, "is_xgb_installed", lambda: True)
    monkeypatch.setitem(sys.modules, "xgboost", None)
    with pytest.raises(ImportError):
        dtc()
