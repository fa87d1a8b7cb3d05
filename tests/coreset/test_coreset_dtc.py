"""The decision-tree coreset: algorithms, what its sensitivities favour, estimation, merging."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from quilmarest.core.coreset import CoresetDTC
from quilmarest.core.coreset.coreset_dtc import _SURE_SHARE

ALGORITHMS = ["unified", "lightweight", "lightweight_per_feature"]


@pytest.fixture(scope="module")
def mixed():
    """Two classes that overlap in one region only; features 0 and 1 move together except in
    a small group of class 0 (rows 0 to 39), a region no other row visits."""
    rng = np.random.default_rng(3)
    X = rng.uniform(0, 10, size=(3000, 4))
    X[:, 1] = X[:, 0] + rng.normal(0, 0.3, 3000)
    y = (X[:, 0] > 5).astype(int)
    overlap = np.abs(X[:, 0] - 5) < 1
    y[overlap] = rng.integers(0, 2, overlap.sum())
    X[:40, 0] = rng.uniform(0, 2, 40)
    X[:40, 1] = 10 - X[:40, 0]
    y[:40] = 0
    overlap[:40] = False
    return X, y, overlap


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_sensitivities_and_their_estimation(mixed, algorithm):
    X, y, _ = mixed
    c = CoresetDTC(algorithm=algorithm, enable_estimation=True, random_state=0)
    c.compute_sensitivities(X, y)
    s = c.sensitivities
    assert s.shape == (len(X),) and (s > 0).all() and s.sum() == pytest.approx(1.0)
    # the kept statistics give the rows the sensitivities they were computed with ...
    np.testing.assert_allclose(c.sensitivity(X, y, estimate=True), s, rtol=1e-9)
    # ... also after a round trip through the state dictionary in list form
    back = CoresetDTC.from_dict(c.to_dict(to_list=True))
    assert back.algorithm == algorithm
    np.testing.assert_allclose(back.sensitivity(X[:200], y[:200], estimate=True), s[:200], rtol=1e-9)
    # weights scale what a row stands for
    w = np.ones(len(X))
    w[100] = 5.0
    c2 = CoresetDTC(algorithm=algorithm, random_state=0)
    assert c2.sensitivity(X, y, w)[100] > 2 * c2.sensitivity(X, y)[100]


def test_unified_favours_hard_rows_rare_regions_and_the_small_class(mixed):
    X, y, overlap = mixed
    s = CoresetDTC(random_state=0).sensitivity(X, y)
    plain = ~overlap
    plain[:40] = False
    assert s[overlap].mean() > 2 * s[plain].mean()   # where the classes mix
    assert s[:40].mean() > 1.2 * s[plain].mean()     # a small group in a rare region
    Xs, ys = X[40:], y[40:].copy()
    ys[np.flatnonzero(ys == 1)[100:]] = 0             # 100 rows of class 1 left
    s = CoresetDTC(random_state=0).sensitivity(Xs, ys)
    assert s[ys == 1].sum() > 1.5 * (ys == 1).mean()


@pytest.mark.parametrize("share", [0.05, 0.25])
@pytest.mark.parametrize("size", [150, 600])
def test_weights_keep_the_class_priors(share, size):
    """The sample leans to hard rows and so to the small class; every draw's weights give each
    class exactly its weight in the data (the priors a model's probabilities follow), also
    draws of several rounds and after the state's round trip."""
    rng = np.random.default_rng(8)
    X = rng.normal(size=(6000, 3))
    y = (X[:, 0] + 0.8 * rng.normal(size=6000) > np.quantile(X[:, 0], 1 - share)).astype(int)
    c = CoresetDTC(random_state=0).build(X, y, coreset_size=size)
    assert (y[c.idxs] == 1).mean() > 1.25 * y.mean()
    back = CoresetDTC.from_dict(c.to_dict(to_list=True))
    idxs, weights = back.sample(coreset_size=(3, size))
    for i, w in [(c.idxs, c.weights)] + list(zip(idxs, weights)):
        assert len(i) == size
        assert w[y[i] == 1].sum() == pytest.approx((y == 1).sum())
        assert w.sum() == pytest.approx(len(X))


def test_many_integer_values_stay_classes():
    rng = np.random.default_rng(5)
    X = rng.uniform(size=(2000, 3))
    y = rng.integers(0, 100, 2000)
    c = CoresetDTC(enable_estimation=True, random_state=0)
    c.compute_sensitivities(X, y)
    assert c.estimation_params_["regression"] is False
    assert len(c.estimation_params_["classes"]) == 100


def test_choices_that_are_refused(mixed):
    X, y, _ = mixed
    with pytest.raises(ValueError, match="`algorithm` must be one of"):
        CoresetDTC(algorithm="practical")
    with pytest.raises(ValueError, match="`k` must be a positive int"):
        CoresetDTC(k=0)
    c = CoresetDTC(random_state=0)
    c.compute_sensitivities(X, y)
    with pytest.raises(ValueError, match="enable_estimation"):
        c.sensitivity(X, y, estimate=True)


def test_state_carries_settings():
    c = CoresetDTC(algorithm="lightweight", k=4, class_weight={1: 2.0}, solver="cleaning")
    back = CoresetDTC.from_dict(c.to_dict())
    assert back.algorithm == "lightweight" and back.k == 4 and back.solver == "cleaning"
    assert back.sensitivity_kwargs["class_weight"] == {1: 2.0}


def test_class_weight_moves_sensitivity_between_classes(mixed):
    X, y, _ = mixed
    base = CoresetDTC(random_state=0).sensitivity(X, y)
    heavy = CoresetDTC(random_state=0, class_weight={1: 3.0}).sensitivity(X, y)
    assert heavy[y == 1].sum() > base[y == 1].sum() + 0.05


@pytest.mark.parametrize("algorithm", ALGORITHMS)
def test_union_estimates_against_all_rows(mixed, algorithm):
    X, y, _ = mixed
    halves = []
    for part in (slice(0, 1500), slice(1500, 3000)):
        c = CoresetDTC(algorithm=algorithm, enable_estimation=True, random_state=1)
        c.compute_sensitivities(X[part], y[part])
        halves.append(c)
    merged = CoresetDTC()
    merged.union(halves)
    assert merged.algorithm == algorithm and merged.enable_estimation
    whole = CoresetDTC(algorithm=algorithm, random_state=1).sensitivity(X, y)
    est = merged.sensitivity(X, y, estimate=True)
    assert est.sum() == pytest.approx(1.0, rel=0.1)
    assert np.corrcoef(est, whole)[0, 1] > 0.6


def test_estimation_from_several_threads_at_once(mixed):
    X, y, _ = mixed
    c = CoresetDTC(enable_estimation=True, random_state=0)
    c.compute_sensitivities(X, y)
    parts = np.array_split(np.arange(len(X)), 8)
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda p: c.sensitivity(X[p], y[p], estimate=True), parts))
    np.testing.assert_allclose(np.concatenate(got), c.sensitivities, rtol=1e-9)


def test_unseen_class_and_missing_target(mixed):
    X, y, _ = mixed
    c = CoresetDTC(enable_estimation=True, random_state=0)
    c.compute_sensitivities(X, y)
    s = c.sensitivity(X[:5], np.array([7, 7, 0, 1, 7]), estimate=True)
    assert np.isfinite(s).all() and (s > 0).all()
    assert np.isfinite(c.sensitivity(X[:5], None, estimate=True)).all()
    assert CoresetDTC(random_state=0).sensitivity(X, None).sum() == pytest.approx(1.0)


def test_a_chunk_draw_takes_its_rows_of_largest_loss_for_sure(mixed):
    X, y, _ = mixed
    flipped = y.copy()
    flipped[::25] = 1 - flipped[::25]
    c = CoresetDTC(random_state=0).build(X, flipped, coreset_size=200)
    # the share taken for sure shrinks with the share of the loss the pilot leaves as noise
    explained = CoresetDTC._explained(c.row_loss, np.ones(len(y)), flipped,
                                      np.bincount(flipped).astype(float), False)
    t = int(_SURE_SHARE * explained ** 0.75 * 200)
    assert 0 < explained < 1 and t >= 40
    top = np.argsort(-c.row_loss, kind="stable")[:t]
    assert np.isin(top, c.idxs).all() and len(np.unique(c.idxs)) == 200
    # also when the draw is made on a coreset set from the state (a tree's leaf)
    back = CoresetDTC(random_state=1)
    back.set_state(c.to_dict(with_important=True, use_keep_selected_only=False, to_list=False))
    back.sample(coreset_size=200)
    assert np.isin(top, back.idxs).all()
    # a parent, which takes its rows' values from its children, draws by sensitivity alone
    parent = CoresetDTC(random_state=0)
    parent._inherited = np.vstack([c.row_loss, c.row_grad, c.row_hess])
    parent.build(X, flipped, coreset_size=200)
    assert not np.isin(top, parent.idxs).all()


@pytest.mark.parametrize("weighted", [False, True])
def test_a_draw_takes_the_explained_share_its_sensitivities_found(mixed, weighted):
    """The share of the loss the pilot explains, found when the sensitivities are mixed, goes
    with the state to the coreset that draws: the rows taken for sure are those a share
    computed again gives; rows reordered or losses replaced compute it again."""
    X, y, _ = mixed
    w = np.random.default_rng(5).uniform(0.5, 2.0, len(y)) if weighted else None
    c = CoresetDTC(random_state=0).compute_sensitivities(X, y, w)
    dw = np.ones(len(y)) if w is None else w
    want = CoresetDTC._explained(c.row_loss, dw, y, np.bincount(y, weights=dw), False)
    assert 0 < want < 1
    state = c.to_dict(with_important=True, use_keep_selected_only=False, to_list=True)
    assert state["pilot_explained"] == want
    carried = CoresetDTC(random_state=1).set_state(state)
    assert carried._mixed_explained() == want
    fresh = CoresetDTC(random_state=1).set_state(
        {k: v for k, v in state.items() if k != "pilot_explained"})
    assert fresh._mixed_explained() is None
    np.testing.assert_array_equal(np.sort(carried._sure(300, None)),
                                  np.sort(fresh._sure(300, None)))
    carried.align_rows(np.arange(len(y)), np.arange(len(y))[::-1])
    assert carried._mixed_explained() is None
    assert "pilot_explained" not in carried.to_dict()
    c.row_loss = c.row_loss.copy()
    assert c._mixed_explained() is None


def test_a_draw_of_few_rows_per_class_leans_to_uniform():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(2000, 4))
    y = np.digitize(X[:, 0] + 0.3 * rng.normal(size=2000), np.linspace(-1.5, 1.5, 9))
    spread = {}
    for size in (20, 400):
        c = CoresetDTC(random_state=0).build(X, y, coreset_size=size)
        s = c.sensitivities / np.bincount(y, weights=c.sensitivities)[y] * np.bincount(y)[y]
        spread[size] = np.std(s)
    # 20 rows for 10 classes: a tenth of the mixture's non-uniform part is left
    assert spread[20] < 0.2 * spread[400]


def _targets_of_every_kind():
    rng = np.random.default_rng(0)
    cases = []
    for dt in (np.int8, np.int16, np.int64, np.uint8, np.uint64):
        info = np.iinfo(dt)
        # narrow ranges at both ends of the type (coded by counts) and the whole type (sorted)
        for lo, hi in ((0, 2), (info.min, info.min + 3), (info.max - 3, info.max),
                       (info.min, info.max)):
            cases.append(rng.integers(lo, hi, 300, endpoint=True, dtype=dt))
    return cases + [np.array([], dtype=np.int64), np.array([5, 5, 5]),
                    rng.integers(-70000, 70000, 500), np.array([0.0, 1.0, 1.0]),
                    np.array(["b", "a", "b"], dtype=object)]


@pytest.mark.parametrize("y", _targets_of_every_kind())
def test_target_classes_and_codes_are_those_of_numpy_unique(y):
    from quilmarest.core.coreset.coreset_dtc import _classes_and_codes

    classes, codes = _classes_and_codes(y)
    want_classes, want_codes = np.unique(y, return_inverse=True)
    assert classes.dtype == want_classes.dtype
    np.testing.assert_array_equal(classes, want_classes)
    assert codes.dtype == np.int64
    np.testing.assert_array_equal(codes, want_codes.ravel())


def test_targets_are_coded_once_per_computation_and_a_state_brings_its_codes(mixed, monkeypatch):
    # A chunk's sensitivities code its targets once; its leaf, built from the chunk's state,
    # takes the state's codes and draws as a coreset coding them again would.
    from quilmarest.core.coreset import coreset_dtc

    X, y, _ = mixed
    calls = []
    coding = coreset_dtc._classes_and_codes
    monkeypatch.setattr(coreset_dtc, "_classes_and_codes", lambda a: calls.append(1) or coding(a))
    chunk = CoresetDTC(random_state=4).compute_sensitivities(X, y)
    assert len(calls) == 1
    state = chunk.to_dict(to_list=False, use_keep_selected_only=False)
    leaf = CoresetDTC(random_state=5).build(X, y, new_state=state, coreset_size=300)
    assert len(calls) == 1
    np.testing.assert_array_equal(leaf.class_codes, chunk.class_codes)
    monkeypatch.undo()
    fresh = CoresetDTC(random_state=5).build(X, y, new_state={
        k: v for k, v in state.items() if k != "class_codes"}, coreset_size=300)
    np.testing.assert_array_equal(leaf.idxs, fresh.idxs)
    np.testing.assert_array_equal(leaf.weights, fresh.weights)


@pytest.mark.parametrize("given", [False, True])
def test_the_state_keeps_the_rows_pilot_values_and_a_copy_takes_them(mixed, given):
    # The pilot values of the rows go into the state as one (3, n) array, whether they came
    # as one (the stream pilot's, given) or the node's own pilot computed them; a coreset set
    # from the state has them and draws as the first one.
    X, y, _ = mixed
    c = CoresetDTC(random_state=2)
    if given:
        rng = np.random.default_rng(1)
        c.use_pilot_rows(rng.uniform(0.1, 2.0, size=(3, len(X))))
    c.build(X, y, coreset_size=200)
    state = c.to_dict(to_list=False)
    rows = np.vstack([c.row_loss, c.row_grad, c.row_hess])
    np.testing.assert_array_equal(state["pilot_rows"], rows)
    assert np.array_equal(c.to_dict()["pilot_rows"], rows.tolist())
    copy = CoresetDTC(random_state=2).set_state(state)
    for name in ("row_loss", "row_grad", "row_hess"):
        np.testing.assert_array_equal(getattr(copy, name), getattr(c, name))
    np.testing.assert_array_equal(copy.get_pilot_selected(), c.get_pilot_selected())


@pytest.mark.parametrize("kind", ["classes", "regression"])
def test_a_target_of_pure_noise_draws_near_uniform(kind):
    """Where the pilot explains none of its loss, the hardness share goes to uniform and
    coverage: the draw's weights stay even, while a learnable target spreads them."""
    from quilmarest.core.coreset import CoresetDTR

    rng = np.random.default_rng(5)
    X = rng.normal(size=(3000, 4))
    if kind == "classes":
        cls, signal, noise = CoresetDTC, (X[:, 0] > 0.8).astype(int), rng.integers(0, 2, 3000)
    else:
        cls, signal, noise = CoresetDTR, np.exp(2 * X[:, 0]), rng.normal(size=3000)
    spread = {}
    for name, target in (("signal", signal), ("noise", noise)):
        w = cls(random_state=0).build(X, target, coreset_size=300).weights
        spread[name] = np.sum(w) ** 2 / np.sum(w ** 2) / len(w)  # effective share of the rows
    assert spread["noise"] > 0.95 and spread["signal"] < spread["noise"] - 0.05, spread
