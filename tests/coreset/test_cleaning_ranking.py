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
