"""Training on a sequence range with leaf refinement and resampling, on real services built
from a frame with a date column: the refinement and resampling rows come from the nodes of the
range only (the buffer node too when the range covers it); a whole-tree training still draws
from the whole tree."""

import warnings

import numpy as np
import pytest

from quilmarest.data.common import DataParams, IndexField, TargetField

from .realdata import frame

xgboost = pytest.importorskip("xgboost")

pytestmark = pytest.mark.filterwarnings("ignore")

# 100 rows a day from 2024-01-01: the rows of day d (1-based) have the ids (d - 1) * 100 on.
LAYOUTS = {
    # one leaf a day, ten leaves, no buffer
    "by_day": dict(n=1000, seq_column={"name": "day", "chunk_by": True, "granularity": "D"}),
    # five leaves of two days and a buffer holding the eleventh day
    "buffered": dict(n=1100, seq_column={"name": "day", "granularity": "D"}),
}


def text_id(row):
    """The text sample id of row `row` on the services built with text ids."""
    return f"r{row:05d}"


@pytest.fixture
def built(dtc):
    def make(layout, ids="int"):
        """A service of the layout; `ids` "text" names its rows with `text_id`."""
        shape = LAYOUTS[layout]
        df = frame(shape["n"])
        index = None
        if ids == "text":
            df["id"] = [text_id(i) for i in range(len(df))]
            index = IndexField("id")
        s = dtc(data_params=DataParams(target=TargetField("y"), seq_column=shape["seq_column"],
                                       index=index),
                chunk_sample_ratio=0.3)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s.build_from_df(df, verbose=0)
        return s

    return make


def model():
    return xgboost.XGBClassifier(n_estimators=4, max_depth=2, n_jobs=1, random_state=0)


def trace_training(s, monkeypatch):
    """Records what the refinement and resampling providers take while a model trains: the
    sample ids fetched from the data manager, and the draws of every resampling round."""
    seen = {"fetched": [], "rounds": []}
    training = [False]
    dm = s.data_manager
    fetch = dm.get_by_index

    def get_by_index(ind, *a, **k):
        if training[0]:
            seen["fetched"].append(np.asarray(ind).copy())
        return fetch(ind, *a, **k)

    fit_internal = s._fit_internal

    def _fit_internal(*a, **k):
        seen["record"] = dict(s.fit_params)
        training[0] = True
        try:
            return fit_internal(*a, **k)
        finally:
            training[0] = False

    draws = s._get_resample_training_data

    def _get_resample_training_data(*a, **k):
        data = draws(*a, **k)
        seen["rounds"].append(data)
        return data

    monkeypatch.setattr(dm, "get_by_index", get_by_index)
    monkeypatch.setattr(s, "_fit_internal", _fit_internal)
    monkeypatch.setattr(s, "_get_resample_training_data", _get_resample_training_data)
    return seen


def range_nodes(s, days):
    """The leaves (and the buffer node) whose rows all fall on `days`."""
    tree = s.trees[0]
    first, last = (np.datetime64(d) for d in days)
    nodes = tree.tree[0] + ([tree.buffer_node] if tree.buffer_node is not None else [])
    chosen = []
    for node in nodes:
        seq = node.statistics["seq"].to_numpy().astype("datetime64[D]")
        if (seq >= first).all() and (seq <= last).all():
            chosen.append(node)
    return chosen


def ids_of(days, ids="int"):
    first, last = (int((np.datetime64(d) - np.datetime64("2024-01-01")).astype(int)) for d in days)
    rows = np.arange(first * 100, (last + 1) * 100)
    return np.array([text_id(i) for i in rows]) if ids == "text" else rows


def check_draws(s, seen, enhancement, nodes, ids):
    """Refinement fetched exactly the random samples of `nodes`; every resampled row is one of
    `ids` and the draws of each round stand for the rows of the nodes."""
    assert seen["fetched"], "the providers fetched nothing"
    for fetched in seen["fetched"]:
        assert np.isin(fetched, ids).all()
    refined, resampled = enhancement in (1, 3), enhancement in (2, 3)
    if refined:
        samples = np.concatenate([n.random_sample_indexes for n in nodes])
        assert any(np.array_equal(np.sort(f), np.sort(samples)) for f in seen["fetched"])
    assert len(seen["rounds"]) == (1 if resampled else 0)
    for data in seen["rounds"]:
        assert np.isin(data["idxs_unq"], ids).all() and np.isin(data["idxs_all"], ids).all()
        represented = sum(n.n_represents_total for n in nodes)
        for r in np.unique(data["iter_idxs"]):
            assert data["weights_all"][data["iter_idxs"] == r].sum() == \
                pytest.approx(represented, rel=1e-6)


RANGES = [
    # a range of three leaves: one parent and one leaf of the next pair
    ("by_day", ("2024-01-03", "2024-01-05"), [2, 3, 4]),
    # a leaf and the buffer
    ("buffered", ("2024-01-09", "2024-01-11"), [4, "buffer"]),
    # the buffer alone, open-ended
    ("buffered", ("2024-01-11", None), ["buffer"]),
    # open at the start: the first leaf
    ("buffered", (None, "2024-01-02"), [0]),
]


@pytest.mark.parametrize("ids", ["int", "text"])
@pytest.mark.parametrize("layout, bounds, expected", RANGES)
def test_fit_on_a_range_draws_only_rows_of_the_range(built, monkeypatch, layout, bounds,
                                                     expected, ids):
    s = built(layout, ids)
    tree = s.trees[0]
    days = (bounds[0] or "2024-01-01", bounds[1] or "2024-01-11")
    nodes = range_nodes(s, days)
    assert nodes == [tree.buffer_node if e == "buffer" else tree.tree[0][e] for e in expected]
    ids = ids_of(days, ids)
    for enhancement in (1, 2, 3):
        seen = trace_training(s, monkeypatch)
        trained = s.fit(seq_from=bounds[0], seq_to=bounds[1], model=model(),
                        enhancement=enhancement)
        assert trained.n_estimators == 4 and s.model is trained
        assert seen["record"]["training_nodes_levels_indexes"]
        check_draws(s, seen, enhancement, nodes, ids)
        # the record names the range only while the model trains
        assert "training_nodes_levels_indexes" not in s.fit_params


@pytest.mark.parametrize("ids", ["int", "text"])
def test_seq_dependent_validate_draws_only_rows_of_the_training_range(built, monkeypatch, ids):
    s = built("by_day", ids)
    train = ("2024-01-03", "2024-01-05")
    seen = trace_training(s, monkeypatch)
    score, = s.seq_dependent_validate(seq_train_from=train[0], seq_train_to=train[1],
                                      seq_validate_from="2024-01-07",
                                      seq_validate_to="2024-01-08", model=model(), enhancement=3)
    assert 0 <= score <= 1
    check_draws(s, seen, 3, range_nodes(s, train), ids_of(train, ids))
    assert "training_nodes_levels_indexes" not in s.fit_params


@pytest.mark.parametrize("layout", ["by_day", "buffered"])
def test_a_whole_tree_fit_still_draws_from_the_whole_tree(built, monkeypatch, layout):
    s = built(layout)
    tree = s.trees[0]
    # a range fit first leaves nothing behind for the next training
    s.fit(seq_from="2024-01-01", seq_to="2024-01-02", model=model(), enhancement=3)
    nodes = tree.tree[0] + ([tree.buffer_node] if tree.buffer_node is not None else [])
    seen = trace_training(s, monkeypatch)
    s.fit(model=model(), enhancement=3)
    assert "training_nodes_levels_indexes" not in seen["record"]
    check_draws(s, seen, 3, nodes, np.arange(LAYOUTS[layout]["n"]))
    drawn = np.concatenate([d["idxs_unq"] for d in seen["rounds"]])
    assert drawn.min() < 200 and drawn.max() >= LAYOUTS[layout]["n"] - 200


def test_grid_search_refits_on_the_training_range_it_validated(built):
    """After a seq-dependent validation the refit trains on the training range, as a fit of
    that range does, not on the whole tree."""
    s = built("by_day")
    train = ("2024-01-01", "2024-01-04")
    best, _, refit = s.grid_search({"max_depth": [1, 2]}, level=1, model=model(),
                                   validation_method="seq-dependent validation",
                                   seq_train_from=train[0], seq_train_to=train[1],
                                   seq_validate_from="2024-01-05",
                                   seq_validate_to="2024-01-10")
    params = {k: v for k, v in best.items() if k != "tree_idx"}
    X = s.auto_preprocessing(frame(1000, seed=1).drop(columns="y"))

    def proba(**kw):
        fitted = s.fit(level=1, model=model(), **kw, **params)
        return fitted.predict_proba(X)

    got = refit.predict_proba(X)
    np.testing.assert_allclose(got, proba(seq_from=train[0], seq_to=train[1]))
    assert not np.allclose(got, proba())


def test_a_class_only_the_validation_range_holds(dtc):
    """Label scores count the rows of a class the training range lacks as wrong; probability
    scores, which have no column for it, say which classes it is."""
    df = frame(1000)
    df.loc[(df["day"] >= "2024-01-06") & (df["a"] > 1), "y"] = 2
    by_day = LAYOUTS["by_day"]["seq_column"]
    s = dtc(data_params=DataParams(target=TargetField("y"), seq_column=by_day))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(df, verbose=0)
    ranges = dict(level=0, model=model(), seq_train_from="2024-01-01", seq_train_to="2024-01-05",
                  seq_validate_from="2024-01-06", seq_validate_to="2024-01-10")
    (score,) = s.seq_dependent_validate(**ranges)
    assert 0.5 < score < 1
    with pytest.raises(ValueError, match=r"classes the model was not trained on: \[2\]; the "
                                         r"score 'neg_log_loss'"):
        s.seq_dependent_validate(scoring="neg_log_loss", **ranges)
