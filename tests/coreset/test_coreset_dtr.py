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


def test_regression_target_takes_deviation_in_its_cell(jumps):
    X, y = jumps
    c = CoresetDTR(enable_estimation=True, random_state=0)
    s = c.sensitivity(X, y)
    assert c.estimation_params_["regression"] is True
    assert s.shape == (len(X),) and (s > 0).all() and s.sum() == pytest.approx(1.0)
    assert s[:50].mean() > 2 * s[50:].mean()
    np.testing.assert_allclose(c.sensitivity(X[:50], y[:50], estimate=True), s[:50], rtol=1e-9)


@pytest.mark.parametrize("power", [0.5, 1.0, 2.0])
def test_loss_power_moves_the_sample_to_large_deviations(jumps, power):
    X, y = jumps
    s = CoresetDTR(random_state=0, loss_power=power).sensitivity(X, y)
    low = CoresetDTR(random_state=0, loss_power=0.25).sensitivity(X, y)
    assert s[:50].sum() > low[:50].sum()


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
def test_estimation_union_and_state(jumps, algorithm):
    X, y = jumps
    halves = []
    for part in (slice(0, 1500), slice(1500, 3000)):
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
                                       ({"loss_power": 0}, "`loss_power` must be a number"),
                                       ({"algorithm": "practical"}, "`algorithm` must be one of")])
def test_settings_refused(kw, match):
    with pytest.raises(ValueError, match=match):
        CoresetDTR(**kw)


def test_state_carries_settings():
    c = CoresetDTR(k=4, n_strata=6, loss_power=1.0)
    back = CoresetDTR.from_dict(c.to_dict())
    assert (back.k, back.n_strata, back.loss_power) == (4, 6, 1.0)
    assert "class_weight" not in back.sensitivity_kwargs
    assert CoresetDTR._coreset_type == "regression"
