"""The Azure Blob Storage backend: the real client library against a loopback blob service."""
import types

import pytest

from quilmarest.data.storage.depot_router import StorageManager

from .azure_loopback import check_root_refuses_files
from .cloud_settings import AZURE_KEY

U = "https://acct.blob.core.windows.net/c"
TREE = ["d/", "d/x.csv", "d/sub/", "d/sub/y.csv", "dx/z.csv"]


@pytest.fixture
def blob(blob_service):
    depot, store = blob_service
    for name in TREE:
        store.containers["c"][name] = b"" if name.endswith("/") else b"data"
    return depot.StorageAzureBlob(), store.containers["c"]


def test_backend_uses_the_real_client_library(blob):
    assert type(blob[0].client).__module__.startswith("azure.storage.blob")


def test_kinds_of_paths_and_listing(blob):
    st, _ = blob
    assert st.exists(f"{U}/d/x.csv") and st.is_file(f"{U}/d/x.csv") and not st.is_file(f"{U}/d")
    assert all(st.is_dir(f"{U}/{p}") for p in ("d", "d/", "d//"))
    assert st.iterdir(f"{U}/d") == [f"{U}/d/x.csv"]
    assert sorted(st.iterdir(f"{U}/d", include_dirs=True)) == [f"{U}/d/sub", f"{U}/d/x.csv"]
    assert st.iterdir(f"{U}/dx/z.csv") == [f"{U}/dx/z.csv"]
    assert sorted(st.iterdir(f"{U}/", include_dirs=True)) == [f"{U}/d", f"{U}/dx"]
    with pytest.raises(FileNotFoundError, match=f"^Path {U}/none could not be found$"):
        st.iterdir(f"{U}/none")



def test_a_url_that_stops_at_the_container_is_its_root(blob, tmp_path):
    st, blobs = blob
    assert (st.exists(U), st.is_dir(U), st.is_file(U)) == (True, True, False)
    assert sorted(st.iterdir(U, include_dirs=True)) == [f"{U}/d", f"{U}/dx"]
    assert st.parents(U) == [f"{U}/"] and st.parent(U) == f"{U}/"
    st.mkdir(U, exist_ok=True)  # the root takes no marker
    with pytest.raises(FileExistsError, match=f"^Path {U}/ already exists$"):
        st.mkdir(U)
    with pytest.raises(ValueError, match="Refusing to remove the root"):
        st.remove_dir(U)
    with pytest.raises(FileNotFoundError, match="doesn't exist or is a directory"):
        st.storage_to_local(U, str(tmp_path / "x"))
    check_root_refuses_files(st, U, tmp_path, "container c")
    with pytest.raises(ValueError, match="names no container"):
        st.exists("https://acct.blob.core.windows.net/")
    assert sorted(blobs) == sorted(TREE)


def test_mkdir_and_remove_dir(blob):
    st, blobs = blob
    with pytest.raises(FileExistsError, match=f"^Path {U}/d/ already exists$"):
        st.mkdir(f"{U}/d")
    with pytest.raises(FileNotFoundError, match=f"^Path {U}/a/ doesn't exist$"):
        st.mkdir(f"{U}/a/b")
    st.mkdir(f"{U}/a/b", parents=True)
    st.mkdir(f"{U}/dx", exist_ok=True)
    assert blobs["a/b/"] == b"" and blobs["dx/"] == b""
    st.remove_dir(f"{U}/d")
    assert sorted(blobs) == ["a/b/", "dx/", "dx/z.csv"]
    with pytest.raises(ValueError, match=f"^Path is not a dir: {U}/x$"):
        st.remove_dir(f"{U}/x")
    with pytest.raises(ValueError, match="Refusing to remove the root"):
        st.remove_dir(f"{U}/")
    assert sorted(blobs) == ["a/b/", "dx/", "dx/z.csv"]


def test_remove_dir_deletes_in_batches(blob_service):
    depot, store = blob_service
    store.containers["c"].update({f"big/{i:03}.bin": b"x" for i in range(600)})
    store.containers["c"]["bigger.bin"] = b"x"
    depot.StorageAzureBlob().remove_dir(f"{U}/big")
    assert list(store.containers["c"]) == ["bigger.bin"]
    # The service takes at most 256 deletions per batch request.
    assert [r[0] for r in store.requests].count("POST") == 3


def test_bytes_and_local_copies(blob, tmp_path):
    st, blobs = blob
    assert st.dump_bytes(b"new", f"{U}/n/o.bin") is None
    assert st.read_bytes(f"{U}/n/o.bin").read() == b"new"
    assert st.read_bytes(f"{U}/d/").read() == b""
    copies = str(tmp_path / "copies")
    assert st.read_bytes(f"{U}/n/o.bin", copies).read() == b"new"
    del blobs["n/o.bin"]
    assert st.read_bytes(f"{U}/n/o.bin", copies).read() == b"new"
    local = tmp_path / "up.txt"
    local.write_bytes(b"uploaded")
    assert st.local_to_storage(local, f"{U}/u.txt") == f"{U}/u.txt"
    target = tmp_path / "down" / "u.txt"
    assert st.storage_to_local(f"{U}/u.txt", target) == str(target)
    assert target.read_bytes() == b"uploaded"
    with pytest.raises(FileNotFoundError, match=r"doesn't exist or is a directory\.$"):
        st.storage_to_local(f"{U}/gone.txt", target)


def test_failed_download_leaves_no_partial_copy(blob, tmp_path, monkeypatch):
    st, _ = blob
    # The blob goes missing between the existence test and the download.
    monkeypatch.setattr(st, "is_file", lambda path: True)
    with pytest.raises(FileNotFoundError, match=r"doesn't exist or is a directory\.$") as info:
        st.read_bytes(f"{U}/d/gone", str(tmp_path))
    assert "BlobNotFound" in str(info.value.__cause__)
    assert [p for p in tmp_path.rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("name", ["/abs.bin", "a/../../escape.bin"])
def test_local_copy_stays_inside_its_directory(blob, tmp_path, name):
    st, _ = blob
    with pytest.raises(ValueError, match="local copy directory"):
        st.read_bytes(f"{U}/{name}", str(tmp_path / "copies"))


@pytest.mark.parametrize(
    "op, args, expected",
    [
        ("parents", (f"{U}/a/b/c.txt",), [f"{U}/a/b/", f"{U}/a/", f"{U}/"]),
        ("parents", (f"{U}/f.txt",), [f"{U}/"]),
        ("parents", (f"{U}/",), [f"{U}/"]),
        ("name", (f"{U}/a/dir/",), "dir"),
        ("name", (f"{U}/",), "c"),
        ("stem", (f"{U}/x/archive.tar.gz",), "archive.tar"),
        ("joinpath", (f"{U}/d//", "/x.csv"), f"{U}/d/x.csv"),
        ("is_absolute", ("https://acct.blob.x/c/k",), True),
        ("is_absolute", ("http://acct.blob.x/c/k",), False),
        ("_parse_url", (f"{U}/a/b;p?q#f",), ("c", "a/b")),
    ],
)
def test_path_text(blob, op, args, expected):
    assert getattr(blob[0], op)(*args) == expected


@pytest.mark.parametrize(
    "connection, expected",
    [
        ("AccountName=acc", ("https", "core.windows.net", "acc")),
        ("EndpointSuffix=sfx;AccountName=acc;DefaultEndpointsProtocol=http", ("http", "sfx", "acc")),
        ("AccountName=a;AccountName=b", ("https", "core.windows.net", "b")),
        ("EndpointSuffix=a=b;AccountName=acc;", ("https", "a", "acc")),
    ],
)
def test_connection_string(blob, connection, expected):
    st = blob[0]
    st._process_connection_string(connection)
    assert (st.endpoint_protocol, st.endpoint_suffix, st.account_name) == expected


@pytest.mark.parametrize("connection", ["AccountName=", "Key=v", "accountname=acc", " AccountName=acc"])
def test_connection_string_without_account(blob, connection):
    with pytest.raises(ValueError, match="^Storage connection string doesn't contain account name"):
        blob[0]._process_connection_string(connection)


def test_client_failure_is_wrapped_without_secrets(blob_service, write_config, monkeypatch):
    depot, _ = blob_service
    write_config({"azure": {"storage_connection_string": f"AccountKey={AZURE_KEY};Protocol=x"}})
    with pytest.raises(Exception) as info:
        depot.StorageAzureBlob()
    assert str(info.value).startswith(
        "Exception while creating Azure Blob Storage client. Check Quilmarest config fileor use the "
        "quilmarest.cli script to configure credentials for Azure Blob Storage.\n"
        "Storage connection string doesn't contain account name.")
    assert isinstance(info.value.__cause__, ValueError)

    def leaky(cs, **options):
        raise ValueError(f"bad connection string {cs}")

    write_config({"azure": {"storage_connection_string": f"AccountName=a;AccountKey={AZURE_KEY}"}})
    monkeypatch.setattr(depot, "BlobServiceClient", types.SimpleNamespace(from_connection_string=leaky))
    with pytest.raises(Exception) as info:
        depot.StorageAzureBlob()
    assert AZURE_KEY not in str(info.value) and "bad connection string" in str(info.value)


def test_router_reaches_the_backend(blob, capsys):
    router = StorageManager()
    try:
        assert router.exists(f"{U}/d/x.csv") is True
        assert "Detected storage: azure_blob" in capsys.readouterr().out
    finally:
        StorageManager()
