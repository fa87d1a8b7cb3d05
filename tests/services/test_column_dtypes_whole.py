"""A column comes back whole: the original stage gives each raw column back in the type it was
sent in, with its values exactly, on every data manager, road (a frame, a pickled file, a
parquet file read with `dtype_backend="pyarrow"`), state (fresh with rows waiting in the
buffer, loaded, loaded + a batch + saved + loaded) and tree (of two). Categories keep their
categories (integers of 16 bits, text held as objects too), their order, `ordered` and the
categories no row uses (a later batch's new ones follow in the order first seen; ordered only
where every batch's order agrees); pyarrow-backed columns (time stamps naive and zoned, dates,
decimals, durations, dictionary text with pd.NA, integers, booleans and text with nulls) come
back in their pyarrow type with their gaps as sent; a later batch of gaps only, floats,
integers or text widens the categories (unordered) or drops the pyarrow type, each value kept.
Kinds the package holds nowhere (lists, structs, maps, times of day) are refused by column and
kind, with or without `save_orig`, before anything is stored; the same data builds the same
coreset of the user stage with and without `save_orig`."""

import datetime
import decimal
import re

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import FeatureField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, reloaded
from .test_original_exact import STATES, exact
from .test_original_values import MANAGERS, feed

pa = pytest.importorskip("pyarrow")

GRADES = ["low", "mid", "high", "top"]  # "top" unused
EDGES = [0, 30, 60, 100, 200]  # no age past 100: its bin unused
SHOES = pd.Index([36, 38, 40, 42], dtype="int16")  # 36 unused


def arrow(values, t):
    return pd.array(values, dtype=pd.ArrowDtype(t))


def sent_kinds(n, start, seed, later=False):
    """One batch: a column of each kind (and "x", "y"); `later`: the categories a later
    batch brings (new ones, and an order against the first's)."""
    rng = np.random.default_rng(seed)
    i = np.arange(n)
    gap = i % 5 == 0
    ages = rng.uniform(1, 99, n)
    stamps = pd.Timestamp("2024-03-30 12:00:00.123456") + pd.to_timedelta(
        rng.integers(0, 1000, n), unit="h")
    words = pa.array(np.where(gap, None, np.array(["oak", "elm", "ash"])[i % 3]).tolist())
    df = pd.DataFrame({
        "x": rng.normal(size=n),
        "grade": pd.Categorical(rng.choice(GRADES[:3], n), ordered=True,
                                categories=GRADES + ["max"] if later else GRADES),
        "colour": pd.Categorical(rng.choice(["red", "green"], n),
                                 categories=["green", "cyan", "red"] if later else
                                 ["red", "green", "blue"]),
        "size": pd.Categorical(rng.choice(["S", "L"], n), ordered=True,
                               categories=pd.Index(["L", "M", "S"] if later else ["S", "M", "L"],
                                                   dtype=object)),
        "bins": pd.cut(ages, EDGES),
        "shoes": pd.Categorical(rng.choice(SHOES[1:], n), categories=SHOES, ordered=True),
        "stamps": arrow(pd.Series(stamps).where(~gap), pa.timestamp("us")),
        "zoned": arrow(pd.Series(stamps.tz_localize("Europe/Paris", nonexistent="NaT",
                                                    ambiguous="NaT")).where(~gap),
                       pa.timestamp("ns", "Europe/Paris")),
        "days": arrow([None if g else d.date() for g, d in zip(gap, stamps)], pa.date32()),
        "money": arrow([None if g else decimal.Decimal(int(k)).scaleb(-3) for g, k in
                        zip(gap, rng.integers(-10 ** 6, 10 ** 6, n))], pa.decimal128(12, 3)),
        "waits": arrow(pd.Series(pd.to_timedelta(rng.integers(0, 10 ** 6, n), unit="ms"))
                       .where(~gap), pa.duration("ms")),
        "words": pd.Series(words.dictionary_encode(),
                           dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))).array,
        "counts": arrow(np.where(gap, None, rng.integers(-9, 9, n)).tolist(), pa.int64()),
        "flags": arrow(np.where(gap, None, i % 2 == 0).tolist(), pa.bool_()),
        "text": arrow(np.where(gap, None, np.array(["a", "b", "c"])[i % 3]).tolist(),
                      pa.string()),
        "y": rng.integers(0, 2, n)}, index=pd.RangeIndex(start, start + n))
    return df


COLUMNS = [c for c in sent_kinds(6, 0, 0).columns if c != "y"]
# the categories once the later batch is in: every category in the order first seen, ordered
# where every batch's order agrees
WHOLE = {"grade": pd.CategoricalDtype(GRADES + ["max"], ordered=True),
         "colour": pd.CategoricalDtype(["red", "green", "blue", "cyan"]),
         "size": pd.CategoricalDtype(pd.Index(["S", "M", "L"], dtype=object), ordered=False)}


def sent_dtypes():
    first = sent_kinds(6, 0, 0)
    return {c: WHOLE.get(c, first[c].dtype) for c in COLUMNS}


def service(manager, tmp, save_orig=True, features=None):
    params = {"target": TargetField("y"), "save_orig": save_orig}
    if features is not None:
        params["features"] = features
    return CoresetTreeServiceDTC(
        data_manager=MANAGERS[manager](),
        **dtc_kwargs(tmp, optimized_for=["training", "cleaning"], data_params=params))


def fed(s, road, df, tmp, first=False):
    """Adds `df` to `s` by `road` ("frame", "file": pickled, "parquet": read with
    `dtype_backend="pyarrow"`, without the bins, which pyarrow does not read back); returns
    the rows as the road sends them."""
    if road != "parquet":
        feed(s, road, df, tmp, first=first)
        return df[COLUMNS]
    path = tmp / f"rows_{df.index[0]}.parquet"
    if not path.exists():
        df.drop(columns=["bins"]).to_parquet(path)
    (s.build_from_file if first else s.partial_build_from_file)(
        str(path), reader_kwargs={"dtype_backend": "pyarrow"}, verbose=0)
    return pd.read_parquet(path, dtype_backend="pyarrow").drop(columns=["y"]).set_axis(df.index)


@pytest.fixture(scope="module", params=[(m, r) for m in MANAGERS
                                        for r in ("frame", "file", "parquet")],
                ids=lambda p: f"{p[0]}-{p[1]}")
def built(request, tmp_path_factory):
    """{state: (service, the rows sent by id)} of one manager and road, "dtypes": the type
    of each column once every batch is in, and the service of the same data built without
    `save_orig`."""
    manager, road = request.param
    tmp = tmp_path_factory.mktemp(f"whole-{manager}-{road}")
    made = []
    a, b, c = sent_kinds(250, 0, 1), sent_kinds(150, 250, 2, later=True), sent_kinds(120, 400, 3)
    s = service(manager, tmp)
    made.append(s)
    parts = [fed(s, road, a, tmp, first=True), fed(s, road, b, tmp)]
    plain = service(manager, tmp / "plain", save_orig=False)
    made.append(plain)
    fed(plain, road, a, tmp, first=True)
    fed(plain, road, b, tmp)
    loaded = reloaded(s, tmp, made)
    more = reloaded(loaded, tmp, made)
    parts.append(fed(more, road, c, tmp))
    given = pd.concat([p.astype(object) for p in parts])
    # (parquet's categories come as pyarrow's dictionaries: their type stays)
    dtypes = sent_dtypes() if road != "parquet" else dict(parts[0].dtypes)
    yield {"fresh": (s, given.loc[:399]), "loaded": (loaded, given.loc[:399]),
           STATES[2]: (reloaded(more, tmp, made), given), "without save_orig": plain,
           "dtypes": dtypes, "first batch": parts[0]}
    for one in made:
        one._cleanup()


@pytest.mark.parametrize("tree_idx", [0, 1])
@pytest.mark.parametrize("state", STATES)
def test_each_column_comes_back_in_the_type_sent(built, state, tree_idx):
    s, given = built[state]
    want = built["dtypes"]
    stored = np.asarray(s.data_manager.get_by_index(given.index.to_numpy()).ind)
    assert len(stored) > 100
    rows = s._original_rows(stored)
    coreset = s.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original",
                            as_df=True)
    picked = np.asarray(coreset["ind"])
    wrong = {}
    for name in given.columns:
        bad = [(i, g, w) for got, ids in ((rows[name], stored), (coreset["X"][name], picked))
               for i, g, w in zip(ids, map(exact, got), map(exact, given.loc[ids, name]))
               if g != w]
        bad += [(got.dtype, want[name]) for got in (rows[name], coreset["X"][name])
                if not (got.dtype == want[name] and str(got.dtype) == str(want[name]) and
                        (not isinstance(want[name], pd.CategoricalDtype) or
                         list(got.cat.categories) == list(want[name].categories)))]
        if bad:
            wrong[name] = (len(bad), bad[:2])
    assert not wrong, "\n".join(f"{name}: {n} wrong, such as {bad}"
                                   for name, (n, bad) in wrong.items())
    # an ordered category compares; a one-hot encoding has the columns of the data's
    X = coreset["X"]
    if isinstance(want["grade"], pd.CategoricalDtype):
        assert ((X["grade"] < "high") == X["grade"].isin(["low", "mid"])).all()
        names = ["grade", "colour", "bins"]
        whole = given[names].astype({name: want[name] for name in names})
        assert list(pd.get_dummies(X[names]).columns) == list(pd.get_dummies(whole).columns)


def test_the_features_are_the_same_without_save_orig_and_for_new_rows(built):
    """The user stage is the same with and without `save_orig`; new rows in their pyarrow
    types are encoded as the same values given as objects."""
    s, _ = built["fresh"]
    got = [svc.get_coreset(level=0, preprocessing_stage="user", as_df=True)
           for svc in (s, built["without save_orig"])]
    np.testing.assert_array_equal(got[0]["ind"], got[1]["ind"])
    pd.testing.assert_frame_equal(got[0]["X"], got[1]["X"])
    rows = built["first batch"].iloc[:40]
    np.testing.assert_array_equal(np.asarray(s.auto_preprocessing(rows)),
                                  np.asarray(s.auto_preprocessing(rows.astype(object))))


NESTED = {"lists": (pa.list_(pa.int64()), [[1, 2], None, [3]]),
          "structs": (pa.struct([("a", pa.int64())]), [{"a": 1}, None, {"a": 3}]),
          "maps": (pa.map_(pa.string(), pa.int64()), [[("a", 1)], None, [("b", 2)]]),
          "times of day": (pa.time64("us"), [datetime.time(1, 2), None, datetime.time(3, 4)])}


@pytest.mark.parametrize("save_orig", [True, False])
@pytest.mark.parametrize("kind", list(NESTED))
@pytest.mark.parametrize("manager", list(MANAGERS))
def test_kinds_held_nowhere_are_refused_by_name_before_anything_is_stored(
        manager, kind, save_orig, tmp_path, made_services):
    t, values = NESTED[kind]
    n = 90
    rng = np.random.default_rng(4)
    first = pd.DataFrame({"x": rng.normal(size=n), "nested": rng.normal(size=n),
                          "y": rng.integers(0, 2, n)})
    nested = arrow(values * (n // 3), t)
    later = first.set_axis(pd.RangeIndex(n, 2 * n)).assign(nested=nested)
    s = service(manager, tmp_path, save_orig)
    made_services.append(s)
    with pytest.raises(ValueError, match=rf"'nested' holds pyarrow values of the kind "
                                         rf"{re.escape(str(t))}.*Nothing of the batch"):
        s.build_from_df(first.assign(nested=nested), verbose=0)
    s.build_from_df(first, verbose=0)
    with pytest.raises(ValueError, match=rf"'nested' .*{re.escape(str(t))}"):
        s.partial_build_from_df(later, verbose=0)
    assert len(s.data_manager.get_by_index(later.index.to_numpy()).ind) == 0
    assert len(s.data_manager.get_by_index(first.index.to_numpy()).ind) == n


def test_a_coreset_of_pyarrow_dictionaries_written_to_parquet_reads_back(tmp_path,
                                                                          made_services):
    """The original stage written to a parquet file reads back with pandas, a pyarrow
    dictionary as the category it holds."""
    rows = sent_kinds(120, 0, 6)[["x", "grade", "words", "stamps", "money", "y"]]
    s = service("memory", tmp_path)
    made_services.append(s)
    s.build_from_df(rows, verbose=0)
    path = tmp_path / "coreset.parquet"
    c = s.get_coreset(level=0, preprocessing_stage="original", as_df=True, save_path=str(path))
    read = pd.read_parquet(path)
    assert len(read) == len(c["ind"]) > 5
    for name in ("grade", "words", "stamps", "money"):
        got = [exact(v) for v in read[name].astype(object)]
        want = [exact(None if v is pd.NA else v) for v in c["X"][name].astype(object)]
        assert [("None",) if g in (("NaT",), ("float", "nan"), ("NA",)) else g for g in got] == \
            [("None",) if w in (("NaT",), ("NA",)) else w for w in want], name
    assert read["grade"].dtype == rows["grade"].dtype


FIRST = {"ordered category": lambda n: pd.Categorical(np.resize(["mid", None, "low"], n),
                                                      categories=GRADES, ordered=True),
         "pyarrow time stamps": lambda n: arrow(np.resize([pd.Timestamp("2024-01-02 03:04"),
                                                           None], n), pa.timestamp("us")),
         "pyarrow dictionary": lambda n: sent_kinds(n, 0, 7)["words"].array,
         "pyarrow integers": lambda n: arrow(np.resize([3, None, -2], n).tolist(), pa.int64())}
LATER = {"gaps only": [np.nan], "floats": [0.5, -1.25, np.nan], "integers": [7, -3, 0],
         "text": ["zz", "low", None],
         "pyarrow dates": [datetime.date(2024, 5, 6), None, datetime.date(1999, 1, 2)]}


def gap_or_exact(v):
    return ("gap",) if v is None or v is pd.NA or (not isinstance(v, str) and pd.isna(v)) \
        else exact(v)


@pytest.mark.parametrize("later", list(LATER))
@pytest.mark.parametrize("kind", list(FIRST))
@pytest.mark.parametrize("manager", list(MANAGERS))
def test_a_later_batch_of_another_kind_keeps_each_value(manager, kind, later, tmp_path,
                                                        made_services):
    """A category followed by a batch of gaps only keeps its type, by other values takes them
    as categories after its own (unordered); a pyarrow type followed by other values gives
    way to the package's type of them all (pyarrow integers keep theirs beside integers, and
    widen to floats beside floats, never cut to integers; a later batch in another pyarrow
    type is taken as it would be first); each value comes back (a gap as its column's)."""
    rng = np.random.default_rng(8)
    n = 90
    a = pd.DataFrame({"x": rng.normal(size=n), "v": FIRST[kind](n), "y": np.arange(n) % 2})
    b = pd.DataFrame({"x": rng.normal(size=n), "v": np.resize(np.array(LATER[later], dtype=object
                                                                       ), n),
                      "y": np.arange(n) % 2}, index=pd.RangeIndex(n, 2 * n))
    if later == "gaps only":
        b["v"] = b["v"].astype(float)
    if later == "pyarrow dates":
        b["v"] = arrow(b["v"].tolist(), pa.date32())
    # (a feature of categories: one of date-times takes no text or numbers later)
    s = service(manager, tmp_path, features=[FeatureField("v", categorical=True), "x"])
    made_services.append(s)
    s.build_from_df(a, verbose=0)
    s.partial_build_from_df(b, verbose=0)
    loaded = reloaded(s, tmp_path, made_services)
    # (integers beside floats come as the floats that hold each exactly)
    first = a["v"].astype("Float64") if (kind, later) == ("pyarrow integers", "floats") else a["v"]
    given = pd.concat([first.astype(object), b["v"]])
    if later == "gaps only" or (kind, later) == ("pyarrow integers", "integers"):
        want = a["v"].dtype
    elif kind == "ordered category":
        new = [v for v in pd.unique(b["v"].dropna()) if v not in GRADES]
        want = pd.CategoricalDtype(GRADES + new)
    else:
        want = None
    for svc in (s, loaded):
        got = svc._original_rows(np.arange(2 * n))["v"]
        assert list(map(gap_or_exact, got)) == list(map(gap_or_exact, given))
        if want is not None:
            assert got.dtype == want and str(got.dtype) == str(want)
            if isinstance(want, pd.CategoricalDtype):
                assert list(got.cat.categories) == list(want.categories)
        else:
            assert not isinstance(got.dtype, pd.ArrowDtype)
