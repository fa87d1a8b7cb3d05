"""Cleaning ranking of the coreset base: top rows by sensitivity, per class or overall."""

import numpy as np
import pytest

from quilmarest.core.coreset._base import CoresetBase


class Sens(CoresetBase):
    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X, dtype=float)[:, 0]


@pytest.fixture
def built():
    c = Sens(coreset_size=3, random_state=0)
    X = np.array([[5.0], [1.0], [4.0], [9.0], [2.0], [7.0]])
    y = np.array(["a", "b", "a", "b", "a", "b"])
    c.build(X, y, coreset_size=3)
    return c


@pytest.mark.parametrize(
    "kwargs, positions",
    [({"size": 2}, [3, 5]),
     ({"size": 0}, []),
     ({"class_size": {"a": 1, "b": 2}}, [3, 5, 0]),
     ({"class_size": {"b": 1}, "sample_all": ["a"]}, [3, 0, 2, 4]),
     ({"class_size": {"z": 2}}, [])],
)
def test_ranking(built, kwargs, positions):
    pos, sens = built.get_cleaning_samples(**kwargs)
    np.testing.assert_array_equal(pos, positions)
    np.testing.assert_array_equal(sens, built.sensitivities[pos])


def test_selected_targets_follow_the_selection(built):
    np.testing.assert_array_equal(built.get_y_decoded_selected(),
                                  np.array(["a", "b", "a", "b", "a", "b"])[built.idxs])


def test_class_ranking_needs_targets():
    c = Sens(coreset_size=2)
    c.build(np.array([[1.0], [2.0], [3.0]]), coreset_size=2)
    assert c.get_y_decoded_selected() is None
    with pytest.raises(ValueError):
        c.get_cleaning_samples(class_size={0: 1})


class ClassSens(Sens):
    _coreset_type = "classification"


@pytest.mark.parametrize(
    "y, kwargs, positions",
    # scores 5, 1, 4, 9, 2, 7: the order is that of each score over the largest of its class
    # among the rows returned, ties by the larger score
    [(["a", "b", "a", "b", "a", "b"], {"class_size": {"a": 2, "b": 2}}, [3, 0, 2, 5]),
     (["a", "b", "a", "b", "a", "b"], {"size": 4}, [3, 0, 2, 5]),
     ([0.0, 1.0, np.nan, 1.0, 0.0, 0.0], {"size": 4}, [3, 5, 0, 2]),  # no class: last
     (["a", "b", "b", "b", "b", "b"], {"class_size": {"a": 1, "b": 1}}, [3, 0])],
)
def test_classes_come_back_in_importance_order(y, kwargs, positions):
    c = ClassSens(coreset_size=3, random_state=0)
    c.build(np.array([[5.0], [1.0], [4.0], [9.0], [2.0], [7.0]]), np.array(y, dtype=object),
            coreset_size=3)
    pos, sens = c.get_cleaning_samples(**kwargs)
    np.testing.assert_array_equal(pos, positions)
    np.testing.assert_array_equal(sens, c.sensitivities[pos])


@pytest.mark.parametrize("regression", [False, True])
def test_decision_tree_coresets_rank_by_the_pilot_loss_they_were_given(regression):
    from quilmarest.core.coreset.coreset_dtc import CoresetDTC
    from quilmarest.core.coreset.coreset_dtr import CoresetDTR

    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] if regression else (X[:, 0] > 0).astype(int)
    loss = rng.random(300)
    c = (CoresetDTR if regression else CoresetDTC)(random_state=0)
    c.use_pilot_rows(np.vstack([loss, loss, np.ones(300)]))
    c.build(X, y, coreset_size=30)
    np.testing.assert_array_equal(c.row_loss, loss)
    pos, scores = c.get_cleaning_samples(size=20)
    np.testing.assert_array_equal(np.sort(pos), np.sort(np.argsort(-loss)[:20]))
    if regression:
        np.testing.assert_array_equal(scores, loss[pos])
        assert np.all(np.diff(scores) <= 0)
    else:
        # the probability the class is wrong, so sharp that the importance (each score over
        # the largest of its class) keeps the order of the loss over both classes
        assert np.all((scores > 0) & (scores < 1))
        np.testing.assert_array_equal(np.argsort(scores), np.argsort(loss[pos]))
        imp = scores / np.array([scores[y[pos] == v].max() for v in y[pos]])
        assert np.all(np.diff(imp) <= 0)
