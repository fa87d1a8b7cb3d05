"""Training on a coreset through the service."""

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from quilmarest.data.common import TargetField
from quilmarest.services.common import CoresetParams

from .svc_doubles import KMeansService, SupervisedService


class ClassifierService(SupervisedService):
    _is_classification = True
    model_cls = LogisticRegression


def test_fit_trains_the_default_model_on_the_coreset(make_service, data):
    X, _ = data
    s = make_service()
    s.build(X)
    model = s.fit(n_clusters=3, n_init=1, random_state=0)
    assert model is s.model and model.cluster_centers_.shape == (3, 3)
    assert s.preprocessing_info["ohe_min_frequency"] == 0.01
    assert s.predict(X[:5]).shape == (5,)


def test_given_model_object_is_kept(make_service, data):
    X, y = data
    s = make_service(ClassifierService, data_params={"target": TargetField("y")})
    s.build(X, y)
    given = LogisticRegression()
    assert s._fit(0, model=given, model_params={"C": 0.5}) is given
    assert s.model is given and given.C == 0.5
    assert s._predict_proba(X[:3]).shape == (3, 2)


class Spy(ClassifierService):
    def _get_coreset_internal(self, **params):
        self.requested = params
        return {"X": np.eye(4), "y": np.array([0, 1, 0, 1]), "w": np.ones(4)}


@pytest.mark.parametrize("model, model_params, coreset_params, given, expected", [
    (LogisticRegression(class_weight="balanced"), None, None, {}, True),
    (None, {"class_weight": "balanced"}, None, {}, True),
    (None, None, {"class_weight": {0: 2.0}}, {}, False),
    (None, None, None, {}, "absent"),
    (None, None, None, {"inverse_class_weight": None}, "absent"),
    (None, None, None, {"inverse_class_weight": False}, False),
])
def test_class_weighting_of_the_coreset_request(make_service, model, model_params,
                                                coreset_params, given, expected):
    s = make_service(Spy)
    cp = CoresetParams(**coreset_params) if coreset_params else None
    s._fit(0, model=model, model_params=model_params, coreset_params=cp, **given)
    assert s.requested["purpose"] == "fit" and s.requested["tree_idx"] == 0
    assert s.requested.get("inverse_class_weight", "absent") == expected


def test_regression_service_passes_the_flag_only_when_given(make_service):
    class Reg(Spy):
        _is_classification = False

    s = make_service(Reg)
    s._fit(0)
    assert "inverse_class_weight" not in s.requested


@pytest.mark.parametrize("tree_idx", [None, True, np.int64(0)])
def test_tree_idx_type_is_checked_before_the_request(make_service, tree_idx):
    s = make_service(Spy)
    with pytest.raises(TypeError, match="^Argument 'tree_idx' has incorrect type"):
        s._fit(tree_idx)
    assert not hasattr(s, "requested")


def test_purpose_keyword_collides(make_service):
    with pytest.raises(TypeError):
        make_service(Spy)._fit(0, purpose="x")


def test_empty_coreset_is_refused(make_service):
    class Empty(Spy):
        def _get_coreset_internal(self, **params):
            return {"X": np.zeros((0, 2)), "w": np.zeros(0)}

    s = make_service(Empty)
    with pytest.raises(ValueError, match=r"^Can't fit on empty data! Check that the coreset "
                                         r"contains data\. Given X: \[\] with shape: \(0, 2\)$"):
        s._fit(0)
    assert s.model is None


def test_calc_replacements_hook_gets_false_without_fit_params(make_service):
    class Hook(Spy):
        def _prepare_encoded_data(self, X, y, weights, params, calc_replacements=None, **kw):
            self.calc = calc_replacements
            return {"data": (np.arange(len(X)), X, y, weights), "preprocessing_info": {},
                    "model_params": {"C": 2.0}}

    s = make_service(Hook)
    s._fit(0)
    assert s.calc is False and s.model.C == 2.0
    s.fit_params = {"refine": False, "resample": True}
    s._fit(0)
    assert s.calc is True


def test_base_encoding_and_argument_types(make_service):
    s = make_service()
    res = s._prepare_encoded_data(np.zeros((3, 2)), None, np.ones(3), None)
    assert res["data"][0].tolist() == [0, 1, 2]
    with pytest.raises(TypeError, match=r"expected float, got int\)$"):
        s._fit_internal(np.ones((2, 2)), None, None, sparse_threshold=1)
    with pytest.raises(TypeError, match=r"^Argument 'params' has incorrect type \(expected dict, "
                                        r"got NoneType\)$"):
        s._fit_after(object(), None)
