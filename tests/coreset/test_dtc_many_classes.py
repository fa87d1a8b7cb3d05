"""Decision-tree coresets of many classes: the node's own cross-fitted pilot models a bounded
number of classes (the smallest pooled), and the coreset keeps every class with its weight."""

import numpy as np
import pytest

import quilmarest.core.coreset.coreset_dtc as dtc
from quilmarest.core.coreset import CoresetDTC
from quilmarest.core.coreset._dtcwork import dtc_terms


def rows(n, n_classes, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    # every class at least twice, then classes by a skewed draw
    y = np.concatenate([np.repeat(np.arange(n_classes), 2),
                        rng.zipf(1.4, n - 2 * n_classes) % n_classes])
    return X, y.astype(np.int64)


def pilot(X, codes, n_classes, max_classes):
    out = dtc_terms(X, codes, n_classes, None, None, 8, 3, True, 64, 32, 3, 5, 3, 16, False,
                    max_classes=max_classes)
    return np.vstack([out["loss"], out["grad"], out["hess"]])


@pytest.mark.parametrize("n_classes", [3, 12, 32])
def test_classes_within_the_bound_are_modelled_alone(n_classes):
    X, y = rows(1500, n_classes)
    np.testing.assert_array_equal(pilot(X, y, n_classes, 32), pilot(X, y, n_classes, 0))


def test_classes_beyond_the_bound_share_one_score():
    n_classes = 200
    X, y = rows(3000, n_classes)
    got = pilot(X, y, n_classes, 16)
    assert np.isfinite(got).all() and (got >= 0).all()
    assert not np.array_equal(got, pilot(X, y, n_classes, 0))
    # a pooled class's rows lose its share of the pool: rare classes cost most
    counts = np.bincount(y, minlength=n_classes)
    rare = counts[y] <= 3
    assert got[0, rare].mean() > got[0, counts[y] >= 100].mean() + 2


@pytest.mark.parametrize("n_classes", [50, 1000])
def test_a_coreset_of_many_classes_keeps_every_class_and_its_weight(n_classes):
    X, y = rows(6000, n_classes)
    c = CoresetDTC(coreset_size=1200, random_state=0).build(X, y)
    assert np.array_equal(np.unique(y[c.idxs]), np.arange(n_classes))
    np.testing.assert_allclose(np.bincount(y[c.idxs], weights=c.weights, minlength=n_classes),
                               np.bincount(y, minlength=n_classes), rtol=1e-9)
    assert np.isfinite(c.row_loss).all() and dtc._PILOT["classes"] < n_classes
