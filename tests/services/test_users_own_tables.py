"""A service that keeps its rows in a SQLite or HDF5 file of the user's drops and writes into
nothing there that the package did not make for it: a table of the user's named as the
raw-data table (the default name, the name given in data_schema, or either but for the case),
the raw rows of another service on another samples table (built by an earlier program), or a
group "rows" of the user's HDF5 file, is refused by name before anything changes, on every
road, one tree and two, and the other service's save still loads given a manager on the file.
What the package made there for the same samples table (or group) is laid out anew. A service
that keeps no raw rows leaves a table of the raw-data table's name as it is. A name the tables
cannot take (the raw rows named as the samples table, either table named as the package's record
of its raw-data tables) and a table of the user's named as that record are refused by name before
anything changes. Refused, the user's file is as it was, byte for byte."""

import os
import pathlib
import sqlite3

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerHDF5, DataManagerSqlite
from quilmarest.data._hdf5 import DMSchemaHDF5
from quilmarest.data.common import DMSchemaSqlite, DMTableSchema, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children
from . import raw_table_child as child
from .realdata import dtc_kwargs, frame
from .test_raw_rows import feed, index_frame, plain

PURPOSES = {"one tree": "training", "two trees": ["training", "cleaning"]}


def users_table(path, name, kind="table"):
    """A table of the user's in the database `path`: 1000 rows, a column "index" holding
    0 to 999 (as the sample ids a build generates); with `kind` "view" or "index", a view or
    an index of that name on such a table named "mine"."""
    rng = np.random.default_rng(4)
    con = sqlite3.connect(path)
    try:
        pd.DataFrame({"index": np.arange(1000), "value": rng.normal(size=1000)}).to_sql(
            name if kind == "table" else "mine", con, index=False)
        if kind == "view":
            con.execute(f'CREATE VIEW "{name}" AS SELECT * FROM mine')
        elif kind == "index":
            con.execute(f'CREATE INDEX "{name}" ON mine ("value")')
        con.commit()
    finally:
        con.close()


def database(path):
    """Every table of the database `path` with its statement and its rows, read only."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        tables = con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table' "
                             "ORDER BY name").fetchall()
        return {name: (sql, sorted(con.execute(f'SELECT * FROM "{name}"').fetchall(), key=repr))
                for name, sql in tables}
    finally:
        con.close()


def service(tmp_path, manager, trees="one tree", save_orig=True):
    return CoresetTreeServiceDTC(**dtc_kwargs(
        tmp_path, data_manager=manager, optimized_for=PURPOSES[trees],
        data_params={"target": TargetField("y"), "save_orig": save_orig}))


ROADS = ["frame", "arrays", "file", "partial build"]


def first_feed(s, road, given, tmp_path):
    """The first rows a service takes in, by `road`."""
    if road == "partial build":
        feed(s, "frame", given, tmp_path)
    else:
        feed(s, road, given, tmp_path, first=True)


def refused_and_kept(s, road, message, path, tmp_path):
    """`s` refused its first rows with `message`; the database `path` is as it was, byte for
    byte, with nothing beside it."""
    kept = pathlib.Path(path).read_bytes()
    with pytest.raises(ValueError, match=message):
        first_feed(s, road, index_frame(500, 0, 1), tmp_path)
    s._cleanup()
    assert pathlib.Path(path).read_bytes() == kept
    assert not [n for n in os.listdir(os.path.dirname(path))
                if n.startswith(os.path.basename(path) + "-")]


@pytest.mark.parametrize("trees", list(PURPOSES))
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("table,raw,kind", [
    ("orig_data", None, "table"), ("Orig_Data", None, "table"), ("my_data", "my_data", "table"),
    ("my_data", "MY_DATA", "table"), ("orig_data", None, "view"), ("orig_data", None, "index")],
    ids=["default name", "default name but for the case", "named in data_schema",
         "named in data_schema but for the case", "a view", "an index"])
def test_a_users_table_of_the_raw_tables_name_is_refused_and_kept(table, raw, kind, road, trees,
                                                                  tmp_path, made_services):
    """Refused, the user's file is as it was, byte for byte: its journal mode too (a manager's
    connection switches a file to WAL)."""
    path = str(tmp_path / "mine.db")
    users_table(path, table, kind)
    before = database(path)
    data_schema = None if raw is None else DMTableSchema(raw)
    s = service(tmp_path, DataManagerSqlite(DMSchemaSqlite(db_file=path,
                                                           data_schema=data_schema)), trees)
    made_services.append(s)
    given = index_frame(500, 0, 1)
    message = (rf"The SQLite database {path} holds {'an' if kind == 'index' else 'a'} {kind} "
               rf"'{table}' that the package did not make for the raw rows of the samples table "
               rf"'samples' .* the table_name of data_schema \('{raw or 'orig_data'}'\): .* "
               rf"nothing was changed\. Name another raw-data table")
    refused_and_kept(s, road, message, path, tmp_path)
    assert database(path) == before
    # another raw-data table on the same file: the user's table stays as it is
    other = service(tmp_path / "other", DataManagerSqlite(DMSchemaSqlite(
        db_file=path, data_schema=DMTableSchema("raw_rows"))), trees)
    made_services.append(other)
    feed(other, "frame", given, tmp_path, first=True)
    c = other.get_coreset(level=0, preprocessing_stage="original", as_df=True)
    assert [plain(v) for v in c["X"]["num"]] == [plain(v) for v in given.loc[c["ind"], "num"]]
    theirs = table if kind == "table" else "mine"
    assert database(path)[theirs] == before[theirs]


def test_a_later_program_on_another_samples_table_keeps_the_first_ones_raw_rows(tmp_path):
    """A service of another samples table, in a later program, is refused the raw-data table
    of the first one (the default name for both), or keeps its raw rows in a table of its
    own: the first service's save then loads given a manager on the file, serving its raw
    rows. A later service on the first one's samples table replaces both tables."""
    path = str(tmp_path / "shared.db")

    def run(fn, *args):
        code, out = children.run(fn, *args, result_path=str(tmp_path / f"out{len(runs)}.json"))
        runs.append(out)
        assert code == 0 and out is not None
        return out

    runs = []
    first = run(child.build, str(tmp_path / "w1"), path, "first", None, 0, True)
    raw_rows = database(path)["orig_data"]
    refused = run(child.build, str(tmp_path / "w2"), path, "second")
    assert refused["error"].startswith(
        f"The SQLite database {path} holds a table 'orig_data' that the package did not make "
        f"for the raw rows of the samples table 'second'")
    tables = database(path)
    assert "second" not in tables and tables["orig_data"] == raw_rows
    apart = run(child.build, str(tmp_path / "w3"), path, "second", "second_raw", 1)
    assert "error" not in apart and database(path)["orig_data"] == raw_rows
    assert run(child.load_given, first["path"], path, str(tmp_path / "w4")) == \
        {"served": first["served"]}
    again = run(child.build, str(tmp_path / "w5"), path, "first", None, 2)
    given = frame(child.ROWS, seed=2)

    def text(rows):
        return [[str(v) for v in row] for row in rows]

    for ids, rows in again["served"].values():
        assert text(rows) == text(given.loc[ids].astype(str).to_numpy().tolist())


def test_a_service_without_raw_rows_leaves_a_users_table_of_the_raw_tables_name(
        tmp_path, made_services):
    """Removing samples, and a build that fails, touch only the service's own tables; the
    user's table is none of the service's rows: changed after a save, the save still loads
    given a manager on the file."""
    path = str(tmp_path / "mine.db")
    users_table(path, "orig_data")
    before = database(path)["orig_data"]
    s = service(tmp_path, DataManagerSqlite(DMSchemaSqlite(db_file=path)), "two trees",
                save_orig=False)
    made_services.append(s)
    given = frame(700)
    s.build_from_df(given.iloc[:500], verbose=0)
    s.remove_samples(s.get_coreset(level=0)["ind"][:20])
    with pytest.raises(ValueError, match="extra"):
        s.partial_build_from_df([given.iloc[500:600], given.iloc[600:].assign(extra=1.0)],
                                verbose=0)
    assert database(path)["orig_data"] == before
    saved, coreset = s.save(str(tmp_path / "saves")), s.get_coreset(level=0)["ind"]
    s._cleanup(remove_cache=False)
    con = sqlite3.connect(path)
    with con:
        con.execute('UPDATE orig_data SET value = 0 WHERE "index" < 10')
    con.close()
    loaded = CoresetTreeServiceDTC.load(saved, working_directory=str(tmp_path / "loaded"),
                                        data_manager=DataManagerSqlite(DMSchemaSqlite(
                                            db_file=path)))
    made_services.append(loaded)
    assert list(loaded.get_coreset(level=0)["ind"]) == list(coreset)


RAW_IS_SAMPLES = (r"The raw-data table named by the table_name of data_schema \('{raw}'\) is the "
                  r"samples table \('{samples}', the table_name of dataset_schema; SQL takes names "
                  r"that differ only in case for one\): the raw rows kept with save_orig need a "
                  r"table of their own\. Nothing was changed\. Name another raw-data table")
RECORDS_NAME = (r"The {which} cannot be named '{name}' \(the table_name of {field}\): the package "
                r"keeps its record of the raw-data tables it makes in a database under that "
                r"name\. Nothing was changed\. Name it otherwise")


@pytest.mark.parametrize("trees", list(PURPOSES))
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("samples,raw,save_orig", [
    ("samples", "samples", True), ("samples", "SAMPLES", True), ("Readings", "readings", True),
    ("samples", "quilmarest_raw_tables", True), ("samples", "Quilmarest_Raw_Tables", True),
    ("quilmarest_raw_tables", None, True), ("QUILMAREST_RAW_TABLES", None, False)],
    ids=["raw rows named as the samples table", "raw rows named as the samples table but "
         "for the case", "raw rows named as a samples table of another name but for the case",
         "raw rows named as the record", "raw rows named as the record but for the case",
         "samples named as the record", "samples named as the record, without raw rows"])
def test_a_name_the_tables_cannot_take_is_refused_before_anything_changes(
        samples, raw, save_orig, road, trees, tmp_path, made_services):
    """The raw rows need a table of their own (were they given the samples table, they would
    go nowhere and the original stage would serve the encoded features); the record's name is
    the record's. Refused by name before any table is made or anything written."""
    path = str(tmp_path / "mine.db")
    users_table(path, "measurements")
    s = service(tmp_path, DataManagerSqlite(DMSchemaSqlite(
        db_file=path, dataset_schema=DMTableSchema(samples),
        data_schema=None if raw is None else DMTableSchema(raw))), trees, save_orig)
    made_services.append(s)
    if raw is not None and raw.lower() == samples.lower():
        message = RAW_IS_SAMPLES.format(raw=raw, samples=samples)
    elif raw is not None:
        message = RECORDS_NAME.format(which="raw-data table", name=raw, field="data_schema")
    else:
        message = RECORDS_NAME.format(which="samples table", name=samples, field="dataset_schema")
    refused_and_kept(s, road, message, path, tmp_path)


def record_like(con, statement):
    con.execute(statement)
    con.execute("INSERT INTO quilmarest_raw_tables VALUES ('orig_data', 'readings', 'mine')")


RECORDS_LOOKALIKES = {
    "a table of the record's columns": lambda con: record_like(
        con, "CREATE TABLE quilmarest_raw_tables (raw_table TEXT, samples_table TEXT, "
             "layout TEXT)"),
    "a table keyed as the record": lambda con: record_like(
        con, "CREATE TABLE quilmarest_raw_tables (raw_table TEXT PRIMARY KEY, samples_table "
             "TEXT, layout TEXT)"),
    "the record's layout but for the case of its name": lambda con: record_like(
        con, "CREATE TABLE Quilmarest_Raw_Tables (raw_table TEXT PRIMARY KEY, samples_table "
             "TEXT NOT NULL, layout TEXT NOT NULL)"),
    "the record's layout with a trigger of the user's": lambda con: (
        record_like(con, "CREATE TABLE quilmarest_raw_tables (raw_table TEXT PRIMARY KEY, "
                         "samples_table TEXT NOT NULL, layout TEXT NOT NULL)"),
        con.execute("CREATE TABLE seen (name TEXT)"),
        con.execute("CREATE TRIGGER noted AFTER INSERT ON quilmarest_raw_tables BEGIN "
                    "INSERT INTO seen VALUES (new.raw_table); END")),
    "a view": lambda con: con.execute(
        "CREATE VIEW quilmarest_raw_tables AS SELECT 'orig_data' AS raw_table, "
        "'readings' AS samples_table, 'mine' AS layout"),
}


@pytest.mark.parametrize("trees", list(PURPOSES))
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("theirs", list(RECORDS_LOOKALIKES))
def test_a_users_table_of_the_records_name_is_neither_read_nor_written(
        theirs, road, trees, tmp_path, made_services):
    """The package keeps its record of the raw-data tables it makes only in a table of its own
    layout: anything else of that name is refused by name before anything changes, by a
    service keeping raw rows; one without them leaves it as it is."""
    path = str(tmp_path / "mine.db")
    users_table(path, "measurements")
    con = sqlite3.connect(path)
    with con:
        RECORDS_LOOKALIKES[theirs](con)
    con.close()
    before = database(path)
    kind = "a view" if theirs == "a view" else "a table"
    name = "Quilmarest_Raw_Tables" if "case" in theirs else "quilmarest_raw_tables"
    s = service(tmp_path, DataManagerSqlite(DMSchemaSqlite(db_file=path)), trees)
    made_services.append(s)
    refused_and_kept(s, road, rf"The SQLite database {path} holds {kind} '{name}' that is not the "
                              rf"package's record of the raw-data tables it makes .* nothing was "
                              rf"changed\. Rename yours, or give the data manager another db_file",
                     path, tmp_path)
    plain_service = service(tmp_path / "plain", DataManagerSqlite(DMSchemaSqlite(db_file=path)),
                            trees, save_orig=False)
    made_services.append(plain_service)
    first_feed(plain_service, road, index_frame(500, 0, 1), tmp_path)
    after = database(path)
    assert {k: after[k] for k in before} == before


def hdf5_content(path):
    """Every group and dataset of the HDF5 file `path` with its attributes and values."""
    import h5py

    out = {}
    with h5py.File(path, "r", locking=False) as f:
        def visit(name, obj):
            values = obj[()].tolist() if isinstance(obj, h5py.Dataset) else None
            out[name] = (type(obj).__name__, sorted((k, str(v)) for k, v in obj.attrs.items()),
                         values)
        f.visititems(visit)
    return out


@pytest.mark.parametrize("road", ["frame", "arrays"])
@pytest.mark.parametrize("rows", ["a group holding a dataset", "an empty group", "a dataset"])
def test_the_users_own_rows_of_an_hdf5_file_are_refused_and_kept(rows, road, tmp_path,
                                                                  made_services):
    import h5py

    path = str(tmp_path / "mine.h5")
    with h5py.File(path, "w") as f:
        f.create_dataset("kept", data=np.arange(5))
        if rows == "a dataset":
            f.create_dataset("rows", data=np.arange(1000))
        else:
            group = f.create_group("rows")
            if rows == "a group holding a dataset":
                group.create_dataset("mine", data=np.arange(1000))
    before, kept = hdf5_content(path), pathlib.Path(path).read_bytes()
    s = service(tmp_path, DataManagerHDF5(DMSchemaHDF5(h5_file=path)))
    made_services.append(s)
    # an empty group may be one an earlier release left (it did not mark the groups it made)
    message = rf"The HDF5 file {path} holds an empty group 'rows' without the package's mark " \
              rf".* a release of the package before that mark may have left it there .* " \
              rf"Nothing was changed\. If it is not yours, delete it" if rows == "an empty group" \
        else rf"The HDF5 file {path} holds a {'dataset' if rows == 'a dataset' else 'group'} " \
             rf"'rows' that the package did not make .* Nothing was changed"
    with pytest.raises(ValueError, match=message):
        feed(s, road, index_frame(500, 0, 1), tmp_path, first=True)
    s._cleanup()
    assert hdf5_content(path) == before and pathlib.Path(path).read_bytes() == kept
    # a file of the user's without such a group takes the package's rows, which a later
    # service on the file lays out anew
    fresh = str(tmp_path / "fresh.h5")
    with h5py.File(fresh, "w") as f:
        f.create_dataset("kept", data=np.arange(5))
    for seed in (1, 2):
        given = index_frame(500, 0, seed)
        later = service(tmp_path / str(seed), DataManagerHDF5(DMSchemaHDF5(h5_file=fresh)))
        made_services.append(later)
        feed(later, road, given, tmp_path, first=True)
        c = later.get_coreset(level=0, preprocessing_stage="original", as_df=True)
        assert [plain(v) for v in c["X"].iloc[:, 1]] == \
            [plain(v) for v in given.loc[c["ind"], "num"]]
        later._cleanup()
    assert hdf5_content(fresh)["kept"] == before["kept"]


SAMPLES_NAME_TAKEN = (r"The SQLite database {path} holds {kind} '{name}' under the name of the "
                      r"samples table \('samples', the table_name of dataset_schema; .*\): the "
                      r"package lays out its samples table anew there and replaces only a table "
                      r"of that very name, and nothing was changed\. Drop or rename yours, or "
                      r"name another samples table in dataset_schema")


@pytest.mark.parametrize("save_orig", [True, False], ids=["raw rows kept", "no raw rows"])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("name,kind", [("samples", "view"), ("samples", "index"),
                                       ("Samples", "table")],
                         ids=["a view", "an index", "a table but for the case"])
def test_something_of_the_users_named_as_the_samples_table_is_refused_and_kept(
        name, kind, road, save_orig, tmp_path, made_services):
    """Only a table of the samples table's very name is laid out anew: a view, an index or a
    table named so but for the case is the user's, refused by name in the first look at the
    file, before its journal mode or anything else changes."""
    path = str(tmp_path / "mine.db")
    users_table(path, name, kind)
    before = database(path)
    s = service(tmp_path, DataManagerSqlite(DMSchemaSqlite(db_file=path)), save_orig=save_orig)
    made_services.append(s)
    article = "an" if kind == "index" else "a"
    refused_and_kept(s, road, SAMPLES_NAME_TAKEN.format(path=path, kind=f"{article} {kind}",
                                                        name=name), path, tmp_path)
    assert database(path) == before


def test_a_view_named_as_the_samples_table_is_refused_while_the_user_reads_the_file(
        tmp_path, made_services):
    """The user's own read of the file under way: refused at once by name (a switch of the
    file to WAL would wait for that read to end, up to the manager's connection timeout)."""
    path = str(tmp_path / "mine.db")
    users_table(path, "samples", "view")
    manager = DataManagerSqlite(DMSchemaSqlite(db_file=path))
    manager.connection_timeout = 1  # a wait for the user's read would fail soon
    s = service(tmp_path, manager)
    made_services.append(s)
    reader = sqlite3.connect(path, isolation_level=None)
    try:
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM mine").fetchall()
        refused_and_kept(s, "frame", SAMPLES_NAME_TAKEN.format(path=path, kind="a view",
                                                               name="samples"), path, tmp_path)
    finally:
        reader.close()
