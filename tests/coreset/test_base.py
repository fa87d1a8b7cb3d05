"""CoresetBase: sensitivity sampling, weights, state dictionary."""
import numpy as np
import pytest

from quilmarest.core.coreset._base import CoresetBase, unique


class Fixed(CoresetBase):
    """A coreset whose sensitivity is a given column of X."""

    def __init__(self, *, random_state=None, **kwargs):
        super().__init__(random_state=random_state)
        self._algorithm = "fixed"
        self.sensitivity_kwargs = kwargs

    def sensitivity(self, X, y=None, w=None):
        return np.asarray(X)[:, 0]


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    s = rng.random(1000) ** 3 + 0.01
    f = rng.normal(size=1000) + 2
    w = rng.random(1000) + 0.5
    return s[:, None], f, w


@pytest.mark.parametrize("replace", [True, False])
def test_weighted_sums_are_unbiased(data, replace):
    X, f, w = data
    c = Fixed(random_state=1).compute_sensitivities(X, w=w)
    estimates = []
    for _ in range(300):
        idx, wt = c.sample(coreset_size=100, replace=replace)
        estimates.append((wt * f[idx]).sum())
    assert np.mean(estimates) == pytest.approx((w * f).sum(), rel=0.02)
    if not replace:
        assert len(idx) == 100 and len(np.unique(idx)) == 100


def test_duplicates_kept_or_merged(data):
    X, _, w = data
    kept = Fixed(random_state=2).compute_sensitivities(X, w=w).sample(coreset_size=300, replace=True,
                                                                      keep_duplicates=True)
    merged = Fixed(random_state=2).compute_sensitivities(X, w=w).sample(coreset_size=300, replace=True)
    assert len(kept[0]) == 300 and len(np.unique(merged[0])) == len(merged[0]) < 300
    assert kept[1].sum() == pytest.approx(merged[1].sum())
    np.testing.assert_array_equal(np.unique(kept[0]), merged[0])


def test_seeded_sample_repeats(data):
    X, _, w = data
    a = Fixed(random_state=9).compute_sensitivities(X, w=w).sample(coreset_size=50)
    b = Fixed(random_state=9).compute_sensitivities(X, w=w).sample(coreset_size=50)
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


def test_seeds_give_numpys_generator_and_unseeded_coresets_draw_apart():
    # a seed's generator is np.random.default_rng's, whenever it is first used
    for seed in (0, 9):
        c = Fixed(random_state=seed)
        np.testing.assert_array_equal(c._rng.integers(0, 2**63, 3),
                                      np.random.default_rng(seed).integers(0, 2**63, 3))
    # without a seed each coreset takes fresh entropy: past one read of it too
    draws = {int(Fixed()._rng.integers(2**63)) for _ in range(600)}
    assert len(draws) == 600
    # a forked child does not draw what its parent draws
    import os
    Fixed()._rng  # the parent holds entropy read beforehand
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, str(int(Fixed()._rng.integers(2**63))).encode())
        os._exit(0)
    os.close(w)
    child = int(os.read(r, 64))
    os.close(r)
    os.waitpid(pid, 0)
    assert child != int(Fixed()._rng.integers(2**63))


def test_deterministic_part_and_options(data):
    X, _, w = data
    c = Fixed(random_state=3).compute_sensitivities(X, w=w)
    top = np.argsort(-X[:, 0])[:20]
    idx, wt = c.sample(coreset_size=100, deterministic_size=20, order=None)
    np.testing.assert_array_equal(np.sort(idx[:20]), np.sort(top))
    np.testing.assert_allclose(wt[:20], w[idx[:20]])
    idx, wt = c.sample(coreset_size=100, deterministic_size=0.2, sum_to_previous=True)
    assert set(top) <= set(idx) and wt.sum() == pytest.approx(w.sum())
    assert (np.diff(idx) >= 0).all()
    with pytest.raises(ValueError):
        c.sample(coreset_size=10, det_weights_behaviour="other")
    with pytest.raises(ValueError):
        c.sample(coreset_size=-1)


def test_size_at_least_rows_returns_everything(data):
    X, _, w = data
    idx, wt = Fixed().compute_sensitivities(X[:30], w=w[:30]).sample(coreset_size=30)
    np.testing.assert_array_equal(idx, np.arange(30))
    np.testing.assert_array_equal(wt, w[:30])


def test_zero_and_infinite_sensitivities():
    s = np.array([0.0] * 8 + [np.inf, 1.0])
    idx, wt = Fixed(random_state=0).compute_sensitivities(s[:, None]).sample(coreset_size=3)
    assert 8 in idx and 9 in idx and set(idx) <= {8, 9}
    with pytest.raises(ValueError):
        Fixed().compute_sensitivities(np.array([[np.nan], [1.0]])).sample(coreset_size=1)
    with pytest.raises(ValueError):
        Fixed().sample(coreset_size=1)


def test_state_round_trip(data):
    X, _, w = data
    c = Fixed(random_state=5, alpha=1).compute_sensitivities(X, w=w)
    c.sample(coreset_size=40)
    d = c.to_dict()
    assert isinstance(d["sensitivities"], list) and isinstance(d["idxs"], list)
    back = Fixed.from_dict(d)
    np.testing.assert_array_equal(back.idxs, c.idxs)
    assert back.sensitivity_kwargs == {"alpha": 1} and back.algorithm == "fixed"
    # the random stream continues where it was
    np.testing.assert_array_equal(back.sample(coreset_size=40)[0], c.sample(coreset_size=40)[0])
    assert set(c.to_dict(sensi_only=True)) == {"sensitivities"}
    c.keep_selected_only = True
    assert c.to_dict()["sensitivities"] is None
    assert c.to_dict(use_keep_selected_only=False)["sensitivities"] is not None
    assert Fixed.from_dict({}).sensitivities is None


def test_build_clear_and_helpers(data):
    X, _, w = data
    c = Fixed(random_state=1)
    c.build(X=X, y=None, w=w, new_state=None, from_coresets=None, coreset_size=30, fair="training")
    idx, wt = c.get_index_weights()
    assert 0 < len(idx) <= 30
    np.testing.assert_array_equal(c.get_sensitivities_selected(), X[idx, 0])
    np.testing.assert_allclose(c.w_dot_X(np.ones((2, 2)), w=np.array([4.0, 9.0])), [[2, 2], [3, 3]])
    c.clear()
    assert c.sensitivities is None and c.idxs is None
    with pytest.raises(ValueError):
        c._check_estimation_requirements()


def test_build_from_chunk_state_keeps_caller_flags(data):
    X, _, w = data
    chunk = Fixed(random_state=1).compute_sensitivities(X, w=w)
    state = chunk.to_dict(with_important=True, use_keep_selected_only=False)
    c = Fixed(random_state=1)
    c.keep_selected_only = True
    c.safe_mode = True
    c.build(X=X, w=w, new_state=state, coreset_size=20)
    assert c.keep_selected_only and c.safe_mode
    np.testing.assert_array_equal(c.sensitivities, chunk.sensitivities)


def test_older_sample_form(data):
    X, _, w = data
    c = Fixed(random_state=4)
    c.sample_kwargs["coreset_size"] = 25
    idx, wt = c.sample(X, w=w, replace=False)
    assert len(idx) == 25 and c.n_samples == 1000


def test_unique():
    np.testing.assert_array_equal(unique(np.array([3, 1, 3])), [1, 3])
    values, counts = unique(np.array(["b", "a", "b"]), return_counts=True)
    assert list(values) == ["a", "b"] and list(counts) == [1, 2]
    values, counts = unique(np.array([1, "a", 1], dtype=object), return_counts=True)
    assert dict(zip(values, counts)) == {1: 2, "a": 1}


@pytest.mark.parametrize("size,det", [(1, None), (100, None), (500, 0.1), (999, 30)])
def test_size_is_honoured_with_distinct_rows(data, size, det):
    X, _, w = data
    idx, wt = Fixed(random_state=6).compute_sensitivities(X, w=w).sample(
        coreset_size=size, deterministic_size=det)
    assert len(idx) == len(np.unique(idx)) == size
    assert (wt > 0).all()


def test_inclusion_probabilities_are_capped_and_sum_to_the_size():
    from quilmarest.core._native import inclusion_probabilities

    p = np.array([0.5, 0.3, 0.1, 0.05, 0.05])
    pi = inclusion_probabilities(p, 3)
    assert pi.sum() == pytest.approx(3) and pi.max() == 1.0
    np.testing.assert_allclose(pi[:2], 1.0)
    np.testing.assert_allclose(pi[2:], p[2:] / p[2:].sum())


def test_deterministic_size_one_takes_all_of_the_sample_by_rank(data):
    X, _, w = data
    idx, wt = Fixed(random_state=3).compute_sensitivities(X, w=w).sample(
        coreset_size=100, deterministic_size=1.0)
    np.testing.assert_array_equal(idx, np.sort(np.argsort(-X[:, 0], kind="stable")[:100]))
    np.testing.assert_allclose(wt, w[idx])


@pytest.mark.parametrize("selected_only", [False, True])
@pytest.mark.parametrize("shuffled", [False, True])
def test_align_rows_lines_the_state_up_with_the_kept_ids(selected_only, shuffled):
    """Rows named by ids in any order: the kept rows' state is the one of those ids, in the
    order of `keep_ids` (ascending ids take no sort); ids the coreset was not built on are
    refused, and keeping every row in place leaves the state as it is."""
    from quilmarest.core.coreset import CoresetDTC

    rng = np.random.default_rng(4)
    X = rng.normal(size=(400, 3))
    y = (X[:, 0] > 0).astype(int)
    ids = np.arange(1000, 1400) * 3
    if shuffled:
        perm = rng.permutation(400)
        X, y, ids = X[perm], y[perm], ids[perm]
    w = rng.uniform(0.5, 2.0, 400)
    c = CoresetDTC(random_state=0).build(X, y, w, coreset_size=60)
    keep = np.sort(ids[np.unique(c.idxs)]) if selected_only else ids[rng.permutation(400)[:250]]
    pos = {v: i for i, v in enumerate(ids.tolist())}
    at = np.array([pos[v] for v in keep.tolist()])
    sens, codes, loss = c.sensitivities.copy(), c.class_codes.copy(), c.row_loss.copy()
    c.align_rows(ids, keep, selected_only=selected_only)
    assert len(c.sensitivities) == len(keep)
    np.testing.assert_array_equal(c.class_codes, codes[at])
    # the pilot values of the rows taken are kept in single precision
    assert c.row_loss.dtype == np.float32
    np.testing.assert_array_equal(c.row_loss, loss[at].astype(np.float32))
    if not selected_only:
        np.testing.assert_array_equal(c.sensitivities, sens[at])
        np.testing.assert_array_equal(c.data_weights, w[at])
    else:
        assert c.rows_selected_only and np.isclose(c.data_weights.sum(), c.weights.sum())
    with pytest.raises(ValueError, match="not built on"):
        c.align_rows(keep, np.append(keep[:3], 1), selected_only=selected_only)
    same = CoresetDTC(random_state=0).build(X, y, w, coreset_size=60)
    before = same.sensitivities
    if not shuffled:
        assert same.align_rows(ids, ids).sensitivities is before
