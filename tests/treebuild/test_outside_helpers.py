"""Outside helpers of the build: index selection, parent naming, weights, coreset rebuild."""

import copy

import numpy as np
import pytest

from quilmarest.core.common import weight_processing
from quilmarest.core.numpy_extra import (delete_and_shift, distinct_counts, distinct_ints,
                                         expand_and_select, isin_select)
from quilmarest.core.tree.utils import get_parent_nodes_for_leaf


def test_isin_select_keeps_found_entries_in_order():
    (w, p), idxs = isin_select(np.array([0.5, 9.0, 0.2]), None, idxs=np.array([5, 99, 2]),
                               test_idxs=np.array([2, 5, 7]), return_index=True)
    np.testing.assert_array_equal(w, [0.5, 0.2])
    np.testing.assert_array_equal(idxs, [5, 2])
    assert p is None
    (none_found,) = isin_select(np.ones(2), idxs=[1, 2], test_idxs=[])
    assert none_found.size == 0


def test_expand_and_select_reorders_rows():
    X = np.arange(6).reshape(3, 2)
    ind, rows, missing = expand_and_select(np.array([2, 5, 9]), X, None, sel_idxs=[9, 2, 4, 2],
                                           orig_idxs=[2, 5, 9])
    np.testing.assert_array_equal(ind, [9, 2, 2])
    np.testing.assert_array_equal(rows, [[4, 5], [0, 1], [0, 1]])
    assert missing is None


@pytest.mark.parametrize("values", [
    np.array([3, -2, 3, 7, -2], dtype=np.int8),  # narrow type, negative values
    np.array([2**40 + 5, 2**40, 2**40 + 5]),  # a narrow range far from zero
    np.array([0, 2**62, 5], dtype=np.uint64),  # a wide range: sorted
    np.array([-2**63, 2**63 - 1, 0]),  # the widest range: its span must not overflow
    np.array([2**64 - 1, 2**64 - 3, 2**64 - 1], dtype=np.uint64),  # narrow, past int64
    np.array([65535, 0, 3, 0], dtype=np.uint16),  # a span at the narrow limit
    np.array([5, 1, 9, 1, 5, 0], dtype=np.int32)[::2],  # not contiguous
    np.array([4, 4, 2], dtype=">i8"),  # not in the machine's byte order
    np.array([7]), np.zeros(0, dtype=np.int64), np.array(["b", "a", "b"]),
])
def test_distinct_ints_are_numpys_unique(values):
    got, codes = distinct_ints(values)
    want, inverse = np.unique(values, return_inverse=True)
    assert got.dtype == want.dtype and np.array_equal(got, want)
    assert codes.dtype == np.int64 and np.array_equal(codes, inverse.ravel())
    assert np.array_equal(distinct_ints(values, codes=False), want)
    got, counts = distinct_counts(values)
    want, want_counts = np.unique(values, return_counts=True)
    assert got.dtype == want.dtype and np.array_equal(got, want)
    assert counts.dtype == want_counts.dtype and np.array_equal(counts, want_counts)


@pytest.mark.parametrize(
    "removed, dropped, expected",
    [([1, 4], [], [1, 4]), ([1, 4, 6], [0, 4], [0, 4]), ([], [2], [])],
)
def test_delete_and_shift(removed, dropped, expected):
    np.testing.assert_array_equal(delete_and_shift(np.array(removed), np.array(dropped)), expected)


@pytest.mark.parametrize(
    "leaf_factor, leaf_index, parents",
    [(2, 0, []), (2, 1, [(1, 0)]), (2, 5, [(1, 2)]), (2, 7, [(1, 3), (2, 1), (3, 0)]),
     (3, 8, [(1, 2), (2, 0)]), (3, 7, [])],
)
def test_get_parent_nodes_for_leaf(leaf_factor, leaf_index, parents):
    assert list(get_parent_nodes_for_leaf(leaf_factor=leaf_factor, leaf_index=leaf_index)) == parents


def test_every_parent_is_named_by_exactly_one_leaf():
    named = [p for i in range(27) for p in get_parent_nodes_for_leaf(leaf_factor=3, leaf_index=i)]
    assert len(named) == len(set(named)) == 9 + 3 + 1


@pytest.mark.parametrize(
    "kw, expected",
    [
        # without targets the weights keep their counts
        (dict(y=None), [2.0, 4.0, 6.0]),
        (dict(y=None, is_classification=True, class_weight={1: 2.0}), [2.0, 4.0, 6.0]),
        # with targets they sum to their effective size, (sum w)^2 / sum w^2, ratios kept
        (dict(), [2.0, 4.0, 6.0]),
        (dict(is_classification=True, class_weight={1: 2.0}), [2.0, 2.0, 6.0]),
        (dict(is_classification=True, class_weight={1: 2.0}, inverse_class_weight=False),
         [2.0, 4.0, 6.0]),
        (dict(is_classification=False, class_weight={1: 2.0}), [2.0, 4.0, 6.0]),
    ],
)
def test_weight_processing(kw, expected):
    kw = {"y": np.array([0, 1, 2]), **kw}
    out = weight_processing(w=[2, 4, 6], sum_orig_weights=12, **kw)
    assert out.dtype == float
    expected = np.asarray(expected)
    if kw["y"] is not None:
        expected = expected * expected.sum() / np.sum(expected ** 2)
    np.testing.assert_allclose(out, expected)
    assert weight_processing(w=None) is None


@pytest.mark.parametrize("w, y, expected", [
    # class 0 weighs 109 over 10 rows: the 100 is held to 5 times the mean (54.5), and the
    # nine rows of 1 share the 54.5 left (class 1 is untouched)
    ([1.0] * 9 + [100.0, 3.0, 3.0], [0] * 10 + [1, 1], [54.5 / 9] * 9 + [54.5, 3.0, 3.0]),
    # equal weights and weights within the cap are left as they are
    ([2.0, 2.0, 5.0, 1.0], [0, 0, 1, 1], [2.0, 2.0, 5.0, 1.0]),
    # a regression target (floats): one group of all rows
    ([1.0] * 9 + [100.0], [0.5] * 10, [54.5 / 9] * 9 + [54.5]),
])
def test_large_training_weights_are_tempered_within_their_class(w, y, expected):
    from quilmarest.core.common import WEIGHT_CAP, temper_weights

    w, y = np.asarray(w), np.asarray(y)
    groups = np.unique(y, return_inverse=True)[1] if y.dtype.kind != "f" else np.zeros(len(y))
    out = temper_weights(w, groups)
    np.testing.assert_allclose(out, expected)
    for k in np.unique(groups):
        assert out[groups == k].sum() == pytest.approx(w[groups == k].sum())
        assert out[groups == k].max() <= WEIGHT_CAP * w[groups == k].mean() + 1e-9
    # with targets, weight_processing returns the tempered weights at their effective size
    got = weight_processing(w, y=y, is_classification=y.dtype.kind != "f")
    np.testing.assert_allclose(got, out * out.sum() / np.sum(out ** 2))


def test_coreset_base_rebuild_drops_removed_sensitivities():
    from quilmarest.core.coreset.kcentroid import CoresetKMeans

    c = CoresetKMeans(random_state=0)
    X = np.random.default_rng(0).random((8, 2))
    c.build(X, coreset_size=3)
    before = c.sensitivities.copy()
    c.rebuild(X[[0, 2, 3, 4, 5, 6, 7]], idxs_removed=[1], coreset_size=3, random_state=0)
    np.testing.assert_allclose(c.sensitivities, np.delete(before, 1))
    assert len(c.idxs) <= 3 and c.idxs.max() < 7
    with pytest.raises(IndexError):
        c.rebuild(X[:2], idxs_removed=[40], coreset_size=1)


@pytest.mark.parametrize("seed", [0, 7, np.int64(12), 2**40, None])
def test_coreset_generators_follow_their_seed_and_state(seed):
    from quilmarest.core.coreset.kcentroid import CoresetKMeans

    c = CoresetKMeans(random_state=seed)
    if seed is not None:
        # the stream np.random.default_rng gives for the seed, however often it is asked
        for _ in range(2):
            expected = np.random.default_rng(seed).integers(0, 2**63, 4)
            np.testing.assert_array_equal(CoresetKMeans(random_state=seed)._rng.integers(0, 2**63, 4),
                                          expected)
    c._rng.integers(0, 10, 3)
    state = c.to_dict(to_list=False)
    restored = CoresetKMeans(random_state=5).set_state(state)
    np.testing.assert_array_equal(restored._rng.integers(0, 2**63, 4), c._rng.integers(0, 2**63, 4))


def _two_nodes(shift=0.0, n=(300, 300), seed=3):
    """Rows of two nodes that stand for their data at densities 8 and 1, two classes each;
    the second node's features moved by `shift`."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(sum(n), 3))
    X[n[0]:, 0] += shift
    y = rng.integers(0, 2, sum(n))
    nodes = np.repeat([0, 1], n)
    w = np.where(nodes == 0, 8.0, 1.0) * rng.uniform(0.5, 1.5, sum(n))
    return w, nodes, X, y


def _class_densities(w, nodes, y):
    return {(k, c): w[(nodes == k) & (y == c)].mean() for k in (0, 1) for c in (0, 1)}


@pytest.mark.parametrize("shift, n, alike", [
    (0.0, (300, 300), True),     # one population: the densities are made equal
    (1.0, (300, 300), False),    # drifted data keeps its weights
    (0.0, (300, 40), False),     # a node with fewer than 30 rows of a class keeps its weights
])
def test_pooled_nodes_of_one_population_weigh_alike(shift, n, alike):
    from quilmarest.core.common import pool_node_weights

    w, nodes, X, y = _two_nodes(shift, n)
    out = pool_node_weights(w, nodes, X, y, is_classification=True)
    d = _class_densities(out, nodes, y)
    for c in (0, 1):
        ratio = d[(0, c)] / d[(1, c)]
        assert ratio == pytest.approx(1.0) if alike else ratio > 5
        # each class keeps its share of the weight, each row its place within its node
        assert out[y == c].sum() / out.sum() == pytest.approx(w[y == c].sum() / w.sum())
        mine = (nodes == 0) & (y == c)
        np.testing.assert_allclose(out[mine] / out[mine][0], w[mine] / w[mine][0])
    assert np.sum(out ** 2) == pytest.approx(np.sum(out))  # at their effective size
    # without targets, or from one node, the weights are returned as given
    assert pool_node_weights(w, nodes, X, None) is w or np.array_equal(
        pool_node_weights(w, nodes, X, None), w)
    np.testing.assert_array_equal(pool_node_weights(w, np.zeros_like(nodes), X, y, True), w)


# bounds on each side of the 32-bit and 64-bit draws (and of the rejection of Lemire's method)
_BOUNDS = [1, 2, 3, 7, 2**31 - 1, 2**32 - 1, 2**32, 2**32 + 1, 3 * 2**61 + 5, 2**63]


@pytest.mark.parametrize("seed", [0, 7, 2**40])
def test_coreset_scalar_draws_step_the_generator_as_numpy_does(seed):
    """Scalar draws of a coreset's generator are made natively: the same numbers and the
    same state as NumPy's generator, mixed with draws NumPy makes, through a stored state."""
    from quilmarest.core.coreset.kcentroid import CoresetKMeans

    ref = np.random.default_rng(seed)
    c = CoresetKMeans(random_state=seed)
    for i, high in enumerate(_BOUNDS * 3):
        got, want = c._rng.integers(high), ref.integers(high)
        assert (got, type(got)) == (want, type(want)), high
        assert c._draw_int(high + 0) == int(ref.integers(high))
        if i % 4 == 3:
            assert c.to_dict(to_list=False)["rng_state"] == ref.bit_generator.state
            c = CoresetKMeans(random_state=1).set_state(c.to_dict())
    # a draw NumPy makes (a size) takes the state over, and the scalar draws follow it
    np.testing.assert_array_equal(c._rng.integers(0, 9, 5), ref.integers(0, 9, 5))
    assert c._rng.integers(3, 2**40) == ref.integers(3, 2**40)
    assert c._rng.bit_generator.state == ref.bit_generator.state
    copied = copy.deepcopy(CoresetKMeans(random_state=seed))
    assert copied._draw_int(2**63) == int(np.random.default_rng(seed).integers(2**63))
