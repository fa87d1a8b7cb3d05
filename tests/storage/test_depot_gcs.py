"""The Google Cloud Storage backend against gcp-storage-emulator on loopback."""
import pytest

from quilmarest.data.storage.depot_router import StorageManager

from ..loopback import gcs_bucket, use_gcs_emulator

emulator = pytest.importorskip("gcp_storage_emulator.server")
depot_gcs = pytest.importorskip("quilmarest.data.storage.depot_gcs")
StorageGCP = depot_gcs.StorageGCP


@pytest.fixture
def gcs(write_config, gcs_endpoint, tmp_path_factory, monkeypatch):
    """A backend and a fresh bucket name; no request leaves loopback."""
    creds = tmp_path_factory.mktemp("gcp") / "creds.json"
    write_config({"gcp": use_gcs_emulator(monkeypatch, gcs_endpoint, creds)})
    return StorageGCP(), gcs_bucket()


def put(st, bucket, *names, body=b"data"):
    b = st.client.bucket(bucket)
    for name in names:
        b.blob(name).upload_from_string(b"" if name.endswith("/") else body)


def names_of(st, bucket):
    return sorted(blob.name for blob in st.client.bucket(bucket).list_blobs())


TREE = ["d/", "d/x.csv", "d/sub/", "d/sub/y.csv", "dx/z.csv"]


def test_prefix_tests_and_listing(gcs):
    st, b = gcs
    with pytest.raises(FileNotFoundError, match=f"^Path gs://{b}/ doesn't exist$"):
        st.mkdir(f"gs://{b}/new")
    put(st, b, *TREE)
    assert st.exists(f"gs://{b}/d/x.csv") and st.is_file(f"gs://{b}/d/x.csv")
    assert all(st.is_dir(f"gs://{b}/{p}") for p in ("d", "d/", "d//"))
    assert st.iterdir(f"gs://{b}/d") == [f"gs://{b}/d/x.csv"]
    assert sorted(st.iterdir(f"gs://{b}/d", include_dirs=True)) == [f"gs://{b}/d/sub", f"gs://{b}/d/x.csv"]
    assert st.iterdir(f"gs://{b}/d/sub") == [f"gs://{b}/d/sub/y.csv"]
    assert sorted(st.iterdir(f"gs://{b}", include_dirs=True)) == [f"gs://{b}/d", f"gs://{b}/dx"]
    with pytest.raises(FileNotFoundError, match="could not be found$"):
        st.iterdir(f"gs://{b}/none")


def test_mkdir_and_remove_dir(gcs):
    st, b = gcs
    put(st, b, *TREE)
    with pytest.raises(FileExistsError, match=f"^Path gs://{b}/d/ already exists$"):
        st.mkdir(f"gs://{b}/d")
    with pytest.raises(FileNotFoundError, match=f"^Path gs://{b}/a/ doesn't exist$"):
        st.mkdir(f"gs://{b}/a/b")
    st.mkdir(f"gs://{b}/a/b", parents=True)
    st.mkdir(f"gs://{b}/a/b", exist_ok=True)
    assert st.iterdir(f"gs://{b}/a/b") == []
    st.remove_dir(f"gs://{b}/d")
    assert names_of(st, b) == ["a/b/", "dx/z.csv"]
    with pytest.raises(ValueError, match=f"^Path is not a dir: gs://{b}/x$"):
        st.remove_dir(f"gs://{b}/x")
    with pytest.raises(ValueError, match="Refusing to remove the root"):
        st.remove_dir(f"gs://{b}/")
    assert names_of(st, b) == ["a/b/", "dx/z.csv"]


def test_bytes_and_local_copies(gcs, tmp_path):
    st, b = gcs
    path = f"gs://{b}/dir/obj.bin"
    assert st.dump_bytes(b"first", path) is None
    st.dump_bytes(b"second", path)
    assert st.read_bytes(path).read() == b"second"
    copies = str(tmp_path / "copies")
    assert st.read_bytes(path, copies).read() == b"second"
    st.client.bucket(b).blob("dir/obj.bin").delete()
    assert st.read_bytes(path, copies).read() == b"second"
    with pytest.raises(FileNotFoundError, match="doesn't exist or is a directory$"):
        st.read_bytes(path)
    local = tmp_path / "up.txt"
    local.write_bytes(b"uploaded")
    assert st.local_to_storage(local, f"gs://{b}/u.txt") == f"gs://{b}/u.txt"
    target = tmp_path / "down" / "u.txt"
    assert st.storage_to_local(f"gs://{b}/u.txt", str(target)) == str(target)
    assert target.read_bytes() == b"uploaded"


def test_blob_missing_after_the_existence_test_fails_with_not_found(gcs, tmp_path, monkeypatch):
    st, b = gcs
    monkeypatch.setattr(st, "is_file", lambda path: True)
    with pytest.raises(FileNotFoundError, match="doesn't exist or is a directory$"):
        st.storage_to_local(f"gs://{b}/gone.csv", str(tmp_path / "gone.csv"))
    assert not (tmp_path / "gone.csv").exists()


def test_local_copy_refuses_names_that_climb_out(gcs, tmp_path):
    st, b = gcs
    with pytest.raises(ValueError, match="local copy directory"):
        st.read_bytes(f"gs://{b}/a/../../escape.bin", str(tmp_path / "c"))
    assert not (tmp_path / "escape.bin").exists()


@pytest.mark.parametrize(
    "op, args, expected",
    [
        ("parents", ("gs://b/a/b/c.txt",), ["gs://b/a/b/", "gs://b/a/", "gs://b/"]),
        ("parents", ("gs://b/a/b/",), ["gs://b/a/", "gs://b/"]),
        ("parents", ("gs://b",), ["gs://b/"]),
        ("name", ("gs://b/a/dir/",), "dir"),
        ("stem", ("gs://b/README",), "README"),
        ("joinpath", ("gs://b/d//", "/x.csv"), "gs://b/d/x.csv"),
        ("is_absolute", ("GS://b/k",), False),
        ("_parse_url", ("gs://b/a?v=1#f",), ("b", "a")),
        ("_blobname_to_gcpurl", ("k/x", "b"), "gs://b/k/x"),
    ],
)
def test_path_text(gcs, op, args, expected):
    assert getattr(gcs[0], op)(*args) == expected


def test_client_failure_is_wrapped(gcs, monkeypatch):
    def refuse(**kw):
        raise RuntimeError("no project")

    monkeypatch.setattr(depot_gcs.storage, "Client", refuse)
    with pytest.raises(Exception) as info:
        StorageGCP()
    assert str(info.value) == ("Exception while creating GCP storage client. Check Quilmarest config "
                               "fileor use the quilmarest.cli script to configure credentials for "
                               "GCP storage.\nno project")
    assert isinstance(info.value.__cause__, RuntimeError)


def test_missing_credentials_file_passes_through(write_config, tmp_path):
    write_config({"gcp": {"project_id": "p", "credentials_path": str(tmp_path / "none.json")}})
    with pytest.raises(FileNotFoundError):
        StorageGCP()


def test_router_reaches_the_backend(gcs, capsys):
    st, b = gcs
    put(st, b, "key")
    router = StorageManager()
    try:
        assert router.exists(f"gs://{b}/key") is True
        assert "Storage gcp initialized." in capsys.readouterr().out
        assert router.read_bytes(f"gs://{b}/key").read() == b"data"
    finally:
        StorageManager()
