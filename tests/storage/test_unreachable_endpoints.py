"""A cloud store that cannot be reached fails a call in seconds, not minutes: the GCS and
Azure backends give every request a bounded timeout and retry policy."""
import importlib
import socket
import threading
import time
import types

import pytest

from ..children import HANG_LIMIT
from ..loopback import gcs_bucket, use_gcs_emulator
from .cloud_settings import azure_connection

# Far above what the bounded retries below wait in all (about a second), far below the
# libraries' own defaults (two minutes for GCS, well over one for Azure).
BOUND = 10.0


def waits_of_failing(monkeypatch, call):
    """Runs `call`, which must raise, on a thread of its own; returns the seconds its retries
    slept in all. Counting the waits the client libraries ask for, not the time the call
    takes, keeps a busy machine from failing the test; a call still running after HANG_LIMIT
    seconds fails it as a hang."""
    real_sleep, waits, outcome = time.sleep, [], {}

    def counted(seconds):
        if threading.current_thread() is caller:
            waits.append(seconds)
        real_sleep(seconds)

    def run():
        try:
            call()
        except Exception as e:
            outcome["error"] = e

    # the libraries' retries sleep through the module `time` (azure-core's transport and
    # google-api-core's retry loop alike)
    monkeypatch.setattr(time, "sleep", counted)
    caller = threading.Thread(target=run, daemon=True)
    caller.start()
    caller.join(HANG_LIMIT)
    monkeypatch.setattr(time, "sleep", real_sleep)
    assert not caller.is_alive(), "hang: the call to an unreachable store never ended"
    assert "error" in outcome, "the call to an unreachable store succeeded"
    return sum(waits)


@pytest.fixture
def closed_endpoint():
    """A loopback URL where nothing listens: every connection is refused. Its port stays
    bound (never listening) for the test, so no server of a test running beside it can take
    it meanwhile."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        yield f"http://127.0.0.1:{held.getsockname()[1]}"


# ---------------------------------------------------------------- GCS

depot_gcs = pytest.importorskip("quilmarest.data.storage.depot_gcs")
storage = depot_gcs.storage

GCS_CALLS = [(storage.Client, "list_blobs"), (storage.Client, "get_bucket"),
             (storage.Bucket, "list_blobs"), (storage.Bucket, "get_blob"),
             (storage.Bucket, "delete_blobs"), (storage.Blob, "exists"),
             (storage.Blob, "upload_from_string"), (storage.Blob, "upload_from_filename"),
             (storage.Blob, "download_as_bytes"), (storage.Blob, "download_to_filename")]


def test_gcs_requests_carry_the_bounded_timeout_and_retry(write_config, gcs_endpoint, tmp_path,
                                                          monkeypatch):
    write_config({"gcp": use_gcs_emulator(monkeypatch, gcs_endpoint, tmp_path / "gcs.json")})
    st, b = depot_gcs.StorageGCP(), gcs_bucket()
    seen, caller = [], threading.current_thread()
    for cls, name in GCS_CALLS:
        def spy(*args, _real=getattr(cls, name), _name=f"{cls.__name__}.{name}", **kwargs):
            # The library's own background threads (a bucket metadata cache) do not hold
            # up the caller and are not ours to bound.
            if threading.current_thread() is caller:
                seen.append((_name, kwargs.get("timeout"), kwargs.get("retry")))
            return _real(*args, **kwargs)

        monkeypatch.setattr(cls, name, spy)
    (tmp_path / "up.bin").write_bytes(b"up")
    st.mkdir(f"gs://{b}/d", parents=True)
    st.dump_bytes(b"x", f"gs://{b}/d/x.bin")
    st.local_to_storage(str(tmp_path / "up.bin"), f"gs://{b}/d/up.bin")
    assert st.is_file(f"gs://{b}/d/x.bin") and not st.exists(f"gs://{b}/d/x")
    assert st.read_bytes(f"gs://{b}/d/x.bin").read() == b"x"
    assert st.read_bytes(f"gs://{b}/d/up.bin", str(tmp_path / "copies")).read() == b"up"
    assert len(st.iterdir(f"gs://{b}/d")) == 2
    st.remove_dir(f"gs://{b}/d")
    assert {name for name, _, _ in seen} == {f"{c.__name__}.{n}" for c, n in GCS_CALLS}
    unbounded = [(name, t, r) for name, t, r in seen
                 if t != depot_gcs.REQUEST_TIMEOUT or r is not depot_gcs.REQUEST_RETRY]
    assert unbounded == []


def test_gcs_bounds_are_seconds_not_minutes():
    connect, read = depot_gcs.REQUEST_TIMEOUT
    assert connect <= 10 and read <= 60 and depot_gcs.REQUEST_RETRY.timeout <= 30


def test_gcs_unreachable_endpoint_fails_quickly(write_config, tmp_path, monkeypatch,
                                               closed_endpoint):
    endpoint = closed_endpoint
    write_config({"gcp": use_gcs_emulator(monkeypatch, endpoint, tmp_path / "gcs.json")})
    monkeypatch.setattr(depot_gcs, "REQUEST_RETRY", depot_gcs.REQUEST_RETRY.with_timeout(1.0))
    st = depot_gcs.StorageGCP()
    for call in (lambda: st.dump_bytes(b"x", "gs://b/d/x.bin"), lambda: st.exists("gs://b/d")):
        assert waits_of_failing(monkeypatch, call) < BOUND


# ---------------------------------------------------------------- Azure

AZURE = [("quilmarest.data.storage.depot_azobject", "StorageAzureBlob", "BlobServiceClient",
          "blob", "https://acct.blob.core.windows.net/c/x.bin"),
         ("quilmarest.data.storage.depot_azshare", "StorageAzureFile", "ShareServiceClient",
          "file", "https://acct.file.core.windows.net/s/x.bin")]


@pytest.mark.parametrize("module, cls, client_cls, kind, url", AZURE)
def test_azure_clients_get_the_bounded_options(write_config, monkeypatch, closed_endpoint,
                                               module, cls, client_cls, kind, url):
    depot = pytest.importorskip(module)
    write_config({"azure": {"storage_connection_string": azure_connection(
        **{kind: closed_endpoint + "/acct"})}})
    real, seen = getattr(depot, client_cls), []

    def spy(cs, **options):
        seen.append(options)
        return real.from_connection_string(cs, **options)

    monkeypatch.setattr(depot, client_cls, types.SimpleNamespace(from_connection_string=spy))
    getattr(depot, cls)()
    assert seen == [depot.CLIENT_OPTIONS]
    options = depot.CLIENT_OPTIONS
    assert options["connection_timeout"] <= 10 and options["retry_total"] <= 3
    assert options["initial_backoff"] + options["increment_base"] ** options["retry_total"] <= 10


@pytest.mark.parametrize("module, cls, client_cls, kind, url", AZURE)
def test_azure_unreachable_endpoint_fails_quickly(write_config, monkeypatch, closed_endpoint,
                                                  module, cls, client_cls, kind, url):
    depot = importlib.import_module(module)
    write_config({"azure": {"storage_connection_string": azure_connection(
        **{kind: closed_endpoint + "/acct"})}})
    # One retry half a second on: the library's own wait before it would be 16 s.
    monkeypatch.setattr(depot, "CLIENT_OPTIONS", {**depot.CLIENT_OPTIONS, "retry_total": 1,
                                                  "initial_backoff": 0.4, "increment_base": 0.1})
    st = getattr(depot, cls)()
    assert waits_of_failing(monkeypatch, lambda: st.dump_bytes(b"x", url)) < BOUND
