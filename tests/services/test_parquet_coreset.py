"""A coreset written to a parquet file (`get_coreset(save_path="....parquet")`) reads back
with pandas as the coreset returned, cell by cell (the same number, text, instant and time
zone; gaps as gaps), also where the original stage keeps a column as objects; where no
parquet type holds a column's values exactly, the call is refused before anything is
written, naming the column, why, and what to use instead."""

import datetime
import decimal
import re

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerMemory, DataManagerSqlite
from quilmarest.data.common import FeatureField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .test_original_values import MANAGERS

N = 600
BIG = 2**60
WHEN = pd.Timestamp("2024-03-01 10:00:00.000000123")
DURATIONS = pd.to_timedelta([3600, 60, 1, 86400 * 400], unit="s")


@pytest.fixture(autouse=True)
def _own_configuration(tmp_path, monkeypatch):
    """No configuration file of the machine's: nothing configured."""
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "config.ini"))


def cell(v):
    """A value as (kind, value) with numbers compared exactly (2**53 + 1 is not the float
    2**53; 1 is 1.0), date-times as their instant and time zone; None for a gap."""
    if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and np.isnan(v)):
        return None
    if isinstance(v, (bool, np.bool_)):
        return "bool", bool(v)
    if isinstance(v, (int, np.integer)):
        return "number", int(v)
    if isinstance(v, (float, np.floating, decimal.Decimal)):
        return "number", v
    if isinstance(v, (datetime.datetime, np.datetime64)):
        t = pd.Timestamp(v)
        return "time", t.value, str(t.tz)
    if isinstance(v, str):
        return "text", str(v)
    return type(v).__name__, v


def objects(values, gaps=None):
    """An object column of `values` repeated over N rows, None at the rows `gaps` picks."""
    v = np.empty(N, dtype=object)
    v[:] = [values[k % len(values)] for k in range(N)]
    if gaps is not None:
        v[gaps] = None
    return v


# name: (the column "v", declared as a category, None where the file is written,
# else what the refusal says of "v")
CASES = {
    "integers beside fractions": (
        objects([3, 0.25, -7, 2**53]), False, None),
    "integers past 2**53 that floats hold beside fractions": (
        objects([BIG, 0.5, 2**61, -BIG, None]), True, None),
    "integers past 2**53 with gaps": (
        objects([BIG + 1, BIG + 3, 5], slice(None, None, 4)), False, None),
    "NumPy integers beside Python ones, with gaps": (
        objects([np.int64(BIG + 1), 7, np.int64(-3), BIG + 9], slice(None, None, 5)),
        False, None),
    "booleans beside None": (
        objects([True, False, False], slice(None, None, 4)), False, None),
    "NumPy booleans beside Python ones and None": (
        objects([np.True_, False, True, np.False_], slice(1, None, 3)), False, None),
    "text with gaps": (objects(["a", "b", "c"], slice(None, None, 3)), True, None),
    "date-times of one zone with gaps": (
        objects([(WHEN + pd.Timedelta(hours=k)).tz_localize("Europe/Paris")
                 for k in range(7)], slice(None, None, 4)), False, None),
    "integers past 2**63 beside small ones": (
        objects([2**63 + 5, 7, 2**64 - 1]), False, None),
    "dates with gaps": (
        objects([datetime.date(2024, 2, 29), datetime.date(1900, 1, 1)],
                slice(None, None, 3)), False, None),
    "decimals with gaps": (
        objects([decimal.Decimal("1.10"), decimal.Decimal("-2.05")], slice(None, None, 3)),
        False, None),
    # parquet reads a dictionary of other values than text back as the values alone
    "a category of durations, ordered, with unused ones and gaps": (
        pd.Categorical(DURATIONS[np.arange(N) % 3].where(np.arange(N) % 5 > 0),
                       categories=DURATIONS[::-1], ordered=True), False, None),
    "a category of date-times of a zone": (
        pd.Categorical(pd.DatetimeIndex([WHEN, WHEN + pd.Timedelta(days=9)])[np.arange(N) % 2]
                       .tz_localize("Asia/Tokyo")), False, None),
    "durations past 292 years with gaps": (
        pd.Series(np.array([107220 * 86400, -5, 0, 3], dtype="m8[s]")[np.arange(N) % 4])
        .where(np.arange(N) % 5 > 0).array, False, None),
    # refused
    "pd.cut bins": (
        pd.cut(np.arange(N) % 7, [-1, 2, 4, 9]), False,
        r"column 'v', which holds values parquet (cannot hold|has no type for) \(.*"
        r"[Ii]nterval"),
    "periods": (
        pd.period_range("2020-01", periods=N, freq="M").astype(object), False,
        r"column 'v', which holds values parquet has no type for \(Period\)"),
    "integers past 2**53 beside fractions": (
        objects([BIG + 1, 0.25, 3]), False,
        r"column 'v', which holds integers past 2\*\*53 beside fractions"),
    "text beside numbers": (
        objects([7, "seven", 8, "eight"]), True,
        r"column 'v', which holds values of several kinds \(int, str\)"),
    "tz-naive date-times beside UTC ones": (
        objects([WHEN, WHEN.tz_localize("UTC"), WHEN + pd.Timedelta(days=1)]), True,
        r"column 'v', which holds tz-naive date-times beside ones of a time zone \(UTC\)"),
    "date-times of two zones": (
        objects([WHEN.tz_localize("Europe/Paris"), WHEN.tz_localize("Asia/Tokyo")]), True,
        r"column 'v', which holds date-times of several time zones \(.+, .+\)"),
    "decimals of several scales": (
        objects([decimal.Decimal("2"), decimal.Decimal("1.05")]), False,
        r"column 'v', which holds decimals of several scales.*: Decimal\('2'\) would read "
        r"back as Decimal\('2\.00'\)"),
    "negative integers beside ones past 2**63": (
        objects([2**63 + 5, -7, 1]), False,
        r"column 'v', which holds integers that no 64-bit integer type holds all of"),
}


def service(case, manager, tmp_path, made_services):
    """A classification service (raw rows kept) built from the case's column "v" beside
    columns of plain types: floats with gaps, date-times of a zone, a category of text."""
    v, categorical, _ = CASES[case]
    rng = np.random.default_rng(0)
    df = pd.DataFrame({
        "v": v,
        "f": np.where(rng.random(N) < 0.1, np.nan, rng.normal(size=N)),
        "d": pd.Timestamp("2024-01-01", tz="America/New_York")
        + pd.to_timedelta(rng.integers(0, 10**15, N), unit="ns"),
        "c": pd.Categorical(rng.choice(["red", "green"], N)),
        "y": rng.integers(0, 2, N)})
    features = [FeatureField("v", categorical=True), "f", "d", "c"] if categorical else None
    params = {"target": TargetField("y"), "save_orig": True}
    if features:
        params["features"] = features
    manager = DataManagerSqlite() if manager == "sqlite" else DataManagerMemory()
    s = CoresetTreeServiceDTC(data_manager=manager, **dtc_kwargs(tmp_path, data_params=params))
    made_services.append(s)
    s.build_from_df(df, verbose=0)
    return s


@pytest.mark.parametrize("manager", ["sqlite", "memory"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_parquet_coreset_keeps_every_value_or_refuses_by_name(case, manager, tmp_path,
                                                                made_services):
    """The file holds the columns of the original stage's frame with their values (the
    targets and weights after them), or, where "v" has values no one parquet type holds,
    the call names it and why, says what to use instead, and leaves no file nor folder."""
    s = service(case, manager, tmp_path, made_services)
    refusal = CASES[case][2]
    c = s.get_coreset(preprocessing_stage="original", as_df=True)
    X = c["X"]
    path = tmp_path / "out" / "coreset.parquet"
    if refusal is None:
        got = s.get_coreset(preprocessing_stage="original", as_df=True, save_path=str(path))
        np.testing.assert_array_equal(got["ind"], c["ind"])
        written = pd.read_parquet(path)
        # (the raw target column "y" holds the targets)
        assert list(written.columns) == [*X.columns, *(["y"] if "y" not in X else []), "w"]
        for name in X.columns.drop("y", errors="ignore"):
            assert [cell(v) for v in written[name]] == [cell(v) for v in X[name]], name
        assert [cell(v) for v in written["y"]] == [cell(v) for v in c["y"]]
        assert [cell(v) for v in written["w"]] == [cell(v) for v in c["w"]]
        return
    with pytest.raises(ValueError, match=refusal) as refused:
        s.get_coreset(preprocessing_stage="original", save_path=str(path))
    assert not path.exists() and not path.parent.exists()
    # what the refusal points to writes the coreset: a comma-separated file, the "auto"
    # stage, and the "user" stage just where it offers it
    message = str(refused.value)
    assert "'.csv' path" in message
    csv = tmp_path / "out" / "coreset.csv"
    s.get_coreset(preprocessing_stage="original", save_path=str(csv))
    assert len(pd.read_csv(csv)) == len(c["ind"])
    offered = re.search(r"or use preprocessing_stage ('user' or )?'auto'\.$", message)
    assert offered
    for stage in ("auto", "user"):
        other = tmp_path / "out" / f"{stage}.parquet"
        if stage == "auto" or offered.group(1):
            s.get_coreset(preprocessing_stage=stage, save_path=str(other))
            assert len(pd.read_parquet(other)) == len(c["ind"])
        else:
            with pytest.raises(ValueError, match=r"column 'v'.*'\.csv' path instead[^,]*\.$"):
                s.get_coreset(preprocessing_stage=stage, save_path=str(other))


def test_every_column_parquet_cannot_hold_is_named_at_once(tmp_path, made_services):
    """One refusal names each column that no parquet type holds, with its reason; the
    columns it holds are not named."""
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"v": objects([BIG + 1, 0.25]), "ok": objects([BIG + 1, 2]),
                       "t": objects([WHEN, WHEN.tz_localize("Asia/Tokyo")]),
                       "y": rng.integers(0, 2, N)})
    s = CoresetTreeServiceDTC(data_manager=DataManagerSqlite(), **dtc_kwargs(
        tmp_path, data_params={"target": TargetField("y"), "save_orig": True, "features": [
            "v", "ok", FeatureField("t", categorical=True)]}))
    made_services.append(s)
    s.build_from_df(df, verbose=0)
    path = tmp_path / "coreset.parquet"
    with pytest.raises(ValueError, match=r"column 'v', which holds integers past 2\*\*53 "
                                         r"beside fractions .*; of column 't', which holds "
                                         r"tz-naive date-times beside ones of a time zone "
                                         r"\(Asia/Tokyo\)\. ") as refused:
        s.get_coreset(preprocessing_stage="original", save_path=str(path))
    assert "'ok'" not in str(refused.value)
    assert not path.exists()


def test_columns_whose_names_share_their_text_are_refused_by_name(tmp_path, made_services):
    """Columns 0 and "0" would be two parquet fields "0", which pandas cannot read back:
    the call names them and writes nothing; a name that is not text alone reads back as its
    text."""
    rng = np.random.default_rng(2)
    df = pd.DataFrame({0: rng.normal(size=N), "0": rng.normal(size=N), 1: rng.normal(size=N),
                       "y": rng.integers(0, 2, N)})
    path = tmp_path / "out" / "coreset.parquet"
    for columns in (df.columns, df.columns.drop("0")):
        s = CoresetTreeServiceDTC(data_manager=DataManagerMemory(), **dtc_kwargs(
            tmp_path, data_params={"target": TargetField("y"), "save_orig": True}))
        made_services.append(s)
        s.build_from_df(df[columns], verbose=0)
        if "0" in columns:
            with pytest.raises(ValueError, match=r"the columns 0 and '0' \(the field '0'\) "
                                                 r"would bear the same one.*'\.csv' path"):
                s.get_coreset(preprocessing_stage="original", save_path=str(path))
            assert not path.exists() and not path.parent.exists()
    c = s.get_coreset(preprocessing_stage="original", as_df=True, save_path=str(path))
    written = pd.read_parquet(path)
    assert list(written.columns) == ["0", "1", "y", "w"]
    assert [cell(v) for v in written["1"]] == [cell(v) for v in c["X"][1]]


def kinds(n, start, seed):
    """A batch of the column kinds parquet reads back otherwise unless written with care:
    categories of durations and of date-times of a zone, a category of text in its order
    with unused categories, decimals of one scale, pyarrow-backed integers and text."""
    rng = np.random.default_rng(seed)
    i = np.arange(n)
    stamps = pd.DatetimeIndex([WHEN, WHEN + pd.Timedelta(days=9)]).tz_localize("Asia/Tokyo")
    return pd.DataFrame({
        "durations": pd.Categorical(DURATIONS[i % 3], categories=DURATIONS[::-1],
                                    ordered=True),
        "zone": pd.Categorical(stamps[i % 2]),
        "colour": pd.Categorical(rng.choice(["red", "green"], n),
                                 categories=["blue", "green", "red"], ordered=True),
        "cents": objects([decimal.Decimal("1.10"), decimal.Decimal("-2.05"), None])[:n],
        "count": pd.array(rng.integers(0, 9, n), dtype="int64[pyarrow]"),
        "label": pd.array(rng.choice(["a", "b"], n), dtype="string[pyarrow]"),
        "x": rng.normal(size=n),
        "y": rng.integers(0, 2, n)}, index=pd.RangeIndex(start, start + n))


STATES = ["fresh", "loaded", "loaded, a batch, saved and loaded"]


@pytest.fixture(scope="module", params=list(MANAGERS))
def states(request, tmp_path_factory):
    """{state: service} of two trees, raw rows kept, on one data manager."""
    tmp = tmp_path_factory.mktemp(f"parquet-{request.param}")
    made = [CoresetTreeServiceDTC(data_manager=MANAGERS[request.param](), **dtc_kwargs(
        tmp, optimized_for=["training", "cleaning"],
        data_params={"target": TargetField("y"), "save_orig": True}))]

    def reload(s):
        made.append(type(s).load(s.save(str(tmp / f"save{len(made)}"))))
        return made[-1]

    try:
        made[0].build_from_df(kinds(300, 0, 1), verbose=0)
        loaded = reload(made[0])
        more = reload(loaded)
        more.partial_build_from_df(kinds(200, 300, 2), verbose=0)
        yield dict(zip(STATES, (made[0], loaded, reload(more))))
    finally:
        for s in made:
            s._cleanup()


@pytest.mark.parametrize("state", STATES)
def test_a_parquet_coreset_reads_back_as_returned_in_every_state(states, state, tmp_path):
    """Each tree's coreset of the original stage, written to parquet, reads back cell by cell
    as returned (durations as durations, date-times in their zone, decimals in their
    scale), a category of text with its categories in their order."""
    s = states[state]
    for tree_idx in (0, 1):
        path = tmp_path / f"tree{tree_idx}.parquet"
        c = s.get_coreset(tree_idx=tree_idx, preprocessing_stage="original", as_df=True,
                          save_path=str(path))
        X, written = c["X"], pd.read_parquet(path)
        assert len(written) == len(X) > 0
        for name in X.columns.drop("y", errors="ignore"):
            assert [cell(v) for v in written[name]] == [cell(v) for v in X[name]], name
        if isinstance(X["colour"].dtype, pd.CategoricalDtype):
            assert list(written["colour"].cat.categories) == list(X["colour"].cat.categories)
            assert written["colour"].cat.ordered == X["colour"].cat.ordered
