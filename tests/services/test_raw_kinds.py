"""Raw rows (`save_orig`) of kinds beyond the numbers and text the stores hold: a value no
store keeps with its type is refused by its column, row and type before anything of the batch
is stored, alike on every manager; NumPy arrays of durations (of nanoseconds, or of seconds
past 292 years) take the arrays road with rows waiting in the buffer; SQLite's raw-data table
keeps booleans and durations as SQL integers that the user's own queries read, and a
category of booleans as text in its own form; members of an enum of integers or of text come
back as those plain integers and texts."""

import enum
import sqlite3

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import RawValueRefused
from quilmarest.data.common import DMSchemaSqlite, FeatureField, TargetField
from quilmarest.data.sql import DataManagerSqlite
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .test_original_exact import exact
from .test_original_values import MANAGERS


class Kept:
    """A value of a class of the user's."""

    def __init__(self, v):
        self.v = v

    def __eq__(self, other):
        return isinstance(other, Kept) and other.v == self.v

    def __hash__(self):
        return hash(self.v)


class Level(enum.IntEnum):
    LOW = 1


class Size(str, enum.Enum):
    SMALL = "s"


class Color(enum.Enum):
    RED = 1


def service(manager, tmp_path, made_services, **params):
    data_manager = manager if not isinstance(manager, str) else MANAGERS[manager]()
    s = CoresetTreeServiceDTC(data_manager=data_manager, **dtc_kwargs(
        tmp_path, data_params={"save_orig": True, **params}))
    made_services.append(s)
    return s


def stored_ids(s, ids):
    return np.asarray(s.data_manager.get_by_index(np.asarray(ids)).ind)


# name: (the column's values with one odd value at row 7, the type the refusal names; the
# feature's typing refuses a class of the user's first, without the row)
ODD = {
    "a value of a class of the user's": (["a", "b", "c"], Kept(3), "Kept"),
    "a member of a plain enum": (["a", "b", "c"], Color.RED, "Color"),
    "a NumPy float wider than 64 bits": ([0.5, 1.5], np.longdouble(1) / 3, "longdouble"),
}


@pytest.mark.parametrize("road", ["frame", "arrays"])
@pytest.mark.parametrize("manager", list(MANAGERS))
@pytest.mark.parametrize("case", list(ODD))
def test_a_value_no_store_keeps_is_refused_by_name_before_anything_is_stored(
        case, manager, road, tmp_path, made_services):
    """A later batch holding such a value is refused naming the column, the row's id and the
    type; the rows stored before (some waiting in the buffer) keep their raw values, the
    refused batch left nothing, and the service builds on."""
    values, odd, kind = ODD[case]
    rng = np.random.default_rng(3)
    n = 130

    def batch(start, with_odd):
        v = np.empty(n, dtype=object)
        v[:] = [values[k % len(values)] for k in range(n)]
        if with_odd:
            v[7] = odd
        return pd.DataFrame({"x": rng.normal(size=n), "v": v, "y": rng.integers(0, 2, n)},
                            index=pd.RangeIndex(start, start + n))

    def feed(s, df, first=False):
        if road == "frame":
            (s.build_from_df if first else s.partial_build_from_df)(df, verbose=0)
        else:
            (s.build if first else s.partial_build)(
                df[["x", "v"]].to_numpy(), df["y"].to_numpy(), indices=df.index.to_numpy(),
                verbose=0)

    params = {"target": TargetField("y")} if road == "frame" else {}
    s = service(manager, tmp_path, made_services, **params)
    first = batch(0, False)
    feed(s, first, first=True)
    before = stored_ids(s, first.index)
    # (the frame's ids are made: the second batch's go on from the first's)
    name, row = ("'v'", 137) if road == "frame" else ("(Feature 1|'f1')", 1007)
    with pytest.raises(ValueError, match=rf"{name}.* type {kind}\b") as refused:
        feed(s, batch(1000, True))
    # (the one the stores refuse is named by its row too, as the package gives it)
    assert isinstance(refused.value, RawValueRefused) == (kind == "longdouble")
    if kind == "longdouble":
        assert f"at row {row})" in str(refused.value)
    assert not len(stored_ids(s, np.arange(1000, 1000 + n) if road == "arrays" else
                              np.arange(n, 2 * n)))
    np.testing.assert_array_equal(stored_ids(s, first.index), before)
    got = s._original_rows(before).iloc[:, 1]
    assert [exact(g) for g in got] == [exact(w) for w in first["v"].loc[before]]
    feed(s, batch(2000, False))
    assert len(stored_ids(s, np.arange(2000, 2000 + n) if road == "arrays" else
                          np.arange(n, 2 * n))) > 50


@pytest.mark.parametrize("manager", list(MANAGERS))
def test_an_enums_members_come_back_as_the_integers_and_texts_they_are(manager, tmp_path,
                                                                       made_services):
    """Members of an integer enum (a subclass of int) among integers, and of an enum of text
    (a subclass of str) among texts, come back as those plain integers and texts, as columns
    of them alone do."""
    n = 200
    df = pd.DataFrame({
        "x": np.arange(n) / n,
        "v": np.array([Level.LOW, 3, None, 5] * (n // 4), dtype=object),
        "levels": np.array([Level.LOW] * n, dtype=object),
        # (objects: pandas would take text alone as its text type)
        "t": pd.Series([Size.SMALL, "m", None, "l"] * (n // 4), dtype=object),
        "sizes": pd.Series([Size.SMALL] * n, dtype=object),
        "y": np.arange(n) % 2})
    s = service(manager, tmp_path, made_services, target=TargetField("y"))
    s.build_from_df(df, verbose=0)
    ids = stored_ids(s, df.index)
    got = s._original_rows(ids)
    for name, plain in (("v", int), ("levels", int), ("t", str), ("sizes", str)):
        assert [(type(g), exact(g)) for g in got[name] if not pd.isna(g)] == \
            [(plain, exact(plain(w) if plain is int else str.__str__(w)))
             for w in df[name].loc[ids] if w is not None], name


@pytest.mark.parametrize("manager", list(MANAGERS))
@pytest.mark.parametrize("unit, values", [
    ("ns", [-(10**15), 7, 10**18]),
    ("s", [107220 * 86400, -107220 * 86400, 5]),
], ids=["nanoseconds", "seconds past 292 years"])
def test_numpy_durations_on_the_arrays_road_with_rows_in_the_buffer(
        manager, unit, values, tmp_path, made_services):
    """A `timedelta64` array built, then built further twice while rows wait in the buffer,
    and saved and loaded, gives each duration back (NaT too)."""
    rng = np.random.default_rng(4)

    def X(n):
        v = np.array(values, dtype=f"m8[{unit}]")[rng.integers(0, len(values), (n, 2))]
        v[::9, 0] = np.timedelta64("NaT")
        return v

    s = service(manager, tmp_path, made_services)
    parts = [X(250), X(130), X(60)]
    start = 0
    for k, part in enumerate(parts):
        ids = np.arange(start, start + len(part))
        (s.build if k == 0 else s.partial_build)(part, rng.integers(0, 2, len(part)),
                                                  indices=ids, verbose=0)
        start += len(part)
    given = np.concatenate(parts)
    loaded = type(s).load(s.save(str(tmp_path / "saved")))
    made_services.append(loaded)
    for svc in (s, loaded):
        ids = stored_ids(svc, np.arange(start))
        assert len(ids) > 100
        got = svc._original_rows(ids)
        for j in range(2):
            assert [exact(v) for v in got.iloc[:, j]] == [exact(v) for v in given[ids, j]]


def test_sqlites_raw_table_keeps_booleans_and_durations_as_sql_integers(tmp_path,
                                                                      made_services):
    """A column of booleans and one of durations are SQL integers in the raw-data table (a
    count of the duration's unit), which a query of the user's reads; a category of booleans
    is text in its own form ("\x1eb1", "\x1eb0"), which a query reads too; an integer a later
    batch gives in the boolean column is kept in a form of its own, and every row comes back as
    given."""
    path = tmp_path / "rows.db"
    rng = np.random.default_rng(5)
    n = 300
    first = pd.DataFrame({"x": rng.normal(size=n), "flag": rng.random(n) < 0.3,
                          "wait": pd.to_timedelta(rng.integers(0, 10**6, n), unit="s")
                          .astype("m8[s]"),
                          "y": rng.integers(0, 2, n)})
    first["flag_cat"] = pd.Categorical(first["flag"])
    later = pd.DataFrame({"x": rng.normal(size=n), "flag": rng.integers(0, 5, n),
                          "wait": pd.to_timedelta(rng.integers(0, 10**6, n), unit="s"),
                          "y": rng.integers(0, 2, n),
                          "flag_cat": pd.Categorical(rng.random(n) < 0.5)},
                         index=pd.RangeIndex(n, 2 * n))
    s = service(DataManagerSqlite(DMSchemaSqlite(db_file=str(path))), tmp_path, made_services,
                target=TargetField("y"),
                features=["x", FeatureField("flag", categorical=True), "wait", "flag_cat"])
    s.build_from_df(first, verbose=0)
    s.data_manager.commit()
    with sqlite3.connect(path) as con:
        ids = [i for (i,) in con.execute('SELECT "index" FROM orig_data WHERE flag = 1')]
        types = con.execute("SELECT DISTINCT typeof(flag), typeof(wait) FROM orig_data").fetchall()
        total = con.execute("SELECT SUM(wait) FROM orig_data").fetchone()[0]
        kept = [i for (i,) in con.execute('SELECT "index" FROM orig_data')]
        marked = [i for (i,) in con.execute(
            """SELECT "index" FROM orig_data WHERE flag_cat = char(30) || 'b1'""")]
        texts = con.execute("SELECT DISTINCT typeof(flag_cat), flag_cat FROM orig_data").fetchall()
    assert len(kept) > 100
    assert types == [("integer", "integer")]
    assert sorted(ids) == sorted(i for i in kept if first["flag"].loc[i])
    assert sorted(marked) == sorted(ids)
    assert sorted(texts) == [("text", "\x1eb0"), ("text", "\x1eb1")]
    assert total == int(first["wait"].loc[kept].dt.total_seconds().sum())
    s.partial_build_from_df(later, verbose=0)
    given = pd.concat([first.astype(object), later.astype(object)])  # (each as sent)
    stored = stored_ids(s, given.index)
    got = s._original_rows(stored)
    for name in ("flag", "wait", "flag_cat"):
        assert [exact(v) for v in got[name]] == [exact(v) for v in given[name].loc[stored]]


@pytest.mark.parametrize("manager", list(MANAGERS))
def test_text_that_starts_like_a_value_in_its_own_form_comes_back_as_given(
        manager, tmp_path, made_services):
    """Text that starts with (or holds) the character the stored form of other kinds starts
    with comes back as that text: in a column of text alone, beside gaps, beside numbers;
    booleans and wide integers beside gaps beside it."""
    n = 200
    odd = ["\x1eb1", "a\x1eb", "\x1es\x1e", "plain"]
    df = pd.DataFrame({
        "x": np.arange(n) / n,
        "text": pd.Series(odd * (n // 4), dtype="str"),
        "gaps": np.array(odd[:3] + [None], dtype=object)[np.arange(n) % 4],
        "mixed": np.array(odd[:2] + [7, 2**60], dtype=object)[np.arange(n) % 4],
        "flags": np.array([True, None, False, True], dtype=object)[np.arange(n) % 4],
        "wide": np.array([2**60, None, -3, 2**62], dtype=object)[np.arange(n) % 4],
        "y": np.arange(n) % 2})
    s = service(manager, tmp_path, made_services, target=TargetField("y"))
    s.build_from_df(df, verbose=0)
    ids = stored_ids(s, df.index)
    got = s._original_rows(ids)
    for name in ("text", "gaps", "mixed", "flags", "wide"):
        want = [None if pd.isna(w) else w for w in df[name].loc[ids]]
        assert [exact(None if pd.isna(g) else g) for g in got[name]] == \
            [exact(w) for w in want], name
