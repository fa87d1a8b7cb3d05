import sqlite3
import threading

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import sql as sql_mod
from quilmarest.data.common import Dataset, DMSchemaSqlite, DMTableSchema
from quilmarest.data.sql import DataManagerSql, DataManagerSqlite

rng = np.random.default_rng(7)


def batch(ids, n_features=3, props=False):
    ids = np.asarray(ids)
    return Dataset(ind=ids, X=rng.random((len(ids), n_features)), y=(ids % 3).astype(np.int64),
                   props=np.c_[ids * 10.0] if props else None)


@pytest.fixture(params=["memory", "file"])
def make(request, tmp_path):
    made = []

    def factory(**schema):
        schema.setdefault("in_memory", request.param == "memory")
        m = DataManagerSqlite(DMSchemaSqlite(**schema), working_directory=str(tmp_path / "work"))
        made.append(m)
        return m

    yield factory
    for m in made:
        try:
            m.close()
        except Exception:
            pass


def stored(m):
    m.commit()
    return m._get_by_index(None, as_df=True)


def test_same_frame_twice_and_duplicate_key_keep_first_row(make):
    m = make()
    first = batch([1, 2, 3])
    m.save_selected_samples_async(first, None, 0)
    m.save_selected_samples_async(first, None, 0)
    dup = Dataset(ind=np.array([4, 4]), X=np.array([[1.0] * 3, [2.0] * 3]), y=np.array([0, 1]))
    m.save_selected_samples_async(dup, None, 1)
    df = stored(m)
    assert sorted(df.index) == [1, 2, 3, 4]
    assert df.loc[4, "X_0"] == 1.0
    got = m.get_by_index([3, 1, 2])
    order = np.argsort(got.ind)
    np.testing.assert_allclose(got.X[order], first.X[[0, 1, 2]])


def test_selected_indices_and_missing_ids(make):
    m = make()
    m.save_selected_samples_async(batch(np.arange(10)), [8, 2, 99], 0)
    got = m.get_by_index([2, 8, 5, 1000])
    assert sorted(got.ind) == [2, 8]
    assert len(m.get_by_index([]).ind) == 0


def test_in_list_split_at_limit(make, monkeypatch):
    m = make(in_memory=True)
    m.save_selected_samples_async(batch(np.arange(1200)), None, 0)
    m.commit()
    statements = []
    m._connector.set_trace_callback(statements.append)
    monkeypatch.setattr(m, "MAX_QUERY_VARIABLES_NUMBER", 999)
    assert len(m.get_by_index(np.arange(999)).ind) == 999
    assert sum(s.startswith("SELECT") for s in statements) == 1
    statements.clear()
    got = m.get_by_index(np.arange(1000))
    selects = [s for s in statements if s.startswith("SELECT")]
    assert len(selects) == 2 and all(s.count("?") + s.count(",") for s in selects)
    assert sorted(got.ind) == list(range(1000))
    assert [len(p) for p in m._query_params_to_chunks(np.arange(2000))] == [667, 667, 666]


def test_ids_repeated_across_parts_come_back_once(make, monkeypatch):
    m = make()
    m.save_selected_samples_async(batch(np.arange(10)), None, 0)
    monkeypatch.setattr(m, "MAX_QUERY_VARIABLES_NUMBER", 3)
    ind = m._get_by_index([1, 2, 3, 4, 1, 2, 1, 5])[0]
    assert sorted(ind) == [1, 2, 3, 4, 5]


@pytest.mark.parametrize("version, conn_limit, expected", [
    ("3.31.1", None, 999), ("3.32.0", None, 100000), ("3.45.1", None, 100000),
    ("3.9.0", None, 999), ("3.45.1", 32766, 32766), ("3.31.1", 250000, 999)])
def test_variable_limit_compares_numbers(version, conn_limit, expected):
    assert sql_mod.query_variables_limit(version, conn_limit) == expected


def test_class_limit_fits_this_library():
    con = sqlite3.connect(":memory:")
    limit = DataManagerSqlite.MAX_QUERY_VARIABLES_NUMBER
    if hasattr(con, "getlimit"):
        assert limit <= con.getlimit(sqlite3.SQLITE_LIMIT_VARIABLE_NUMBER)
    assert DataManagerSql.MAX_QUERY_VARIABLES_NUMBER is None


class Boom(Exception):
    pass


def failing_add(m, fail_tables):
    real = m._add

    def _add(table_name, data, index=True):
        if table_name in fail_tables:
            raise fail_tables[table_name]
        return real(table_name, data, index)

    m._add = _add


def test_async_failures_reported_once_then_writer_works(make):
    m = make()
    m.save_selected_samples_async(batch([0]), None, 0)
    e1, e2 = Boom("first"), Boom("second")
    failing_add(m, {"bad1": e1, "bad2": e2})
    frame = pd.DataFrame({"a": [1]})
    m.add("bad1", frame, async_mode=True)
    m.add("bad2", frame, async_mode=True)
    with pytest.raises(Boom) as e:
        m.commit()
    assert e.value is e2
    m.commit()
    m.save_selected_samples_async(batch([1, 2]), None, 1)
    m.commit()
    assert sorted(m.get_by_index([0, 1, 2]).ind) == [0, 1, 2]


def test_close_raises_pending_failure_and_sync_add_reports_earlier_one(make):
    m = make()
    err = Boom("late")
    failing_add(m, {"bad": err})
    m.add("bad", pd.DataFrame({"a": [1]}), async_mode=True)
    with pytest.raises(Boom):
        m.close()
    m.close()
    m.add("bad", pd.DataFrame({"a": [1]}), async_mode=True)
    with pytest.raises(Boom):
        m.add("fine", pd.DataFrame({"a": [1]}))  # its own rows are written
    assert m.exists("fine")


def test_async_save_off_runs_on_caller(make, monkeypatch):
    monkeypatch.setattr(DataManagerSqlite, "async_save", False)
    m = make()
    assert m._async_executor is None
    failing_add(m, {"bad": Boom("now")})
    with pytest.raises(Boom):
        m.add("bad", pd.DataFrame({"a": [1]}), async_mode=True)
    m.commit()
    m.close()


def test_update_data_and_replace(make):
    m = make()
    m.save_selected_samples_async(batch(np.arange(6), props=True), None, 0)
    m.replace([5, 1], X=np.array([[5.0] * 3, [1.0] * 3]))
    m.replace(np.array([2]), y=np.array([42]))
    df = stored(m)
    assert (df.loc[5, ["X_0", "X_1", "X_2"]] == 5.0).all()
    assert (df.loc[1, ["X_0", "X_1", "X_2"]] == 1.0).all()
    assert df.loc[2, "y"] == 42
    np.testing.assert_allclose(df.sort_index()["prop_0"], np.arange(6) * 10.0)
    new = m.dataset_to_df(np.array([77]), np.ones((1, 3)), np.array([0]), np.array([[1.0]]))
    m.update_data(m.table_name, new)
    assert 77 in stored(m).index


def no_temp_tables(m):
    con = m._get_connection()
    names = [r[0] for r in con.execute(
        "SELECT name FROM sqlite_master UNION ALL SELECT name FROM sqlite_temp_master")]
    return not any(n.startswith("table_") for n in names)


def test_update_data_failure_rolls_back(make):
    m = make()
    m.save_selected_samples_async(batch(np.arange(4)), None, 0)
    before = stored(m)
    bad = m.dataset_to_df(np.array([1, 2]), np.zeros((2, 3)), np.array([0, 0]), None)
    bad["not_a_column"] = 1.0
    with pytest.raises(sqlite3.Error):
        m.update_data(m.table_name, bad)
    pd.testing.assert_frame_equal(stored(m), before)
    assert no_temp_tables(m)


def test_interleaved_async_appends_reads_and_updates_lose_nothing(make):
    m = make()
    n_appends, rows = 1000, 10  # 10,000 rows
    errors = []
    m.save_selected_samples_async(batch(np.arange(rows)), None, 0)

    def reader():
        try:
            for k in range(0, n_appends * rows, 500):
                m.get_by_index(np.arange(k))
                m.update_data(m.table_name, m.dataset_to_df(
                    np.array([0]), np.zeros((1, 3)), np.array([0]), None))
        except Exception as e:  # reported below
            errors.append(e)

    t = threading.Thread(target=reader)
    t.start()
    for i in range(1, n_appends):
        m.save_selected_samples_async(batch(np.arange(i * rows, (i + 1) * rows)), None, i)
    t.join()
    m.commit()
    assert not errors
    assert sorted(m.get_by_index(np.arange(n_appends * rows)).ind) == list(range(n_appends * rows))


def test_save_right_after_async_appends_then_load(make, tmp_path):
    m = make()
    for k in range(20):
        m.save_selected_samples_async(batch(np.arange(k * 50, k * 50 + 50)), None, k)
    m.remove([3, 4])
    save_dir = tmp_path / "saved"
    save_dir.mkdir()
    params = m.save(str(save_dir))
    assert params["in_memory"] is False and "/" not in params["db_file"]
    assert (save_dir / params["db_file"]).is_file()
    work = tmp_path / "loaded"
    work.mkdir()
    m2 = DataManagerSqlite.load(DMSchemaSqlite(**params), working_directory=str(work),
                                load_dir=str(save_dir))
    got = m2.get_by_index(np.arange(1000))
    assert len(got.ind) == 998 and not np.isin([3, 4], got.ind).any()
    assert sorted(m2.get_removed()) == [3, 4]
    assert 3 not in m2.get_by_nodes([0]).ind
    # A loaded database is never re-created, so its rows stay.
    m2.save_selected_samples_async(batch([5000]), None, 99)
    m2.commit()
    assert len(m2.get_by_index(np.arange(6000)).ind) == 999


def test_save_in_memory_without_file_name(tmp_path):
    m = DataManagerSqlite(DMSchemaSqlite(in_memory=True))
    m.save_selected_samples_async(batch([1, 2]), None, 0)
    params = m.save(str(tmp_path))
    assert params["db_file"] == DataManagerSqlite.DEFAULT_DB_FILE
    con = sqlite3.connect(tmp_path / params["db_file"])
    assert con.execute('SELECT COUNT(*) FROM "samples"').fetchone()[0] == 2


@pytest.mark.parametrize("db_file", ["../x.db", "/abs/x.db", "sub/x.db", "", None])
def test_load_accepts_only_bare_names(tmp_path, db_file):
    with pytest.raises(ValueError):
        DataManagerSqlite._load(DMSchemaSqlite(db_file=db_file), str(tmp_path), str(tmp_path))


def test_load_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        DataManagerSqlite.load(DMSchemaSqlite(db_file="gone.db"),
                               working_directory=str(tmp_path / "w"), load_dir=str(tmp_path))
    assert not (tmp_path / "gone.db").exists()


def test_removed_samples_never_come_back(make):
    m = make()
    m.save_selected_samples_async(batch(np.arange(8)), None, "leaf")
    m.remove(np.array([2, 5]))
    assert not np.isin([2, 5], m.get_by_index(np.arange(8)).ind).any()
    # asked for, removed samples come back with their target only
    again = m.get_by_index(np.arange(8), with_removed=True)
    gone = np.isin(again.ind, [2, 5])
    assert sorted(again.ind[gone]) == [2, 5] and np.isnan(again.X[gone]).all()
    np.testing.assert_array_equal(again.y[gone], np.asarray(again.ind[gone]) % 3)
    assert list(m.get_by_nodes(["leaf"]).ind) == [0, 1, 3, 4, 6, 7]
    assert [i for b in m.read_data(3) for i in b.ind] == [0, 1, 3, 4, 6, 7]
    assert m.get_removed().dtype.kind == "i"


def test_names_are_quoted_and_bound(make):
    m = make(dataset_schema=DMTableSchema("order"))  # a keyword works once quoted
    m.save_selected_samples_async(batch([1, 2]), None, 0)
    assert m.exists("order") and not m.exists("it's")
    assert sorted(m.get_by_index([1, 2]).ind) == [1, 2]
    new = m.dataset_to_df(np.array([1]), np.zeros((1, 3)), np.array([0]), None)
    m.update_data("order", new)
    assert stored(m).loc[1, "X_0"] == 0.0
    for bad in ['odd "table"', "x; DROP TABLE y", "sqlite_master", "bad\x00name", ""]:
        with pytest.raises(ValueError):
            DMTableSchema(bad)


def test_read_data_argument_types(make):
    m = make()
    m.save_selected_samples_async(batch(np.arange(5)), None, 0)
    with pytest.raises(TypeError, match="chunk_size"):
        m._read_data(True)
    with pytest.raises(TypeError, match="condition"):
        m._read_data(2, condition=b"x")
    assert [len(b.ind) for b in m._read_data(2, condition="")] == [2, 2, 1]
    assert [list(b.ind) for b in m._read_data(10, condition='"index" > 2')] == [[3, 4]]


def test_save_orig_writes_raw_table(make):
    m = make(save_orig=True, data_schema=DMTableSchema("raw", index_col="rid"))
    ds = batch([1, 2, 3])._replace(orig=np.array([[1, 2], [3, 4], [5, 6]]),
                                   orig_target=np.array([7, 8, 9]))
    m.save_selected_samples_async(ds, [1, 3], 0)
    raw = m._get_orig_by_index([3, 1], with_index=True).sort_values("rid")
    assert raw.values.tolist() == [[1, 2, 7, 1], [5, 6, 9, 3]]
    assert "rid" not in m._get_orig_by_index([1]).columns


def mixed_raw(ids):
    orig = np.array([[1, "x"], ["x", 2.5], [2.5, None]], dtype=object)[: len(ids)]
    return batch(ids)._replace(orig=orig, orig_target=np.array([0, 1, 2])[: len(ids)])


@pytest.mark.parametrize("table_before", [False, True])
def test_raw_table_keeps_the_type_of_every_value(make, table_before):
    """Raw columns are stored without a declared type, so numbers and text of one column come
    back as they were; a raw table written before (typed columns, mixed values as text) is
    appended to and read as it stands."""
    m = make(save_orig=True, data_schema=DMTableSchema("raw", index_col="rid"))
    if table_before:
        old = pd.DataFrame({"0": ["1"], "1": ["x"], "2": [0], "rid": [9]})
        old.to_sql("raw", m.connector, index=False)
        m._loaded = True  # (a loaded save's database keeps its tables)
    m.save_selected_samples_async(mixed_raw([1, 2, 3]), None, 0)
    raw = m._get_orig_by_index([1, 2, 3, 9], with_index=True).sort_values("rid")
    rows = [[(type(v).__name__, v) for v in row] for row in raw.drop(columns="rid").values]
    if table_before:
        assert rows[0] == [("str", "1"), ("str", "x"), ("int", 0)]
        assert rows[1] == [("str", "x"), ("str", "2.5"), ("int", 1)]
    else:
        assert rows == [[("int", 1), ("str", "x"), ("int", 0)],
                        [("str", "x"), ("float", 2.5), ("int", 1)],
                        [("float", 2.5), ("NoneType", None), ("int", 2)]]


def test_file_manager_settings(tmp_path):
    m = DataManagerSqlite(DMSchemaSqlite(db_file=str(tmp_path / "a" / "b.db")))
    c1, c2 = m.connector, m.connector
    assert c1 is not c2 and (tmp_path / "a" / "b.db").exists()
    c1.close(), c2.close()
    m.db_file = ""
    assert m.db_file is None
    m.db_file = tmp_path / "c.db"
    assert m.db_file == str(tmp_path / "c.db")
    m.db_file = None
    with pytest.raises(RuntimeError, match="^Cannot connect to database. Either in_memory or "
                                           "db_file are required$"):
        m.exists("x")
    assert DataManagerSqlite.sql_version() == sqlite3.sqlite_version


def test_sql_manager_base_behaviour():
    class Plain(DataManagerSql):
        def create_table_from_df(self, table_name, df, keys=None):
            pass

    class BadConn:
        def close(self):
            raise OSError("nope")

    p = Plain(connector=BadConn())
    for op, args in [(p.add, ("t", None)), (p.update_data, ("t", None)), (p._remove_nodes, ([],))]:
        with pytest.raises(NotImplementedError):
            op(*args)
    assert p._get_removed().shape == (0,) and p._remove([1]) is None
    with pytest.warns(UserWarning, match="^Error closing sql connection: nope$"):
        p._close()
    Plain()._close()
    with pytest.raises(TypeError):
        DataManagerSql()
