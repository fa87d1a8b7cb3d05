"""A program that ends while a daemon thread of its own frees an error that native code caught
and let go (a fallback taken, a text kept, a note logged, another error raised instead): the
error's __del__ lets the GIL go and waits until the interpreter has finished finalising, and
the interpreter ends the thread as it takes the GIL back. The unwind goes through the native
code that let the error go: the program still exits with status 0, nothing aborts, and the
thread's code after that spot never runs."""


import pytest

from ..late_end import HEAD, SERVICE, TAIL, cloud_env, run_spot

PROGRAM = HEAD + SERVICE + """
import numpy as np
import pandas as pd

class Gone(Exception):
    def __del__(self):
        wait_for_the_end()

def gone(*args, **kwargs):
    raise Gone("gone")

# An error class of `base` whose instances wait for the end as they are freed.
def dying(base):
    class Dying(base):
        def __del__(self):
            wait_for_the_end()
    return Dying

def node_training():
    service(node_train_function=gone).build_from_df(frame(), verbose=0)

def data_manager_close():
    s = built()
    s.data_manager.close = gone
    del s

def plot_note():
    s = built()
    class NotFound(FileNotFoundError):
        def __del__(self):
            wait_for_the_end()
    def plot(*args):
        raise NotFound("no dot")
    s.trees[0].plot = plot
    sys.stderr = io.StringIO()
    s.trees[0].safe_plot(os.path.abspath("tree.png"), "tree")

def local_files(fail):
    import quilmarest.data.storage.depot_disk as depot_disk
    path = os.path.abspath("data.bin")
    with open(path, "wb") as f:
        f.write(b"old")
    fake_os = types.SimpleNamespace(**vars(os))
    fake_os.open = fail
    depot_disk.os = fake_os
    return depot_disk.StorageLocal(), path

def temporary_name_taken():
    class Taken(FileExistsError):
        def __del__(self):
            wait_for_the_end()
    tried = []
    def fail(tmp, *args):
        if not tried:
            tried.append(tmp)
            raise Taken(17, "File exists", tmp)
        return os.open(tmp, *args)
    storage, path = local_files(fail)
    storage.dump_bytes(b"new", path)

def written_in_place():
    class Refused(PermissionError):
        def __del__(self):
            wait_for_the_end()
    def fail(tmp, *args):
        raise Refused(13, "Permission denied", tmp)
    storage, path = local_files(fail)
    storage.dump_bytes(b"new", path)

def s3_missing_object():
    from botocore.exceptions import ClientError
    import quilmarest.data.storage.depot_s3 as depot_s3
    class Missing(ClientError):
        def __del__(self):
            wait_for_the_end()
    class Client:
        def list_objects_v2(self, Bucket, Prefix, MaxKeys):
            return {{"Contents": [{{"Key": "key.other"}}]}} if Prefix == "key" else {{}}
        def head_object(self, **kwargs):
            raise Missing({{"Error": {{"Code": "404"}}}}, "HeadObject")
    depot_s3.boto3 = types.SimpleNamespace(client=lambda *args, **kwargs: Client())
    depot_s3.StorageAWS().exists("s3://bucket/key")

def databricks_close():
    class Error(Exception):
        def __del__(self):
            wait_for_the_end()
    class Connection:
        def close(self):
            raise Error("close failed")
    sql = types.ModuleType("databricks.sql")
    sql.connect = lambda **kwargs: Connection()
    sql.exc = types.ModuleType("databricks.sql.exc")
    sql.exc.Error = Error
    sys.modules["databricks"] = types.ModuleType("databricks")
    sys.modules["databricks.sql"] = sql
    sys.modules["databricks.sql.exc"] = sql.exc
    from quilmarest.data.databricks.connection import DatabricksConnection
    c = DatabricksConnection(catalog="c", schema="s", http_path="/p", api_key="k",
                             workspace_url="host")
    c._logger = types.SimpleNamespace(error=print, warning=lambda text: None)
    with c.get_connection():
        pass

def estimation_statistics():
    s = built(build_w_estimation=True)
    Other = dying(ValueError)
    class Coreset(s._coreset_cls):
        def union(self, coresets):
            raise Other("other columns")
    s._coreset_cls = Coreset
    s.get_estimators([{{}}])

def analytics_column():
    from quilmarest.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
    NotNumber = dying(ValueError)
    class Cell:
        def __int__(self):
            raise NotNumber("not a number")
    s = CoresetTreeServiceAnalytics(chunk_size=500, coreset_params={{"random_state": 0}},
                                    data_tuning_params={{"coreset_size": [0.2]}},
                                    working_directory=os.path.abspath("work"))
    X = np.random.default_rng(0).integers(0, 3, size=(1000, 2)).astype(float)
    s.build(X, sample_weight=np.full(1000, 1000.0))
    real = s.get_coreset
    def get_coreset(**kw):
        coreset = real(**kw)
        X = np.asarray(coreset["X"], dtype=object)
        X[0, 0] = Cell()
        coreset["X"] = X
        return coreset
    s.get_coreset = get_coreset
    s.get_estimator()

def cache_removal():
    import quilmarest.services._svcbase as svcbase
    s = built()
    Busy = dying(OSError)
    def release_cache(*args):
        raise Busy("busy")
    svcbase.release_cache = release_cache
    sys.stderr = io.StringIO()
    s._cleanup()

def column_type():
    s = built()
    NotNumber = dying(ValueError)
    class Cell:
        def __float__(self):
            raise NotNumber("not a number")
    s._set_df_dtypes(np.array([[Cell(), 1.0]], dtype=object))

def rows_by_node():
    s = service()
    s.save_all = True
    s.build_from_df(frame(), verbose=0)
    NotServed = dying(NotImplementedError)
    def get_by_nodes(*args, **kwargs):
        raise NotServed()
    s.data_manager.get_by_nodes = get_by_nodes
    s.remove_samples([0, 1, 2])

def big_id(below):
    TooBig = dying(OverflowError)
    class Big(int):
        def __int__(self):
            raise TooBig("too big")
    return Big(below)

def seen_ids():
    s = built()
    s.trees[0].set_seen_indication(True, indices=[big_id(-1), 2 ** 64 - 1])

def saved_seen_ids():
    s = built()
    tree = s.trees[0]
    data = tree.get_tree_data()
    data["seen_cleaning_samples"] = [big_id(1), 2 ** 70]
    type(tree)(coreset_cls=tree.coreset_cls, sample_params=tree.sample_params,
               data_manager=s.data_manager, tree_data=data)

def temporary_file_left():
    Busy = dying(OSError)
    storage, path = local_files(os.open)
    def fsync(fd):
        raise OSError(5, "Input/output error")
    def unlink(tmp):
        raise Busy(16, "Device or resource busy", tmp)
    import quilmarest.data.storage.depot_disk as depot_disk
    depot_disk.os.fsync = fsync
    depot_disk.os.unlink = unlink
    storage.dump_bytes(b"new", path)

def folder_missing():
    import quilmarest.data.storage.depot_disk as depot_disk
    Missing = dying(FileNotFoundError)
    def rmtree(path):
        raise Missing(2, "No such file or directory", path)
    depot_disk.shutil = types.SimpleNamespace(rmtree=rmtree)
    depot_disk.StorageLocal().remove_dir(os.path.abspath("folder"))

def client_error_copy():
    import quilmarest.data.storage.depot_s3 as depot_s3
    Refused = dying(TypeError)
    class Odd(Exception):
        def __init__(self, text, raised=False):
            if not raised:
                raise Refused("made only by the client")
            super().__init__(text)
    def client(*args, **kwargs):
        raise Odd("no client", True)
    depot_s3.boto3 = types.SimpleNamespace(client=client)
    depot_s3.StorageAWS()

def left_database(connect):
    import sqlite3
    import quilmarest.data.sql as sql
    work = os.path.abspath("left")
    os.makedirs(work)
    first = sql.DataManagerSqlite(working_directory=work)
    s = service(data_manager=first)
    s.build_from_df(frame(), verbose=0)
    first.close()
    del s, first
    import gc
    gc.collect()
    fake = types.SimpleNamespace(**vars(sqlite3))
    fake.connect = lambda *args, **kwargs: (connect(*args, **kwargs) if "immutable" in args[0]
                                            else sqlite3.connect(*args, **kwargs))
    sql.sqlite3 = fake
    sql.DataManagerSqlite(working_directory=work)

def left_database_unread():
    Unread = dying(OSError)
    def connect(*args, **kwargs):
        raise Unread("unreadable")
    left_database(connect)

def left_database_not_closed():
    import sqlite3
    NotClosed = dying(sqlite3.Error)
    class Connection(sqlite3.Connection):
        def close(self):
            super().close()
            raise NotClosed("not closed")
    left_database(lambda *args, **kwargs: sqlite3.connect(*args, factory=Connection, **kwargs))

def writer_place():
    from quilmarest.data.sql import DataManagerSqlite
    dm = DataManagerSqlite()
    s = service(data_manager=dm)
    Refused = dying(ValueError)
    executor = dm._async_executor
    real = executor.unreserve
    def unreserve():
        real()
        raise Refused("given back twice")
    executor.unreserve = unreserve
    def add_rows(*args, **kwargs):
        raise OSError(28, "No space left on device")
    dm._add_rows = add_rows
    s.build_from_df(frame(), verbose=0)

def sql_connection_close():
    from quilmarest.data.sql import DataManagerSql
    NotClosed = dying(OSError)
    class Plain(DataManagerSql):
        def create_table_from_df(self, table_name, df, keys=None):
            pass
    class Connection:
        def close(self):
            raise NotClosed("not closed")
    sys.stderr = io.StringIO()
    Plain(connector=Connection())._close()

def insert_statement():
    import pandas.io.sql as pandas_sql
    from quilmarest.data.sql import DataManagerSqlite
    Old = dying(TypeError)
    real = pandas_sql.SQLiteTable.insert_statement
    def insert_statement(self, **kwargs):
        if kwargs:
            raise Old("no row count")
        return real(self, num_rows=1)
    pandas_sql.SQLiteTable.insert_statement = insert_statement
    dm = DataManagerSqlite(schema={{"in_memory": True}})
    dm.async_save = False  # appends run on this thread
    service(data_manager=dm).build_from_df(frame(), verbose=0)

def chunked_read():
    import sqlite3
    from quilmarest.data.sql import DataManagerSqlite
    Failed = dying(sqlite3.OperationalError)
    class Cursor(sqlite3.Cursor):
        def fetchmany(self, size=None):
            raise Failed("disk I/O error")
    class Connection(sqlite3.Connection):
        def cursor(self, *args):
            return super().cursor(Cursor)
        def close(self):
            super().close()
            raise sqlite3.OperationalError("not closed")
    class Own(DataManagerSqlite):
        pass
    dm = Own()
    s = service(data_manager=dm)
    s.build_from_df(frame(), verbose=0)
    Own._connect = lambda self: sqlite3.connect(self.db_file, factory=Connection)
    for chunk in dm.read_data(100):
        pass

SPOTS = {{
    "caught error unused": lambda: probe.let_error_go("dropped", gone),
    "caught error's text kept": lambda: probe.let_error_go("handled", gone),
    "caught error raised over": lambda: probe.let_error_go("replaced", gone),
    "caught in a generator's step": lambda: probe.let_error_go("generator", gone),
    "node training error": node_training,
    "data manager's failed close at the service's end": data_manager_close,
    "failed plot's note": plot_note,
    "temporary file name taken": temporary_name_taken,
    "file written in place": written_in_place,
    "missing S3 object": s3_missing_object,
    "databricks close error": databricks_close,
    "estimation statistics computed anew": estimation_statistics,
    "analytics column kept as it is": analytics_column,
    "cache folder's failed removal": cache_removal,
    "column of no number type": column_type,
    "rows by node not served": rows_by_node,
    "seen ids past 64 bits": seen_ids,
    "saved seen ids past 64 bits": saved_seen_ids,
    "temporary file left": temporary_file_left,
    "folder to remove missing": folder_missing,
    "client error's copy refused": client_error_copy,
    "left database unread": left_database_unread,
    "left database not closed": left_database_not_closed,
    "writer's place given back": writer_place,
    "SQL connection's failed close": sql_connection_close,
    "insert statement without a row count": insert_statement,
    "chunked read's failed fetch": chunked_read,
}}
""" + TAIL

SPOTS = [
    "caught error unused",
    "caught error's text kept",
    "caught error raised over",
    "caught in a generator's step",
    "node training error",
    "data manager's failed close at the service's end",
    "failed plot's note",
    "temporary file name taken",
    "file written in place",
    "missing S3 object",
    "databricks close error",
    "estimation statistics computed anew",
    "analytics column kept as it is",
    "cache folder's failed removal",
    "column of no number type",
    "rows by node not served",
    "seen ids past 64 bits",
    "saved seen ids past 64 bits",
    "temporary file left",
    "folder to remove missing",
    "client error's copy refused",
    "left database unread",
    "left database not closed",
    "writer's place given back",
    "SQL connection's failed close",
    "insert statement without a row count",
    "chunked read's failed fetch",
]


@pytest.mark.parametrize("spot", SPOTS)
def test_a_thread_ended_freeing_a_caught_error_ends_cleanly(tmp_path, spot):
    out = run_spot(PROGRAM, spot, tmp_path, cloud_env(tmp_path))
    assert out[-1:] == ["ending"]
    assert "thread went on" not in out
