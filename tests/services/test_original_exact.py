"""The original stage gives back each value exactly as it was sent, cell by cell, on every data
manager, road and state: one frame of many column kinds (NumPy scalars among objects, integers
past 2**53 beside gaps and fractions, booleans and integers beside None, pd.NA, a category of
date-times, date-times of a dateutil zone, durations, -0.0 and NaN, uint64 past 2**63 in a
column a later batch widens, dates with gaps (a category of them too), pd.cut bins, periods,
decimals, durations of several units and past 292 years, nullable integers with gaps, small,
past 2**60 and of one byte) built by a frame (its raw columns
named by the package or by the user), arrays or a file (pickled, parquet or csv); fresh
(rows waiting in the buffer), saved and loaded, and loaded + a batch + saved + loaded. On a
parquet or csv road the values sent are those pandas reads from the file. Parquet leaves out
the columns pyarrow cannot write: np_mixed (NumPy types mixed), frac_big (integers past 2**53
among fractions), u64 (its later batch mixes negatives, fractions and integers past 2**63)
and decimals (NaN among them); and bins, a category of intervals that pyarrow writes but does
not read back."""

import datetime
import decimal
import gzip
from pathlib import Path

import dateutil.tz
import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import DMTableSchema, FeatureField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .test_original_values import MANAGERS, feed

PARIS = dateutil.tz.gettz("Europe/Paris")


def exact(v):
    """A raw value as (kind, value) that tells apart what the original stage must keep: the
    kind of gap, booleans from integers, integers from floats (of any width), -0.0 from 0.0,
    NaN, date-times with their UTC offset to the nanosecond, durations."""
    if v is None:
        return ("None",)
    if v is pd.NA:
        return ("NA",)
    if v is pd.NaT or (isinstance(v, (np.datetime64, np.timedelta64)) and np.isnat(v)):
        return ("NaT",)
    if isinstance(v, (datetime.timedelta, np.timedelta64)):
        # as a count of nanoseconds of Python's (one of seconds past 292 years overflows
        # NumPy's; NumPy's durations are NumPy integers too)
        t = v.asm8 if isinstance(v, pd.Timedelta) else np.timedelta64(v)
        unit = np.datetime_data(t.dtype)[0]
        return "duration", int(t.view(np.int64)) * int(np.timedelta64(1, unit) //
                                                         np.timedelta64(1, "ns"))
    if isinstance(v, (bool, np.bool_)):
        return "bool", bool(v)
    if isinstance(v, (int, np.integer)):
        return "int", int(v)
    if isinstance(v, (float, np.floating)):
        f = float(v)
        return "float", "nan" if f != f else f.hex()
    if isinstance(v, (datetime.datetime, np.datetime64)):
        t = pd.Timestamp(v)
        return "time", t.isoformat(), None if t.tz is None else t.utcoffset()
    # (equal decimals or intervals may differ: Decimal("1.10"), an interval of floats)
    return type(v).__name__, repr(v)


def kinds(n, start, seed, later=False):
    """One batch: a column of each kind (and "x", "y")."""
    rng = np.random.default_rng(seed)
    i = np.arange(n)
    ints = rng.integers(-5, 5, n)
    np_mixed = np.empty(n, dtype=object)
    np_mixed[:] = [np.int32(3), np.bool_(True), np.int64(2**60 + 1), 0.5, np.int64(-7),
                   np.float64(1.25)] * (n // 6) + [np.int32(1)] * (n % 6)
    int_gaps = np.array(list(ints), dtype=object)
    int_gaps[::3] = None
    int_gaps[1::7] = 2**53 + 1
    int_gaps[2::7] = -(2**53 + 1)
    small_gaps = np.array(list(ints.tolist()), dtype=object)
    small_gaps[1::4] = None
    bool_gaps = np.array([bool(b) for b in ints > 0], dtype=object)
    bool_gaps[::4] = None
    frac_big = np.array([2**53 + 1, 0.5, None, -(2**53 + 1), 2**60 + 3][k % 5] for k in i)
    frac_big = frac_big.astype(object)
    na = np.array(list(ints.tolist()), dtype=object)
    na[::5] = pd.NA
    days = pd.Timestamp("2024-03-30 12:00") + pd.to_timedelta(ints, unit="h")
    floats = rng.normal(size=n)
    floats[::5], floats[2::5] = -0.0, np.nan
    if not later:
        u64 = np.uint64(2**63) + rng.integers(0, 1000, n).astype(np.uint64)
    else:
        # negative integers and fractions widen the column
        u64 = np.array([-3, 0.5, 2**63 + 9][k % 3] for k in i).astype(object)
    dates = np.array([datetime.date(2024, 2, 28) + datetime.timedelta(days=int(k))
                      for k in ints], dtype=object)
    dates[::4] = None
    decimals = np.array([[decimal.Decimal("1.10"), decimal.Decimal("-0"), decimal.Decimal("NaN"),
                          None, decimal.Decimal("12345678901234567890.123456789")][k % 5]
                         for k in i], dtype=object)
    units = np.array([pd.Timedelta(np.timedelta64(int(k) + 1, u)) for k, u in
                      zip(ints, np.array(["D", "h", "s", "ms", "us", "ns"])[i % 6])],
                     dtype=object)
    old = pd.Series(pd.Timestamp("1850-06-01 00:00:00.000000001") + pd.to_timedelta(
        ints, unit="D")).dt.tz_localize("Europe/Amsterdam").where(i % 5 > 0)
    long_seconds = np.array([107220 * 86400, -107220 * 86400, 0], dtype="m8[s]")[i % 3]
    long_seconds[1::7] = np.timedelta64("NaT")
    # nullable integers with gaps: small, past 2**60, and of one byte without a sign
    nullable = pd.array(ints, dtype="Int64")
    nullable[::4] = pd.NA
    nullable_big = pd.array(2**60 + ints, dtype="Int64")
    nullable_big[1::5] = pd.NA
    nullable_u8 = pd.array(ints + 250, dtype="UInt8")
    nullable_u8[2::3] = pd.NA
    df = pd.DataFrame({
        "x": rng.normal(size=n),
        "dates": dates,
        "cat_dates": pd.Categorical(dates),
        "bins": pd.cut(rng.normal(size=n), [-10, -1, 0, 0.5, 10]),
        "periods": pd.Series(pd.period_range("2020-01", periods=n, freq="M")).where(
            i % 6 > 0).array,
        "decimals": decimals,
        "units": units,
        "long_seconds": long_seconds,
        "np_int64": np.array(list(ints), dtype=object),
        "np_mixed": np_mixed,
        "int_gaps": int_gaps,
        "small_gaps": small_gaps,
        "bool_gaps": bool_gaps,
        "frac_big": frac_big,
        "na": na,
        "cat_time": pd.Categorical(days),
        "zone": pd.Series(days).dt.tz_localize(PARIS, ambiguous="NaT",
                                               nonexistent="NaT").array,
        # a zone's offsets of seconds (local mean times of old dates), and a category of them
        "old_zone": pd.Series(old).array,
        "cat_old_zone": pd.Categorical(old),
        "duration": (pd.to_timedelta(ints, unit="s") + pd.Timedelta(1, "ns")).where(i % 9 > 0),
        "seconds": pd.to_timedelta(ints + 7, unit="s").where(i % 7 > 0),
        "floats": floats,
        "u64": u64,
        "nullable": nullable,
        "nullable_big": nullable_big,
        "nullable_u8": nullable_u8,
        "y": rng.integers(0, 2, n)}, index=pd.RangeIndex(start, start + n))
    return df


COLUMNS = [c for c in kinds(6, 0, 0).columns if c != "y"]
ROADS = ["frame", "arrays", "file", "parquet", "csv"]
NOT_IN_PARQUET = ("np_mixed", "frac_big", "u64", "decimals", "bins")
STATES = ["fresh", "loaded", "loaded, a batch, saved and loaded"]


def road_columns(road):
    return [c for c in COLUMNS if road != "parquet" or c not in NOT_IN_PARQUET]


def sent(road, parts, paths, columns=None):
    """The values of `parts` as the road sends them, by id: a frame's cells, the cells of the
    object array the arrays road gives, or what pandas reads from the parquet or csv file
    (of `columns`, or of the road's)."""
    columns = road_columns(road) if columns is None else columns
    if road == "arrays":
        return pd.concat([pd.DataFrame(p[columns].to_numpy(), columns=columns, index=p.index)
                          for p in parts])
    if road in ("parquet", "csv"):
        read = [(pd.read_parquet if road == "parquet" else pd.read_csv)(path)[columns]
                for path in paths]
        parts = [r.set_axis(p.index) for r, p in zip(read, parts)]
    return pd.concat([p[columns].astype(object) for p in parts])


@pytest.fixture(scope="module", params=[(m, r) for m in MANAGERS for r in ROADS]
                + [(m, "frame, raw columns named") for m in MANAGERS],
                ids=lambda p: f"{p[0]}-{p[1]}")
def built(request, tmp_path_factory):
    """{state: (service, the values sent by id)} of one manager and road (a frame, its raw
    columns named by the user's raw-data schema)."""
    manager, road = request.param
    named = road.endswith("named")
    road = road.split(",")[0]
    tmp = tmp_path_factory.mktemp(f"exact-{manager}-{road}")
    columns = road_columns(road)
    a, b, c = (df[columns + ["y"]] for df in (kinds(250, 0, 1), kinds(150, 250, 2, later=True),
                                              kinds(120, 400, 3)))
    cls = MANAGERS[manager]
    schema = cls.schema_cls(data_schema=DMTableSchema("orig_data", columns=columns + ["y"])) \
        if named else None
    s = CoresetTreeServiceDTC(
        data_manager=cls(schema),
        **dtc_kwargs(tmp, data_params={"target": TargetField("y"), "save_orig": True,
                                       "features": [FeatureField(c) for c in columns]}))
    yield from in_each_state(s, road, [a, b, c], columns, tmp)


def in_each_state(s, road, parts, columns, tmp):
    """Yields {state: (service, the values sent by id)} of the service `s` fed the first
    two of `parts` (frames) by `road`, saved and loaded, and saved and loaded again and fed
    the third; then cleans up the services made."""
    made = [s]

    def reload(one):
        made.append(type(one).load(one.save(str(tmp / f"save{len(made)}"))))
        return made[-1]

    a, b, c = parts
    paths = [feed(s, road, a, tmp, first=True, columns=columns),
             feed(s, road, b, tmp, columns=columns)]
    loaded = reload(s)
    more = reload(loaded)
    paths.append(feed(more, road, c, tmp, columns=columns))
    given = sent(road, parts, paths, columns)
    before = given.loc[:c.index[0] - 1]
    yield {"fresh": (s, before), "loaded": (loaded, before), STATES[2]: (reload(more), given)}
    for one in made:
        one._cleanup()


@pytest.mark.parametrize("state", STATES)
def test_the_original_stage_gives_back_each_value_sent(built, state):
    s, given = built[state]
    stored = np.asarray(s.data_manager.get_by_index(given.index.to_numpy()).ind)
    assert len(stored) > 100
    rows = s._original_rows(stored)
    coreset = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    picked = np.asarray(coreset["ind"])
    wrong = {}
    for name in given.columns:
        want = [exact(v) for v in given.loc[stored, name]]
        got = [exact(v) for v in rows[name]]
        bad = [(i, g, w) for i, g, w in zip(stored, got, want) if g != w]
        got = [exact(v) for v in coreset["X"][name]]
        want = [exact(v) for v in given.loc[picked, name]]
        bad += [(i, g, w) for i, g, w in zip(picked, got, want) if g != w]
        if bad:
            wrong[name] = (len(bad), bad[:2])
    assert not wrong, "\n".join(f"{name}: {n} wrong, such as {bad}"
                                   for name, (n, bad) in wrong.items())


@pytest.mark.parametrize("road", ["frame", "arrays"])
@pytest.mark.parametrize("manager", list(MANAGERS))
def test_targets_of_numpy_scalars_come_back_as_the_numbers_sent(manager, road, tmp_path,
                                                                 made_services):
    """Targets given as NumPy integers among objects (`list(arr)`) come back among the raw
    rows as those numbers (SQLite gave their bytes), fresh and saved and loaded."""
    rng = np.random.default_rng(5)
    n = 300
    df = pd.DataFrame({"x": rng.normal(size=n),
                       "y": np.array(list(rng.integers(0, 3, n)), dtype=object)})
    s = CoresetTreeServiceDTC(
        data_manager=MANAGERS[manager](),
        **dtc_kwargs(tmp_path, data_params={"target": TargetField("y"), "save_orig": True}))
    made_services.append(s)
    feed(s, road, df, tmp_path, first=True, columns=("x",))
    loaded = type(s).load(s.save(str(tmp_path / "saved")))
    made_services.append(loaded)
    for svc in (s, loaded):
        stored = np.asarray(svc.data_manager.get_by_index(df.index.to_numpy()).ind)
        got = svc._original_rows(stored).iloc[:, -1]
        assert len(stored) > 50
        assert [exact(v) for v in got] == [exact(v) for v in df["y"].iloc[stored]]


SAVED = Path(__file__).parent / "saved_previous_format" / "raw_kinds"


def unpacked(packed, to):
    """The save of an earlier release whose files are kept gzipped in `packed`, unpacked
    into the folder `to`."""
    to.mkdir()
    for one in packed.glob("*.gz"):
        with gzip.open(one, "rb") as f:
            (to / one.stem).write_bytes(f.read())
    return to


@pytest.mark.parametrize("manager", list(MANAGERS))
def test_a_save_of_the_release_before_serves_its_raw_rows_as_it_did(manager, tmp_path,
                                                                    monkeypatch, made_services):
    """A save of the release before the lossless form (its raw columns carry no record of
    it), of the first batch of `kinds` built by a frame, serves each raw value as that release
    served it (kept beside the save, as it gave them) or as it was sent (SQLite's integers
    beside gaps come back as integers now, not floats), also once it took in a later batch
    and was saved and loaded again; the rows of that later batch (and of one more, taken
    with rows waiting in the buffer) come back as they were sent."""
    monkeypatch.chdir(tmp_path)
    unpacked(SAVED / manager, tmp_path / "saved")
    served = pd.read_pickle(SAVED / f"{manager}_served.pkl")
    ids = served.pop("ind").to_numpy()
    columns = [c for c in served.columns if c != "y"]
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    later = pd.concat([kinds(150, 250, 2), kinds(90, 400, 4, later=True)])[columns + ["y"]]
    s.partial_build_from_df(later.loc[:399], verbose=0)
    s.partial_build_from_df(later.loc[400:], verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    sent = kinds(250, 0, 1)
    for svc in (s, loaded):
        stored = np.asarray(svc.data_manager.get_by_index(ids).ind)
        assert len(stored) > 50
        got = svc._original_rows(stored)
        at = pd.Index(ids).get_indexer(stored)
        for name in columns:
            bad = [(i, g) for i, g, was, given in zip(
                stored, map(exact, got[name]), map(exact, served[name].iloc[at]),
                map(exact, sent[name].iloc[stored])) if g not in (was, given)]
            assert not bad, (name, bad[:3])
        new = np.asarray(svc.data_manager.get_by_index(later.index.to_numpy()).ind)
        assert len(new) > 50
        got = svc._original_rows(new)
        for name in columns:
            bad = [(i, g, w) for i, g, w in zip(new, map(exact, got[name]),
                                                 map(exact, later.loc[new, name])) if g != w]
            assert not bad, (name, len(bad), bad[:3])


# ------------------------------------------------ a later batch of another kind

LATER = ["all missing", "floats", "integers", "text"]


def more_kinds(df, seed):
    """`df` (a batch of `kinds`) with a column of booleans, one of durations of microseconds
    and one of NumPy's durations (past 292 years, and NaT) as objects."""
    rng = np.random.default_rng(seed)
    n = len(df)
    flags = rng.random(n) < 0.5
    seconds = np.array([107220 * 86400, 61], dtype="m8[s]")
    objects = np.empty(n, dtype=object)
    objects[:] = list(seconds[np.arange(n) % 2])
    objects[::3] = np.timedelta64("NaT")
    return df.assign(flags=flags, micros=pd.to_timedelta(rng.integers(0, 10**4, n), unit="s")
                     .astype("m8[us]"), nat_objects=objects)


LATER_COLUMNS = COLUMNS + ["flags", "micros", "nat_objects"]


def later_batch(kind, n, start):
    """A batch whose every column (but "y") holds one kind: gaps only (float NaN, what
    `pd.read_csv` gives for a chunk where a column is empty), fractions, integers or text."""
    rng = np.random.default_rng(7)
    v = {"all missing": np.full(n, np.nan), "floats": rng.normal(size=n) * 100,
         "integers": rng.integers(-50, 50, n),
         "text": np.array(["a", "b", "7"], dtype=object)[np.arange(n) % 3]}[kind]
    return pd.DataFrame({**{c: v for c in LATER_COLUMNS}, "y": rng.integers(0, 2, n)},
                        index=pd.RangeIndex(start, start + n))


LATER_ROADS = ["frame", "arrays", "csv"]


@pytest.fixture(scope="module", params=[(m, r, k) for m in MANAGERS for r in LATER_ROADS
                                        for k in LATER], ids=lambda p: "-".join(p))
def built_with_later(request, tmp_path_factory):
    """{state: (service, the values sent by id)} of one manager, road and later kind: a
    batch of `more_kinds`, one of the later kind (`later_batch`), and, after a save and a
    load, one of `more_kinds` again; two trees on the arrays road."""
    manager, road, later = request.param
    tmp = tmp_path_factory.mktemp(f"later-{manager}-{road}")
    a, b = more_kinds(kinds(150, 0, 1), 1), later_batch(later, 90, 150)
    c = more_kinds(kinds(90, 240, 3), 3)
    s = CoresetTreeServiceDTC(
        data_manager=MANAGERS[manager](),
        **dtc_kwargs(tmp, optimized_for=["training", "cleaning"] if road == "arrays" else
                     ["training"],
                     data_params={"target": TargetField("y"), "save_orig": True,
                                  "features": [FeatureField(c, categorical=True)
                                               for c in LATER_COLUMNS]}))
    yield from in_each_state(s, road, [a, b, c], LATER_COLUMNS, tmp)


@pytest.mark.parametrize("state", STATES)
def test_a_later_batch_of_another_kind_leaves_the_earlier_rows_as_sent(built_with_later,
                                                                      state):
    """Each row comes back as it was sent whatever the batches before or after it brought
    (booleans and durations beside numbers too, each gap of its kind), compared cell by cell
    with the values sent: a column whose batches differ in kind keeps objects, but for
    integers beside fractions, which come back as floats where the column takes float64 and
    it holds each exactly. A batch all missing in a column brings no kind: its rows come back
    as gaps of the column's type (as sent where it keeps objects; a category's gap is its
    code, whatever its categories)."""
    s, given = built_with_later[state]
    ids = given.index.to_numpy()
    stored = np.asarray(s.data_manager.get_by_index(ids).ind)
    assert len(stored) > 100
    rows = s._original_rows(stored)
    coreset = s.get_coreset(level=0, tree_idx=len(s.trees) - 1,
                            preprocessing_stage="original", as_df=True)
    wrong = {}
    for name in LATER_COLUMNS:
        bad = []
        for got, at in ((rows[name], stored), (coreset["X"][name], np.asarray(coreset["ind"]))):
            category = isinstance(got.dtype, pd.CategoricalDtype)
            floats = str(got.dtype) in ("float64", "Float64")  # (nullable ones too)
            try:
                gap = pd.array([None], dtype=got.dtype)[0] if got.dtype != object else np.nan
            except (TypeError, ValueError):
                gap = np.nan  # (as sent: a type that holds no gap)
            for i, g in zip(at, got):
                w = given.loc[i, name]
                if 150 <= i < 240 and pd.isna(w):
                    w = gap  # (the later batch's)
                if floats and isinstance(w, (int, np.integer)) and \
                        not isinstance(w, (bool, np.bool_)) and int(float(w)) == w:
                    w = float(w)  # (integers beside fractions)
                g, w = exact(g), exact(w)
                if category and pd.isna(given.loc[i, name]):
                    w = g if g in (("float", "nan"), ("NaT",)) else w
                if g != w:
                    bad.append((i, g, w))
        if bad:
            wrong[name] = (len(bad), bad[:2])
    assert not wrong, "\n".join(f"{name}: {n} wrong, such as {bad}"
                                   for name, (n, bad) in wrong.items())


MARKED_BOOLEANS = Path(__file__).parent / "saved_previous_format" / "raw_booleans_marked"


@pytest.mark.parametrize("manager", list(MANAGERS))
def test_a_column_of_booleans_of_a_release_that_marked_them_takes_gaps_and_other_kinds(
        manager, tmp_path, made_services):
    """A save of aeb09ba (its raw booleans each in their own form, no plain kind recorded)
    of a frame with a column of booleans takes True/None rows, then a batch all missing in
    it (float NaN): each row comes back as sent (None as None, not NaN; the earlier booleans
    as booleans, not floats), fresh and saved and loaded."""
    rng = np.random.default_rng(11)
    n = 120
    first = pd.DataFrame({"x": rng.normal(size=n), "flag": rng.random(n) < 0.4,
                          "y": rng.integers(0, 2, n)})
    s = CoresetTreeServiceDTC.load(str(unpacked(MARKED_BOOLEANS / manager, tmp_path / "s")),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    rng = np.random.default_rng(12)
    flags = [np.array([True, None, False], dtype=object)[np.arange(60) % 3],
             np.full(60, np.nan)]
    later = [pd.DataFrame({"x": rng.normal(size=60), "flag": f, "y": rng.integers(0, 2, 60)},
                          index=pd.RangeIndex(n + 60 * k, n + 60 * (k + 1)))
             for k, f in enumerate(flags)]
    for batch in later:
        s.partial_build_from_df(batch, verbose=0)
    loaded = type(s).load(s.save(str(tmp_path / "again")), working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    given = pd.concat([p["flag"].astype(object) for p in [first] + later])
    for svc in (s, loaded):
        stored = np.asarray(svc.data_manager.get_by_index(given.index.to_numpy()).ind)
        assert (stored < n).sum() > 40 and (stored >= n).sum() > 40
        got = svc._original_rows(stored)["flag"]
        bad = [(i, g, w) for i, g, w in zip(stored, map(exact, got),
                                             map(exact, given.loc[stored])) if g != w]
        assert not bad, (len(bad), bad[:3])
