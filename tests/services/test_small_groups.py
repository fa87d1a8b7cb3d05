"""Chunking by key into small groups, on real services: the resampling rounds still draw
their row budget, spread over the whole tree level, and the build says once that the groups
keep the coresets far below the coreset size asked for."""

import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import DataParams, TargetField

xgboost = pytest.importorskip("xgboost")

BY_DAY = {"name": "day", "granularity": "D", "chunk_by": True}


def days_frame(n_days=120, per_day=10, seed=0):
    """`per_day` rows a day from 2024-01-01, the rows of day d having the ids d * per_day on."""
    rng = np.random.default_rng(seed)
    n = n_days * per_day
    df = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n),
                       "day": pd.Timestamp("2024-01-01")
                       + pd.to_timedelta(np.arange(n) // per_day, unit="D")})
    df["y"] = ((df["a"] + 0.5 * df["b"] + rng.normal(scale=0.5, size=n)) > 0).astype(int)
    return df


def build(dtc, df, coreset_size, seq_column=BY_DAY, **kw):
    """The service built from `df`, with the warnings of the build."""
    s = dtc(data_params=DataParams(target=TargetField("y"), seq_column=seq_column),
            data_tuning_params={"coreset_size": [coreset_size]}, **kw)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.build_from_df(df, verbose=0)
    return s, caught


def group_warnings(caught):
    return [w for w in caught if str(w.message).startswith("chunk_by cut this build into")]


def test_resampling_on_small_groups_draws_the_budget_of_every_round(dtc):
    """200 one-day leaves of 6 rows with coreset size 60: each leaf keeps 3 rows, so the
    level-0 coreset (9 rows) is far smaller than the 100 nodes one level above the leaves,
    and than the 31 of them under February and March. Training at level 0 with resampling
    used to fail on an empty draw ("Can't fit on empty data!"), and on a range trained its
    later trees on next to nothing."""
    s, _ = build(dtc, days_frame(n_days=200, per_day=6), 60)
    s._set_fit_params(enhancement=2)
    nodes, sizes = s._get_resample_nodes(tree_idx=0, n_rounds=10, level=0)
    budget = s._get_level_specific_n_samples_upper_bound(0, 0)
    assert len(nodes) > budget > 0
    assert sum(sizes) == budget and set(sizes) <= {0, 1}
    # the drawing nodes are spread over the whole plan, not bunched at its start
    drawing = np.flatnonzero(sizes)
    assert np.diff(np.r_[-1, drawing, len(nodes)]).max() <= -(-len(nodes) // budget) + 1

    data = s._get_resample_training_data(tree_idx=0, n_iter=10, level=0)
    rounds = data["iter_idxs"]
    assert np.array_equal(np.unique(rounds), np.arange(9))
    days = data["idxs_all"] // 6
    for r in range(9):
        # every round takes rows from the first and the last quarter of the days
        assert days[rounds == r].min() < 50 and days[rounds == r].max() >= 150

    df = days_frame(n_days=200, per_day=6, seed=1)
    for bounds in [(None, None), ("2024-02-01", "2024-03-31")]:
        s.fit(level=0, enhancement=2, seq_from=bounds[0], seq_to=bounds[1],
              model=xgboost.XGBClassifier(n_estimators=20, max_depth=2, n_jobs=1,
                                          random_state=0))
        assert (s.predict(df.drop(columns="y")) == df["y"]).mean() > 0.7, bounds


@pytest.mark.parametrize("coreset_size, seq_column, warned", [
    (60, BY_DAY, True),                 # leaves of 10 rows keep 6 of the 60 asked for
    (10, BY_DAY, False),                # 6 of 10: the groups fit the size asked for
    (60, {**BY_DAY, "granularity": "W"}, False),    # week groups of 70 rows keep 42
    (60, {"name": "day", "granularity": "D"}, False),   # chunks of chunk_size rows
])
def test_small_groups_warn_once_per_build(dtc, coreset_size, seq_column, warned):
    s, caught = build(dtc, days_frame(n_days=70), coreset_size, seq_column)
    found = group_warnings(caught)
    assert len(found) == (1 if warned else 0)
    if warned:
        text = str(found[0].message)
        assert "70 chunks whose coresets keep about 6 samples" in text
        assert "coreset_size=60" in text and "coarser chunk_by key" in text
        assert found[0].filename == __file__   # the caller's line
        # a partial build of small groups warns again, about its own chunks only
        more = days_frame(n_days=5, seed=2)
        more["day"] += pd.Timedelta(days=70)
        with warnings.catch_warnings(record=True) as again:
            warnings.simplefilter("always")
            s.partial_build_from_df(more, verbose=0)
        found = group_warnings(again)
        assert len(found) == 1
        assert str(found[0].message).startswith("chunk_by cut this build into 5 chunks whose")


def test_a_size_the_service_chose_does_not_warn(dtc):
    s = dtc(data_params=DataParams(target=TargetField("y"), seq_column=BY_DAY),
            data_tuning_params={"coreset_size": [None]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.build_from_df(days_frame(n_days=20), verbose=0)
    assert group_warnings(caught) == []
