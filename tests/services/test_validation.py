"""Validation operations of the service: folds, hold-out, sequence ranges and grid search."""

import math

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from quilmarest.data.common import TargetField

from .svc_doubles import SupervisedService


class ClassifierService(SupervisedService):
    _is_classification = True
    model_cls = LogisticRegression


@pytest.fixture
def built(make_service, data):
    X, y = data
    s = make_service(ClassifierService, data_params={"target": TargetField("y")})
    s.build(X, y)
    return s


def test_cross_validate_keeps_the_service_model(built):
    scores, models = built.cross_validate(return_model=True, C=0.5)
    assert len(scores) == 5 == len(models) and all(0.5 < v <= 1 for v in scores)
    assert all(m.C == 0.5 for m in models) and built.model is None


def test_holdout_and_given_model_is_not_trained(built):
    given = LogisticRegression()
    scores = built.holdout_validate(validation_size=0.3, model=given)
    assert len(scores) == 1 and not hasattr(given, "coef_")


@pytest.mark.parametrize("method", ["cross validation", "hold-out validation"])
def test_grid_search(built, method):
    best, df, model = built.grid_search({"C": [0.01, 1.0]}, validation_method=method)
    assert best["tree_idx"] == 0 and best["C"] in (0.01, 1.0)
    assert set(df.columns) >= {"tree_idx", "params", "fold", "score", "mean_score"}
    assert built.model is model and model.C == best["C"]


def test_grid_search_failures(built):
    # no setting trains: none is reported as the best
    with pytest.warns(Warning), pytest.raises(ValueError, match="All 1 trainings"):
        built.grid_search({"C": [1.0], "bad": [1]}, refit=False)
    with pytest.raises(TypeError):
        built.grid_search({"bad": [1]}, error_score="raise")
    with pytest.raises(ValueError, match="Unknown validation_method"):
        built.grid_search({"C": [1.0]}, validation_method="x")


@pytest.mark.parametrize("level", [None, 0])
def test_validation_level_none_takes_the_best_level(built, level):
    from sklearn.tree import DecisionTreeClassifier

    # the best level is the deepest whose coreset fits in memory: here the leaf level
    expected = built.get_max_level() if level is None else level
    rows = len(built.get_coreset(level=expected)["w"])
    assert rows > len(built.get_coreset(level=0)["w"]) or level == 0
    _, (model,) = built.holdout_validate(level=level, validation_size=0.5, return_model=True,
                                         model=DecisionTreeClassifier(random_state=0))
    assert model.tree_.n_node_samples[0] == rows - math.ceil(rows * 0.5)
