"""The "user" stage of `get_coreset` on a real service: the user's columns in the user's terms
(categories, booleans, date-times in their time zone, gaps), the same values in an array and
in a frame."""

import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import DataParams, TargetField


@pytest.fixture
def mixed():
    rng = np.random.default_rng(3)
    n = 400
    df = pd.DataFrame({
        "a": rng.normal(size=n),
        "colour": rng.choice(["red", "green", "blue"], size=n),
        "flag": rng.random(n) > 0.5,
        "maybe": pd.array(rng.choice([True, False, None], size=n), dtype="boolean"),
        "when": pd.Timestamp("2024-03-01 08:30") + pd.to_timedelta(rng.integers(0, 10**6, n),
                                                                     unit="s"),
        "utc": pd.Timestamp("2024-03-01", tz="Europe/Paris")
               + pd.to_timedelta(rng.integers(0, 10**6, n), unit="s"),
    })
    df.loc[rng.choice(n, 20, replace=False), "a"] = np.nan
    df.loc[rng.choice(n, 20, replace=False), "when"] = pd.NaT
    df["id"] = np.arange(n)
    df["y"] = rng.integers(0, 2, n)
    return df


def test_user_stage_is_the_users_rows_in_an_array_and_in_a_frame(dtc, mixed):
    s = dtc(data_params=DataParams(target=TargetField("y"), index={"name": "id"}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(mixed, verbose=0)
    arr = s.get_coreset(level=0, preprocessing_stage="user")
    df = s.get_coreset(level=0, preprocessing_stage="user", as_df=True)
    np.testing.assert_array_equal(arr["ind"], df["ind"])
    given = mixed.set_index("id").loc[arr["ind"], ["a", "colour", "flag", "maybe", "when", "utc"]]
    assert len(given) > 20
    frame, rows = df["X"], arr["X"]
    assert list(frame.columns) == list(given.columns)
    assert isinstance(frame["colour"].dtype, pd.CategoricalDtype)
    assert frame["flag"].dtype == bool and frame["maybe"].dtype == "boolean"
    assert frame["when"].dtype == given["when"].dtype and frame["utc"].dtype == given["utc"].dtype
    for j, name in enumerate(given.columns):
        expected = given[name].reset_index(drop=True)
        from_frame = frame[name].reset_index(drop=True).astype(object)
        from_array = pd.Series(rows[:, j]).astype(object)
        for got in (from_frame, from_array):
            assert got.isna().tolist() == expected.isna().tolist(), name
            ok = expected.notna().to_numpy()
            if name == "a":
                np.testing.assert_allclose(got[ok].astype(float), expected[ok], rtol=1e-6)
            else:
                assert got[ok].tolist() == expected[ok].astype(object).tolist(), name


def test_tuning_data_of_the_user_stage_is_what_a_model_search_takes(dtc, mixed):
    """The tuning data feed a model search straight away: booleans and date-times as numbers,
    categories of pandas' category type, as a "user"-stage model trains on them."""
    xgboost = pytest.importorskip("xgboost")
    from sklearn.model_selection import GridSearchCV

    s = dtc(data_params=DataParams(target=TargetField("y"), index={"name": "id"}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(mixed, verbose=0)
    data = s.get_hyperparameter_tuning_data(level=0)
    X = data["X"]
    assert isinstance(X["colour"].dtype, pd.CategoricalDtype)
    assert all(X[c].dtype == np.float64 for c in ["a", "flag", "maybe", "when", "utc"])
    search = GridSearchCV(xgboost.XGBClassifier(enable_categorical=True, tree_method="hist",
                                                n_estimators=3, n_jobs=1, random_state=0),
                          {"max_depth": [2, 3]}, cv=data["splitter"], error_score="raise")
    search.fit(X, data["y"], sample_weight=data["w"])
    assert search.best_score_ > 0
