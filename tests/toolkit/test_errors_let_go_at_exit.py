"""A program that ends while a daemon thread of its own frees an error that native code caught
and let go (a fallback taken, a text kept, a note logged, another error raised instead): the
error's __del__ lets the GIL go and waits until the interpreter has finished finalising, and
the interpreter ends the thread as it takes the GIL back. The unwind goes through the native
code that let the error go: the program still exits with status 0, nothing aborts, and the
thread's code after that spot never runs."""

import os

import pytest

from ..late_end import HEAD, TAIL, run_spot

PROGRAM = HEAD + """
import numpy as np
import pandas as pd

class Gone(Exception):
    def __del__(self):
        wait_for_the_end()

def gone(*args, **kwargs):
    raise Gone("gone")

def frame(n=400):
    rng = np.random.default_rng(0)
    df = pd.DataFrame({{"a": rng.normal(size=n), "b": rng.normal(size=n)}})
    df["y"] = (df["b"] > 0).astype(int)
    return df

def service(**kw):
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
    from quilmarest.data.common import TargetField
    return CoresetTreeServiceDTC(chunk_size=100, coreset_params={{"random_state": 0}},
                                 data_tuning_params={{"coreset_size": [30]}},
                                 data_params={{"target": TargetField("y")}},
                                 working_directory=os.path.abspath("work"), **kw)

def built(**kw):
    s = service(**kw)
    s.build_from_df(frame(), verbose=0)
    return s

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
]


@pytest.mark.parametrize("spot", SPOTS)
def test_a_thread_ended_freeing_a_caught_error_ends_cleanly(tmp_path, spot):
    config = tmp_path / "quilmarest.ini"
    config.write_text("[aws]\nregion = us-east-1\n")
    env = dict(os.environ, QUILMAREST_CONFIG_FILE=str(config))
    out = run_spot(PROGRAM, spot, tmp_path, env)
    assert out[-1:] == ["ending"]
    assert "thread went on" not in out
