"""Where a cloud path points, on all four stores (loopback servers, real client libraries):
a path is an object or a folder of that exact name, a missing object reads as
FileNotFoundError, local copies are kept per bucket, container or share, and an Azure URL of
another account is refused before anything is sent."""
import importlib
import io
import re
import traceback

import pytest

from quilmarest.data.storage.depot_router import StorageManager

from ..loopback import (aws_settings, gcs_bucket, s3_bucket, use_gcs_emulator, use_moto,
                        watch_downloads)
from .cloud_settings import AZURE_KEY, azure_connection

AWS_SECRET = "s3cr3t-Value-123"


class Store:
    """One cloud store of the tests: a backend, two places (buckets, containers or shares)
    and the root URL of a place that does not exist."""

    def __init__(self, kind, backend, roots, missing_root, secret=None, requests=None):
        self.kind, self.st, self.roots = kind, backend, roots
        self.missing_root, self.secret, self.requests = missing_root, secret, requests

    def put(self, url, data=b"data"):
        if self.kind == "azure_file":
            self.st.mkdir(self.st.parent(url), parents=True, exist_ok=True)
        self.st.dump_bytes(data, url)


def s3_store(request, write_config, monkeypatch, tmp_path):
    endpoint = request.getfixturevalue("moto_endpoint")
    use_moto(monkeypatch, endpoint)
    write_config({"aws": aws_settings(endpoint, secret=AWS_SECRET)})
    depot = importlib.import_module("quilmarest.data.storage.depot_s3")
    roots = [f"s3://{s3_bucket()}", f"s3://{s3_bucket()}"]
    return Store("s3", depot.StorageAWS(), roots, "s3://no-such-bucket-x1", secret=AWS_SECRET)


def gcs_store(request, write_config, monkeypatch, tmp_path):
    endpoint = request.getfixturevalue("gcs_endpoint")
    write_config({"gcp": use_gcs_emulator(monkeypatch, endpoint, tmp_path / "gcs.json")})
    depot = importlib.import_module("quilmarest.data.storage.depot_gcs")
    roots = [f"gs://{gcs_bucket()}", f"gs://{gcs_bucket()}"]
    return Store("gcs", depot.StorageGCP(), roots, "gs://no-such-bucket-x1")


def blob_store(request, write_config, monkeypatch, tmp_path):
    depot, store = request.getfixturevalue("blob_service")
    store.containers["c2"] = {}
    u = "https://acct.blob.core.windows.net"
    return Store("azure_blob", depot.StorageAzureBlob(), [f"{u}/c", f"{u}/c2"], f"{u}/none",
                 secret=AZURE_KEY, requests=store.requests)


def share_store(request, write_config, monkeypatch, tmp_path):
    depot, store = request.getfixturevalue("share_service")
    store.shares["s2"] = {"dirs": {""}, "files": {}}
    u = "https://acct.file.core.windows.net"
    return Store("azure_file", depot.StorageAzureFile(), [f"{u}/s", f"{u}/s2"], f"{u}/none",
                 secret=AZURE_KEY, requests=store.requests)


STORES = {"s3": s3_store, "gcs": gcs_store, "azure_blob": blob_store, "azure_file": share_store}


@pytest.fixture(params=list(STORES))
def store(request, write_config, monkeypatch, tmp_path):
    made = STORES[request.param](request, write_config, monkeypatch, tmp_path)
    StorageManager()
    yield made
    StorageManager()


def error_texts(exc):
    """Everything a traceback or a log of `exc` could show, through its whole chain."""
    out, seen, todo = [], [], [exc]
    while todo:
        e = todo.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        out += ["".join(traceback.format_exception(e)), str(e), repr(e)]
        todo += [e.__cause__, e.__context__]
    return out


# ---------------------------------------------------------------- existence


def test_a_path_is_an_object_or_a_folder_of_that_exact_name(store):
    st, root = store.st, store.roots[0]
    store.put(f"{root}/models_archive/part.bin")
    store.put(f"{root}/modelsx")
    models = f"{root}/models"
    assert (st.exists(models), st.is_dir(models), st.is_file(models)) == (False, False, False)
    with pytest.raises(FileNotFoundError, match="could not be found"):
        st.iterdir(models)
    st.mkdir(models)
    assert (st.exists(models), st.is_dir(models), st.is_file(models)) == (True, True, False)
    store.put(f"{root}/report")
    report = f"{root}/report"
    assert (st.exists(report), st.is_dir(report), st.is_file(report)) == (True, False, True)
    assert not st.exists(f"{root}/rep") and not st.exists(f"{root}/models_arch")
    assert st.is_dir(f"{root}/models_archive")


def test_service_saves_beside_a_folder_with_a_longer_name(store, tmp_path, monkeypatch):
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from ..services.realdata import dtc_kwargs, frame

    monkeypatch.chdir(tmp_path)
    root = store.roots[0]
    store.put(f"{root}/models_archive/old.bin", b"old")
    service = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path))
    loaded = None
    try:
        service.build_from_df(frame(500), verbose=0)
        saved = service.save(f"{root}/models", name="svc", override=True)
        assert saved.startswith(f"{root}/models")
        loaded = CoresetTreeServiceDTC.load(f"{root}/models", "svc")
        assert loaded.get_coreset(level=0)["n_represents"] == \
            service.get_coreset(level=0)["n_represents"]
        assert store.st.read_bytes(f"{root}/models_archive/old.bin").read() == b"old"
    finally:
        service._cleanup()
        if loaded is not None:
            loaded._cleanup()


# ---------------------------------------------------------------- missing objects


def gone_after_the_test(store, monkeypatch):
    """A read whose object disappears between the existence test and the download."""
    st = store.st
    monkeypatch.setattr(st, "is_file", lambda path: True)
    if store.kind == "gcs":
        # Looked up while it was there: the blob object of a name that is gone by the download.
        monkeypatch.setattr(st, "_get_blob", lambda path: st.client.bucket(
            st._parse_url(path)[0]).blob(st._parse_url(path)[1]))
    return f"{store.roots[0]}/gone.bin"


@pytest.mark.parametrize("copy_dir", [False, True], ids=["in_memory", "local_copy"])
@pytest.mark.parametrize("where", ["missing_object", "missing_place", "deleted_meanwhile"])
def test_reading_a_missing_object_raises_file_not_found(store, where, copy_dir, tmp_path,
                                                         monkeypatch):
    path = {"missing_object": lambda: f"{store.roots[0]}/none/x.bin",
            "missing_place": lambda: f"{store.missing_root}/x.bin",
            "deleted_meanwhile": lambda: gone_after_the_test(store, monkeypatch)}[where]()
    copies = tmp_path / "copies"
    with pytest.raises(FileNotFoundError, match="^Path .* doesn't exist or is a directory") as info:
        store.st.read_bytes(path, str(copies) if copy_dir else None)
    assert str(info.value).startswith(f"Path {path} ")
    if where == "deleted_meanwhile":
        # The library's error stays as the cause, as a bare copy: no traceback or chain.
        cause = info.value.__cause__
        assert cause is not None and cause.__traceback__ is None and cause.__cause__ is None
    if store.secret:
        assert not [t for t in error_texts(info.value) if store.secret in t]
    assert not [p for p in copies.rglob("*") if p.is_file()]


def test_router_reports_a_missing_object_as_file_not_found(store):
    with pytest.raises(FileNotFoundError):
        StorageManager().read_bytes(f"{store.roots[0]}/service_params.json")


# ---------------------------------------------------------------- sizes and capped downloads


@pytest.mark.parametrize("content", [b"", b"0123456789"], ids=["empty", "ten_bytes"])
def test_the_size_comes_without_a_download_and_a_download_stops_at_its_cap(store, content,
                                                                           monkeypatch):
    st, url = store.st, f"{store.roots[0]}/d/obj.bin"
    store.put(url, content)
    downloads = watch_downloads(monkeypatch)
    assert st._object_size(url) == len(content)
    assert downloads.of("d/obj.bin") == []
    for cap in (0, 1, 4, len(content), len(content) + 1, 1 << 20):
        downloads.clear()
        out = io.BytesIO()
        assert st._download_capped(url, out, cap) == min(cap, len(content))
        assert out.getvalue() == content[:cap]
        # what the store sends, not only what is kept, stays within the cap
        assert sum(downloads.of("d/obj.bin")) <= min(cap, len(content))
    with pytest.raises(ValueError, match="must not be negative"):
        st._download_capped(url, io.BytesIO(), -1)
    with pytest.raises(TypeError, match="max_bytes"):
        st._download_capped(url, io.BytesIO(), 4.0)


def ignore_ranges(store, monkeypatch):
    """Makes the client ask for whole objects, as if the store ignored byte ranges."""
    if store.kind == "s3":
        get_object = store.st.client.get_object

        def whole(Range, **kw):
            return get_object(**kw)

        monkeypatch.setattr(store.st.client, "get_object", whole)
    else:
        from google.cloud.storage import Blob

        download = Blob.download_to_file
        monkeypatch.setattr(Blob, "download_to_file", lambda self, f, start=None, end=None, **kw:
                            download(self, f, **kw))


@pytest.mark.parametrize("store", ["s3", "gcs"], indirect=True)
def test_a_capped_download_keeps_no_more_than_its_cap_of_a_whole_object(store, monkeypatch):
    url = f"{store.roots[0]}/d/obj.bin"
    store.put(url, b"0123456789" * 1000)
    ignore_ranges(store, monkeypatch)
    downloads = watch_downloads(monkeypatch)
    out = io.BytesIO()
    assert store.st._download_capped(url, out, 4) == 4
    assert out.getvalue() == b"0123"
    assert downloads.of("d/obj.bin") == [10000]  # the store sent it whole


@pytest.mark.parametrize("where", ["missing_object", "missing_place"])
def test_size_and_capped_download_of_a_missing_object_raise_file_not_found(store, where):
    path = (f"{store.roots[0]}/none/x.bin" if where == "missing_object"
            else f"{store.missing_root}/x.bin")
    says = f"^Path {re.escape(path)} doesn't exist or is a directory"
    with pytest.raises(FileNotFoundError, match=says):
        store.st._object_size(path)
    out = io.BytesIO()
    with pytest.raises(FileNotFoundError, match=says):
        store.st._download_capped(path, out, 10)
    assert out.getvalue() == b""


# ---------------------------------------------------------------- local copies


def test_local_copies_are_kept_per_location(store, tmp_path):
    first, second = (f"{root}/dir/x.bin" for root in store.roots)
    store.put(first, b"first place")
    store.put(second, b"second place")
    copies = str(tmp_path / "copies")
    assert store.st.read_bytes(first, copies).read() == b"first place"
    assert store.st.read_bytes(second, copies).read() == b"second place"
    # each copy is read again without a download
    if store.requests is not None:
        store.requests.clear()
    assert store.st.read_bytes(first, copies).read() == b"first place"
    assert store.st.read_bytes(second, copies).read() == b"second place"
    assert store.requests in (None, [])
    assert len([p for p in (tmp_path / "copies").rglob("*") if p.is_file()]) == 2


def test_local_copies_of_two_stores_do_not_meet(blob_service, share_service, write_config,
                                                tmp_path):
    (blob_depot, blobs), (share_depot, shares) = blob_service, share_service
    write_config({"azure": {"storage_connection_string": azure_connection(
        blob=blobs.endpoint, file=shares.endpoint)}})
    blobs.containers["c"]["x.bin"] = b"blob"
    shares.shares["c"] = {"dirs": {""}, "files": {"x.bin": bytearray(b"file")}}
    copies = str(tmp_path / "copies")
    blob, share = blob_depot.StorageAzureBlob(), share_depot.StorageAzureFile()
    assert blob.read_bytes("https://acct.blob.core.windows.net/c/x.bin", copies).read() == b"blob"
    assert share.read_bytes("https://acct.file.core.windows.net/c/x.bin", copies).read() == b"file"


# ---------------------------------------------------------------- Azure accounts

OTHER_HOSTS = {
    "another account": "other.{kind}.core.windows.net",
    "another cloud": "acct.{kind}.core.chinacloudapi.cn",
    "another service": "acct.{other_kind}.core.windows.net",
}

OPERATIONS = {
    "read_bytes": lambda st, p, tmp: st.read_bytes(f"{p}/d/x.csv"),
    "read_bytes_copy": lambda st, p, tmp: st.read_bytes(f"{p}/d/x.csv", str(tmp / "copies")),
    "dump_bytes": lambda st, p, tmp: st.dump_bytes(b"overwritten", f"{p}/d/x.csv"),
    "storage_to_local": lambda st, p, tmp: st.storage_to_local(f"{p}/d/x.csv", tmp / "x.csv"),
    "local_to_storage": lambda st, p, tmp: st.local_to_storage(tmp / "up.bin", f"{p}/d/x.csv"),
    "exists": lambda st, p, tmp: st.exists(f"{p}/d"),
    "is_dir": lambda st, p, tmp: st.is_dir(f"{p}/d"),
    "is_file": lambda st, p, tmp: st.is_file(f"{p}/d/x.csv"),
    "iterdir": lambda st, p, tmp: st.iterdir(f"{p}/d"),
    "mkdir": lambda st, p, tmp: st.mkdir(f"{p}/new", parents=True),
    "remove_dir": lambda st, p, tmp: st.remove_dir(f"{p}/d"),
    "parents": lambda st, p, tmp: st.parents(f"{p}/d/x.csv"),
    "_object_size": lambda st, p, tmp: st._object_size(f"{p}/d/x.csv"),
    "_download_capped": lambda st, p, tmp: st._download_capped(f"{p}/d/x.csv", io.BytesIO(), 9),
}


@pytest.fixture(params=["blob", "file"])
def azure(request):
    """(backend, kind, other kind, the store's content as a comparable value, requests)."""
    kind = request.param
    depot, store = request.getfixturevalue("blob_service" if kind == "blob" else "share_service")
    if kind == "blob":
        store.containers["c"].update({"d/": b"", "d/x.csv": b"data"})
        backend, top, content = depot.StorageAzureBlob(), "c", lambda: dict(store.containers)
    else:
        store.shares["s"]["dirs"].add("d")
        store.shares["s"]["files"]["d/x.csv"] = bytearray(b"data")
        backend, top, content = depot.StorageAzureFile(), "s", lambda: repr(store.shares)
    return backend, kind, top, content, store.requests


@pytest.mark.parametrize("host", list(OTHER_HOSTS))
@pytest.mark.parametrize("op", list(OPERATIONS))
def test_azure_url_of_another_account_is_refused_before_anything_is_sent(azure, host, op,
                                                                          tmp_path):
    backend, kind, top, content, requests = azure
    (tmp_path / "up.bin").write_bytes(b"local")
    other_kind = "file" if kind == "blob" else "blob"
    url = "https://" + OTHER_HOSTS[host].format(kind=kind, other_kind=other_kind) + f"/{top}"
    before = content()
    requests.clear()
    with pytest.raises(ValueError, match="is not on the configured Azure storage account"):
        OPERATIONS[op](backend, url, tmp_path)
    assert requests == [] and content() == before
    assert not (tmp_path / "x.csv").exists() and not (tmp_path / "copies").exists()


def test_router_refuses_a_delete_on_another_account(azure):
    backend, kind, top, content, requests = azure
    before = content()
    requests.clear()
    with pytest.raises(ValueError, match="is not on the configured Azure storage account"):
        StorageManager().remove_dir(f"https://other.{kind}.core.windows.net/{top}/d")
    assert requests == [] and content() == before
    StorageManager()


@pytest.mark.parametrize("scheme_and_host", ["https://ACCT.{kind}.Core.Windows.NET",
                                             "http://acct.{kind}.core.windows.net",
                                             "https://acct.{kind}.core.windows.net:443"])
def test_azure_url_of_the_configured_account_in_another_spelling(azure, scheme_and_host):
    backend, kind, top, content, requests = azure
    url = scheme_and_host.format(kind=kind) + f"/{top}/d/x.csv"
    assert backend.read_bytes(url).read() == b"data"


def test_service_saves_into_the_root_of_a_bucket_container_or_share(store, tmp_path,
                                                                    monkeypatch):
    """The bare root URL (no "/" after the bucket, container or share) is that root as a
    folder, as with a trailing "/"."""
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    from ..services.realdata import dtc_kwargs, frame

    monkeypatch.chdir(tmp_path)
    root, st = store.roots[1], store.st
    service = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path))
    loaded = None
    try:
        service.build_from_df(frame(500), verbose=0)
        saved = service.save(root, name="svc", override=True)
        assert saved.rstrip("/") == f"{root}/svc"
        assert st.is_dir(root) and st.is_dir(f"{root}/") and not st.is_file(root)
        assert st.parent(saved) == f"{root}/" and st.parents(root) == [f"{root}/"]
        assert st.iterdir(root, include_dirs=True) == st.iterdir(f"{root}/", include_dirs=True)
        loaded = CoresetTreeServiceDTC.load(root, "svc")
        assert loaded.get_coreset(level=0)["n_represents"] == \
            service.get_coreset(level=0)["n_represents"]
    finally:
        service._cleanup()
        if loaded is not None:
            loaded._cleanup()
