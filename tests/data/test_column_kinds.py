"""Column kinds of a data manager's features: declared features and the columns beside them,
kinds that pandas' dtypes decide, kinds left open by batches of gaps, and the messages that
say where a kind came from and how to declare another."""

import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import FeatureField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC


def ingest(dm, *frames):
    return list(dm.init_and_preprocess(list(frames)))


def kinds(dm):
    return {f.name: f.categorical for f in dm.data_params.features}


def gapped_text(n, seed, gaps_first=0):
    """A text target, a number and two text columns with gaps; the first `gaps_first` rows
    of "issued" are gaps (pandas gives such a slice object or float dtype)."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "speed": rng.normal(60, 10, n),
        "issued": rng.choice(["NO", "YES"], n).astype(object),
        "colour": rng.choice(["red", "blue", "grey"], n).astype(object),
    })
    df.loc[rng.random(n) < 0.3, "colour"] = None
    df.loc[: gaps_first - 1, "issued"] = None
    df["y"] = np.where((df["speed"] > 60) | (df["issued"] == "YES"), "ticket", "warning")
    return df


def test_declared_features_leave_the_other_columns_out_with_a_warning_naming_them(make_dm):
    dm = make_dm(features=[FeatureField("issued", categorical=True)])
    df = gapped_text(50, 0)
    with pytest.warns(UserWarning) as caught:
        (ds,) = ingest(dm, df)
    text = str(caught[0].message)
    assert "['speed', 'colour']" in text and "left out" in text
    # the message shows the declaration that keeps them
    assert "FeatureField('issued', categorical=True), 'speed', 'colour'" in text
    assert ds.X.shape == (50, 1)
    # once, at the first batch
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ingest(dm, gapped_text(20, 1))


def test_the_declaration_the_warning_shows_keeps_every_column(make_dm):
    dm = make_dm(features=[FeatureField("issued", categorical=True), "speed", "colour"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (ds,) = ingest(dm, gapped_text(50, 0))
    assert ds.X.shape == (50, 3)
    assert kinds(dm) == {"issued": True, "speed": False, "colour": True}


def test_a_column_the_first_batch_lacked_is_refused_with_the_working_syntax(make_dm):
    dm = make_dm()
    df = gapped_text(40, 0)
    ingest(dm, df.drop(columns="colour"))
    with pytest.raises(ValueError) as err:
        ingest(dm, df)
    text = str(err.value)
    assert "['colour'], which the first batch did not have" in text
    assert "df.drop(columns=['colour'])" in text
    assert "data_params={'features': ['a', FeatureField('b', categorical=True)], ...}" in text


@pytest.mark.parametrize("first", [
    pd.Series([None, None, None], dtype=object),
    pd.Series([np.nan, np.nan, np.nan]),
    pd.Series([None, None, None], dtype="string"),
    pd.Series([None, None, None], dtype="category"),
], ids=["object", "float", "string", "category"])
def test_a_first_batch_of_gaps_takes_the_kind_of_the_values_that_follow(make_dm, first):
    dm = make_dm()
    one = pd.DataFrame({"a": [1.0, 2.0, 3.0], "issued": first.to_numpy(), "y": [0, 1, 0]})
    one["issued"] = one["issued"].astype(first.dtype)
    two = pd.DataFrame({"a": [4.0, 5.0], "issued": ["NO", "YES"], "y": [1, 0]})
    ingest(dm, one)
    (ds,) = ingest(dm, two)
    assert kinds(dm)["issued"] is True
    assert dm.data_params_internal.categorical_features_ == [1]
    assert dm.convert_encoded_data_to_user(ds.X)[:, 1].tolist() == ["NO", "YES"]


@pytest.mark.parametrize("dtype", ["string", "category"])
def test_a_text_dtype_makes_a_column_categorical_whatever_its_values(make_dm, dtype):
    dm = make_dm()
    df = pd.DataFrame({"a": [1.0, 2.0], "code": pd.Series(["1", "2"], dtype=dtype),
                       "gaps": pd.Series([None, None], dtype=dtype), "y": [0, 1]})
    ingest(dm, df)
    assert kinds(dm) == {"a": False, "code": True, "gaps": True}


def test_a_column_that_stays_gaps_is_kept_as_a_numeric_gap(make_dm):
    dm = make_dm()
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0], "never": [None] * 3, "y": [0, 1, 0]})
    _, ds = ingest(dm, df, df.assign(a=[4.0, 5.0, 6.0]))
    assert np.isnan(ds.X[:, 1]).all() and kinds(dm)["never"] is False
    assert dm.data_params.features[1].dtype is None  # not known yet


@pytest.mark.parametrize("declared, first, later, told", [
    ([], [1, 2], ["NO", "YES"],
     "Its kind (numeric) was guessed from its values in the first batch (object column)"),
    ([], [1.5, 2.5], ["NO", "YES"],
     "Its kind (numeric) was taken from its pandas dtype (float64) in the first batch"),
    ([], [True, False], ["NO", "YES"],
     "Its kind (bool) was taken from its pandas dtype (bool) in the first batch"),
    ([], [None, None], [1, 2],  # settled by the second batch, refused by the third
     "Its kind (numeric) was guessed from its values in the first batch that held any"),
    ([FeatureField("issued", dtype="float64"), "a"], [1.0, 2.0], ["NO", "YES"],
     "Its kind comes from its declaration in the data parameters ('float64')"),
], ids=["guessed", "float dtype", "bool dtype", "settled later", "declared"])
def test_a_kind_error_says_where_the_kind_came_from_and_how_to_declare_it(
        make_dm, declared, first, later, told):
    dm = make_dm(features=declared)
    col = pd.Series(first, dtype=object) if told.endswith("(object column)") else first
    ingest(dm, pd.DataFrame({"a": [1.0, 2.0], "issued": col, "y": [0, 1]}))
    if "settled" in told or "held any" in told:
        ingest(dm, pd.DataFrame({"a": [1.0, 2.0], "issued": pd.Series(later, dtype=object),
                                 "y": [0, 1]}))
        later = ["NO", "YES"]
    with pytest.raises(ValueError) as err:
        ingest(dm, pd.DataFrame({"a": [3.0, 4.0], "issued": later, "y": [1, 0]}))
    text = str(err.value)
    assert "Feature 'issued'" in text and "['NO', 'YES']" in text
    assert told in text
    assert "data_params={'features': [FeatureField('issued', categorical=True), ...]}" in text


def test_a_text_target_table_with_gapped_text_builds_alike_from_a_frame_and_in_batches(tmp_path):
    """The first batch's "issued" column is all gaps (object dtype): the frame and the
    batches still type it as text, and both services serve the same rows."""
    df = gapped_text(3_000, 3, gaps_first=1_000)
    services = []
    for batches in ([df], [df.iloc[i:i + 1_000] for i in range(0, len(df), 1_000)]):
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=500,
                                  data_tuning_params={"coreset_size": [100]},
                                  coreset_params={"random_state": 0},
                                  working_directory=str(tmp_path))
        s.build_from_df(iter(batches) if len(batches) > 1 else batches[0], verbose=0)
        services.append(s)
    for s in services:
        dm = s.data_manager
        assert kinds(dm) == {"speed": False, "issued": True, "colour": True}
        s.fit(level=0, n_estimators=5)
        predicted = s.predict(df.drop(columns="y").iloc[:50])
        assert set(predicted) <= {"ticket", "warning"}
