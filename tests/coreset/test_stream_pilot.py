"""The stream pilot of decision-tree coreset trees: one model for all chunks of a build, fitted
on a bounded sample of the rows seen and cross-fitted by sample id."""

import numpy as np
import pytest

import quilmarest.core.coreset.coreset_dtc as dtc
from quilmarest.core.coreset import CoresetDTC, CoresetDTR
from quilmarest.core.coreset.coreset_dtc import StreamPilot
from quilmarest.data.common import Dataset


def batch(n=3000, seed=0, kind="binary", first_id=0):
    """Rows with gaps and a target that depends on the features, ids from `first_id`."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 5))
    signal = X[:, 0] - 0.7 * X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3])
    X[rng.random(X.shape) < 0.03] = np.nan
    if kind == "regression":
        y = 3.0 * signal + rng.normal(size=n)
    elif kind == "binary":
        y = np.where(signal + 0.5 * rng.normal(size=n) > 0, "yes", "no").astype(object)
    elif kind == "many":
        # more classes than a pilot models: ten large ones by the signal, 50 small ones
        y = np.digitize(signal + 0.3 * rng.normal(size=n), np.linspace(-2, 2, 9))
        small = rng.random(n) < 0.25
        y[small] = 10 + rng.integers(0, MANY - 10, int(small.sum()))
    else:
        y = np.digitize(signal + 0.3 * rng.normal(size=n), [-0.7, 0.0, 0.7])
    return Dataset(ind=np.arange(first_id, first_id + n), X=X, y=y)


MANY = 60


def text_ids(ds):
    """The batch with its ids as texts."""
    return ds._replace(ind=np.array([f"r{i:07d}é" for i in ds.ind], dtype=object))


def advance(batches, kind="binary", n_jobs=None, seed=0):
    pilot = None
    for ds in batches:
        pilot = StreamPilot.advance(pilot, ds, kind == "regression", seed, n_jobs)
    return pilot


def scores(pilot, ds):
    return pilot.score(ds.X, ds.y, ds.ind)


def changed(ds, rows, kind):
    """The batch with the targets of `rows` changed."""
    y = np.array(ds.y, copy=True)
    if kind == "regression":
        y[rows] += 50.0
    elif kind == "binary":
        y[rows] = np.where(y[rows] == "yes", "no", "yes")
    else:
        y[rows] = (y[rows] + 1) % (MANY if kind == "many" else 4)
    return ds._replace(y=y)


@pytest.mark.parametrize("kind", ["binary", "four", "regression", "many"])
def test_a_row_is_scored_by_a_model_that_never_saw_its_target(kind):
    ds = batch(kind=kind)
    pilot = advance([ds], kind)
    fold = pilot.fold_of(ds.ind)
    assert set(np.unique(fold)) == set(range(dtc._STREAM["folds"]))
    # the targets of every row of fold 0 change: the rows of fold 0, scored against their
    # first targets, get exactly the values they had; the other folds' models learnt the change
    other = advance([changed(ds, fold == 0, kind)], kind)
    before, after = scores(pilot, ds), scores(other, ds)
    np.testing.assert_array_equal(after[:, fold == 0], before[:, fold == 0])
    assert not np.allclose(after[:, fold != 0], before[:, fold != 0])
    # a good model: the rows it gets wrong are the rows of largest loss
    assert before.shape == (3, len(ds.ind)) and np.isfinite(before).all() and (before >= 0).all()
    if kind == "many":
        return  # a neighbouring class is no mistake there
    flipped = changed(ds, np.arange(0, len(ds.ind), 20), kind)
    loss = scores(pilot, flipped)[0]
    assert np.mean(loss[::20]) > 3 * np.mean(np.delete(loss, np.s_[::20]))


@pytest.mark.parametrize("ids", ["integers", "texts"])
def test_batches_order_and_threads_do_not_change_the_pilot(ids):
    a, b = batch(seed=1), batch(seed=2, first_id=5000)
    if ids == "texts":
        a, b = text_ids(a), text_ids(b)
    whole = Dataset(*(np.concatenate([fa, fb]) if fa is not None else None
                      for fa, fb in zip(a, b)))
    one = advance([whole])
    both = [advance([a, b]), advance([b, a]), advance([whole], n_jobs=4),
            advance([a, b], n_jobs=4)]
    for pilot in both:
        # the second batch doubles the rows seen: the pilot is fitted again on all kept rows
        assert pilot.fitted_at == pilot.seen == 6000
        np.testing.assert_array_equal(scores(pilot, whole), scores(one, whole))


def test_kept_rows_are_bounded_and_fits_follow_the_rows_seen(monkeypatch):
    monkeypatch.setitem(dtc._STREAM, "rows", 1000)
    parts = [batch(n, seed=i, first_id=10_000 * i) for i, n in enumerate((600, 200, 400, 3600))]
    pilots = [advance(parts[:1])]
    for ds in parts[1:]:
        pilots.append(StreamPilot.advance(pilots[-1], ds, False, 0))
    # kept: the rows of smallest id hash among all rows seen, whatever the batches
    ids = np.concatenate([p.ind for p in parts])
    h = dtc.pilot_hash(ids, pilots[-1]._salt(dtc._KEEP_SALT))
    np.testing.assert_array_equal(pilots[-1].kept[0], ids[np.argsort(h)[:1000]])
    assert [len(p.kept[0]) for p in pilots] == [600, 800, 1000, 1000]
    # fitted at the first batch, when the kept rows have grown by half and when the rows seen
    # have grown fourfold; instances never change
    assert [(p.fitted_at, p.fitted_rows) for p in pilots] == [(600, 600), (600, 600),
                                                              (1200, 1000), (4800, 1000)]
    assert pilots[1].model is pilots[0].model and pilots[1].kept is not pilots[0].kept
    assert pilots[2].model is not pilots[1].model


def test_a_class_the_pilot_has_not_seen():
    ds = batch(kind="four")
    pilot = advance([ds], "four")
    new = ds._replace(y=np.where(np.arange(len(ds.y)) % 10 == 0, 9, ds.y))
    loss = scores(pilot, new)[0]
    # a class never seen is as unlikely as one row among the fold model's rows
    assert loss[::10].min() == pytest.approx(np.log(1 + 0.8 * len(ds.y)), rel=0.02)
    # a batch bringing a new class fits the pilot again, whatever the rows seen
    again = StreamPilot.advance(pilot, batch(200, seed=3, kind="four", first_id=10**6)
                                ._replace(y=np.full(200, 9)), False, 0)
    assert again.model is not pilot.model and 9 in again.classes


@pytest.mark.parametrize("bad", ["ids neither integers nor texts", "no target", "text features"])
def test_batches_that_feed_no_pilot(bad):
    ds = batch()
    if bad == "ids neither integers nor texts":
        ds = ds._replace(ind=np.array([f"r{i}".encode() for i in ds.ind], dtype=object))
    elif bad == "no target":
        ds = ds._replace(y=None)
    else:
        ds = ds._replace(X=np.full(ds.X.shape, "a", dtype=object))
    assert StreamPilot.advance(None, ds, False, 0) is None


def test_text_ids_feed_the_pilot_by_a_fixed_hash_of_their_bytes():
    # the keys of texts are the same in every process and on every machine
    texts = np.array(["", "a", "r0001234", "r00012345", "日本", "a\x00"], dtype=object)
    assert dtc.pilot_text_keys(texts).tolist() == [
        3220344897584144929, 9110145845580220759, 7651469747248992934, 8153658327152197101,
        4956466173703970847, -4593248300046815003]
    assert dtc.pilot_text_keys(np.array(["a", 1], dtype=object)) is None
    # a batch of text ids feeds the pilot as the batch of their keys as integer ids does:
    # the same rows kept, folds and scores
    a, b = text_ids(batch(seed=1)), text_ids(batch(seed=2, first_id=5000))
    keyed = [ds._replace(ind=dtc.pilot_text_keys(ds.ind)) for ds in (a, b)]
    by_text, by_keys = advance([a, b]), advance(keyed)
    assert by_text.fitted_at == by_text.seen == 6000
    np.testing.assert_array_equal(by_text.kept[0], by_keys.kept[0])
    np.testing.assert_array_equal(by_text.fold_of(a.ind), by_keys.fold_of(keyed[0].ind))
    np.testing.assert_array_equal(scores(by_text, a), scores(by_keys, keyed[0]))
    # fixed-width texts are the same ids
    np.testing.assert_array_equal(scores(by_text, a._replace(ind=a.ind.astype(str))),
                                  scores(by_text, a))


def test_coresets_take_the_pilot_values_of_their_chunk():
    ds = batch(kind="regression")
    pilot = advance([ds], "regression")
    chunk = Dataset(*(None if f is None else f[:800] for f in ds))
    c = CoresetDTR(random_state=0).use_pilot(pilot, chunk)
    c.compute_sensitivities(chunk.X, chunk.y)
    np.testing.assert_array_equal(np.vstack([c.row_loss, c.row_grad, c.row_hess]),
                                  scores(pilot, chunk))
    # other columns than the pilot's: the chunk fits its own
    c = CoresetDTC(random_state=0).use_pilot(advance([batch()]), chunk._replace(X=chunk.X[:, :3]))
    assert c._given is None
    # the estimation road keeps its own statistics
    assert CoresetDTC.stream_pilot(None, batch(), {"enable_estimation": True}) is None
    assert CoresetDTC.stream_pilot(None, batch(), {"algorithm": "lightweight"}) is None


@pytest.mark.parametrize("n_classes", [3, 10, 32, 33, 100, 1000, 10**5])
@pytest.mark.parametrize("d", [1, 12, 500])
def test_a_fit_stays_within_its_work_whatever_the_classes(n_classes, d):
    rows, rounds = StreamPilot(False, 0)._limits(n_classes, d)
    modelled = min(n_classes, dtc._STREAM["classes"])
    assert rows * modelled * rounds <= dtc._STREAM["work"]
    assert rounds >= dtc._STREAM["min_rounds"] and rows >= min(dtc._STREAM["min_fit_rows"],
                                                              dtc._STREAM["values"] // d)


def test_many_classes_share_one_score_and_keep_their_share_of_it():
    ds = batch(kind="many")
    pilot = advance([ds], "many")
    assert len(pilot.classes) == MANY
    assert pilot.model["K"] == dtc._STREAM["classes"] < MANY
    loss, grad, hess = scores(pilot, ds)
    small = ds.y >= 10
    assert np.isfinite(loss).all() and loss[small].mean() > loss[~small].mean() + 2
    # two pooled classes of one fold: the same probability of the pool, each class its share of
    # it from the fold's training rows (plus one)
    fold = pilot.fold_of(ds.ind)
    r = int(np.flatnonzero(fold == 0)[0])
    counts = np.bincount(ds.y[fold != 0], minlength=MANY)
    c1, c2 = np.argsort(counts, kind="stable")[:2]
    one = ds._replace(ind=ds.ind[[r, r]], X=ds.X[[r, r]], y=np.array([c1, c2]))
    got = scores(pilot, one)
    np.testing.assert_array_equal(got[1:, 0], got[1:, 1])
    assert got[0, 1] - got[0, 0] == pytest.approx(np.log((counts[c1] + 1) / (counts[c2] + 1)))


@pytest.mark.parametrize("kind", ["binary", "four", "regression", "many"])
def test_scores_follow_the_fold_trees_row_by_row(kind):
    """The fold model's trees walked one node at a time (a missing value goes right)."""
    ds = batch(kind=kind)
    pilot = advance([ds], kind)
    m = pilot.model
    rows = np.arange(0, len(ds.ind), 7)
    X, ids, fold = ds.X[rows], ds.ind[rows], pilot.fold_of(ds.ind[rows])
    K = m["K"]
    F = np.zeros((len(rows), K))
    for r, f in enumerate(fold):
        F[r] = m["base"][f * K:(f + 1) * K]
        t0, t1 = m["tree_root"][f], m["tree_root"][f + 1]
        for t in range(t0, t1):
            node = m["tree_start"][t]
            while m["feat"][node] >= 0:
                go_left = X[r, m["feat"][node]] < m["thr"][node]
                node = m["left"][node] if go_left else m["right"][node]
            F[r, (t - t0) % K] += m["value"][node]
    loss = scores(pilot, ds)[0][rows]
    y = np.asarray(ds.y)[rows]
    if kind == "regression":
        z = (y - m["y_mu"][fold]) / m["y_sd"][fold]
        expect = (F[:, 0] - z) ** 2
    elif kind == "binary":
        p = 1.0 / (1.0 + np.exp(-F[:, 0]))
        expect = -np.log(np.where(y == "yes", p, 1.0 - p))
    else:
        codes = np.searchsorted(pilot.classes, y)
        if len(m["class_of"]):
            at = fold * m["n_classes"] + codes
            modelled, shift = m["class_of"][at], m["class_shift"][at]
        else:
            modelled, shift = codes, 0.0
        P = np.exp(F - F.max(axis=1, keepdims=True))
        P /= P.sum(axis=1, keepdims=True)
        expect = -np.log(P[np.arange(len(rows)), modelled]) + shift
    np.testing.assert_allclose(loss, expect, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("code", [-2, MANY, 10**6])
def test_scoring_refuses_class_codes_the_pilot_does_not_have(code):
    ds = batch(300, kind="many")
    pilot = advance([ds], "many")
    codes = np.searchsorted(pilot.classes, ds.y)
    codes[3] = code
    with pytest.raises(ValueError, match="class codes"):
        dtc.pilot_score(pilot.model, ds.X, ds.ind, codes, None)


@pytest.mark.parametrize("kind", ["binary", "four", "regression"])
def test_a_fit_on_many_threads_is_the_one_thread_fit(kind):
    """The cuts and bins of the columns are made side by side and the folds fitted on
    threads of their own: the model of one thread."""
    ds = batch(16_000, seed=4, kind=kind)
    one, many = (advance([ds], kind, n_jobs=j).model for j in (1, 12))
    assert one.keys() == many.keys()
    for key in one:
        np.testing.assert_array_equal(np.asarray(many[key]), np.asarray(one[key]), err_msg=key)


@pytest.mark.parametrize("dtype", [np.int64, np.int16, np.uint8, np.uint64])
def test_integer_targets_coded_natively_score_as_their_codes(dtype):
    """Integer targets are coded against the pilot's classes inside the scoring pass: the
    values of the codes NumPy gives, a class the pilot does not know scored as unseen (-1)."""
    pilot = advance([batch(2000, kind="four")], "four")
    ds = batch(500, seed=1, kind="four", first_id=5000)
    y = ds.y.astype(np.int64)
    y[[3, 40, 41]] = [7, 9, 7]  # classes the pilot never saw
    codes = np.searchsorted(pilot.classes, y)
    codes = np.where(pilot.classes[np.minimum(codes, len(pilot.classes) - 1)] == y, codes, -1)
    want = dtc.pilot_score(pilot.model, ds.X, ds.ind, codes, None)
    got = scores(pilot, ds._replace(y=y.astype(dtype)))
    assert got.shape == (3, 500)
    np.testing.assert_array_equal(got, want)
    assert not np.array_equal(got[:, 3], scores(pilot, ds)[:, 3])
