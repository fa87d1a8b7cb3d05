"""The raw rows a data manager keeps with `save_orig` (`get_coreset(preprocessing_stage=
"original")`): rows that waited in a tree's buffer keep theirs through later builds on every
road and manager, fresh and loaded; a failed build leaves them as they were; buffered rows
whose raw rows are not kept stay missing, with a warning; integers of uint64 columns at or
above 2**63 come back as the same integers (SQLite refuses by name the integers it cannot
keep); a column of the user's named "index" keeps its values beside the ids, whose column takes
another name; a new service on a SQLite file serves its own raw rows; every raw row read at
once is the read by their ids."""

import shutil
import sqlite3
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.tree.common import BUFFER_NODE_ID
from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite, _raw
from quilmarest.data.common import DMSchemaSqlite, IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs
from .test_original_exact import kinds

MANAGERS = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
BIG = np.array([2**64 - 1, 2**63, 2**63 - 1, 0], dtype=np.uint64)
ENDS = np.array([-2**63, 2**63 - 1, 0, -7], dtype=np.int64)


def raw_frame(n, start, seed):
    """Rows of every kind of raw column: numbers with gaps, integers of both 64-bit ends,
    text with gaps, booleans, date-times (plain and in a time zone) and a column mixing
    numbers and text; ids from `start`."""
    rng = np.random.default_rng(seed)
    day = pd.Timestamp("2024-03-01") + pd.to_timedelta(rng.integers(0, 10**6, n), unit="s")
    df = pd.DataFrame({
        "num": rng.normal(size=n),
        "ends": ENDS[rng.integers(0, 4, n)],
        "big": BIG[rng.integers(0, 4, n)],
        "text": np.array(["red", "green", None], dtype=object)[rng.integers(0, 3, n)],
        "flag": rng.integers(0, 2, n).astype(bool),
        "day": day,
        "paris": day.tz_localize("Europe/Paris"),
        "mixed": np.array([1, "s", 2.5, None], dtype=object)[rng.integers(0, 4, n)],
        "y": np.array(["no", "yes"], dtype=object)[rng.integers(0, 2, n)],
    }, index=pd.RangeIndex(start, start + n))
    df.loc[df.index[::17], "num"] = np.nan
    return df


def plain(v):
    """A raw value as (kind, value), gaps as None: an integer that came back as a float, or
    a date-time as text, differs."""
    if v is None or v is pd.NaT or (isinstance(v, float) and np.isnan(v)):
        return None
    if isinstance(v, pd.Timestamp):
        return "time", v.isoformat()
    if isinstance(v, (bool, np.bool_)):
        return "bool", bool(v)
    if isinstance(v, (int, np.integer)):
        return "int", int(v)
    if isinstance(v, (float, np.floating)):
        return "float", float(v)
    return type(v).__name__, v


def assert_raw_rows(s, given, ids=None):
    """The raw rows of `ids` (default: every row `s` stores) are those of `given` (indexed by
    id), value by value and kind by kind; returns how many rows were compared."""
    if ids is None:
        ids = np.asarray(s.data_manager.get_by_index(given.index.to_numpy()).ind)
    got = s._original_rows(np.asarray(ids))
    want = given.loc[ids].drop(columns="y")
    for j, name in enumerate(want.columns):
        column = got[name] if name in got.columns else got.iloc[:, j]
        g = [plain(v) for v in column.tolist()]
        w = [plain(v) for v in want[name].tolist()]
        bad = [(i, a, b) for i, a, b in zip(ids, g, w) if a != b]
        assert not bad, f"{name}: {len(bad)} rows differ, such as {bad[:2]}"
    return len(ids)


def feed(s, road, df, tmp_path, first=False):
    """Adds `df` to `s` by one road: a frame, arrays (a frame's values with the ids), or a
    file (pickled: it keeps every kind of column)."""
    if road == "frame":
        (s.build_from_df if first else s.partial_build_from_df)(df, verbose=0)
    elif road == "arrays":
        (s.build if first else s.partial_build)(
            df.drop(columns="y"), df["y"].to_numpy(), indices=df.index.to_numpy(), verbose=0)
    else:
        path = tmp_path / f"rows_{df.index[0]}.pkl"
        df.to_pickle(path)
        (s.build_from_file if first else s.partial_build_from_file)(
            str(path), reader_f=pd.read_pickle, verbose=0)


@pytest.fixture
def service(any_manager, tmp_path, made_services):
    """Makes classification services keeping raw rows on each data manager."""
    def make(**kw):
        kw.setdefault("data_params", {"target": TargetField("y"), "save_orig": True})
        s = CoresetTreeServiceDTC(data_manager=MANAGERS[any_manager](),
                                  **dtc_kwargs(tmp_path, **kw))
        made_services.append(s)
        return s

    make.manager = any_manager
    return make


@pytest.mark.parametrize("road", ["frame", "arrays", "file"])
def test_rows_that_waited_in_the_buffer_keep_their_raw_rows(service, road, tmp_path,
                                                            made_services):
    parts = [raw_frame(500, 0, 1), raw_frame(100, 500, 2), raw_frame(150, 600, 3),
             raw_frame(30, 750, 4)]
    given = pd.concat(parts)
    s = service()
    feed(s, road, parts[0], tmp_path, first=True)
    waited = s.trees[0].buffer_node.build_indexes.copy()
    assert len(waited) == 100
    feed(s, road, parts[1], tmp_path)
    # the rows that waited went into a leaf with the new ones, their raw rows with them
    assert not set(waited) & set(s.trees[0].buffer_node.build_indexes if
                                 s.trees[0].buffer_node is not None else [])
    assert assert_raw_rows(s, given.iloc[:600]) > 100
    assert_raw_rows(s, given, ids=[i for i in s.get_coreset(level=0)["ind"]])
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for svc in (s, loaded):
        feed(svc, road, parts[2], tmp_path)
        feed(svc, road, parts[3], tmp_path)
        assert svc.trees[0].buffer_node is not None
        assert_raw_rows(svc, given)
        coreset = svc.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        assert_raw_rows(svc, given, ids=coreset["ind"])
        assert len(coreset["X"]) == len(coreset["ind"])


@pytest.mark.parametrize("ids", ["text", "integers"])
def test_raw_rows_of_a_named_id_column_come_in_the_coresets_order(service, ids, tmp_path,
                                                                  made_services):
    """With an id column of the user's, the raw rows line up with the coreset's ids, targets
    and weights, over later builds and after a load, and the id column is not among them."""
    given = pd.concat([raw_frame(500, 0, 1), raw_frame(260, 500, 2), raw_frame(240, 760, 3)])
    given["key"] = ([f"k{i}" for i in given.index[::-1]] if ids == "text"
                    else given.index.to_numpy()[::-1] * 7 + 3)
    by_key = given.set_index("key")
    s = service(data_params={"target": TargetField("y"), "save_orig": True,
                             "index": IndexField("key")})
    s.build_from_df(given.iloc[:500].reset_index(drop=True), verbose=0)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for svc in (s, loaded):
        svc.partial_build_from_df(given.iloc[500:760].reset_index(drop=True), verbose=0)
        svc.partial_build_from_df(given.iloc[760:].reset_index(drop=True), verbose=0)
        for level in (0, 1):
            c = svc.get_coreset(level=level, preprocessing_stage="original", as_df=True)
            assert "key" not in c["X"].columns and "index" not in c["X"].columns
            want = by_key.loc[np.asarray(c["ind"])]
            assert [plain(v) for v in c["X"]["num"]] == [plain(v) for v in want["num"]]
            assert list(c["X"]["y"]) == list(want["y"]) == list(c["y"])


@pytest.mark.parametrize("optimized_for", ["training", ["training", "cleaning"]])
def test_a_failed_build_leaves_the_raw_rows_as_they_were(service, optimized_for, tmp_path):
    s = service(optimized_for=optimized_for)
    given = pd.concat([raw_frame(500, 0, 1), raw_frame(200, 500, 2), raw_frame(100, 700, 3)])
    s.build_from_df(given.iloc[:500], verbose=0)
    before = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    refused = given.iloc[600:700].assign(extra=1.0)
    with pytest.raises(ValueError, match="extra"):
        s.partial_build_from_df([given.iloc[500:600], refused], verbose=0)
    after = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    pd.testing.assert_frame_equal(after["X"], before["X"])
    assert list(s.trees[0].buffer_node.build_indexes) == list(range(400, 500))
    s.partial_build_from_df(given.iloc[500:], verbose=0)
    assert_raw_rows(s, given)


def test_two_trees_serve_each_raw_row_once(service, tmp_path, made_services):
    """Both trees save the rows of their chunks and buffers: each sample's raw row is served
    once, as it was given, to every tree's coreset."""
    given = pd.concat([raw_frame(450, 0, 1), raw_frame(150, 450, 2)])
    s = service(optimized_for=["training", "cleaning"])
    s.build_from_df(given.iloc[:450], verbose=0)
    for step in ("built", "partial", "loaded"):
        if step == "partial":
            s.partial_build_from_df(given.iloc[450:], verbose=0)
        elif step == "loaded":
            s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                           working_directory=str(tmp_path / "loaded"))
            made_services.append(s)
        for tree_idx in (0, 1):
            coreset = s.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original",
                                    as_df=True)
            assert len(coreset["X"]) == len(coreset["ind"]) == len(set(coreset["ind"]))
            assert_raw_rows(s, given, ids=coreset["ind"])


def drop_raw_rows(s, manager, stored):
    """Takes raw rows out of the store, as a save of a release that kept none would hold
    them: those of the buffer's samples (in HDF5, whose rows of an id are written once, those
    of every id stored, `stored`); returns the ids that lost them."""
    dm = s.data_manager
    ids = [int(i) for i in s.trees[0].buffer_node.build_indexes]
    if manager == "memory":
        dm._chunks[BUFFER_NODE_ID] = dm._chunks[BUFFER_NODE_ID]._replace(orig=None,
                                                                          orig_target=None)
        dm._index = None
    elif manager == "hdf5":
        del dm._store._rows["orig"]
        return np.asarray(stored)
    else:
        import sqlite3

        dm.commit()
        raw = dm.schema.data_schema
        con = sqlite3.connect(dm.schema.db_file)
        with con:
            con.execute(f'DELETE FROM "{raw.table_name}" WHERE "{raw.index_col}" IN '
                        f'({",".join("?" * len(ids))})', ids)
        con.close()
    return np.asarray(ids)


def test_buffered_rows_without_raw_rows_stay_missing_with_a_warning(service):
    s = service()
    given = pd.concat([raw_frame(500, 0, 1), raw_frame(100, 500, 2)])
    s.build_from_df(given.iloc[:500], verbose=0)
    gone = drop_raw_rows(s, service.manager, s.data_manager.get_by_index(np.arange(500)).ind)
    with pytest.warns(UserWarning, match=r"100 of the 100 rows waiting in the buffer have no "
                                         r"raw rows kept"):
        s.partial_build_from_df(given.iloc[500:], verbose=0)
    stored = np.asarray(s.data_manager.get_by_index(given.index.to_numpy()).ind)
    kept = np.setdiff1d(stored, gone)
    if service.manager == "hdf5":
        # a field added after rows without it holds gaps there (NaN), which make integer
        # columns floats: the values are there
        assert len(kept) > 20 and s._original_rows(kept)["text"].notna().any()
    else:
        assert assert_raw_rows(s, given, ids=kept) > 20
    gaps = s._original_rows(np.intersect1d(stored, gone))
    assert len(gaps) and gaps.isna().all().all()
    coreset = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    assert len(coreset["X"]) == len(coreset["ind"])


# ---------------------------------------------------------------- saves of the previous release

SAVED = Path(__file__).parent / "saved_previous_format" / "raw_rows_in_buffer"


def previous_rows():
    """The rows of the saves in SAVED (uint64 below 2**63: the previous release kept no
    more)."""
    df = raw_frame(500, 0, 1)
    return df.assign(big=df["big"] >> np.uint64(1))


def make_previous_saves(folder):
    """Makes the saves in SAVED, run by the previous release: two trees (each saves its
    chunks: SQLite's raw-data table holds rows twice), 100 rows in the buffer."""
    save_two_trees_on_every_manager(folder, previous_rows())


def save_two_trees_on_every_manager(folder, frame):
    """Two trees of `frame` with its raw rows (chunks of 200, so 100 of 500 rows wait in the
    buffer), saved in `folder`/<manager>."""
    for name, cls in MANAGERS.items():
        s = CoresetTreeServiceDTC(
            data_manager=cls(), optimized_for=["training", "cleaning"],
            data_params={"target": TargetField("y"), "save_orig": True},
            chunk_size=200, data_tuning_params={"coreset_size": [60]},
            coreset_params={"random_state": 0}, working_directory=f"{folder}/work_{name}")
        s.build_from_df(frame, verbose=0)
        s.save(f"{folder}/{name}")
        s._cleanup()


@pytest.mark.parametrize("name", list(MANAGERS))
def test_a_previous_save_with_rows_in_the_buffer_goes_on(name, tmp_path, monkeypatch,
                                                        made_services):
    monkeypatch.chdir(tmp_path)
    shutil.copytree(SAVED / name, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    given = pd.concat([previous_rows(), raw_frame(150, 500, 2)])
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    assert assert_raw_rows(s, given.iloc[:500]) > 100
    s.partial_build_from_df(given.iloc[500:], verbose=0)
    assert assert_raw_rows(s, given) > 150
    for tree_idx in (0, 1):
        coreset = s.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original",
                                as_df=True)
        assert len(coreset["X"]) == len(coreset["ind"])
        assert_raw_rows(s, given, ids=coreset["ind"])
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    assert assert_raw_rows(loaded, given) > 150


def test_a_loaded_sqlite_copy_is_in_its_write_ahead_log_mode_from_the_start(tmp_path,
                                                                           made_services):
    """The saved database keeps a rollback journal; the loaded copy is switched to the log
    before the manager's connections open it: were a writer's first transaction (the raw rows
    go through pandas) and a reader to meet while it still locked as a rollback-journal file,
    SQLite would refuse one of them at once ("database is locked")."""
    import sqlite3

    s = CoresetTreeServiceDTC(data_manager=DataManagerSqlite(), **dtc_kwargs(
        tmp_path, data_params={"target": TargetField("y"), "save_orig": True}))
    made_services.append(s)
    s.build_from_df(raw_frame(300, 0, 1).drop(columns="big"), verbose=0)
    saved = s.save(str(tmp_path / "saves"))
    loaded = CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)

    def mode(path):
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return con.execute("PRAGMA journal_mode").fetchone()[0]
        finally:
            con.close()

    assert mode(Path(saved) / "quilmarest_samples.db") == "delete"
    assert mode(loaded.data_manager.schema.db_file) == "wal"


@pytest.mark.parametrize("road", ["frame", "uint64 array", "file"])
def test_uint64_beyond_int64_come_back_as_the_same_integers(service, road, tmp_path,
                                                           made_services):
    rng = np.random.default_rng(0)
    n = 700
    df = pd.DataFrame({"big": BIG[rng.integers(0, 4, n)],
                       "small": np.arange(n, dtype=np.uint64) * 3,
                       "y": rng.integers(0, 2, n)})

    def add(s, part, first=False):
        if road == "uint64 array":
            (s.build if first else s.partial_build)(
                part[["big", "small"]].to_numpy(), part["y"].to_numpy(),
                indices=part.index.to_numpy(), verbose=0)
        else:
            feed(s, "frame" if road == "frame" else "file", part, tmp_path, first=first)

    s = service()
    add(s, df.iloc[:500], first=True)
    add(s, df.iloc[500:600])
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for svc in (s, loaded):
        add(svc, df.iloc[600:])
        coreset = svc.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        got = coreset["X"]
        assert got.iloc[:, 0].dtype == np.uint64
        assert got.iloc[:, 0].tolist() == df.loc[coreset["ind"], "big"].tolist()
        assert assert_raw_rows(svc, df) > 0
        stored = np.asarray(svc.data_manager.get_by_index(df.index.to_numpy()).ind)
        assert {int(v) for v in svc._original_rows(stored).iloc[:, 0]} == \
            {2**64 - 1, 2**63, 2**63 - 1, 0}


@pytest.mark.parametrize("road", ["frame", "arrays"])
def test_python_integers_past_64_bits_in_object_columns(service, road):
    """Object columns keep such integers exactly (beside text, and alone) on every manager:
    SQLite, which keeps signed 64-bit integers, keeps the others in a form of their own."""
    rng = np.random.default_rng(0)
    n = 600
    odd = np.array([2**64 - 1, "x", 5, 2**70], dtype=object)
    wide = np.array([2**64 - 1, 2**63, 5, 0], dtype=object)
    df = pd.DataFrame({"num": rng.normal(size=n), "odd": odd[rng.integers(0, 4, n)],
                       "wide": wide[rng.integers(0, 4, n)], "y": rng.integers(0, 2, n)})
    s = service()

    def add(part, first=False):
        if road == "frame":
            (s.build_from_df if first else s.partial_build_from_df)(part, verbose=0)
        else:
            (s.build if first else s.partial_build)(
                part[["num", "odd", "wide"]].to_numpy(dtype=object), part["y"].to_numpy(),
                verbose=0)

    add(df.iloc[:500], first=True)
    add(df.iloc[500:])
    assert assert_raw_rows(s, df) > 100


# ------------------------------------------------------------ a user's column named "index"

# How the sample ids come: generated beside the user's own column "index" (what
# `df.reset_index()` makes), from the user's column "key" beside it, or from that column
# "index" itself (IndexField("index")).
ID_COLUMNS = {"generated": None, "key": "key", "index": "index"}


def index_frame(n, start, seed, ids="generated"):
    """Rows with the user's column "index" (values unlike the sample ids), numbers with gaps,
    text with gaps, date-times and a text target; with `ids` "key" a column "key" of ids, with
    "index" the column "index" holds the ids."""
    rng = np.random.default_rng(seed)
    rows = np.arange(start, start + n)
    df = pd.DataFrame({
        "index": 10**6 - 7 * rows,
        "num": rng.normal(size=n),
        "text": np.array(["red", "green", None], dtype=object)[rng.integers(0, 3, n)],
        "day": pd.Timestamp("2024-03-01") + pd.to_timedelta(rng.integers(0, 10**6, n),
                                                            unit="s"),
        "y": np.array(["no", "yes"], dtype=object)[rng.integers(0, 2, n)],
    }, index=pd.RangeIndex(start, start + n))
    df.loc[df.index[::13], "num"] = np.nan
    if ids == "key":
        df.insert(2, "key", rows * 3 + 1)
    return df


def ids_of(df, ids):
    """The sample ids of the rows of `df`."""
    column = ID_COLUMNS[ids]
    return df.index.to_numpy() if column is None else df[column].to_numpy()


def feed_rows(s, road, df, ids, tmp_path, first=False):
    """`feed`, with the ids of the user's id column given on the arrays road (its features
    leave that column out)."""
    if road != "arrays" or ID_COLUMNS[ids] is None:
        return feed(s, road, df, tmp_path, first=first)
    (s.build if first else s.partial_build)(
        df.drop(columns=["y", ID_COLUMNS[ids]]), df["y"].to_numpy(),
        indices=ids_of(df, ids), verbose=0)


def same_index_values(got, want, lost):
    """The user's column "index" as served (`got`) holds `want` (a series by id), but where
    the ids `lost` have it missing (their values were written over by a release): those
    rows' values come back missing, the others' as floats beside them."""
    if not len(lost):
        return [plain(v) for v in got] == [plain(v) for v in want]
    want = want.astype(float).where(~want.index.isin(lost))
    return np.array_equal(pd.to_numeric(pd.Series(list(got), dtype=object)).to_numpy(float),
                          want.to_numpy(), equal_nan=True)


def check_index_column(svc, given, ids, lost=()):
    """Every tree's raw rows (`get_coreset` of the original stage) keep the user's column
    "index" with its values, row for row with "ind" (with IndexField("index") the ids are
    that column, which is not among the raw columns, as before); `get_orig_by_index` holds
    both, the ids in a column of another name. `lost`: ids whose values of the user's column
    are missing (a save of the previous release wrote the ids over them)."""
    by_id = given.set_index(pd.Index(ids_of(given, ids)))
    user_index = ID_COLUMNS[ids] != "index"
    for tree_idx in range(len(svc.trees)):
        c = svc.get_coreset(level=0, tree_idx=tree_idx, preprocessing_stage="original",
                            as_df=True)
        ind = np.asarray(c["ind"])
        assert list(c["X"].columns) == (["index"] if user_index else []) + \
            ["num", "text", "day", "y"]
        want = by_id.loc[ind]
        for name in c["X"].columns:
            if name == "index":
                assert same_index_values(c["X"][name], want[name], lost)
            else:
                assert [plain(v) for v in c["X"][name]] == [plain(v) for v in want[name]], name
        assert len(ind) == len(set(ind.tolist())) > 20
    stored = np.asarray(svc.data_manager.get_by_index(by_id.index.to_numpy()).ind)
    raw = svc.data_manager.get_orig_by_index(stored)
    id_column = svc.data_manager.raw_id_column()
    # (with IndexField("index") the ids are the user's column "index", named so as before)
    assert id_column in raw.columns and (id_column not in given.columns or not user_index)
    raw = raw.set_index(id_column).loc[stored]
    if user_index:
        assert same_index_values(raw["index"], by_id.loc[stored, "index"], lost)
    assert [plain(v) for v in raw["num"]] == [plain(v) for v in by_id.loc[stored, "num"]]
    return len(stored)


@pytest.mark.parametrize("optimized_for", ["training", ["training", "cleaning"]],
                         ids=["one tree", "two trees"])
@pytest.mark.parametrize("ids", list(ID_COLUMNS))
@pytest.mark.parametrize("road", ["frame", "arrays", "file"])
def test_a_users_column_named_index_keeps_its_values(service, road, ids, optimized_for,
                                                      tmp_path, made_services):
    parts = [index_frame(500, 0, 1, ids), index_frame(150, 500, 2, ids),
             index_frame(100, 650, 3, ids)]
    given = pd.concat(parts)
    data_params = {"target": TargetField("y"), "save_orig": True}
    if ID_COLUMNS[ids] is not None:
        data_params["index"] = IndexField(ID_COLUMNS[ids])
    s = service(data_params=data_params, optimized_for=optimized_for)
    feed_rows(s, road, parts[0], ids, tmp_path, first=True)
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    check_index_column(s, given, ids)
    feed_rows(s, road, parts[1], ids, tmp_path)
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                        working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    for svc in (s, loaded):
        assert check_index_column(svc, given.iloc[:650], ids) > 100
        feed_rows(svc, road, parts[2], ids, tmp_path)
        assert check_index_column(svc, given, ids) > 100


@pytest.mark.parametrize("raw_index_col", [None, "num"])
def test_the_raw_rows_ids_take_a_name_none_of_the_users_columns_has(
        any_manager, raw_index_col, tmp_path, made_services):
    """Columns "index" and "index_2" and a target "index_3" of the user's (or a raw-data
    schema naming the ids' column after the feature "num") leave the ids another name; the
    user's columns keep their values wherever raw rows are served: a sequence range, the
    tuning data, a coreset written with its ids."""
    given = index_frame(750, 0, 1).rename(columns={"y": "index_3"})
    given.insert(1, "index_2", given["num"].fillna(0) * 10)
    given["when"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(given.index // 100, unit="D")
    manager = MANAGERS[any_manager]
    schema = None
    if raw_index_col is not None:
        from quilmarest.data.common import DMTableSchema

        schema = manager.schema_cls(data_schema=DMTableSchema("raw", index_col=raw_index_col))
    s = CoresetTreeServiceDTC(data_manager=manager(schema), **dtc_kwargs(
        tmp_path, optimized_for=["training", "cleaning"], data_params={
            "target": TargetField("index_3"), "save_orig": True,
            "seq_column": {"name": "when", "granularity": "D"}}))
    made_services.append(s)
    s.build_from_df(given.iloc[:500], verbose=0)
    s.partial_build_from_df(given.iloc[500:], verbose=0)
    named = "index_4" if raw_index_col is None else "num_2"
    columns = ["index", "index_2", "num", "text", "day", "index_3"]

    def same(X, ind):
        assert list(X.columns) == columns
        for name in columns:
            assert [plain(v) for v in X[name]] == [plain(v) for v in given.loc[ind, name]]

    for tree_idx in (0, 1):
        c = s.get_coreset(tree_idx=tree_idx, seq_from="2024-01-03", seq_to="2024-01-05",
                          preprocessing_stage="original", as_df=True)
        same(c["X"], np.asarray(c["ind"]))
        assert len(c["ind"]) > 20
    tuning = s.get_hyperparameter_tuning_data(level=0, validation_method="hold-out validation",
                                              preprocessing_stage="original")
    same(tuning["X"].reset_index(drop=True), np.asarray(tuning["ind"]))
    c = s.get_coreset(level=0, preprocessing_stage="original", with_index=True,
                      save_path=str(tmp_path / "coreset.csv"))
    written = pd.read_csv(tmp_path / "coreset.csv")
    assert list(written.columns[:3]) == ["index_4", "index", "index_2"]
    assert written["index_4"].tolist() == list(c["ind"])
    assert s.data_manager.raw_id_column() == named
    raw = s.data_manager.get_orig_by_index(c["ind"])
    assert list(raw.columns) == columns + [named]
    assert written["index"].tolist() == given.loc[c["ind"], "index"].tolist()
    auto = s.get_coreset(level=0, preprocessing_stage="auto", with_index=True, as_df=True)
    # (the target is not among the features there)
    assert auto["features_out"][:3] == ["index_3", "index", "index_2"]
    assert auto["X"]["index_3"].tolist() == list(auto["ind"])


def test_a_failed_first_build_leaves_no_raw_layout_behind(service):
    """The raw columns of a first build that failed, and the name their ids took, go with
    it: the next first build lays out its own."""
    s = service()
    first = index_frame(300, 0, 1)
    with pytest.raises(ValueError, match="extra"):
        s.build_from_df([first, index_frame(200, 300, 2).assign(extra=1.0)], verbose=0)
    again = first.drop(columns="index").rename(columns={"num": "other"})
    s.build_from_df(again, verbose=0)
    c = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    assert list(c["X"].columns) == ["other", "text", "day", "y"]
    assert [plain(v) for v in c["X"]["other"]] == \
        [plain(v) for v in again.loc[c["ind"], "other"]]
    assert s.data_manager.raw_id_column() == "index"


@pytest.mark.parametrize("columns", ["same", "other"])
def test_a_new_service_on_a_sqlite_file_serves_its_own_raw_rows(columns, tmp_path,
                                                                made_services):
    """A service given the file another one wrote lays its raw-data table out anew with its
    samples table: the other's raw rows of the same ids, and their columns, are not served."""
    from quilmarest.data.common import DMSchemaSqlite

    path = str(tmp_path / "mine.db")
    for seed in (0, 1):
        frame = index_frame(300, 0, seed).drop(columns="index")
        if seed and columns == "other":
            frame = frame.rename(columns={"num": "other"})
        s = CoresetTreeServiceDTC(data_manager=DataManagerSqlite(DMSchemaSqlite(db_file=path)),
                                  **dtc_kwargs(tmp_path / str(seed), data_params={
                                      "target": TargetField("y"), "save_orig": True}))
        made_services.append(s)
        s.build_from_df(frame, verbose=0)
        c = s.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        assert list(c["X"].columns) == list(frame.columns)
        for name in frame.columns:
            assert [plain(v) for v in c["X"][name]] == \
                [plain(v) for v in frame.loc[c["ind"], name]], name
        s._cleanup()


SAVED_INDEX = Path(__file__).parent / "saved_previous_format" / "raw_rows_index_column"


def make_previous_index_saves(folder):
    """Makes the saves in SAVED_INDEX, run by the previous release: two trees, generated ids
    beside the user's column "index", 100 rows in the buffer."""
    save_two_trees_on_every_manager(folder, index_frame(500, 0, 1))


@pytest.mark.parametrize("name", list(MANAGERS))
def test_a_previous_save_beside_a_users_index_column_serves_its_raw_rows(
        name, tmp_path, monkeypatch, made_services):
    """In-memory and HDF5 saves kept the user's column apart from the ids: it comes back
    with its values. SQLite's raw-data table of such a save holds the ids in that column (the
    previous release wrote them over it): its rows are served with the column's values
    missing; later rows keep theirs, saved and loaded again."""
    monkeypatch.chdir(tmp_path)
    shutil.copytree(SAVED_INDEX / name, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"),
                                   working_directory=str(tmp_path / "w"))
    made_services.append(s)
    given = pd.concat([index_frame(500, 0, 1), index_frame(150, 500, 2)])
    lost = np.arange(500) if name == "sqlite" else ()
    assert len(s.trees[0].buffer_node.build_indexes) == 100
    assert check_index_column(s, given.iloc[:500], "generated", lost) > 100
    s.partial_build_from_df(given.iloc[500:], verbose=0)
    assert check_index_column(s, given, "generated", lost) > 100
    later = s.data_manager.get_orig_by_index(np.arange(500, 650))
    later = later.set_index(s.data_manager.raw_id_column())["index"]
    assert len(later) > 20
    assert later.astype(np.int64).tolist() == given.loc[later.index, "index"].tolist()
    loaded = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "again")),
                                        working_directory=str(tmp_path / "w2"))
    made_services.append(loaded)
    assert check_index_column(loaded, given, "generated", lost) > 100
    loaded.partial_build_from_df(index_frame(100, 650, 3), verbose=0)
    assert check_index_column(loaded, pd.concat([given, index_frame(100, 650, 3)]),
                              "generated", lost) > 100


def test_every_raw_row_read_at_once_is_the_read_by_their_ids(tmp_path, made_services):
    """SQLite's raw rows of every id the table holds, read by one walk of the ids' unique index,
    are the frame a read by those ids gives, cell for cell and type for type (integers past
    2**53 beside gaps, nullable integers, marked text); ids that are not every id the table
    holds (one missing, or one it does not hold in its place) are read by the ids."""
    path = tmp_path / "rows.db"
    s = CoresetTreeServiceDTC(
        data_manager=DataManagerSqlite(DMSchemaSqlite(db_file=str(path))),
        **dtc_kwargs(tmp_path, data_params={"target": TargetField("y"), "save_orig": True}))
    made_services.append(s)
    s.build_from_df(kinds(250, 0, 1), verbose=0)
    s.data_manager.commit()
    table, key = '"orig_data"', '"index"'
    with sqlite3.connect(path) as con:
        ids = np.array([i for (i,) in con.execute(f"SELECT {key} FROM {table}")])[::-1]
        by_ids = _raw.read_raw_sql(
            f"SELECT * FROM {table} WHERE {key} IN ({','.join('?' * len(ids))})", con,
            ids.tolist())
        at_once = _raw.read_raw_sql_every_key(con, table, key, ids)
        assert len(ids) > 100
        pd.testing.assert_frame_equal(at_once, by_ids, check_exact=True)
        for name in by_ids.columns:
            assert list(map(type, at_once[name])) == list(map(type, by_ids[name])), name
        absent = ids.copy()
        absent[0] = ids.max() + 1
        assert _raw.read_raw_sql_every_key(con, table, key, ids[1:]) is None
        assert _raw.read_raw_sql_every_key(con, table, key, absent) is None
    got = s._original_rows(np.sort(ids))
    assert len(got) == len(ids)
