"""The local file-system storage backend."""
import io
import os
import pathlib
import stat

import pytest

import quilmarest.data.helpers as helpers
from quilmarest.data.storage import depot_disk
from quilmarest.data.storage.depot_disk import StorageLocal
from quilmarest.data.storage.storage import Storage


@pytest.fixture
def local():
    return StorageLocal()


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in" / "a.csv"
    path.parent.mkdir()
    path.write_bytes(b"1,2,3\n")
    return str(path)


def mirrored(copy_dir, src):
    return pathlib.Path(copy_dir) / os.path.abspath(src).lstrip(os.sep)


def test_module_is_compiled_and_complete(local):
    assert depot_disk.__file__.endswith(".so")
    assert isinstance(local, Storage)
    assert StorageLocal.__mro__[1] is Storage


# ---------------------------------------------------------------- byte-stream helpers


@pytest.mark.parametrize("as_path", [False, True])
def test_localpath_to_bytestream_reads_whole_file(tmp_path, as_path):
    path = tmp_path / "f.bin"
    path.write_bytes(b"\x00abc" * 1000)
    stream = helpers.localpath_to_bytestream(path if as_path else str(path))
    assert isinstance(stream, io.BytesIO)
    assert stream.read() == b"\x00abc" * 1000


def test_bytes_to_bytestream():
    stream = helpers.bytes_to_bytestream(b"xyz")
    assert isinstance(stream, io.BytesIO) and stream.read() == b"xyz"


# ---------------------------------------------------------------- read_bytes


@pytest.mark.parametrize("copy_dir", [None, ""])
def test_read_bytes_without_copy_dir_reads_in_place(local, source, tmp_path, monkeypatch, copy_dir):
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    stream = local.read_bytes(source, copy_dir)
    assert isinstance(stream, io.BytesIO)
    assert stream.read() == b"1,2,3\n"
    assert sorted(os.listdir(tmp_path)) == before


def test_read_bytes_copies_once_then_serves_the_stale_copy(local, source, tmp_path):
    cache = str(tmp_path / "cache")
    assert local.read_bytes(source, cache).read() == b"1,2,3\n"
    copy = mirrored(cache, source)
    assert copy.read_bytes() == b"1,2,3\n"

    pathlib.Path(source).write_bytes(b"changed")
    assert local.read_bytes(source, local_copy_dir=cache).read() == b"1,2,3\n"
    os.remove(source)
    assert local.read_bytes(source, cache).read() == b"1,2,3\n"


def test_read_bytes_hands_the_cached_path_object_to_the_helper(local, source, tmp_path, monkeypatch):
    cache = tmp_path / "cache"
    copy = mirrored(cache, source)
    copy.mkdir(parents=True)  # anything at the mirrored path counts as the copy
    seen = []
    monkeypatch.setattr(helpers, "localpath_to_bytestream", lambda p: seen.append(p) or io.BytesIO())
    local.read_bytes(source, str(cache))
    assert seen == [copy] and isinstance(seen[0], pathlib.Path)
    assert copy.is_dir()


def test_read_bytes_missing_source_leaves_mirrored_dirs(local, tmp_path):
    missing = str(tmp_path / "no" / "such.csv")
    cache = tmp_path / "cache"
    with pytest.raises(FileNotFoundError) as info:
        local.read_bytes(missing, str(cache))
    assert str(info.value) == f"Path {missing} doesn't exist or is a directory."
    copy = mirrored(cache, missing)
    assert copy.parent.is_dir() and not copy.exists()


def test_read_bytes_mirrors_relative_source_below_cwd(local, source, tmp_path, monkeypatch):
    monkeypatch.chdir(pathlib.Path(source).parent)
    cache = tmp_path / "cache"
    assert local.read_bytes("a.csv", str(cache)).read() == b"1,2,3\n"
    assert mirrored(cache, source).is_file()


@pytest.mark.parametrize(
    "path, expected",
    [("/", "."), ("/data/in/a.csv", "data/in/a.csv"), ("/x//y/./z/../w", "x/y/w")],
)
def test_get_abs_path_no_root(local, path, expected):
    assert local._get_abs_path_no_root(path) == expected


# ---------------------------------------------------------------- copies


def test_storage_to_local_copies_with_mode_and_creates_parents(local, source, tmp_path):
    os.chmod(source, 0o640)
    target = tmp_path / "deep" / "er" / "b.csv"
    result = local.storage_to_local(source, target)
    assert result == str(target) and type(result) is str
    assert target.read_bytes() == b"1,2,3\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert os.listdir(target.parent) == ["b.csv"]


def test_storage_to_local_keeps_an_existing_local_file(local, source, tmp_path):
    target = tmp_path / "b.csv"
    target.write_bytes(b"old")
    assert local.storage_to_local(source, str(target) + "/") == str(target)
    assert target.read_bytes() == b"old"


@pytest.mark.parametrize("kind", ["directory", "missing"])
def test_storage_to_local_needs_a_regular_file(local, tmp_path, kind):
    src = str(tmp_path) if kind == "directory" else str(tmp_path / "nope")
    with pytest.raises(FileNotFoundError) as info:
        local.storage_to_local(src, str(tmp_path / "out"))
    assert str(info.value) == f"Path {src} doesn't exist or is a directory."
    assert not (tmp_path / "out").exists()


def test_local_to_storage(local, source, tmp_path):
    dest_dir = tmp_path / "dest"
    dest_dir.mkdir()
    assert local.local_to_storage(pathlib.Path(source), str(dest_dir)) == str(dest_dir / "a.csv")
    existing = tmp_path / "over.csv"
    existing.write_bytes(b"previous content")
    assert local.local_to_storage(source, str(existing)) == str(existing)
    assert existing.read_bytes() == b"1,2,3\n"


def test_local_to_storage_errors(local, tmp_path):
    missing = tmp_path / "none.csv"
    with pytest.raises(FileNotFoundError) as info:
        local.local_to_storage(missing, str(tmp_path / "x"))
    assert str(info.value) == f"Path {missing} could not be found"
    with pytest.raises(OSError):  # a directory passes the existence test, fails in the copy
        local.local_to_storage(str(tmp_path), str(tmp_path / "x"))
    with pytest.raises(FileNotFoundError):  # no directory is created
        (tmp_path / "f").write_bytes(b"f")
        local.local_to_storage(str(tmp_path / "f"), str(tmp_path / "no" / "f"))


# ---------------------------------------------------------------- dump_bytes


@pytest.mark.parametrize("name", ["out.bin", "n" * 250])
def test_dump_bytes_creates_and_replaces(local, tmp_path, name):
    path = str(tmp_path / name)
    assert local.dump_bytes(b"first", path) is path
    assert local.dump_bytes(b"2nd", path) is path
    assert pathlib.Path(path).read_bytes() == b"2nd"
    assert os.listdir(tmp_path) == [name]


def test_dump_bytes_new_file_mode_follows_umask_and_existing_mode_is_kept(local, tmp_path):
    old = os.umask(0o022)
    try:
        fresh = tmp_path / "fresh"
        local.dump_bytes(b"x", str(fresh))
        assert stat.S_IMODE(fresh.stat().st_mode) == 0o644
    finally:
        os.umask(old)
    kept = tmp_path / "kept"
    kept.write_bytes(b"old")
    os.chmod(kept, 0o600)
    local.dump_bytes(b"new", str(kept))
    assert stat.S_IMODE(kept.stat().st_mode) == 0o600


def test_dump_bytes_writes_through_a_symbolic_link(local, tmp_path):
    target = tmp_path / "target"
    target.write_bytes(b"old")
    link = tmp_path / "link"
    link.symlink_to(target)
    local.dump_bytes(b"new", str(link))
    assert link.is_symlink() and target.read_bytes() == b"new"


def test_dump_bytes_errors_create_nothing(local, tmp_path):
    target = str(tmp_path / "missing" / "f")
    with pytest.raises(FileNotFoundError) as info:
        local.dump_bytes(b"x", target)
    assert info.value.filename == target
    assert not (tmp_path / "missing").exists()
    with pytest.raises(IsADirectoryError):
        local.dump_bytes(b"x", str(tmp_path))
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs file permissions")
def test_dump_bytes_refuses_a_read_only_file(local, tmp_path):
    path = tmp_path / "ro"
    path.write_bytes(b"keep")
    os.chmod(path, 0o444)
    with pytest.raises(PermissionError):
        local.dump_bytes(b"x", str(path))
    assert path.read_bytes() == b"keep" and os.listdir(tmp_path) == ["ro"]


# ---------------------------------------------------------------- interrupted writes


class HalfWriter:
    """A file whose write stores half the data and then fails."""

    def __init__(self, f):
        self.f = f

    def write(self, data):
        self.f.write(data[: len(data) // 2])
        self.f.flush()
        raise OSError(28, "No space left on device")

    def close(self):
        self.f.close()


class FailingIO:
    def open(self, path, mode="r", *args, **kwargs):
        f = io.open(path, mode, *args, **kwargs)
        return HalfWriter(f) if mode == "wb" else f


def _boom(*args, **kwargs):
    raise KeyboardInterrupt


@pytest.mark.parametrize("stage", ["write", "fsync", "replace"])
def test_dump_bytes_failure_keeps_previous_content(local, tmp_path, monkeypatch, stage):
    path = tmp_path / "model.bin"
    path.write_bytes(b"previous content")
    if stage == "write":
        monkeypatch.setattr(depot_disk, "io", FailingIO())
    else:
        monkeypatch.setattr(os, stage, _boom)
    with pytest.raises((OSError, KeyboardInterrupt)):
        local.dump_bytes(b"new content that is long", str(path))
    monkeypatch.undo()
    assert path.read_bytes() == b"previous content"
    assert os.listdir(tmp_path) == ["model.bin"]


def test_interrupted_cache_copy_is_not_trusted_later(local, source, tmp_path, monkeypatch):
    import shutil

    def partial_copy(src, dst, **kwargs):
        with open(src, "rb") as fsrc, open(dst, "wb") as fdst:
            fdst.write(fsrc.read(2))
        raise KeyboardInterrupt

    cache = str(tmp_path / "cache")
    monkeypatch.setattr(shutil, "copyfile", partial_copy)
    with pytest.raises(KeyboardInterrupt):
        local.read_bytes(source, cache)
    monkeypatch.undo()
    copy = mirrored(cache, source)
    assert os.listdir(copy.parent) == []
    assert local.read_bytes(source, cache).read() == b"1,2,3\n"


# ---------------------------------------------------------------- listing and tests


def test_iterdir(local, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "f1").write_bytes(b"")
    (tmp_path / ".hidden").write_bytes(b"")
    d = str(tmp_path)
    order = os.listdir(d)
    assert local.iterdir(d, include_dirs=True) == [os.path.join(d, n) for n in order]
    assert local.iterdir(d) == [os.path.join(d, n) for n in order if n != "sub"]
    assert local.iterdir(str(tmp_path / "sub")) == []
    file_path = d + "//f1"
    result = local.iterdir(file_path)
    assert result == [file_path] and result[0] is file_path


@pytest.mark.parametrize("path", ["", "/definitely/not/here"])
def test_iterdir_missing(local, path):
    with pytest.raises(FileNotFoundError) as info:
        local.iterdir(path)
    assert str(info.value) == f"Path {path} could not be found"


def test_empty_path(local):
    assert local.exists("") is False
    assert local.is_dir("") is True
    assert local.parents("") == [""]
    assert (local.parent(""), local.name(""), local.stem("")) == ("", "", "")


def test_file_tests(local, source, tmp_path):
    assert local.exists(source) and local.is_file(source) and not local.is_dir(source)
    assert local.is_dir(str(tmp_path)) and not local.is_file(str(tmp_path))
    assert local.is_dir(source + "/below") is False
    assert local.is_absolute("/a") is True and local.is_absolute("a/b") is False


def test_remove_dir(local, tmp_path):
    tree = tmp_path / "t" / "u"
    tree.mkdir(parents=True)
    (tree / "f").write_bytes(b"x")
    assert local.remove_dir(str(tmp_path / "t")) is None
    assert not (tmp_path / "t").exists()
    assert local.remove_dir(str(tmp_path / "t")) is None
    (tmp_path / "file").write_bytes(b"x")
    with pytest.raises(NotADirectoryError):
        local.remove_dir(path=str(tmp_path / "file"))


@pytest.mark.parametrize(
    "setup, rel, kwargs, error",
    [
        (None, "a", {}, None),
        ("dir", "a", {}, FileExistsError),
        ("dir", "a", {"exist_ok": True}, None),
        ("file", "a", {"exist_ok": True}, FileExistsError),
        (None, "a/b/c", {}, FileNotFoundError),
        (None, "a/b/c", {"parents": 1}, None),
    ],
)
def test_mkdir(local, tmp_path, setup, rel, kwargs, error):
    if setup == "dir":
        (tmp_path / "a").mkdir()
    elif setup == "file":
        (tmp_path / "a").write_bytes(b"")
    target = str(tmp_path / rel)
    if error:
        with pytest.raises(error):
            local.mkdir(target, **kwargs)
    else:
        assert local.mkdir(target, **kwargs) is None
        assert os.path.isdir(target)


@pytest.mark.parametrize(
    "path, parents",
    [("/a/b/c", ["/a/b", "/a", "/"]), ("a/b/c", ["a/b", "a", "."]), ("/", ["/"]), (".", ["."])],
)
def test_parents_and_parent(local, path, parents):
    assert local.parents(path) == parents
    assert local.parent(path) == parents[0]


@pytest.mark.parametrize(
    "path, stem, name",
    [("b.tar.gz", "b.tar", "b.tar.gz"), ("/x/.bashrc", ".bashrc", ".bashrc"),
     ("dir/a.", "a.", "a."), ("/", "", "")],
)
def test_stem_and_name(local, path, stem, name):
    assert (local.stem(path), local.name(path)) == (stem, name)


def test_joinpath(local):
    assert local.joinpath("/a/b", "c") == "/a/b/c"
    assert local.joinpath("/a/b", "/abs") == "/abs"
    result = local.joinpath(pathlib.Path("/a"), pathlib.Path("b//c/"))
    assert result == "/a/b/c" and type(result) is str


class Text(str):
    pass


@pytest.mark.parametrize(
    "op, args, name, expected, got",
    [
        ("exists", (pathlib.Path("a"),), "path", "str", "PosixPath"),
        ("read_bytes", ("a", 3), "local_copy_dir", "str", "int"),
        ("read_bytes", (None,), "storage_path", "str", "NoneType"),
        ("dump_bytes", (bytearray(b"x"), "p"), "data", "bytes", "bytearray"),
        ("dump_bytes", (b"x", pathlib.Path("p")), "path", "str", "PosixPath"),
        ("iterdir", (Text("a"),), "dir_path", "str", "Text"),
        ("remove_dir", (b"a",), "path", "str", "bytes"),
        ("storage_to_local", (pathlib.Path("a"), "b"), "storage_path", "str", "PosixPath"),
        ("local_to_storage", ("a", pathlib.Path("b")), "storage_path", "str", "PosixPath"),
    ],
)
def test_typed_parameters(local, tmp_path, monkeypatch, op, args, name, expected, got):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as info:
        getattr(local, op)(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert os.listdir(tmp_path) == []


@pytest.fixture
def no_new_entries(monkeypatch, tmp_path):
    """The directory takes no new files (as without write permission on it), while its
    existing files stay writable."""
    real_open = os.open

    def guarded(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and not os.path.exists(path):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", guarded)
    return tmp_path


def test_dump_bytes_over_a_writable_file_in_a_closed_directory(local, no_new_entries):
    path = no_new_entries / "model.bin"
    path.write_bytes(b"previous content")
    assert local.dump_bytes(b"new", str(path)) == str(path)
    assert path.read_bytes() == b"new" and os.listdir(no_new_entries) == ["model.bin"]
    with pytest.raises(PermissionError):
        local.dump_bytes(b"x", str(no_new_entries / "fresh.bin"))
    assert os.listdir(no_new_entries) == ["model.bin"]
