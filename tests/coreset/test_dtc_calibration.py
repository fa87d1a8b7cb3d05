"""Decision-tree coreset weights stand for exactly the rows below: every class present keeps
its count (also a class no draw reached, and after removals), a regression draw its total."""
import numpy as np
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset import CoresetDTC
from quilmarest.core.coreset.coreset_dtr import CoresetDTR
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory

CHUNK = 1000


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(tree_module, "add_telemetry_attribute", lambda key, value: None)


def class_sums(ids, weights, y):
    ids, weights = np.asarray(ids), np.asarray(weights, dtype=float)
    return {c: float(weights[y[ids] == c].sum()) for c in np.unique(y[ids])}


def three_classes(n, seed=0, rare_at=()):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] > 0).astype(int)
    y[list(rare_at)] = 2
    return X, y


def dtc_tree(X, y, size, regression=False, **kw):
    t = tree_module.CoresetTree(coreset_cls=CoresetDTR if regression else CoresetDTC,
                                coreset_params={"random_state": 0}, chunk_size=CHUNK,
                                data_manager=DataManagerMemory(), **kw)
    t.coreset_size = size
    t.build(iter([Dataset(np.arange(len(X)), X, y, None)]))
    return t


@pytest.mark.parametrize("size", [1, 2, 5])
def test_a_class_no_draw_reached_keeps_its_count(size):
    X, y = three_classes(400, rare_at=[7])
    c = CoresetDTC(random_state=1).build(X, y, coreset_size=size)
    got = class_sums(c.idxs, c.weights, y)
    assert got == pytest.approx({0: np.sum(y == 0), 1: np.sum(y == 1), 2: 1.0})


def test_the_last_partial_chunk_keeps_every_class():
    # the buffer of 100 rows gets 2 rows of 20 asked per chunk; its one row of class 2 stays
    X, y = three_classes(2 * CHUNK + 100, rare_at=[2 * CHUNK + 40])
    t = dtc_tree(X, y, size=20)
    buf = t.buffer_node
    assert class_sums(buf.indexes, buf.weights, y) == pytest.approx(buf.n_represents)
    assert buf.n_represents[2] == 1
    res = t.get_coreset(level=0)
    assert 2 in set(res["y"])


@pytest.mark.parametrize("with_y", [True, False])
def test_rebuild_after_removals_keeps_the_class_counts(with_y):
    X, y = three_classes(1500, seed=2, rare_at=range(0, 60))
    c = CoresetDTC(random_state=0).build(X, y, coreset_size=120)
    removed = np.arange(0, 1500, 7)
    keep = np.setdiff1d(np.arange(1500), removed)
    c.rebuild(X[keep], y[keep] if with_y else None, idxs_removed=removed, coreset_size=120)
    yk = y[keep]
    assert class_sums(c.idxs, c.weights, yk) == pytest.approx(
        {k: float(np.sum(yk == k)) for k in (0, 1, 2)})


def test_tree_removals_keep_every_node_at_its_class_counts():
    X, y = three_classes(4 * CHUNK, seed=3, rare_at=range(0, 4 * CHUNK, 40))
    t = dtc_tree(X, y, size=100, save_all=True)
    t.remove_samples(np.arange(0, 4 * CHUNK, 9), None, None, False)
    for level in t.tree:
        for nd in level:
            assert class_sums(nd.indexes, nd.weights, y) == pytest.approx(nd.n_represents)


def test_regression_weights_sum_to_the_rows_represented():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(4 * CHUNK + 300, 3))
    yr = X[:, 0] * 3 + rng.standard_t(2, size=len(X))
    for size in (30, 200):
        c = CoresetDTR(random_state=0).build(X, yr, coreset_size=size)
        assert np.sum(c.weights) == pytest.approx(len(X), rel=1e-9)
    t = dtc_tree(X, yr, size=100, regression=True)
    for nd in [n for level in t.tree for n in level] + [t.buffer_node]:
        assert np.sum(nd.weights) == pytest.approx(nd.n_represents, rel=1e-9)


def numpy_calibration(codes, dw, idxs, w):
    """The per-class scaling as NumPy's bincounts give it, or None when a class is missed."""
    dw = np.ones(len(codes)) if dw is None else dw
    known = codes >= 0
    total = np.bincount(codes[known], weights=dw[known])
    drawn = codes[idxs]
    if ((total > 0) & (np.bincount(drawn[drawn >= 0], minlength=len(total)) == 0)).any():
        return None
    keep = drawn >= 0
    got = np.bincount(drawn[keep], weights=w[keep], minlength=len(total))
    factor = np.divide(total, got, out=np.ones(len(total)), where=got > 0)
    return np.where(keep, w * factor[np.maximum(drawn, 0)], w)


@pytest.mark.parametrize("weighted", [False, True])
def test_native_calibration_is_numpys_bit_for_bit(weighted):
    from quilmarest.core._native import calibrate_draw
    rng = np.random.default_rng(5)
    seen = {"scaled": 0, "missed": 0}
    for _ in range(200):
        n, k = int(rng.integers(1, 400)), int(rng.integers(1, 6))
        codes = rng.integers(-1, k, n)
        # zero data weights: a class with rows but no weight needs no row drawn
        dw = rng.random(n) * (rng.random(n) > 0.2) if weighted else None
        m = int(rng.integers(1, n + 1))
        idxs = rng.choice(n, m, replace=False)
        w = rng.random(m) * 3
        got, want = calibrate_draw(codes, dw, idxs, w), numpy_calibration(codes, dw, idxs, w)
        if want is None:
            assert got is None
            seen["missed"] += 1
        else:
            assert got.dtype == np.float64 and got.tobytes() == want.tobytes()
            seen["scaled"] += 1
    assert min(seen.values()) > 10
    # a row outside the rows drawn from is left to the caller
    assert calibrate_draw(np.array([0, 1]), None, np.array([0, 2]), np.ones(2)) is None
