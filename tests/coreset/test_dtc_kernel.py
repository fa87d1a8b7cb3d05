"""The decision-tree coreset's native per-row work: the quantile grid of odd columns against a
NumPy version of the same formula, the scaled rows behind the coverage clustering, refused
class codes, and the mixture of the terms against its NumPy formula, bit for bit (the sums in
NumPy's pairwise order)."""

import numpy as np
import pytest

from quilmarest.core.coreset._dtcwork import dtc_mix, dtc_terms, pilot_explained, quantile_rows
from quilmarest.core.coreset.coreset_dtc import _neglog_prior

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



def test_a_class_coverage_reads_only_its_own_rows():
    # the classes' rows interleave; shuffling one class's rows among their places keeps the
    # grid, so the other class (clustered first) keeps its coverage and centres
    rng = np.random.default_rng(3)
    n = 3000
    X = odd_columns(n, rng)
    codes = (np.arange(n) % 3 == 0).astype(np.int64)
    before = terms(X, codes, 2, k=24)
    ones = np.flatnonzero(codes == 1)
    X2 = X.copy()
    X2[ones] = X[rng.permutation(ones)]
    after = terms(X2, codes, 2, k=24)
    np.testing.assert_array_equal(after["grid"], before["grid"])
    zeros = codes == 0
    np.testing.assert_array_equal(after["coverage"][zeros], before["coverage"][zeros])
    first = before["cov_owner"] == 0
    np.testing.assert_array_equal(after["cov_centres"][first], before["cov_centres"][first])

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


TINY = 1e-12


@np.errstate(all="ignore")
def ref_explained(loss, w, codes, class_w, regression):
    loss = np.nan_to_num(loss, nan=0.0, posinf=0.0)
    sw = float(np.sum(w))
    if sw <= TINY:
        return 0.0
    if regression:
        base = sw
    else:
        prior = class_w[codes] / max(float(class_w.sum()), TINY)
        base = float(np.sum(w * -np.log(np.maximum(prior, TINY))))
    if base <= TINY:
        return 0.0
    return min(max(1.0 - float(np.sum(w * loss)) / base, 0.0), 1.0)


@np.errstate(all="ignore")
def ref_mix(codes, class_w, share, cov, loss, grad, hess, w, mix, lam, draw, parent,
            regression, has_y):
    """The unified mixture as NumPy computes it."""
    n_groups = len(class_w)
    uniform = share[codes] / np.maximum(class_w[codes], TINY)
    coverage = cov * share[codes]
    if parent and not regression:
        hard = hess if np.isfinite(hess).all() else np.nan_to_num(hess, nan=0.0)
    else:
        hard = np.sqrt(grad ** 2 + lam * hess ** 2)
    total = float(np.sum(w * hard))
    if draw and n_groups:
        f = min(1.0, draw / (20 * n_groups))
        mix = (1.0 - f * (mix[1] + mix[2]), f * mix[1], f * mix[2])
    if has_y and total > TINY:
        f = ref_explained(loss, w, codes, class_w, regression)
        kept = mix[0] + mix[1]
        moved = mix[2] * (1.0 - f)
        mix = (mix[0] + moved * mix[0] / kept, mix[1] + moved * mix[1] / kept, mix[2] * f)
    mix_h = mix[2] if has_y and total > TINY else 0.0
    hardness = hard / total if mix_h else 0.0
    s = (mix[0] * uniform + mix[1] * coverage + mix_h * hardness) / (mix[0] + mix[1] + mix_h)
    return s * w


@pytest.mark.parametrize("n", [1, 7, 8, 129, 1000, 20_001])
@pytest.mark.parametrize("parent,regression,draw", [(False, False, None), (True, False, 30),
                                                    (False, True, None), (True, True, 500)])
def test_the_native_mixture_is_numpys_bit_for_bit(n, parent, regression, draw):
    rng = np.random.default_rng(n)
    groups = 4
    codes = rng.integers(0, groups, n)
    w = rng.exponential(size=n) * 3
    class_w = np.bincount(codes, weights=w, minlength=groups)
    share = class_w / class_w.sum()
    cov, grad = rng.exponential(size=n), rng.normal(size=n) * 10
    hess, loss = rng.random(n), rng.exponential(size=n) * 0.6
    if n > 8:
        # non-finite pilot values: a NaN and infinite hessian, infinite and NaN losses
        hess[[1, 5]] = np.nan, np.inf
        loss[[2, 3, 4]] = np.inf, -np.inf, np.nan
    lam = 0.0 if regression else 1.0
    mix = (0.3, 0.1, 0.6) if regression else (0.2, 0.1, 0.7)
    for has_y in (True, False):
        got, explained = dtc_mix(codes, class_w, share, cov, loss, grad, hess, w,
                                 None if regression else _neglog_prior(class_w),
                                 np.array(mix), lam, draw, 20, parent, regression, has_y)
        want = ref_mix(codes, class_w, share, cov, loss, grad, hess, w, mix, lam, draw, parent,
                       regression, has_y)
        assert np.array_equal(got, want, equal_nan=True)
    assert explained == -1.0
    assert pilot_explained(loss, w, None if regression else codes,
                           None if regression else _neglog_prior(class_w)) == \
        ref_explained(loss, w, codes, class_w, regression)


def test_the_mixture_refuses_codes_outside_the_groups():
    n = 5
    ones = np.ones(n)
    with pytest.raises(ValueError, match="codes"):
        dtc_mix(np.array([0, 1, 2, 0, 1]), np.ones(2), np.ones(2) / 2, ones, ones, ones, ones,
                ones, np.zeros(2), np.array([0.2, 0.1, 0.7]), 1.0, None, 20, False, False, True)
