"""Cloud stores on loopback for the tests: a moto S3 server, a GCS emulator, and the
configuration that points the storage backends at them."""
import functools
import http.server
import json
import threading
import uuid
from contextlib import contextmanager

import pytest

AWS_VARS = ("AWS_PROFILE", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN")


def write_cloud_config(path, sections):
    """Writes `sections` ({section: {key: value}}) as an ini file at `path`."""
    lines = []
    for section, values in sections.items():
        lines.append(f"[{section}]")
        lines += [f"{k} = {v}" for k, v in values.items()]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


@contextmanager
def moto_server():
    """A moto S3 server on loopback; yields its endpoint URL. The server binds a port the
    system picks (port 0) and the URL names the port it holds: servers started at once (one
    per test worker) never take the same one."""
    server_mod = pytest.importorskip("moto.server")
    server = server_mod.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        yield f"http://{host}:{port}"
    finally:
        server.stop()


@contextmanager
def gcs_server():
    """An in-memory GCS emulator on loopback; yields its endpoint URL. Its HTTP server is made
    here, bound to a port the system picks (port 0), and serves on a thread of its own: the
    URL names the port it holds."""
    emulator = pytest.importorskip("gcp_storage_emulator.server")
    from gcp_storage_emulator.storage import Storage

    httpd = http.server.HTTPServer(
        ("127.0.0.1", 0), functools.partial(emulator.RequestHandler, Storage(use_memory_fs=True)))
    thread = threading.Thread(target=httpd.serve_forever, name="gcs-emulator", daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}"
    finally:
        httpd.shutdown()
        httpd.server_close()
        thread.join()


def aws_settings(endpoint, secret="testing-secret"):
    """The [aws] section of a configuration that talks to the moto server at `endpoint`."""
    return {"access_key_id": "testing", "secret_access_key": secret, "region": "us-east-1",
            "endpoint_url": endpoint}


def use_moto(monkeypatch, endpoint):
    """Drops the caller's AWS credentials; anything that ignored the configured endpoint
    would still stay on loopback."""
    for var in AWS_VARS:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("AWS_ENDPOINT_URL", endpoint)


def configure_s3(monkeypatch, path, endpoint):
    """Writes a configuration at `path` for the moto server at `endpoint` and makes it the
    one the library reads."""
    use_moto(monkeypatch, endpoint)
    write_cloud_config(path, {"aws": aws_settings(endpoint)})
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(path))


def use_gcs_emulator(monkeypatch, endpoint, credentials_path):
    """Points the GCS client at the emulator with made-up user credentials that are never
    refreshed; returns the [gcp] section of a configuration."""
    monkeypatch.setenv("STORAGE_EMULATOR_HOST", endpoint)

    def no_refresh(self, request):
        raise AssertionError("token refresh attempted")

    monkeypatch.setattr("google.oauth2.credentials.Credentials.refresh", no_refresh)
    credentials_path.write_text(json.dumps({
        "type": "authorized_user", "client_id": "id", "client_secret": "secret",
        "refresh_token": "refresh", "token": "token", "expiry": "2999-01-01T00:00:00Z"}))
    return {"project_id": "test-project", "credentials_path": str(credentials_path),
            "endpoint_url": endpoint}


def s3_bucket():
    """A fresh bucket on the configured S3 store."""
    from quilmarest.data.storage.depot_s3 import StorageAWS

    bucket = "b-" + uuid.uuid4().hex[:12]
    StorageAWS().client.create_bucket(Bucket=bucket)
    return bucket


def gcs_bucket():
    """A fresh bucket on the configured GCS store."""
    from quilmarest.data.storage.depot_gcs import StorageGCP

    bucket = "b-" + uuid.uuid4().hex[:12]
    StorageGCP().client.create_bucket(bucket)
    return bucket


class Downloads:
    """The object downloads that the cloud client libraries of this process make, seen at the
    HTTP connection pool they all send through: the path of each download and the number of
    bytes its response carries. Listings, properties and metadata are not downloads."""

    def __init__(self):
        self.seen = []

    def of(self, name):
        """The byte counts of the downloads of every object whose path ends with `name`."""
        return [n for path, n in self.seen if path.endswith("/" + name)]

    def clear(self):
        self.seen.clear()


def watch_downloads(monkeypatch):
    """Records every object download from now to the end of the test (`Downloads`)."""
    from urllib.parse import unquote, urlsplit

    import urllib3.connectionpool as pool

    downloads = Downloads()
    urlopen = pool.HTTPConnectionPool.urlopen

    def watched(self, method, url, *args, **kw):
        response = urlopen(self, method, url, *args, **kw)
        path = unquote(urlsplit(url).path)
        # the JSON API of GCS answers with metadata under /storage/; its content is under
        # /download/
        if method == "GET" and response.status in (200, 206) and not path.startswith("/storage/"):
            downloads.seen.append((path, int(response.headers.get("Content-Length", -1))))
        return response

    monkeypatch.setattr(pool.HTTPConnectionPool, "urlopen", watched)
    return downloads
