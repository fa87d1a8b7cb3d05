"""The decision-tree regression coreset: what its sensitivities favour, estimation, merging,
settings."""

import numpy as np
import pytest

from quilmarest.core.coreset import CoresetDTR
from quilmarest.core.estimator import SensitivityEstimatorUnified

ALGORITHMS = ["unified", "lightweight", "lightweight_per_feature"]


@pytest.fixture(scope="module")
def jumps():
    """A smooth target with 50 rows that jump: rows a tree must see to fit."""
    rng = np.random.default_rng(5)
    X = rng.uniform(size=(3000, 3))
    y = 10 * X[:, 0] + 0.1 * rng.normal(size=3000)
    y[:50] += 20.0
    return X, y


@pytest.fixture(scope="module")
def noisy():
    """The target is smooth except where feature 1 exceeds 0.8: there it is higher and varies
    a lot."""
    rng = np.random.default_rng(6)
    X = rng.uniform(size=(4000, 3))
    rough = X[:, 1] > 0.8
    y = 10 * X[:, 0] + 5 * rough + np.where(rough, 3.0, 0.1) * rng.normal(size=4000)
    return X, y, rough


def test_regression_target_takes_the_rows_far_from_their_cell_mean(noisy, jumps):
    X, y, rough = noisy
    c = CoresetDTR(enable_estimation=True, random_state=0)
    s = c.sensitivity(X, y)
    assert c.estimation_params_["regression"] is True
    assert s.shape == (len(X),) and (s > 0).all() and s.sum() == pytest.approx(1.0)
    assert s[rough].mean() > 1.5 * s[~rough].mean()
    np.testing.assert_allclose(c.sensitivity(X[:50], y[:50], estimate=True), s[:50], rtol=1e-9)
    # within a cell, the rows whose target jumps away from the cell's mean weigh more
    X, y = jumps
    s = CoresetDTR(random_state=0).sensitivity(X, y)
    assert np.median(s[:50]) > 3 * np.median(s[50:])
    c = CoresetDTR(random_state=0).build(X, y, coreset_size=300)
    assert np.isin(np.arange(50), c.idxs).mean() > 3 * 300 / len(X)


def test_the_sample_follows_the_rough_region(noisy):
    X, y, rough = noisy
    c = CoresetDTR(random_state=0)
    c.build(X, y, coreset_size=400)
    assert rough[c.idxs].mean() > 1.5 * rough.mean()
    # weights keep the rough region's share of the data
    assert c.weights[rough[c.idxs]].sum() / c.weights.sum() == pytest.approx(rough.mean(), abs=0.05)


def test_weighted_rows_give_weighted_strata(jumps):
    X, y = jumps
    order = np.argsort(y)
    w = np.ones(len(y))
    w[order[:300]] = 10.0          # the lowest tenth stands for half the weight
    c = CoresetDTR(enable_estimation=True, random_state=0)
    c.compute_sensitivities(X, y, w)
    # the strata are quantiles of the weighted target: the heavy tenth fills the first two
    groups = c.target_groups(y)
    assert (groups[order[300:]] >= 2).all() and set(groups[order[:300]]) == {0, 1, 2}


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_estimation_union_and_state(noisy, algorithm):
    X, y, _ = noisy
    halves = []
    for part in (slice(0, 2000), slice(2000, 4000)):
        c = CoresetDTR(algorithm=algorithm, enable_estimation=True, random_state=1)
        c.compute_sensitivities(X[part], y[part])
        halves.append(c)
    back = CoresetDTR.from_dict(halves[0].to_dict(to_list=True))
    np.testing.assert_allclose(back.sensitivity(X[:100], y[:100], estimate=True),
                               halves[0].sensitivities[:100], rtol=1e-9)
    merged = CoresetDTR()
    merged.union(halves)
    whole = CoresetDTR(algorithm=algorithm, random_state=1).sensitivity(X, y)
    est = merged.sensitivity(X, y, estimate=True)
    assert est.sum() == pytest.approx(1.0, rel=0.1)
    assert np.corrcoef(est, whole)[0, 1] > 0.6


def test_estimator_keeps_one_reference_per_stratum(jumps):
    X, y = jumps
    c = CoresetDTR(enable_estimation=True, random_state=0, n_strata=3)
    c.compute_sensitivities(X, y)
    est = SensitivityEstimatorUnified.from_coreset(c, c.sensitivities, y)
    assert sorted(est.reference) == [0, 1, 2]
    assert ((est.rank(X[:200], y[:200]) >= 0) & (est.rank(X[:200], y[:200]) <= 1)).all()


@pytest.mark.parametrize("kw, match", [({"n_strata": 0}, "`n_strata` must be a positive int"),
                                       ({"algorithm": "practical"}, "`algorithm` must be one of")])
def test_settings_refused(kw, match):
    with pytest.raises(ValueError, match=match):
        CoresetDTR(**kw)


def test_state_carries_settings():
    c = CoresetDTR(k=4, n_strata=6)
    back = CoresetDTR.from_dict(c.to_dict())
    assert (back.k, back.n_strata) == (4, 6)
    assert "class_weight" not in back.sensitivity_kwargs
    assert CoresetDTR._coreset_type == "regression"
