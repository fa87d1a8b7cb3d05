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
    assert_users_rows(frame, given)
    assert_users_rows(rows, given)


def assert_users_rows(rows, given):
    """`rows` (an array or a frame) hold the values of `given`, column by column, in the
    user's terms: the same gaps, and the values the user gave (date-times in their zone)."""
    for j, name in enumerate(given.columns):
        expected = given[name].reset_index(drop=True)
        got = (rows[name].reset_index(drop=True) if isinstance(rows, pd.DataFrame)
               else pd.Series(rows[:, j])).astype(object)
        assert got.isna().tolist() == expected.isna().tolist(), name
        ok = expected.notna().to_numpy()
        if name == "a":
            np.testing.assert_allclose(got[ok].astype(float), expected[ok], rtol=1e-6)
        else:
            assert got[ok].tolist() == expected[ok].astype(object).tolist(), name


def test_cleaning_analytics_and_row_functions_see_the_rows_as_the_user_stage(dtc, mixed,
                                                                             tmp_path):
    """Cleaning results, the rows handed to selection and filter functions and the analytics
    coreset give the user's values as get_coreset's "user" stage does: booleans as booleans
    and date-times as date-times in their zone (not as text of their UTC wall time)."""
    from quilmarest.services.coreset_tree.analytics import CoresetTreeServiceAnalytics

    features = ["a", "colour", "flag", "maybe", "when", "utc"]
    given = mixed.set_index("id")[features]
    params = DataParams(target=TargetField("y"), index={"name": "id"})
    s = dtc(data_params=params)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(mixed, verbose=0)
    result = s.get_cleaning_samples(size=30)
    assert len(result["idx"]) == 30
    assert_users_rows(result["X"], given.loc[result["idx"]])
    seen = []

    def look(ind, X, y, props):
        seen.append((np.asarray(ind), X))
        return ind

    s.get_cleaning_samples(size=5, select_from_function=look, ignore_seen_samples=False)

    def pick_none(ind, X, y, props):
        look(ind, X, y, props)
        return []

    s.filter_out_samples(pick_none)
    assert len(seen) >= 2
    for ind, X in seen:
        assert_users_rows(X, given.loc[ind])
    a = CoresetTreeServiceAnalytics(data_params=params, data_tuning_params={"coreset_size": [60]},
                                    chunk_size=200, working_directory=str(tmp_path / "work"))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            a.build_from_df(mixed, verbose=0)
        coreset = a.get_coreset()
        assert len(coreset["ind"]) > 20
        assert_users_rows(coreset["X"], given.loc[coreset["ind"]])
        # the estimator's fingerprints still digest date-times as their UTC wall time
        with np.errstate(divide="ignore"):
            table = a.get_estimator(num_seq=0)
        assert table[:, 0].tolist() == [fingerprint(given.loc[i]) for i in coreset["ind"]]
    finally:
        a._cleanup()


def fingerprint(row):
    """The estimator's fingerprint of a row of the mixed frame: gaps as -1, numbers and
    booleans as whole numbers, date-times as their UTC wall time."""
    import hashlib

    def text(v):
        if pd.isna(v):
            return "-1"
        if isinstance(v, pd.Timestamp):
            v = v.tz_convert("UTC") if v.tzinfo else v
            return v.strftime("%Y-%m-%d %H:%M:%S")
        return v if isinstance(v, str) else str(int(v))

    return hashlib.md5("|".join(text(v) for v in row).encode()).hexdigest()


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


@pytest.mark.parametrize("zone", ["zoneinfo", "dateutil"])
def test_date_time_categories_of_a_zone_load_again(dtc, zone, tmp_path):
    """A category feature of zoned date-times is saved and loaded with its categories: those
    of a zone pandas names come back in it, those of a zone it knows by no name (dateutil's
    zone files) with their UTC offset, the same instants either way."""
    import dateutil.tz

    tz = dateutil.tz.gettz("Asia/Tokyo") if zone == "dateutil" else "Asia/Tokyo"
    rng = np.random.default_rng(0)
    n = 300
    days = pd.Series([pd.Timestamp("2024-01-01 10:00", tz=tz) + pd.Timedelta(days=int(d))
                      for d in rng.integers(0, 5, n)], dtype=object)
    df = pd.DataFrame({"a": rng.normal(size=n), "when": pd.Categorical(days),
                       "y": rng.integers(0, 2, n)})
    s = dtc()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.build_from_df(df, verbose=0)
    loaded = type(s).load(s.save(str(tmp_path / "saves")), working_directory=str(tmp_path / "l"))
    try:
        got = loaded.get_coreset(level=0, preprocessing_stage="user", as_df=True)
        when = got["X"]["when"]
        assert when.tolist() == days[np.asarray(got["ind"])].tolist()
        if zone == "zoneinfo":
            assert {str(v.tz) for v in when} == {"Asia/Tokyo"}
    finally:
        loaded._cleanup()
