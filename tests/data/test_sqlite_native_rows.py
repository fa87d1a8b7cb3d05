"""A file database reads and appends numeric rows through the SQLite library directly; what it
reads and stores is exactly what the pandas road gives (that road stays for everything else)."""
import sqlite3

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import sql as sql_mod
from quilmarest.data.common import Dataset, DMSchemaSqlite
from quilmarest.data.sql import DataManagerSqlite

pytestmark = pytest.mark.skipif(not sql_mod.native_rows_available(),
                                reason="the SQLite library is not reachable here")


@pytest.fixture
def managers(tmp_path):
    """Two file managers with the same rows: one reads natively, one through pandas."""
    made = []

    def factory(rows=None, name="a"):
        pair = []
        for native in (True, False):
            m = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / f"{name}_{native}.db")),
                                  working_directory=str(tmp_path))
            m.native_rows = native
            if rows is not None:
                m.save_selected_samples_async(rows, None, 0)
                m.commit()
            made.append(m)
            pair.append(m)
        return pair

    yield factory
    for m in made:
        m.close()


def numeric_rows(n, seed=0):
    """Sparse ids, floats with gaps, integers, and a column mixing integers with NULL."""
    rng = np.random.default_rng(seed)
    ids = np.sort(rng.choice(20 * n, n, replace=False))
    X = rng.normal(size=(n, 4))
    X[rng.random((n, 4)) < 0.1] = np.nan
    X[:, 3] = np.where(rng.random(n) < 0.3, np.nan, rng.integers(0, 5, n))
    return Dataset(ind=ids, X=X, y=rng.integers(0, 3, n))


def assert_same_rows(a, b):
    """Two reads by id hold equal arrays of the same types (or both none)."""
    for x, y in zip(a, b):
        if x is None:
            assert y is None
        else:
            np.testing.assert_array_equal(x, y)
            assert x.dtype == y.dtype


def table(m, name="samples"):
    with sqlite3.connect(m.db_file) as con:
        return con.execute(f'SELECT *, typeof("X_3") FROM "{name}" ORDER BY rowid').fetchall()


@pytest.mark.parametrize("n_jobs", [None, 3])
@pytest.mark.parametrize("pick", ["dense", "sparse", "shuffled with repeats and unknown ids",
                                  "one", "none"])
def test_reads_equal_the_pandas_road(managers, pick, n_jobs):
    rows = numeric_rows(40_000)
    native, pandas_road = managers(rows)
    rng = np.random.default_rng(1)
    ids = {"dense": rows.ind[5_000:30_000],
           "sparse": rows.ind[::97],
           "shuffled with repeats and unknown ids": np.r_[rng.permutation(rows.ind)[:20_000],
                                                          rows.ind[:50], [-5, 10**9]],
           "one": rows.ind[7:8],
           "none": rows.ind[:0]}[pick]
    for m in (native, pandas_road):
        m.n_jobs = n_jobs
    got = native._get_by_index(ids, as_df=True)
    pd.testing.assert_frame_equal(got, pandas_road._get_by_index(ids, as_df=True))
    a = native.get_by_index(ids)
    assert_same_rows(a, pandas_road.get_by_index(ids))


# texts a key column holds: empty, non-ASCII, numbers as text, a NUL inside, prefixes of one
# another, long ones
SPECIAL_IDS = ["", "é", "日本", "ü-1", "10", "9", "007", "-5", "3.0", "1e3", "a\x00b", "a",
               "ab", "x" * 300, "Z"]


def text_rows(n, seed=0):
    """Rows keyed by texts (the special ones among ids like "r0001234"), stored in no key
    order."""
    rng = np.random.default_rng(seed)
    num = np.sort(rng.choice(20 * n, n - len(SPECIAL_IDS), replace=False))
    ids = np.array(SPECIAL_IDS + [f"r{v:07d}" for v in num], dtype=object)
    order = rng.permutation(n)
    X = rng.normal(size=(n, 3))
    X[rng.random((n, 3)) < 0.1] = np.nan
    return Dataset(ind=ids[order], X=X, y=rng.integers(0, 3, n))


TEXT_PICKS = {
    "dense": lambda ids, rng: np.sort(ids)[2_000:30_000],
    "sparse": lambda ids, rng: np.sort(ids)[::97],
    "shuffled with repeats and unknown ids": lambda ids, rng: np.r_[
        rng.permutation(ids)[:20_000], ids[:50], ["zz", "r", "é ", "a\x00"]].astype(object),
    "the special texts": lambda ids, rng: np.array(SPECIAL_IDS[::-1], dtype=object),
    "fixed-width texts": lambda ids, rng: np.array(["10", "é", "a", "missing"]),
    "one": lambda ids, rng: ids[7:8],
    "none": lambda ids, rng: ids[:0],
}


@pytest.mark.parametrize("n_jobs", [None, 3])
@pytest.mark.parametrize("pick", list(TEXT_PICKS))
def test_text_id_reads_equal_the_pandas_road(managers, pick, n_jobs, monkeypatch):
    rows = text_rows(40_000)
    native, pandas_road = managers(rows)
    ids = TEXT_PICKS[pick](rows.ind, np.random.default_rng(1))
    for m in (native, pandas_road):
        m.n_jobs = n_jobs
    reads = []
    real = pd.read_sql
    monkeypatch.setattr(pd, "read_sql", lambda *a, **k: reads.append(1) or real(*a, **k))
    got = native._get_by_index(ids, as_df=True)
    by_pandas = len(reads)
    pd.testing.assert_frame_equal(got, pandas_road._get_by_index(ids, as_df=True))
    if pick not in ("none", "fixed-width texts"):
        assert by_pandas == 0
    a = native.get_by_index(ids)
    assert_same_rows(a, pandas_road.get_by_index(ids))
    assert all(type(v) is str for v in a.ind.tolist())
    # the rows of distinct ascending ids straight into arrays, as get_by_index gives them
    wanted = np.asarray(pd.unique(np.asarray(ids, dtype=object)))
    wanted = np.sort(wanted[pd.Index(wanted).isin(rows.ind)]).astype(object)
    direct = native._read_rows(wanted)
    if len(wanted):
        for x, y in zip(direct, pandas_road.get_by_index(wanted)):
            np.testing.assert_array_equal(x, y)
            assert x is None or x.dtype == y.dtype


@pytest.mark.parametrize("stored, asked", [
    ("text", np.array([10, 9, 7])),                    # integers against text keys
    ("int", np.array(["10", "9", "7"], dtype=object)),  # texts of numbers against integer keys
])
def test_ids_of_the_other_kind_read_as_the_pandas_road_reads_them(managers, stored, asked):
    n = 50
    ids = np.arange(n, dtype=np.int64)
    rows = Dataset(ind=ids.astype(str).astype(object) if stored == "text" else ids,
                   X=np.arange(n * 2, dtype=float).reshape(n, 2))
    native, pandas_road = managers(rows)
    pd.testing.assert_frame_equal(native._get_by_index(asked, as_df=True),
                                  pandas_road._get_by_index(asked, as_df=True))


@pytest.mark.parametrize("make_rows", [numeric_rows, text_rows], ids=["integer ids", "text ids"])
def test_parts_keep_their_order_and_limit(managers, monkeypatch, make_rows):
    native, pandas_road = managers(make_rows(5_000))
    ids = np.random.default_rng(2).permutation(native.get_by_index(None).ind)[:3_000]
    for m in (native, pandas_road):
        monkeypatch.setattr(m, "MAX_QUERY_VARIABLES_NUMBER", 999)
    pd.testing.assert_frame_equal(native._get_by_index(ids, as_df=True),
                                  pandas_road._get_by_index(ids, as_df=True))


@pytest.mark.parametrize("what", ["text column", "column of NULL only"])
def test_rows_only_pandas_reads_come_through_pandas(managers, what):
    native, pandas_road = managers()
    frame = pd.DataFrame({"index": [3, 1, 2], "a": [0.5, 1.5, 2.5],
                          "b": ["x", "y", "z"] if what == "text column" else [None] * 3})
    for m in (native, pandas_road):
        m.create_table_from_df("samples", frame, keys="index")
        m.add("samples", frame.set_index("index"))
    pd.testing.assert_frame_equal(native._get_by_index([1, 2, 3], as_df=True),
                                  pandas_road._get_by_index([1, 2, 3], as_df=True))


def test_appends_store_the_same_values(managers):
    native, pandas_road = managers()
    rng = np.random.default_rng(3)
    n = 2_000
    frame = pd.DataFrame({"index": np.arange(n, dtype=np.int64),
                          "f64": np.where(rng.random(n) < 0.2, np.nan, rng.normal(size=n)),
                          "f32": rng.normal(size=n).astype(np.float32),
                          "i8": rng.integers(-100, 100, n).astype(np.int8),
                          "u32": rng.integers(0, 2**32 - 1, n, dtype=np.uint32),
                          "flag": rng.random(n) < 0.5,
                          "inf": np.r_[np.inf, -np.inf, np.zeros(n - 2)]})
    for m in (native, pandas_road):
        m.create_table_from_df("samples", frame, keys="index")
        m.add("samples", frame.iloc[:1500].set_index("index"))
        # rows already stored keep their first values; the new ones are added
        changed = frame.iloc[1000:].copy()
        changed["f64"] = 7.0
        m.add("samples", changed.set_index("index"))
    assert table(native) == table(pandas_road)
    first = frame["f64"].iloc[1000:1500].tolist()
    assert [r[1] for r in table(native)[1000:1500]] == [None if np.isnan(v) else v for v in first]


@pytest.mark.parametrize("n", [1, 15, 16, 17, 53])
def test_an_append_repeating_a_key_keeps_its_first_row(managers, n):
    # Rows go in several at a time: repeats inside one statement's rows and across
    # statements, and a row count that is not a whole number of statements.
    native, pandas_road = managers()
    rng = np.random.default_rng(n)
    ids = rng.integers(0, max(n // 2, 1), n)
    frame = pd.DataFrame({"index": ids, "a": np.arange(n, dtype=np.float64),
                          "b": np.where(rng.random(n) < 0.3, np.nan, rng.normal(size=n))})
    for m in (native, pandas_road):
        m.create_table_from_df("samples", frame.iloc[:0], keys="index")
        m.add("samples", frame.set_index("index"))
    first = frame.drop_duplicates("index").sort_values("index")
    assert [(r[0], r[1]) for r in table(native)] == list(zip(first["index"], first["a"]))
    assert table(native) == table(pandas_road)


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"index": [1, 2], "s": ["a", "b"]}),
    pd.DataFrame({"index": [1, 2], "big": np.array([1, 2**63], dtype=np.uint64)}),
    pd.DataFrame({"index": [1, 2], "n": pd.array([1, None], dtype="Int64")}),
], ids=["text", "uint64", "nullable integers"])
def test_appends_only_pandas_writes_come_through_pandas(managers, frame):
    native, pandas_road = managers()
    outcomes = []
    for m in (native, pandas_road):
        m.create_table_from_df("samples", frame.iloc[:0], keys="index")
        try:
            m.add("samples", frame.set_index("index"))
            outcomes.append(table(m))
        except Exception as e:  # the same failure on both roads
            outcomes.append(type(e))
    assert outcomes[0] == outcomes[1]


def test_service_removal_same_on_both_roads(tmp_path, monkeypatch):
    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC

    rng = np.random.default_rng(4)
    n = 6_000
    df = pd.DataFrame(rng.normal(size=(n, 4)), columns=list("abcd"))
    df["y"] = (df["a"] + rng.logistic(size=n) > 0).astype(int)
    removed = rng.choice(n, 300, replace=False)
    results = []
    for native in (True, False):
        monkeypatch.setattr(DataManagerSqlite, "native_rows", native)
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=500,
                                  data_tuning_params={"coreset_size": [100]},
                                  coreset_params={"random_state": 3},
                                  working_directory=str(tmp_path / str(native)))
        try:
            s.build_from_df(df, n_jobs=2, verbose=0)
            s.remove_samples(removed)
            levels = []
            for level in range(s.get_max_level() + 1):
                c = s.get_coreset(level=level)
                levels.append((np.asarray(c["ind"]), np.asarray(c["w"])))
            results.append(levels)
        finally:
            s._cleanup()
    for (ind, w), (ind_p, w_p) in zip(*results):
        np.testing.assert_array_equal(ind, ind_p)
        np.testing.assert_array_equal(w, w_p)


def test_numeric_rows_never_pass_through_pandas(managers, monkeypatch):
    native, _ = managers()
    calls = []
    for name in ("read_sql",):
        real = getattr(pd, name)
        monkeypatch.setattr(pd, name, lambda *a, _r=real, _n=name, **k: calls.append(_n) or _r(*a, **k))
    real_to_sql = pd.DataFrame.to_sql
    monkeypatch.setattr(pd.DataFrame, "to_sql",
                        lambda *a, **k: calls.append("to_sql") or real_to_sql(*a, **k))
    rows = numeric_rows(3_000)
    native.save_selected_samples_async(rows, None, 0)
    native.save_selected_samples_async(numeric_rows(3_000, seed=9), None, 1)
    native.commit()
    calls.clear()  # the first append of a table may create it through pandas
    native.save_selected_samples_async(numeric_rows(2_000, seed=5), None, 2)
    native.commit()
    got = native.get_by_index(rows.ind[::3])
    assert calls == []
    assert len(got.ind) == len(rows.ind[::3])


def _kinds(n=1_500, seed=6):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    X[rng.random(X.shape) < 0.1] = np.nan
    ids = np.arange(n, dtype=np.int64) * 3
    return {
        "float64 with a target": Dataset(ind=ids, X=X, y=rng.integers(0, 3, n)),
        "float32 without a target": Dataset(ind=ids, X=X.astype(np.float32)),
        "integers, float target": Dataset(ind=ids.astype(np.int32),
                                          X=rng.integers(-9, 9, (n, 3)), y=rng.normal(size=n)),
        "booleans, text target": Dataset(ind=ids, X=rng.random((n, 3)) < 0.5,
                                         y=rng.choice(["a", "b"], n).astype(object)),
        "text ids": Dataset(ind=np.array([f"s{i}" for i in range(n)], dtype=object), X=X),
        "one feature as a vector": Dataset(ind=ids, X=X[:, 0]),
    }


@pytest.mark.parametrize("kind", list(_kinds()))
@pytest.mark.parametrize("selected", [False, True])
def test_saved_chunks_store_the_same_rows_on_both_roads(managers, kind, selected):
    native, pandas_road = managers()
    ds = _kinds()[kind]
    indices = np.asarray(ds.ind)[::4] if selected else None
    for m in (native, pandas_road):
        m.save_selected_samples_async(ds, indices, 0)
        # repeated ids keep their first stored row
        m.save_selected_samples_async(ds._replace(X=np.zeros_like(ds.X)), indices, 1)
        m.commit()
    stored = [[(v, type(v)) for v in r[:-1]] for r in table(native)]
    assert stored and stored == [[(v, type(v)) for v in r[:-1]] for r in table(pandas_road)]
