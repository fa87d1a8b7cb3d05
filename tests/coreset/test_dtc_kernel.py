"""The decision-tree coreset's native per-row work: the quantile grid of odd columns against a
NumPy version of the same formula, the scaled rows behind the coverage clustering, and
refused class codes."""

import numpy as np
import pytest

from quilmarest.core.coreset._dtcwork import dtc_terms, quantile_rows

N_Q, N_BINS, MAX_SAMPLE = 64, 32, 4096


def terms(X, codes=None, n_classes=1, k=16, pilot=False, fit=True):
    codes = np.zeros(len(X), dtype=np.int64) if codes is None else codes
    return dtc_terms(X, codes, n_classes, None, None, k, 7, pilot, N_Q, N_BINS, 3, 5, 3, 16, fit)


def ref_grid(x):
    """The grid of one column: linear quantiles of its values present (every (m / 4096)-th of
    them when there are more), made non-decreasing."""
    v = x[~np.isnan(x)]
    if len(v) > MAX_SAMPLE:
        v = v[np.arange(MAX_SAMPLE) * len(v) // MAX_SAMPLE]
    if len(v) == 0:
        return np.zeros(N_Q + 1)
    v = np.sort(v)
    m = len(v)
    h = np.arange(N_Q + 1) / N_Q * (m - 1)
    lo = np.floor(h).astype(np.int64)
    hi = np.minimum(lo + 1, m - 1)
    with np.errstate(invalid="ignore"):
        val = v[lo] + (h - lo) * (v[hi] - v[lo])
    bad = ~np.isfinite(val)
    val[bad] = np.where(np.isinf(v[lo]), v[lo], v[hi])[bad]
    val[~np.isfinite(val)] = 0.0
    return np.maximum.accumulate(val)


def odd_columns(n, rng):
    """Columns of two values with gaps, of -0.0 and 0.0, of infinities, flat and empty ones,
    plain numbers and numbers that differ only in their last bits."""
    def gaps(x, share):
        x = x.copy()
        x[rng.random(n) < share] = np.nan
        return x

    return np.column_stack([
        gaps((rng.random(n) < 0.3).astype(float), 0.2),        # 0/1 with gaps
        gaps(rng.choice([-0.0, 1.0], n), 0.1),                   # -0.0 and 1.0
        rng.choice([-0.0, 0.0, 2.0], n),                         # both zeros and another value
        rng.choice([-np.inf, np.inf], n),                        # two infinities
        gaps(rng.choice([np.inf, 3.0], n, p=[0.9, 0.1]), 0.5),   # mostly infinite
        np.full(n, 5.0),                                         # flat
        np.full(n, np.nan),                                      # empty
        gaps(np.full(n, -2.0), 0.7),                             # one value with gaps
        gaps(np.round(rng.normal(size=n), 1), 0.05),             # repeated numbers
        gaps(rng.normal(size=n) * 1e-310, 0.05),                 # subnormal numbers
        gaps(1.0 + rng.integers(0, 5000, n) * 2.0 ** -52, 0.05),  # neighbours of 1.0
        -3.0 - np.arange(n)[::-1] % 700 * 2.0 ** -50,            # close negatives, in runs
    ])


@pytest.mark.parametrize("n", [1, 5, 300, 5000, 9001])
def test_the_grid_of_odd_columns_is_the_linear_quantiles_of_their_values(n):
    X = odd_columns(n, np.random.default_rng(n))
    grid = terms(X)["grid"]
    ref = np.column_stack([ref_grid(X[:, j]) for j in range(X.shape[1])])
    # bit for bit, NaN positions and signs of zeros included
    assert grid.tobytes() == ref.tobytes()


@pytest.mark.parametrize("n", [12, 40, 5000])
def test_coverage_centres_are_rows_on_the_grid_scale(n):
    # the scaled rows the clustering sees (a shortcut for columns of at most two values) are the
    # rows quantile_rows makes from the same grid
    rng = np.random.default_rng(n + 1)
    X = odd_columns(n, rng)
    codes = rng.integers(0, 2, n).astype(np.int64)
    out = terms(X, codes, 2, k=n)
    Z = quantile_rows(X, out["grid"])
    rows = {r.tobytes() for r in Z}
    centres = out["cov_centres"]
    assert len(centres) >= min(n, 8)
    assert all(c.tobytes() in rows for c in centres)
    assert np.all(np.isfinite(out["coverage"])) and np.all(out["coverage"] > 0)


def test_the_softmax_pilot_refuses_class_codes_outside_the_classes():
    X = np.random.default_rng(0).normal(size=(200, 3))
    codes = np.arange(200, dtype=np.int64) % 3
    assert np.all(np.isfinite(terms(X, codes, 3, pilot=True, fit=False)["loss"]))
    for bad in (-1, 3):
        codes[5] = bad
        with pytest.raises(ValueError, match="class codes"):
            terms(X, codes, 3, pilot=True, fit=False)
    # without the pilot such rows only get no coverage
    out = terms(X, codes, 3, pilot=False, fit=False)
    assert out["coverage"][5] == 0.0 and np.all(np.delete(out["coverage"], 5) > 0)
