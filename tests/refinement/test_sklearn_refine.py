import numpy as np
import pytest
from sklearn.tree import DecisionTreeRegressor

from quilmarest.core.training.refinement.sklearn import refine_tree


@pytest.fixture
def tree_and_rows(rng):
    X = rng.normal(size=(200, 2))
    y = X[:, 0] + 0.1 * rng.normal(size=200)
    model = DecisionTreeRegressor(max_depth=3, random_state=0).fit(X, y)
    Xr = rng.normal(size=(60, 2))
    yr = Xr[:, 0] + 1.0
    return model, Xr, yr, rng.uniform(0.5, 2.0, size=60)


@pytest.mark.parametrize("weighted", [False, True])
def test_leaves_become_weighted_means(tree_and_rows, weighted):
    model, Xr, yr, wr = tree_and_rows
    w = wr if weighted else np.ones_like(yr)
    before = model.tree_.value.copy()
    leaves = model.apply(Xr)
    assert refine_tree(model, Xr, yr, wr if weighted else None) is model
    is_leaf = model.tree_.children_left == -1
    for node in np.flatnonzero(is_leaf):
        m = leaves == node
        expected = np.sum(w[m] * yr[m]) / np.sum(w[m]) if m.any() else before[node, 0, 0]
        assert model.tree_.value[node, 0, 0] == pytest.approx(expected)
    np.testing.assert_array_equal(model.tree_.value[~is_leaf], before[~is_leaf])


def test_non_finite_targets_are_left_out(tree_and_rows):
    model, Xr, yr, _ = tree_and_rows
    yr = yr.copy()
    leaf = model.apply(Xr[:1])[0]
    same = np.flatnonzero(model.apply(Xr) == leaf)
    yr[same[0]] = np.nan
    refine_tree(model, Xr, yr, None)
    rest = same[1:]
    expected = yr[rest].mean() if len(rest) else None
    if expected is not None:
        assert model.tree_.value[leaf, 0, 0] == pytest.approx(expected)
    assert np.isfinite(model.tree_.value).all()
