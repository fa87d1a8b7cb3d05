"""The cleaning query of the decision-tree service, on a table with 5% of its labels flipped:
the rows of largest kept loss among all the tree's nodes, exact sizes, filters, seen samples,
and the same answer whatever the build's number of jobs."""

import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import TargetField
from quilmarest.services import CoresetTreeServiceDTC

N_ROWS = 12_000


def noisy_frame(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(N_ROWS, 5))
    signal = X[:, 0] - 0.7 * X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3])
    y = (signal + 0.3 * rng.normal(size=N_ROWS) > 0).astype(int)
    flipped = rng.random(N_ROWS) < 0.05
    y[flipped] = 1 - y[flipped]
    df = pd.DataFrame(X, columns=list("abcde"))
    df["label"] = y
    return df, flipped


def service(path, purpose="training", n_jobs=None):
    df, _ = noisy_frame()
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("label")},
                              optimized_for=purpose, coreset_params={"random_state": 0},
                              working_directory=str(path))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df([df.iloc[:5000], df.iloc[5000:]], n_jobs=n_jobs, verbose=0)
    return s


@pytest.fixture(scope="module")
def services(tmp_path_factory):
    made = {p: service(tmp_path_factory.mktemp(p), p) for p in ("training", "cleaning")}
    yield made
    for s in made.values():
        s._cleanup()


@pytest.fixture
def built(services):
    for s in services.values():
        s.trees[0].seen_cleaning_samples = np.array([], dtype=np.int64)
    return services


def kept_scores(tree):
    """Every row the tree's nodes hold, with the score its node kept."""
    nodes = [n for level in tree.tree for n in level if n is not None] + [tree.buffer_node]
    ids = np.concatenate([np.asarray(n.indexes) for n in nodes if n is not None])
    sc = np.concatenate([n.coreset.get_scores_selected() for n in nodes if n is not None])
    ids, first = np.unique(ids, return_index=True)
    return ids, sc[first]


@pytest.mark.parametrize("purpose, precision, recall", [("training", 0.8, 0.45),
                                                        ("cleaning", 0.8, 0.6)])
def test_a_size_takes_the_rows_of_largest_kept_loss_of_all_levels(built, purpose, precision,
                                                                   recall):
    s = built[purpose]
    tree = s.trees[0]
    _, flipped = noisy_frame()
    k = int(flipped.sum())
    # the tree's own scan stops at the first level holding k rows
    walk = tree.get_cleaning_samples(size=k, ignore_seen_samples=False,
                                     max_tree_level=len(tree.tree))["idx"]
    res = s.get_cleaning_samples(size=k)
    idx = np.asarray(res["idx"])
    assert len(idx) == len(np.unique(idx)) == k
    ids, sc = kept_scores(tree)
    np.testing.assert_array_equal(np.sort(idx), np.sort(ids[np.argsort(-sc, kind="stable")[:k]]))
    assert flipped[idx[:100]].mean() >= precision and flipped[idx].mean() >= recall
    # as many flipped rows as the scan that stops early finds, class by class (within 1%)
    assert flipped[idx].sum() >= flipped[np.asarray(walk)].sum() - k // 100
    # most important first
    assert np.all(np.diff(np.asarray(res["importance"])) <= 0)
    assert np.isin(idx, tree.seen_cleaning_samples).all()
    # the next call goes on with the rows not returned yet
    more = np.asarray(s.get_cleaning_samples(size=k // 2)["idx"])
    assert len(more) == k // 2 and not np.isin(more, idx).any()


def test_filters_narrow_the_ranked_candidates(built):
    s = built["training"]
    ids, sc = kept_scores(s.trees[0])
    best = ids[np.argsort(-sc, kind="stable")]
    pick = best[::3][:400]
    res = s.get_cleaning_samples(size=50, select_from_indices=pick, ignore_indices=pick[:10],
                                 ignore_seen_samples=False)
    np.testing.assert_array_equal(np.sort(res["idx"]), np.sort(pick[10:60]))
    ones = s.get_cleaning_samples(size=30, class_size={1: "any"}, ignore_seen_samples=False)
    assert len(ones["idx"]) == 30 and set(np.asarray(ones["y"]).tolist()) == {1}
    assert len(s.trees[0].seen_cleaning_samples) == 0


def test_the_answer_does_not_depend_on_the_jobs(tmp_path):
    got = []
    for n_jobs in (1, 3):
        s = service(tmp_path / str(n_jobs), n_jobs=n_jobs)
        try:
            got.append((kept_scores(s.trees[0]), s.get_cleaning_samples(size=300)["idx"]))
        finally:
            s._cleanup()
    (ids_a, sc_a), idx_a = got[0]
    (ids_b, sc_b), idx_b = got[1]
    np.testing.assert_array_equal(ids_a, ids_b)
    np.testing.assert_array_equal(sc_a, sc_b)
    np.testing.assert_array_equal(idx_a, idx_b)


def test_a_fresh_coreset_over_the_pool_ranks_it_with_class_shares(built, monkeypatch):
    from quilmarest.core.coreset.coreset_dtc import CoresetDTC

    s = built["training"]
    tree = s.trees[0]
    calls = []
    rank = CoresetDTC.get_cleaning_samples

    def spy(self, size=None, class_size=None, sample_all=None):
        calls.append(dict(n=self.n_samples, size=size, class_size=class_size,
                          given=self.row_loss.copy()))
        return rank(self, size, class_size, sample_all)

    monkeypatch.setattr(CoresetDTC, "get_cleaning_samples", spy)
    res = tree.get_cleaning_samples(size=300, ignore_seen_samples=False, max_tree_level=9)
    (call,) = calls
    y = np.asarray(res["y"])
    # the size spread over the classes, as many of each as the answer holds
    assert call["size"] is None and sum(call["class_size"].values()) == 300 == len(y)
    assert call["class_size"] == {c: int(np.sum(y == c)) for c in call["class_size"]}
    # the pool's rows scored by the loss their nodes kept (models that did not see them)
    ids, sc = kept_scores(tree)
    pos = np.searchsorted(ids, res["idx"])
    np.testing.assert_allclose(np.sort(call["given"])[::-1][:1], sc[pos].max())
    assert np.all(np.diff(np.asarray(res["importance"])) <= 0)


def test_noise_in_one_class_is_found_first(tmp_path):
    rng = np.random.default_rng(1)
    df, _ = noisy_frame(seed=3)
    # clean labels, then 5% of the rows, all of class 0, flipped into class 1
    signal = df["a"] - 0.7 * df["b"] * df["c"] + np.sin(2 * df["d"])
    y = (signal.to_numpy() > 0).astype(int)
    flipped = np.zeros(N_ROWS, dtype=bool)
    flipped[rng.choice(np.flatnonzero(y == 0), int(0.05 * N_ROWS), replace=False)] = True
    df["label"] = np.where(flipped, 1, y)
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("label")},
                              coreset_params={"random_state": 0}, working_directory=str(tmp_path))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s.build_from_df(df, verbose=0)
        res = s.get_cleaning_samples(size=int(flipped.sum()))
    finally:
        s._cleanup()
    idx = np.asarray(res["idx"])
    assert len(idx) == flipped.sum()
    assert flipped[idx[:100]].mean() >= 0.7


def test_the_default_regression_tree_finds_what_the_cleaning_tree_finds(tmp_path):
    from quilmarest.services import CoresetTreeServiceDTR

    rng = np.random.default_rng(2)
    X = rng.normal(size=(N_ROWS, 4))
    y = X[:, 0] - X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + 0.3 * rng.normal(size=N_ROWS)
    rows = rng.choice(N_ROWS, N_ROWS // 50, replace=False)
    y[rows] = y[np.roll(rows, 1)]  # 2% of the targets shuffled among themselves
    corrupted = np.zeros(N_ROWS, dtype=bool)
    corrupted[rows] = True
    df = pd.DataFrame(X, columns=list("abcd"))
    df["t"] = y
    found = {}
    for purpose in ("training", "cleaning"):
        s = CoresetTreeServiceDTR(data_params={"target": TargetField("t")}, optimized_for=purpose,
                                  coreset_params={"random_state": 0},
                                  working_directory=str(tmp_path / purpose))
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                s.build_from_df(df, verbose=0)
            res = s.get_cleaning_samples(size=2 * len(rows))
        finally:
            s._cleanup()
        assert len(res["idx"]) == 2 * len(rows)
        assert np.all(np.diff(np.asarray(res["importance"])) <= 0)
        found[purpose] = corrupted[np.asarray(res["idx"])].sum()
    assert found["cleaning"] >= 0.5 * len(rows)
    assert found["training"] >= 0.9 * found["cleaning"]


@pytest.mark.parametrize("chunk_size", [5000, 1000])  # all rows in the buffer; three leaves
def test_rows_without_kept_losses_are_ranked_by_a_pilot_that_did_not_see_them(tmp_path,
                                                                             chunk_size):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(3000, 4))
    y = (X[:, 0] - X[:, 1] > 0).astype(int)
    flipped = rng.random(3000) < 0.05
    df = pd.DataFrame(X, columns=list("abcd"))
    df["label"] = np.where(flipped, 1 - y, y)
    s = CoresetTreeServiceDTC(data_params={"target": TargetField("label")},
                              chunk_size=chunk_size, coreset_params={"random_state": 0},
                              working_directory=str(tmp_path))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s.build_from_df(df, verbose=0)
            res = s.get_cleaning_samples(size=100)
    finally:
        s._cleanup()
    idx = np.asarray(res["idx"])
    assert len(np.unique(idx)) == 100
    assert np.all(np.diff(np.asarray(res["importance"])) <= 0)
    assert flipped[idx].mean() >= 0.9


def text_ids(n, form):
    ids = np.array([f"s{v:05d}" for v in range(n)])
    return {"object": ids.astype(object), "string": pd.array(ids, dtype="string"),
            "numpy text": ids}[form]


@pytest.mark.parametrize("form, order, manager, state", [
    ("object", ("training", "cleaning"), "default", "fresh"),
    ("string", ("cleaning", "training"), "memory", "fresh"),
    ("numpy text", ("training", "cleaning"), "memory", "loaded"),
    ("object", ("cleaning", "training"), "default", "loaded"),
    ("string", ("training", "cleaning"), "default", "loaded"),
    ("numpy text", ("cleaning", "training"), "default", "fresh"),
])
def test_text_ids_are_marked_seen_in_every_tree(config, tmp_path, form, order, manager, state):
    from quilmarest.data import DataManagerMemory
    from quilmarest.data.common import IndexField

    from .realdata import dtc_kwargs, frame

    df = frame(1200, seed=5)
    df["id"] = text_ids(len(df), form)
    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    made = [CoresetTreeServiceDTC(**dtc_kwargs(
        tmp_path, optimized_for=list(order),
        data_params={"target": TargetField("y"), "index": IndexField("id")}, **kw))]
    try:
        s = made[0]
        s.build_from_df(df, verbose=0)
        first = s.get_cleaning_samples(size=30)["idx"]
        if state == "loaded":
            s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                           working_directory=str(tmp_path / "again"))
            made.append(s)
        second = s.get_cleaning_samples(size=30)["idx"]
        returned = set(first) | set(second)
        assert len(first) == len(second) == 30 and len(returned) == 60
        assert returned <= set(df["id"].astype(str))
        for tree in s.trees:
            assert set(np.asarray(tree.seen_cleaning_samples).tolist()) == returned
        # the marks are kept by value: unmarked, the first answer comes back
        s.set_seen_indication(False, indices=list(first))
        for tree in s.trees:
            assert set(np.asarray(tree.seen_cleaning_samples).tolist()) == set(second)
        assert set(s.get_cleaning_samples(size=30)["idx"]) == set(first)
    finally:
        for m in made:
            m._cleanup()
