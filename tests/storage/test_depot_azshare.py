"""The Azure Files backend: the real client library against a loopback file service."""
import pytest

from quilmarest.data.storage.depot_router import StorageManager

from .azure_loopback import check_root_refuses_files

U = "https://acct.file.core.windows.net/s"


@pytest.fixture
def share(share_service):
    """Directories d, d/sub and files d/x.csv, d/y.csv, d/sub/z.csv."""
    depot, store = share_service
    share = store.shares["s"]
    share["dirs"] |= {"d", "d/sub"}
    for p in ("d/x.csv", "d/y.csv", "d/sub/z.csv"):
        share["files"][p] = bytearray(b"data")
    return depot.StorageAzureFile(), store


def test_backend_uses_the_real_client_library(share):
    assert type(share[0].client).__module__.startswith("azure.storage.fileshare")


def test_kinds_of_paths(share):
    st, store = share
    assert st.exists(f"{U}/d") and st.exists(f"{U}/d/x.csv")
    assert not st.is_dir(f"{U}/d/x.csv") and not st.is_file(f"{U}/d")
    store.requests.clear()
    assert st.is_file(f"{U}/d/") is False and store.requests == []
    assert not st.exists(f"{U}/none")



def test_a_url_that_stops_at_the_share_is_its_root(share, tmp_path):
    st, store = share
    store.requests.clear()
    assert st.is_file(U) is False and store.requests == []
    assert (st.exists(U), st.is_dir(U)) == (True, True)
    assert st.iterdir(U, include_dirs=True) == [f"{U}/d"]
    assert st.parents(U) == [f"{U}/"] and st.parent(U) == f"{U}/"
    st.mkdir(U, exist_ok=True)
    with pytest.raises(ValueError, match="Refusing to remove the root"):
        st.remove_dir(U)
    check_root_refuses_files(st, U, tmp_path, "share s")
    with pytest.raises(ValueError, match="names no share"):
        st.is_dir("https://acct.file.core.windows.net")
    assert store.shares["s"]["dirs"] == {"", "d", "d/sub"}


def test_iterdir(share):
    st, _ = share
    assert sorted(st.iterdir(f"{U}/d")) == [f"{U}/d/x.csv", f"{U}/d/y.csv"]
    assert sorted(st.iterdir(f"{U}/d/", include_dirs=True)) == [
        f"{U}/d/sub", f"{U}/d/x.csv", f"{U}/d/y.csv"]
    assert st.iterdir(f"{U}/d/x.csv") == [f"{U}/d/x.csv"]
    st.mkdir(f"{U}/empty")
    assert st.iterdir(f"{U}/empty") == []
    with pytest.raises(FileNotFoundError, match=f"^Path {U}/none could not be found$"):
        st.iterdir(f"{U}/none")


def test_mkdir(share):
    st, store = share
    with pytest.raises(FileExistsError, match=f"^Path {U}/d already exists$"):
        st.mkdir(f"{U}/d")
    st.mkdir(f"{U}/d", exist_ok=True)
    with pytest.raises(FileNotFoundError, match=f"^Path {U}/a/b/ doesn't exist$"):
        st.mkdir(f"{U}/a/b/c")
    st.mkdir(f"{U}/a/b/c", parents=True)
    assert {"a", "a/b", "a/b/c"} <= store.shares["s"]["dirs"]


def test_remove_dir(share):
    st, store = share
    with pytest.raises(ValueError, match="Refusing to remove the root"):
        st.remove_dir(f"{U}/")
    st.remove_dir(f"{U}/d")
    assert store.shares["s"] == {"dirs": {""}, "files": {}}
    for path in (f"{U}/d", f"{U}/none"):
        with pytest.raises(ValueError, match=f"^Path is not a dir: {path}$"):
            st.remove_dir(path)


def test_bytes_and_local_copies(share, tmp_path):
    st, store = share
    assert st.dump_bytes(b"new", f"{U}/d/o.bin") is None
    assert st.read_bytes(f"{U}/d/o.bin").read() == b"new"
    copies = str(tmp_path / "copies")
    assert st.read_bytes(f"{U}/d/o.bin", copies).read() == b"new"
    assert (tmp_path / "copies" / "acct.file.core.windows.net" / "s" / "d" / "o.bin").read_bytes() == b"new"
    store.shares["s"]["files"]["d/o.bin"] = bytearray(b"changed")
    assert st.read_bytes(f"{U}/d/o.bin", copies).read() == b"new"
    local = tmp_path / "up.txt"
    local.write_bytes(b"uploaded")
    assert st.local_to_storage(local, f"{U}/u.txt") == f"{U}/u.txt"
    target = tmp_path / "down" / "u.txt"
    assert st.storage_to_local(f"{U}/u.txt", str(target)) == str(target)
    assert target.read_bytes() == b"uploaded"
    target.write_bytes(b"kept")
    assert st.storage_to_local(f"{U}/u.txt", str(target)) == str(target)
    assert target.read_bytes() == b"kept"
    with pytest.raises(FileNotFoundError, match=r"doesn't exist or is a directory\.$"):
        st.storage_to_local(f"{U}/d", str(tmp_path / "dir"))


def test_local_copy_stays_inside_its_directory(share, tmp_path):
    with pytest.raises(ValueError, match="local copy directory"):
        share[0].read_bytes(f"{U}/d/../../x.csv", str(tmp_path / "copies"))


@pytest.mark.parametrize(
    "op, args, expected",
    [
        ("parents", (f"{U}/a/b/c.txt",), [f"{U}/a/b/", f"{U}/a/", f"{U}/"]),
        ("parents", (f"{U}/a/b/",), [f"{U}/a/", f"{U}/"]),
        ("parents", (f"{U}/",), [f"{U}/"]),
        ("parent", (f"{U}/",), f"{U}/"),
        ("name", (f"{U}/a/dir/",), "dir"),
        ("stem", (f"{U}/.env",), ""),
        ("stem", (f"{U}/README",), "README"),
        ("joinpath", (f"{U}/d/", "/x"), f"{U}/d/x"),
        ("joinpath", (f"{U}/d", ""), f"{U}/d/"),
        ("is_absolute", ("http://acct.file.x/s/k",), False),
    ],
)
def test_path_text(share, op, args, expected):
    assert getattr(share[0], op)(*args) == expected


def test_client_failure_is_wrapped(share_service, write_config):
    depot, _ = share_service
    write_config({"azure": {"storage_connection_string": "Protocol=x"}})
    with pytest.raises(Exception) as info:
        depot.StorageAzureFile()
    assert str(info.value).startswith(
        "Exception while creating Azure File Storage client. Check Quilmarest config fileor use the "
        "quilmarest.cli script to configure credentials for Azure File Storage.\n")
    assert isinstance(info.value.__cause__, ValueError)


def test_router_reaches_the_backend(share, capsys):
    router = StorageManager()
    try:
        assert router.is_dir(f"{U}/d") is True
        assert "Storage azure_file initialized." in capsys.readouterr().out
    finally:
        StorageManager()
