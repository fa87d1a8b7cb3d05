"""The original stage (`get_coreset(preprocessing_stage="original")`, and the coreset file
written with it) gives every raw value back as it was given on every data manager, road and
state (fresh, saved and loaded, rows that waited in the buffer): a raw column whose type
changes between batches takes a type that holds every value given (floats only where they hold
each integer exactly, else objects), SQLite gives integers past 2**53 back exactly beside
gaps and fractions, and date-times come back as the date-times given (to the nanosecond, in
their time zone) whichever roads brought them."""

import datetime
import gzip
import shutil
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
from quilmarest.data.common import FeatureField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, reloaded

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
BIG = 2**60


def plain(v):
    """A raw value as (kind, value), gaps as None; numbers compare exactly (an integer past
    2**53 differs from the float it rounds to; True is 1)."""
    if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and np.isnan(v)):
        return None
    if isinstance(v, (bool, np.bool_, int, np.integer)):
        return "number", int(v)
    if isinstance(v, (float, np.floating)):
        return "number", float(v)
    if isinstance(v, pd.Timestamp):
        return "time", v.isoformat()
    return type(v).__name__, v


def batches(change, rng):
    """(first batch, later batch, declared features or None, the column's type once both
    are in) of a raw column "v" (and a feature "x") whose type changes between them."""
    n1, n2 = 500, 150
    ints = rng.integers(0, 100, n1)
    if change == "int64, then fractions":
        first, later, declared, dtype = ints, rng.integers(0, 100, n2) + 0.25, None, "float64"
    elif change == "int64 past 2**53, then fractions":
        first, later = BIG + ints, rng.normal(size=n2)
        declared, dtype = None, "object"
    elif change == "int64, then uint64 past 2**63":
        first = ints
        later = np.uint64(2**63) + rng.integers(0, 100, n2).astype(np.uint64)
        declared, dtype = None, "uint64"
    elif change == "booleans, then integers":
        first, later = ints > 50, rng.integers(0, 100, n2)
        # (each as given: True is no 1)
        declared, dtype = [FeatureField("v", categorical=True), "x"], "object"
    else:  # "integers, then text of digits"
        first = ints
        later = np.array(["07", "12"], dtype=object)[rng.integers(0, 2, n2)]
        declared, dtype = [FeatureField("v", categorical=True), "x"], "object"
    a = pd.DataFrame({"v": first, "x": rng.normal(size=n1), "y": rng.integers(0, 2, n1)})
    b = pd.DataFrame({"v": later, "x": rng.normal(size=n2), "y": rng.integers(0, 2, n2)},
                     index=pd.RangeIndex(n1, n1 + n2))
    return a, b, declared, dtype


def keeping_raw_rows(manager, tmp_path, made_services, features=None, **kwargs):
    """A classification service on a manager of `manager` that keeps the raw rows (of the
    features `features`, or of every column but the target)."""
    params = {"target": TargetField("y"), "save_orig": True}
    if features is not None:
        params["features"] = features
    s = CoresetTreeServiceDTC(data_manager=MANAGERS[manager](),
                              **dtc_kwargs(tmp_path, data_params=params, **kwargs))
    made_services.append(s)
    return s


def feed(s, road, df, tmp_path, first=False, columns=("v",)):
    """Adds `df` to `s` by one road: a frame, arrays (the `columns` as one array, of their type
    or of objects, the ids given) or a file: "file" pickled (it keeps every type of column),
    "parquet" or "csv" (the csv without the index), read by the reader the service picks.
    Returns the file's path on a file road."""
    if road == "frame":
        (s.build_from_df if first else s.partial_build_from_df)(df, verbose=0)
    elif road == "arrays":
        (s.build if first else s.partial_build)(df[list(columns)].to_numpy(),
                                                df["y"].to_numpy(),
                                                indices=df.index.to_numpy(), verbose=0)
    elif road in ("parquet", "csv"):
        path = tmp_path / f"rows_{df.index[0]}_{id(s)}.{road}"
        if road == "parquet":
            df.to_parquet(path)
        else:
            df.to_csv(path, index=False)
        (s.build_from_file if first else s.partial_build_from_file)(str(path), verbose=0)
        return path
    else:
        path = tmp_path / f"rows_{df.index[0]}_{id(s)}.pkl"
        df.to_pickle(path)
        (s.build_from_file if first else s.partial_build_from_file)(
            str(path), reader_f=pd.read_pickle, verbose=0)
        return path


def as_given(parts):
    """The rows of `parts` (frames) by id, each value as its batch gave it (no type of a
    concatenation)."""
    return pd.concat([p.astype(object) for p in parts])


def check_original(s, given, tmp_path, dtype=None, name="v", tree_idx=0):
    """Every stored row's raw value of `name` and the coreset's of the original stage (as a
    frame, and in the comma-separated file it writes) are those of `given`; with `dtype`,
    the column comes in that type. Returns the number of rows compared."""
    stored = np.asarray(s.data_manager.get_by_index(given.index.to_numpy()).ind)
    got = s._original_rows(stored)
    column = got[name] if name in got.columns else got.iloc[:, 0]
    want = [plain(v) for v in given.loc[stored, name]]
    bad = [(i, a, b) for i, a, b in zip(stored, map(plain, column), want) if a != b]
    assert not bad, f"{len(bad)} of {len(stored)} rows differ, such as {bad[:3]}"
    if dtype is not None:
        assert str(column.dtype) == dtype
    path = tmp_path / f"coreset_{id(s)}_{tree_idx}.csv"
    c = s.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original", as_df=True,
                      save_path=str(path))
    ind = np.asarray(c["ind"])
    column = c["X"][name] if name in c["X"].columns else c["X"].iloc[:, 0]
    assert [plain(v) for v in column] == [plain(v) for v in given.loc[ind, name]]
    written = pd.read_csv(path, dtype=str, keep_default_na=False)
    written = written[str(name)] if str(name) in written.columns else written.iloc[:, 0]
    numbers = [plain(v) for v in given.loc[ind, name]]
    if all(v is None or v[0] == "number" for v in numbers) and \
            not any(isinstance(v, (bool, np.bool_)) for v in given[name]):
        # the file's text is the number given (an integer's digits, not a rounded float)
        read = [None if t == "" else ("number", int(t) if t.lstrip("-").isdigit() else float(t))
                for t in written]
        assert read == numbers
    return len(stored)


@pytest.mark.parametrize("change", ["int64, then fractions", "int64 past 2**53, then fractions",
                                    "int64, then uint64 past 2**63", "booleans, then integers",
                                    "integers, then text of digits"])
@pytest.mark.parametrize("road", ["frame", "arrays", "file"])
def test_a_column_whose_type_changes_keeps_every_value(any_manager, road, change, tmp_path,
                                                       made_services):
    """The later batch comes to the service that holds the first (100 of its rows waiting in
    the buffer) and to that service saved and loaded: both give each row's value back as it
    was given, in a type that holds them all."""
    a, b, declared, dtype = batches(change, np.random.default_rng(0))
    s = keeping_raw_rows(any_manager, tmp_path, made_services, None if declared is None
                         else declared[:1] if road == "arrays" else declared)
    feed(s, road, a, tmp_path, first=True)
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    loaded = reloaded(s, tmp_path, made_services)
    given = as_given([a, b])
    for svc in (s, loaded):
        feed(svc, road, b, tmp_path)
        assert check_original(svc, given, tmp_path, dtype) > 200


@pytest.mark.parametrize("change", ["int64, then fractions", "int64 past 2**53, then fractions"])
def test_two_trees_give_back_the_values_of_a_changed_column(any_manager, change, tmp_path,
                                                            made_services):
    a, b, _, dtype = batches(change, np.random.default_rng(1))
    s = keeping_raw_rows(any_manager, tmp_path, made_services,
                         optimized_for=["training", "cleaning"])
    s.build_from_df(a, verbose=0)
    s.partial_build_from_df(b, verbose=0)
    loaded = reloaded(s, tmp_path, made_services)
    for svc in (s, loaded):
        for tree_idx in (0, 1):
            assert check_original(svc, as_given([a, b]), tmp_path, dtype, tree_idx=tree_idx)


def test_a_failed_build_leaves_the_type_as_it_was_and_a_later_one_widens_it(
        any_manager, tmp_path, made_services):
    """A build that fails after its first batch widened a raw column's type puts the type
    back (the rows kept come back as they did before); the build given again widens it."""
    a, b, _, _ = batches("int64, then fractions", np.random.default_rng(2))
    s = keeping_raw_rows(any_manager, tmp_path, made_services)
    s.build_from_df(a, verbose=0)
    before = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)["X"]
    assert before["v"].dtype == np.int64
    with pytest.raises(ValueError, match="extra"):
        s.partial_build_from_df([b, b.iloc[:10].assign(extra=1.0).set_axis(range(650, 660))],
                                verbose=0)
    after = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)["X"]
    pd.testing.assert_frame_equal(after, before)
    s.partial_build_from_df(b, verbose=0)
    assert check_original(s, as_given([a, b]), tmp_path, "float64") > 200


# ------------------------------------------------ SQLite: integers past 2**53 beside gaps

def gapped(change, rng, n, start):
    """Rows whose column "v" holds integers past 2**53 with gaps: a nullable Int64 column
    with <NA>, or objects with None."""
    values = [BIG + int(k) for k in rng.integers(0, 10**6, n)]
    if change == "Int64 with <NA>":
        v = pd.array(values, dtype="Int64")
        v[::7] = pd.NA
    else:
        v = np.array(values, dtype=object)
        v[::7] = None
    return pd.DataFrame({"v": v, "x": rng.normal(size=n), "y": rng.integers(0, 2, n)},
                        index=pd.RangeIndex(start, start + n))


@pytest.mark.parametrize("optimized_for", ["training", ["training", "cleaning"]],
                         ids=["one tree", "two trees"])
@pytest.mark.parametrize("road, change", [
    ("frame", "Int64 with <NA>"), ("file", "Int64 with <NA>"), ("frame", "objects with None"),
    ("arrays", "objects with None"), ("file", "objects with None")])
def test_sqlite_gives_back_integers_past_2_53_beside_gaps(road, change, optimized_for,
                                                          tmp_path, made_services):
    rng = np.random.default_rng(3)
    a, b = gapped(change, rng, 500, 0), gapped(change, rng, 150, 500)
    s = CoresetTreeServiceDTC(data_manager=DataManagerSqlite(), **dtc_kwargs(
        tmp_path, optimized_for=optimized_for,
        data_params={"target": TargetField("y"), "save_orig": True}))
    made_services.append(s)
    feed(s, road, a, tmp_path, first=True)
    loaded = reloaded(s, tmp_path, made_services)
    for svc in (s, loaded):
        feed(svc, road, b, tmp_path)
        for tree_idx in range(len(svc.trees)):
            assert check_original(svc, as_given([a, b]), tmp_path, tree_idx=tree_idx) > 200


# ----------------------------------------------------- saves of the previous release

SAVED = Path(__file__).parent / "saved_previous_format"


def test_a_previous_sqlite_save_gives_back_later_integers_past_2_53(tmp_path, monkeypatch,
                                                                    made_services):
    """A SQLite save of the previous release whose raw-data table held the ids in the user's
    column "index" keeps that column under a name of its own, empty in the saved rows: later
    integers past 2**53 in it come back exactly (as in memory and HDF5), in the original
    stage and in the coreset file, also saved and loaded again."""
    monkeypatch.chdir(tmp_path)
    shutil.copytree(SAVED / "raw_rows_index_column" / "sqlite", tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    from .test_raw_rows import index_frame

    later = index_frame(150, 500, 2).assign(index=BIG + np.arange(150) * 3)
    s.partial_build_from_df(later, verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    for svc in (s, loaded):
        stored = np.asarray(svc.data_manager.get_by_index(later.index.to_numpy()).ind)
        assert len(stored) > 20
        got = svc._original_rows(stored)
        assert [plain(v) for v in got["index"]] == [plain(v) for v in later.loc[stored, "index"]]
        path = tmp_path / f"coreset_{id(svc)}.csv"
        c = svc.get_coreset(level=0, preprocessing_stage="original", save_path=str(path))
        new = np.isin(c["ind"], later.index)
        assert new.sum() > 20
        written = pd.read_csv(path, dtype=str, keep_default_na=False)["index"][new]
        assert [int(t) for t in written] == later.loc[c["ind"][new], "index"].tolist()


@pytest.mark.parametrize("name", list(MANAGERS))
def test_a_previous_save_takes_fractions_into_an_integer_column(name, tmp_path, monkeypatch,
                                                                made_services):
    """The raw-data schema of a save of the previous release records the column types
    without the integers they held: a later batch of fractions in an int64 column comes back
    exactly (as objects beside the integers), and so do the saved rows."""
    from .test_raw_rows import previous_rows, raw_frame

    monkeypatch.chdir(tmp_path)
    shutil.copytree(SAVED / "raw_rows_in_buffer" / name, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    later = raw_frame(150, 500, 2)
    later = later.assign(big=later["big"] >> np.uint64(1), ends=np.arange(150) + 0.5)
    s.partial_build_from_df(later, verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    given = as_given([previous_rows(), later])
    for svc in (s, loaded):
        assert check_original(svc, given, tmp_path, name="ends") > 150


# ------------------------------------------------------------------ date-times

def dated(n, start, seed, tz, unit):
    """Rows of a date-time column "day" with gaps (of the time zone `tz`, None for none; of
    the precision `unit`: "ns" ones have nanoseconds), a number "x" and a target "y"."""
    rng = np.random.default_rng(seed)
    day = pd.Series(pd.Timestamp("2024-03-01", tz="UTC")
                    + pd.to_timedelta(rng.integers(0, 10**17, n), unit="ns"))
    day = (day.dt.tz_convert(tz) if tz else day.dt.tz_localize(None)).dt.as_unit(unit)
    day[::9] = pd.NaT
    return pd.DataFrame({"day": day.to_numpy(), "x": rng.normal(size=n),
                         "y": rng.integers(0, 2, n)}, index=pd.RangeIndex(start, start + n))


@pytest.mark.parametrize("tz", [None, "Europe/Paris"], ids=["naive", "aware"])
@pytest.mark.parametrize("first, later", [("frame", "arrays"), ("arrays", "frame"),
                                          ("file", "arrays")])
def test_date_times_come_back_as_given_whichever_roads_brought_them(
        any_manager, first, later, tz, tmp_path, made_services):
    """A date-time column taken in by one road (arrays carry date-times as objects), then by
    another with nanoseconds, comes back as the date-times given, in their time zone, on the
    service that took both and on the one saved and loaded between them."""
    a, b = dated(500, 0, 0, tz, "us"), dated(150, 500, 1, tz, "ns")
    s = keeping_raw_rows(any_manager, tmp_path, made_services, ["day", "x"])
    feed(s, first, a, tmp_path, first=True, columns=("day", "x"))
    loaded = reloaded(s, tmp_path, made_services)
    dtype = f"datetime64[ns, {tz}]" if tz else "datetime64[ns]"
    for svc in (s, loaded):
        feed(svc, later, b, tmp_path, columns=("day", "x"))
        assert check_original(svc, as_given([a, b]), tmp_path, dtype, name="day") > 200


def with_objects(n, start, seed, tz, other):
    """Rows whose object column "when" holds date-time objects (of the time zone `tz`, None
    for none; those of a zone with nanoseconds), gaps (None), and, every fifth row, `other`
    values: "gaps" (more gaps), "text" ("unknown"), "numbers" (7) or "text like a date-time"
    (text of the form the raw rows keep date-times in)."""
    rng = np.random.default_rng(seed)
    when = pd.Timestamp("2024-03-01", tz="UTC") + pd.to_timedelta(
        rng.integers(0, 10**17, n) // (1 if tz else 1000) * (1 if tz else 1000), unit="ns")
    when = pd.Series(when.tz_convert(tz) if tz else when.tz_localize(None), dtype=object)
    when[::7] = None
    when[1::5] = {"gaps": None, "text": "unknown", "numbers": 7,
                  "text like a date-time": "2024-01-01T00:00:00.000000"}[other]
    return pd.DataFrame({"when": when.to_numpy(), "x": rng.normal(size=n),
                         "y": rng.integers(0, 2, n)}, index=pd.RangeIndex(start, start + n))


def as_text(v):
    """A date-time as the raw rows keep it in text."""
    ns = f"{v.nanosecond:03d}" if v.nanosecond else ""
    return v.strftime("%Y-%m-%dT%H:%M:%S.%f") + ns + v.strftime("%z")


@pytest.mark.parametrize("other", ["gaps", "text", "numbers", "text like a date-time"])
@pytest.mark.parametrize("first, later", [("frame", "arrays"), ("arrays", "file")])
def test_date_time_objects_beside_other_values(any_manager, first, later, other, tmp_path,
                                               made_services):
    """An object column of date-time objects beside gaps, text or numbers (tz-naive ones
    first, then ones of a time zone: the column keeps objects) is stored on every manager
    and comes back as given: date-times as date-times (those of a zone with its UTC offset),
    the other values as they were. Where a text given in the column has the form the raw
    rows keep date-times in, their text cannot be told from the texts given: the date-times
    come back as that text, and the texts given as they were."""
    a = with_objects(500, 0, 0, None, other)
    b = with_objects(150, 500, 1, "Asia/Tokyo", other)
    s = keeping_raw_rows(any_manager, tmp_path, made_services, ["when", "x"])
    feed(s, first, a, tmp_path, first=True, columns=("when", "x"))
    loaded = reloaded(s, tmp_path, made_services)
    given = as_given([a, b])
    if other == "text like a date-time":
        given["when"] = [as_text(v) if isinstance(v, pd.Timestamp) else v
                         for v in given["when"]]
    for svc in (s, loaded):
        feed(svc, later, b, tmp_path, columns=("when", "x"))
        assert check_original(svc, given, tmp_path, "object", name="when") > 200
        # each gap among the objects comes back as the gap sent: None as None, not as NaN
        # (NaT where pandas took a column of date-times and None as date-times)
        stored = np.asarray(svc.data_manager.get_by_index(given.index.to_numpy()).ind)
        got = svc._original_rows(stored)["when"].to_numpy()
        sent = given.loc[stored, "when"].to_numpy()
        gaps = pd.isna(sent)
        assert gaps.any()
        if other == "gaps":
            assert [type(v) for v in got[gaps]] == [type(v) for v in sent[gaps]]
        else:
            assert all(v is None for v in got[gaps])


@pytest.mark.parametrize("road", ["frame", "arrays", "file"])
def test_gaps_come_back_as_their_column_holds_them(any_manager, road, tmp_path,
                                                   made_services):
    """Gaps of a column of numbers come back as NaN (as a frame holds them, also where the
    arrays road took the column in as objects), those of an object column of texts as None
    (arrays take texts in as pandas infers them: its text type, gaps NaN)."""
    rng = np.random.default_rng(4)
    t = np.array(["u", "w"], dtype=object)[rng.integers(0, 2, 600)]
    t[1::4] = None
    df = pd.DataFrame({"v": rng.normal(size=600), "t": pd.Series(t, dtype=object),
                       "y": rng.integers(0, 2, 600)})
    df.loc[::4, "v"] = np.nan
    s = keeping_raw_rows(any_manager, tmp_path, made_services, ["v", "t"])
    feed(s, road, df, tmp_path, first=True, columns=("v", "t"))
    for svc in (s, reloaded(s, tmp_path, made_services)):
        got = svc.get_coreset(level=0, preprocessing_stage="original", as_df=True)["X"]
        gaps_v, gaps_t = df.loc[got.index, "v"].isna(), df.loc[got.index, "t"].isna()
        assert gaps_v.any() and gaps_t.any()
        assert all(isinstance(v, float) and np.isnan(v) for v in got["v"][gaps_v])
        assert all(v is None if road != "arrays" else pd.isna(v) for v in got["t"][gaps_t])


def built_past_a_failed_batch(manager, tmp_path, made_services, a, b, c):
    """The service built from `a` whose partial build of `b` then a batch with a column too
    many failed, and which was then given `c`; also saved and loaded."""
    s = keeping_raw_rows(manager, tmp_path, made_services)
    s.build_from_df(a, verbose=0)
    with pytest.raises(ValueError, match="extra"):
        s.partial_build_from_df([b, c.iloc[:10].assign(extra=1.0)], verbose=0)
    s.partial_build_from_df(c, verbose=0)
    loaded = reloaded(s, tmp_path, made_services)
    return s, loaded


def test_a_failed_build_leaves_the_record_of_date_time_text_as_it_was(any_manager, tmp_path,
                                                                      made_services):
    """A build that fails after a batch holding a text of the form the raw rows keep
    date-times in puts the column's record back: its date-times among other values still come
    back as date-times after a later build, also saved and loaded."""
    a = with_objects(500, 0, 0, None, "text")
    b = with_objects(150, 500, 1, None, "text like a date-time")
    c = with_objects(150, 500, 2, "Asia/Tokyo", "text")
    for svc in built_past_a_failed_batch(any_manager, tmp_path, made_services, a, b, c):
        assert check_original(svc, as_given([a, c]), tmp_path, "object", name="when") > 200


def zoned(n, start, seed, zones, other):
    """Rows whose object column "when" holds date-time objects of the time zones `zones` in
    turn (None for none), over a year (both sides of a change of the clocks), gaps (None)
    and, every fifth row, `other` (text or a number)."""
    rng = np.random.default_rng(seed)
    utc = pd.Timestamp("2024-01-01", tz="UTC") + pd.to_timedelta(
        rng.integers(0, 365 * 86400, n), unit="s")
    when = np.empty(n, dtype=object)
    for k, zone in enumerate(zones):
        part = utc[k::len(zones)]
        when[k::len(zones)] = list(part.tz_convert(zone) if zone else part.tz_localize(None))
    when[::7] = None
    when[1::5] = other
    return pd.DataFrame({"when": when, "x": rng.normal(size=n), "y": rng.integers(0, 2, n)},
                        index=pd.RangeIndex(start, start + n))


def zones_of(values):
    """The time zone of each date-time of a zone among `values`, as its name; None for other
    values."""
    return [str(v.tz) if isinstance(v, pd.Timestamp) and v.tz is not None else None
            for v in values]


def check_zones(s, given, fixed, tmp_path):
    """The original stage gives the date-times of `given` (rows by id) back with their own
    time zone, or where `fixed`, with their UTC offset as their zone ("UTC+09:00"); the
    values as given."""
    def want(ids):
        return [None if z is None else str(datetime.timezone(v.utcoffset())) if fixed else z
                for v, z in zip(given.loc[ids, "when"], zones_of(given.loc[ids, "when"]))]

    assert check_original(s, given, tmp_path, "object", name="when") > 200
    stored = np.asarray(s.data_manager.get_by_index(given.index.to_numpy()).ind)
    got = zones_of(s._original_rows(stored)["when"])
    assert got == want(stored)
    c = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    assert zones_of(c["X"]["when"]) == want(np.asarray(c["ind"]))


@pytest.mark.parametrize("zones", [
    ("one zone", ["Europe/Paris"], ["Europe/Paris"]),
    ("two zones", ["Europe/Paris"], ["Asia/Tokyo"]),
    ("none, then one zone", [None], ["Asia/Tokyo"]),
], ids=lambda z: z[0])
@pytest.mark.parametrize("road", ["frame", "arrays", "file"])
def test_date_time_objects_of_a_zone_come_back_in_their_zone(any_manager, road, zones,
                                                             tmp_path, made_services):
    """Date-time objects of a named time zone among text, numbers and gaps (beside tz-naive
    ones in the first batch) come back in that zone, not with a fixed UTC offset, on every
    manager and road, fresh and saved and loaded: for a zone of summer time, later
    arithmetic keeps its clock. Where a later batch brings another zone, every date-time of
    a zone in the column comes back with its UTC offset as its zone, also those of the
    earlier batch."""
    name, first, later = zones
    a = zoned(500, 0, 0, [None, *first] if name != "none, then one zone" else first,
              "unknown")
    b = zoned(150, 500, 1, later, 7)
    s = keeping_raw_rows(any_manager, tmp_path, made_services, ["when", "x"])
    feed(s, road, a, tmp_path, first=True, columns=("when", "x"))
    loaded = reloaded(s, tmp_path, made_services)
    for svc in (s, loaded):
        check_zones(svc, as_given([a]), False, tmp_path)
        feed(svc, road, b, tmp_path, columns=("when", "x"))
        check_zones(svc, as_given([a, b]), name == "two zones", tmp_path)
    again = CoresetTreeServiceDTC.load(loaded.save(str(tmp_path / "again")),
                                       working_directory=str(tmp_path / "again_w"))
    made_services.append(again)
    check_zones(again, as_given([a, b]), name == "two zones", tmp_path)
    if name == "one zone":
        stored = np.asarray(s.data_manager.get_by_index(b.index.to_numpy()).ind)
        got = s._original_rows(stored)["when"]
        later_clock = [v + pd.DateOffset(months=6) if isinstance(v, pd.Timestamp) else None
                       for v in got]
        want = [v + pd.DateOffset(months=6) if isinstance(v, pd.Timestamp) else None
                for v in b.loc[stored, "when"]]
        assert [plain(v) for v in later_clock] == [plain(v) for v in want]


def test_a_failed_build_leaves_the_record_of_the_time_zone_as_it_was(any_manager, tmp_path,
                                                                     made_services):
    """A build that fails after a batch of date-times of another time zone puts the column's
    record of its zone back: the date-times of the one zone still come back in it after a
    later build, also saved and loaded."""
    a = zoned(500, 0, 0, ["Europe/Paris"], "unknown")
    b = zoned(150, 500, 1, ["Asia/Tokyo"], "unknown")
    c = zoned(150, 500, 2, ["Europe/Paris"], 7)
    for svc in built_past_a_failed_batch(any_manager, tmp_path, made_services, a, b, c):
        check_zones(svc, as_given([a, c]), False, tmp_path)


def days(n, start, seed):
    """The rows of the saves in SAVED / "datetimes_by_two_roads": date-times with gaps,
    tz-naive ("day") and of a zone ("paris"), a number and a target."""
    rng = np.random.default_rng(seed)
    day = pd.Timestamp("2024-03-01") + pd.to_timedelta(rng.integers(0, 10**8, n), unit="s")
    df = pd.DataFrame({"day": day, "paris": day.tz_localize("UTC").tz_convert("Europe/Paris"),
                       "x": rng.normal(size=n), "y": rng.integers(0, 2, n)},
                      index=pd.RangeIndex(start, start + n))
    df.loc[df.index[::9], ["day", "paris"]] = pd.NaT
    return df


@pytest.mark.parametrize("name", list(MANAGERS))
def test_a_previous_save_of_date_times_by_two_roads_gives_them_back(name, tmp_path, monkeypatch,
                                                                    made_services):
    """Saves of the previous release whose raw rows hold date-times taken in by a data frame
    and then by arrays (kept as text of two forms, the gaps of the in-memory one as "NaT")
    give them back as date-times, also with rows built after the load, saved and loaded
    again."""
    monkeypatch.chdir(tmp_path)
    for packed in (SAVED / "datetimes_by_two_roads" / name).glob("*.gz"):
        (tmp_path / "saved").mkdir(exist_ok=True)
        with gzip.open(packed, "rb") as f:
            (tmp_path / "saved" / packed.stem).write_bytes(f.read())
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    later = days(150, 370, 2)
    s.partial_build_from_df(later, verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    given = as_given([days(250, 0, 0), days(120, 250, 1), later])
    for svc in (s, loaded):
        for column, dtype in (("day", "datetime64[us]"),
                              ("paris", "datetime64[us, Europe/Paris]")):
            assert check_original(svc, given, tmp_path, dtype, name=column) > 150
