"""The inclusion probabilities of the sampling kernel rank the rows by a radix sort of their
probabilities: the result is exactly that of the stable ranking it replaces."""
import numpy as np
import pytest

from quilmarest.core._native import inclusion_probabilities


def stable_reference(p, m):
    """Inclusion probabilities min(1, c * p) summing to m, rows ranked by a stable sort."""
    order = np.argsort(-p, kind="stable")
    ps = p[order]
    tail = np.zeros(len(p) + 1)
    for t in range(len(p) - 1, -1, -1):  # the kernel's summation order
        tail[t] = tail[t + 1] + ps[t]
    capped = next((t for t in range(m) if (m - t) * ps[t] <= tail[t]), m)
    pi = np.empty_like(p)
    pi[order[:capped]] = 1.0
    scale = (m - capped) / tail[capped] if tail[capped] > 0 else 0.0
    rest = order[capped:]
    pi[rest] = np.minimum(1.0, scale * p[rest])
    return pi


rng = np.random.default_rng(4)
CASES = {
    "distinct": rng.random(3000),
    "many ties": np.round(rng.random(3000), 2),
    "zeros and negative zeros": np.r_[np.zeros(50), -np.zeros(50), rng.random(200)],
    "a few large": np.r_[rng.random(500) * 1e-3, [5.0, 5.0, 9.0]],
    "tiny and huge": np.r_[rng.random(100) * 1e-300, rng.random(100) * 1e300],
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("m", [1, 37, 250])
def test_inclusion_probabilities_equal_the_stable_ranking(case, m):
    p = CASES[case] / CASES[case].sum()
    np.testing.assert_array_equal(inclusion_probabilities(p, m), stable_reference(p, m))
