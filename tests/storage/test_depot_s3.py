"""The S3 backend against a moto server on loopback."""

import pytest

from quilmarest.data.storage.depot_router import StorageManager

from ..loopback import aws_settings, s3_bucket, use_moto

depot_s3 = pytest.importorskip("quilmarest.data.storage.depot_s3")
StorageAWS = depot_s3.StorageAWS

SECRET = "s3cr3t-Value-123"


@pytest.fixture
def aws_config(write_config, moto_endpoint, monkeypatch):
    use_moto(monkeypatch, moto_endpoint)
    values = aws_settings(moto_endpoint, secret=SECRET)
    write_config({"aws": values})
    return values


@pytest.fixture
def s3(aws_config):
    """A backend and a fresh bucket name."""
    return StorageAWS(), s3_bucket()


def put(storage, bucket, *keys, body=b"data"):
    for key in keys:
        storage.client.put_object(Bucket=bucket, Key=key, Body=b"" if key.endswith("/") else body)


def keys_of(storage, bucket):
    resp = storage.client.list_objects_v2(Bucket=bucket)
    return sorted(e["Key"] for e in resp.get("Contents", []))


TREE = ["d/", "d/x.csv", "d/sub/", "d/sub/y.csv", "dx/z.csv"]


def test_kinds_of_paths(s3):
    st, b = s3
    put(st, b, "data.csv")
    assert st.exists(f"s3://{b}/data.csv") and st.is_file(f"s3://{b}/data.csv")
    assert not st.is_dir(f"s3://{b}/data.csv")
    put(st, b, "d/x.csv")
    assert all(st.is_dir(f"s3://{b}/{p}") for p in ("d", "d/", "d//"))
    assert not st.exists(f"s3://{b}/nothing")
    with pytest.raises(FileNotFoundError, match=r"doesn't exist or is a directory\.$"):
        st.storage_to_local(f"s3://{b}/da", "unused")


def test_iterdir(s3):
    st, b = s3
    put(st, b, *TREE)
    assert st.iterdir(f"s3://{b}/d") == [f"s3://{b}/d/x.csv"]
    assert sorted(st.iterdir(f"s3://{b}/d", include_dirs=True)) == [f"s3://{b}/d/sub", f"s3://{b}/d/x.csv"]
    assert st.iterdir(f"s3://{b}/d/x.csv") == [f"s3://{b}/d/x.csv"]
    assert sorted(st.iterdir(f"s3://{b}/", include_dirs=True)) == [f"s3://{b}/d", f"s3://{b}/dx"]
    with pytest.raises(FileNotFoundError, match="^Path s3://.*/none could not be found$"):
        st.iterdir(f"s3://{b}/none")


def test_iterdir_and_remove_read_every_page(s3, monkeypatch):
    st, b = s3
    names = [f"p/f{i}.csv" for i in range(7)]
    put(st, b, *names, "keep.csv")
    listing = st.client.list_objects_v2

    def small_pages(**kw):
        return listing(**{"MaxKeys": 2, **kw})

    monkeypatch.setattr(st.client, "list_objects_v2", small_pages)
    assert sorted(st.iterdir(f"s3://{b}/p")) == sorted(f"s3://{b}/{n}" for n in names)
    st.remove_dir(f"s3://{b}/p")
    monkeypatch.undo()
    assert keys_of(st, b) == ["keep.csv"]


def test_remove_dir_reports_keys_it_could_not_delete(s3, monkeypatch):
    st, b = s3
    put(st, b, "d/x.csv")
    monkeypatch.setattr(st.client, "delete_objects", lambda **kw: {
        "Errors": [{"Key": "d/x.csv", "Code": "AccessDenied", "Message": "Access Denied"}]})
    with pytest.raises(OSError, match="d/x.csv"):
        st.remove_dir(f"s3://{b}/d")


def test_mkdir_and_remove_dir(s3):
    st, b = s3
    put(st, b, *TREE)
    with pytest.raises(FileExistsError, match=f"^Path s3://{b}/d/ already exists$"):
        st.mkdir(f"s3://{b}/d")
    with pytest.raises(FileNotFoundError, match=f"^Path s3://{b}/a/ doesn't exist$"):
        st.mkdir(f"s3://{b}/a/b")
    st.mkdir(f"s3://{b}/a/b", parents=True)
    assert "a/b/" in keys_of(st, b) and "a/" not in keys_of(st, b)
    st.mkdir(f"s3://{b}/dx", exist_ok=True)
    assert "dx/" in keys_of(st, b)
    st.remove_dir(f"s3://{b}/d")
    assert keys_of(st, b) == ["a/b/", "dx/", "dx/z.csv"]
    with pytest.raises(ValueError, match=f"^Path is not a dir: s3://{b}/x$"):
        st.remove_dir(f"s3://{b}/x")
    with pytest.raises(ValueError, match="Refusing to remove the root"):
        st.remove_dir(f"s3://{b}/")
    assert keys_of(st, b) == ["a/b/", "dx/", "dx/z.csv"]


def test_bytes_round_trip_and_local_copy(s3, tmp_path):
    st, b = s3
    path = f"s3://{b}/dir/obj.bin"
    assert st.dump_bytes(b"first", path) == path
    assert st.dump_bytes(b"second", path) == path
    assert st.read_bytes(path).read() == b"second"
    copies = str(tmp_path / "copies")
    assert st.read_bytes(path, copies).read() == b"second"
    assert (tmp_path / "copies" / "s3" / b / "dir" / "obj.bin").read_bytes() == b"second"
    st.client.delete_object(Bucket=b, Key="dir/obj.bin")
    assert st.read_bytes(path, copies).read() == b"second"
    local = tmp_path / "up.txt"
    local.write_bytes(b"uploaded")
    assert st.local_to_storage(str(local), f"s3://{b}/u.txt") == f"s3://{b}/u.txt"
    assert st.read_bytes(f"s3://{b}/u.txt").read() == b"uploaded"


def test_read_without_copy_dir_leaves_no_temporary_directory(s3, tmp_path, monkeypatch):
    st, b = s3
    monkeypatch.setattr(depot_s3.tempfile, "tempdir", str(tmp_path))
    put(st, b, "k.bin")
    assert st.read_bytes(f"s3://{b}/k.bin").read() == b"data"
    with pytest.raises(FileNotFoundError):
        st.read_bytes(f"s3://{b}/missing.bin")
    assert list(tmp_path.iterdir()) == []


def test_storage_to_local(s3, tmp_path):
    st, b = s3
    put(st, b, "k.bin")
    target = tmp_path / "x" / "k.bin"
    assert st.storage_to_local(f"s3://{b}/k.bin", target) == str(target)
    assert target.read_bytes() == b"data"
    target.write_bytes(b"local")
    assert st.storage_to_local(f"s3://{b}/k.bin", str(target)) == str(target)
    assert target.read_bytes() == b"local"
    with pytest.raises(FileNotFoundError, match=r"doesn't exist or is a directory\.$"):
        st.storage_to_local(f"s3://{b}/gone.bin", str(target))


def test_failed_download_leaves_no_partial_copy(s3, tmp_path, monkeypatch):
    st, b = s3
    put(st, b, "k.bin")

    def broken(bucket, key, filename):
        with open(filename, "wb") as f:
            f.write(b"par")
        raise ConnectionError("cut off")

    monkeypatch.setattr(st.client, "download_file", broken)
    with pytest.raises(ConnectionError):
        st.read_bytes(f"s3://{b}/k.bin", str(tmp_path))
    assert [p.name for p in tmp_path.rglob("*") if p.is_file()] == []


@pytest.mark.parametrize("key", ["../escape.bin", "a/../../escape.bin", "a/./b", "a//b"])
def test_local_copy_stays_inside_its_directory(s3, tmp_path, key):
    st, b = s3
    put(st, b, key)
    copies = tmp_path / "copies"
    with pytest.raises(ValueError, match="local copy directory"):
        st.read_bytes(f"s3://{b}/{key}", str(copies))
    assert not (tmp_path / "escape.bin").exists()


@pytest.mark.parametrize(
    "op, args, expected",
    [
        ("parents", ("s3://b/a/b/c.txt",), ["s3://b/a/b/", "s3://b/a/", "s3://b/"]),
        ("parents", ("s3://b",), ["s3://b/"]),
        ("parents", ("s3://b/f.txt",), ["s3://b/"]),
        ("parent", ("s3://b/a/b/c.txt",), "s3://b/a/b/"),
        ("name", ("s3://b/a/dir/",), "dir"),
        ("name", ("s3://b",), "b"),
        ("stem", ("s3://b/x/archive.tar.gz",), "archive.tar"),
        ("stem", ("s3://b/.env",), ""),
        ("joinpath", ("s3://b/d//", "/x.csv"), "s3://b/d/x.csv"),
        ("is_absolute", ("S3://b/k",), False),
        ("is_absolute", ("s3://b/k",), True),
        ("_parse_url", ("s3://b/a?v=1#f",), ("b", "a")),
        ("_parse_url", ("s3://b/",), ("b", "")),
    ],
)
def test_path_text(aws_config, op, args, expected):
    assert getattr(StorageAWS(), op)(*args) == expected


def test_typed_parameters(aws_config):
    st = StorageAWS()
    with pytest.raises(TypeError, match="incorrect type"):
        st.exists(b"s3://b/k")
    with pytest.raises(TypeError, match="incorrect type"):
        st.dump_bytes(bytearray(b"x"), "s3://b/k")


def test_client_failure_is_wrapped_without_secrets(write_config, moto_endpoint):
    write_config({"aws": {"access_key_id": "testing", "secret_access_key": SECRET,
                          "region": f"bad region {SECRET}", "endpoint_url": moto_endpoint}})
    with pytest.raises(Exception) as info:
        StorageAWS()
    text = str(info.value)
    assert text.startswith("Exception while creating S3 client. Check Quilmarest config fileor use "
                           "the quilmarest.cli script to configure credentials for AWS S3.\n")
    assert type(info.value) is Exception and info.value.__cause__ is not None
    assert SECRET not in text and SECRET not in repr(info.value)


def test_router_reaches_the_backend(s3, capsys):
    st, b = s3
    put(st, b, "key")
    router = StorageManager()
    try:
        assert router.exists(f"s3://{b}/key") is True
        assert "Detected storage: aws" in capsys.readouterr().out
        assert isinstance(router.storages["aws"], StorageAWS)
        assert router.exists(f"s3://{b}/other") is False
    finally:
        StorageManager()
