"""A program that ends while a daemon thread of its own runs Python that the storage backends or
the Databricks connection run about a caught error (a note on a failed import, the redacted
copy of a client's error, a log line, a fallback write). The interpreter ends that thread as it
takes the GIL back, and the unwind goes through the native code that caught the error: the
program still exits with status 0, nothing aborts, and the thread's code after that spot never
runs. Stand-ins (a client, a connector, file functions) only make the error happen; the thread
waits inside the Python run about it until the interpreter has finished finalising."""


import pytest

from ..late_end import HEAD, TAIL, cloud_env, run_spot

PROGRAM = HEAD + """
import quilmarest.data.common as common

def s3_backend(client):
    import quilmarest.data.storage.depot_s3 as depot_s3
    depot_s3.boto3 = types.SimpleNamespace(client=client)
    return depot_s3.StorageAWS()

def client_error(code):
    from botocore.exceptions import ClientError
    return ClientError({{"Error": {{"Code": code}}}}, "op")

def router_install_hint():
    sys.modules["boto3"] = None
    common.add_install_hint = wait_for_the_end
    from quilmarest.data.storage.depot_router import StorageManager
    StorageManager()._create_storage("aws")

def backend_missing_library():
    sys.modules["boto3"] = None
    common.missing_library = wait_for_the_end
    import quilmarest.data.storage.depot_s3

def client_error_redacted():
    def client(*args, **kwargs):
        raise Slow()
    s3_backend(client)

def missing_object_redacted():
    class Client:
        def head_object(self, **kwargs):
            raise client_error("404")
    s = s3_backend(lambda *args, **kwargs: Client())
    s._redact = wait_for_the_end
    s._object_size("s3://bucket/key")

def refused_range():
    from botocore.exceptions import ClientError
    class Refused(ClientError):
        @property
        def response(self):
            wait_for_the_end()
            return {{}}
        @response.setter
        def response(self, value):
            pass
    class Client:
        def get_object(self, **kwargs):
            raise Refused({{"Error": {{"Code": "InvalidRange"}}}}, "GetObject")
    s = s3_backend(lambda *args, **kwargs: Client())
    s._download_capped("s3://bucket/key", io.BytesIO(), 10)

def local_files(fail):
    import quilmarest.data.storage.depot_disk as depot_disk
    path = os.path.abspath("data.bin")
    with open(path, "wb") as f:
        f.write(b"old")
    fake_os = types.SimpleNamespace(**vars(os))
    fake_os.open = fail
    depot_disk.os = fake_os
    return depot_disk, path

def written_in_place():
    def fail(path, *args):
        raise PermissionError(13, "Permission denied", path)
    depot_disk, path = local_files(fail)
    def slow_open(file, mode="r", *args, **kwargs):
        if mode == "wb":
            wait_for_the_end()
        return io.open(file, mode, *args, **kwargs)
    depot_disk.io = types.SimpleNamespace(open=slow_open)
    depot_disk.StorageLocal().dump_bytes(b"new", path)

def temporary_file_refused():
    class Refused(OSError):
        def __init__(self, *args):
            if len(args) == 3 and args[2] == path:
                wait_for_the_end()
            super().__init__(*args)
    def fail(tmp, *args):
        raise Refused(28, "No space left on device", tmp)
    depot_disk, path = local_files(fail)
    depot_disk.StorageLocal().dump_bytes(b"new", path)

def databricks(fail_connect):
    class Error(Exception):
        pass
    class Connection:
        def close(self):
            raise Error("close failed")
    def connect(**kwargs):
        if fail_connect:
            raise Error("no warehouse")
        return Connection()
    sql = types.ModuleType("databricks.sql")
    sql.connect = connect
    sql.exc = types.ModuleType("databricks.sql.exc")
    sql.exc.Error = Error
    sys.modules["databricks"] = types.ModuleType("databricks")
    sys.modules["databricks.sql"] = sql
    sys.modules["databricks.sql.exc"] = sql.exc
    from quilmarest.data.databricks.connection import DatabricksConnection
    c = DatabricksConnection(catalog="c", schema="s", http_path="/p", api_key="k",
                             workspace_url="host")
    c._logger = types.SimpleNamespace(error=wait_for_the_end, warning=wait_for_the_end)
    with c.get_connection():
        pass

SPOTS = {{
    "router's install hint": router_install_hint,
    "backend's missing library": backend_missing_library,
    "client error redacted": client_error_redacted,
    "missing object redacted": missing_object_redacted,
    "refused byte range": refused_range,
    "file written in place": written_in_place,
    "temporary file refused": temporary_file_refused,
    "databricks connect error logged": lambda: databricks(True),
    "databricks close error logged": lambda: databricks(False),
}}
""" + TAIL

SPOTS = [
    "router's install hint",
    "backend's missing library",
    "client error redacted",
    "missing object redacted",
    "refused byte range",
    "file written in place",
    "temporary file refused",
    "databricks connect error logged",
    "databricks close error logged",
]


@pytest.mark.parametrize("spot", SPOTS)
def test_a_thread_ended_inside_python_run_about_a_caught_error_ends_cleanly(tmp_path, spot):
    assert run_spot(PROGRAM, spot, tmp_path, cloud_env(tmp_path)) == ["ending"]
