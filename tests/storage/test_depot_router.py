"""The storage router."""
import pathlib
import sys
import types

import pytest

from quilmarest.data.storage import depot_router
from quilmarest.data.storage.depot_disk import StorageLocal
from quilmarest.data.storage.depot_router import StorageManager, pathlike_to_str_args
from quilmarest.data.storage.storage import Storage

NAMES = ["aws", "gcp", "azure_blob", "azure_file", "local"]
CLOUD = {
    "aws": ("quilmarest.data.storage.depot_s3", "StorageAWS"),
    "gcp": ("quilmarest.data.storage.depot_gcs", "StorageGCP"),
    "azure_blob": ("quilmarest.data.storage.depot_azobject", "StorageAzureBlob"),
    "azure_file": ("quilmarest.data.storage.depot_azshare", "StorageAzureFile"),
}
TEXT_RESULTS = ["storage_to_local", "local_to_storage", "joinpath", "parent", "stem", "name"]
LIST_RESULTS = ["iterdir", "parents"]


class FakeBackend:
    """Records every call; answers with `results[op]` or a value of the declared kind."""

    def __init__(self):
        self.calls = []
        self.results = {}

    def __getattr__(self, op):
        if op.startswith("__"):
            raise AttributeError(op)

        def call(*args, **kwargs):
            self.calls.append((op, args, kwargs))
            if op in self.results:
                return self.results[op]
            return [] if op in LIST_RESULTS else "r" if op in TEXT_RESULTS else "done"

        return call


@pytest.fixture
def router():
    StorageManager()
    yield StorageManager()
    StorageManager()


@pytest.fixture
def fakes(monkeypatch):
    """Fake cloud backend modules; returns the backend classes by storage name."""
    classes = {}
    for name, (module_name, cls_name) in CLOUD.items():
        module = types.ModuleType(module_name)
        classes[name] = type(cls_name, (FakeBackend,), {})
        setattr(module, cls_name, classes[name])
        monkeypatch.setitem(sys.modules, module_name, module)
    return classes


def test_module_is_compiled_and_router_is_a_storage(router):
    assert depot_router.__file__.endswith(".so")
    assert isinstance(router, Storage)
    assert StorageManager.__bases__ == (Storage,)
    assert [n for n in vars(StorageManager) if not n.startswith("__")][:2] == ["read_bytes", "dump_bytes"]


def test_one_instance_and_fresh_cache_on_every_construction(router, capsys, tmp_path):
    assert StorageManager() is router is StorageManager.instance
    router.exists(str(tmp_path))
    assert router.storages["local"] is not None
    again = StorageManager()
    assert again is router
    assert list(router.storages.items()) == [(n, None) for n in NAMES]


def test_construction_takes_no_arguments():
    with pytest.raises(TypeError):
        StorageManager(1)


def test_backend_created_once_then_again_after_construction(router, capsys, tmp_path):
    router.exists(str(tmp_path))
    assert capsys.readouterr().out == (
        "Detected storage: local. Initializing storage...\nStorage local initialized.\n"
    )
    first = router.storages["local"]
    assert type(first) is StorageLocal
    assert router.is_dir(str(tmp_path)) is True
    assert capsys.readouterr().out == ""
    assert router.storages["local"] is first
    StorageManager()
    router.exists(str(tmp_path))
    assert "Storage local initialized." in capsys.readouterr().out
    assert router.storages["local"] is not first


def test_cloud_backend_created_without_arguments_and_reused(router, fakes, capsys):
    assert router.exists("s3://bucket/key") == "done"
    assert capsys.readouterr().out == (
        "Detected storage: aws. Initializing storage...\nStorage aws initialized.\n"
    )
    backend = router.storages["aws"]
    assert type(backend) is fakes["aws"]
    router.exists("s3://bucket/other")
    assert capsys.readouterr().out == "" and router.storages["aws"] is backend
    assert backend.calls == [("exists", ("s3://bucket/key",), {}), ("exists", ("s3://bucket/other",), {})]


@pytest.mark.parametrize(
    "path, name",
    [
        ("s3://bucket/key", "aws"),
        ("gs://bucket/key", "gcp"),
        ("https://acct.blob.core.windows.net/c/x", "azure_blob"),
        ("http://acct.file.core.windows.net/share/x", "azure_file"),
        ("https://acct.file.core.windows.net/share/x.blob.y", "azure_blob"),
        ("http://host/x.blob.csv", "azure_blob"),
        ("relative/path", "local"),
        ("/abs/path", "local"),
        ("C:\\data\\x.csv", "local"),
        ("", "local"),
        ("S3://bucket/key", "local"),
        ("HTTPS://acct.blob.core.windows.net/c", "local"),
        ("ftp://host/x", "local"),
        ("file:///tmp/x", "local"),
        (" s3://lead-blank", "local"),
    ],
)
def test_routing_table(router, path, name):
    assert router._identify_storage(path) == name
    if name == "local" and path:
        assert router._identify_storage(pathlib.PurePosixPath(path)) == "local"


@pytest.mark.parametrize("path", ["https://example.com/data.csv", "http://host/x.BLOB.y"])
def test_unknown_url_is_refused(router, capsys, path):
    message = (
        "Given path can't be associated with any of the supported cload storage solutions or "
        "local storage: " + path
    )
    for call in (router._identify_storage, router._get_storage, router.exists, router.name):
        with pytest.raises(ValueError) as info:
            call(path)
        assert str(info.value) == message
    assert router.is_local(path) is False
    assert capsys.readouterr().out == ""
    assert list(router.storages.values()) == [None] * 5


@pytest.mark.parametrize(
    "path, expected",
    [("http://x", False), ("https://x.com/a.file.b", False), ("s3://b", False), ("gs://b", False),
     ("ftp://x", True), ("a/b", True), ("", True)],
)
def test_predicates_return_bools(router, path, expected):
    assert router.is_local(path) is expected
    flags = [router.is_aws(path), router.is_gcp(path), router.is_azure_blob(path), router.is_azure_file(path)]
    assert all(type(f) is bool for f in flags)


def test_failed_backend_import_is_retried(router, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "quilmarest.data.storage.depot_gcs", None)
    for _ in range(2):
        with pytest.raises(ImportError):
            router.exists("gs://bucket/key")
        assert capsys.readouterr().out == "Detected storage: gcp. Initializing storage...\n"
        assert router.storages["gcp"] is None


def test_missing_backend_class_is_an_import_error(router, monkeypatch):
    monkeypatch.setitem(sys.modules, "quilmarest.data.storage.depot_s3", types.ModuleType("x"))
    with pytest.raises(ImportError):
        router._create_storage("aws")


def test_failing_backend_constructor_propagates(router, fakes, capsys):
    def refuse(self):
        raise RuntimeError("no credentials")

    fakes["azure_file"].__init__ = refuse
    with pytest.raises(RuntimeError, match="no credentials"):
        router.exists("https://acct.file.core.windows.net/s/x")
    assert capsys.readouterr().out == "Detected storage: azure_file. Initializing storage...\n"
    assert router.storages["azure_file"] is None


def test_create_storage(router):
    a, b = router._create_storage("local"), router._create_storage("local")
    assert type(a) is StorageLocal and a is not b
    assert router.storages["local"] is None
    with pytest.raises(ValueError) as info:
        router._create_storage("ftp")
    assert str(info.value) == (
        "Invalid storage name. Received ftp. Expected one of: "
        "['aws', 'gcp', 'azure_blob', 'azure_file', 'local']"
    )


S3 = "s3://b/k"


@pytest.mark.parametrize(
    "call, backend_call, result",
    [
        (lambda r: r.read_bytes(S3), ("read_bytes", (S3, None), {}), "done"),
        (lambda r: r.read_bytes(S3, ""), ("read_bytes", (S3, None), {}), "done"),
        (lambda r: r.read_bytes(S3, local_copy_dir="/c"), ("read_bytes", (S3, "/c"), {}), "done"),
        (lambda r: r.dump_bytes(b"d", S3), ("dump_bytes", (b"d", S3), {}), None),
        (lambda r: r.storage_to_local(S3, 5), ("storage_to_local", (S3, 5), {}), "r"),
        (lambda r: r.local_to_storage(pathlib.Path("/l/f"), storage_path=S3),
         ("local_to_storage", ("/l/f", S3), {}), "r"),
        (lambda r: r.iterdir(S3), ("iterdir", (S3,), {"include_dirs": False}), []),
        (lambda r: r.iterdir(S3, include_dirs=1), ("iterdir", (S3,), {"include_dirs": 1}), []),
        (lambda r: r.is_absolute(S3), ("is_absolute", (S3,), {}), "done"),
        (lambda r: r.mkdir(S3), ("mkdir", (S3, False, False), {}), None),
        (lambda r: r.mkdir(S3, exist_ok=True), ("mkdir", (S3, False, True), {}), None),
        (lambda r: r.remove_dir(dir_path=S3), ("remove_dir", (S3,), {}), None),
        (lambda r: r.joinpath(S3, "x"), ("joinpath", (S3, "x"), {}), "r"),
        (lambda r: r.parents(S3), ("parents", (S3,), {}), []),
        (lambda r: r.parent(S3), ("parent", (S3,), {}), "r"),
        (lambda r: r.stem(S3), ("stem", (S3,), {}), "r"),
        (lambda r: r.name(path=S3), ("name", (S3,), {}), "r"),
    ],
)
def test_forwarding(router, fakes, call, backend_call, result):
    assert call(router) == result
    assert router.storages["aws"].calls == [backend_call]


def test_path_objects_reach_the_backend_as_text(router, fakes):
    path = pathlib.PurePosixPath("/data/x.csv")
    local = fakes["aws"]()  # any backend object in the cache slot is used as is
    router.storages["local"] = local
    router.exists(path)
    router.joinpath(dir_path=path, path=pathlib.PurePosixPath("y"))
    router.storage_to_local("/data/x.csv", pathlib.PurePosixPath("/tmp/y"))
    assert local.calls == [
        ("exists", ("/data/x.csv",), {}),
        ("joinpath", ("/data/x.csv", "y"), {}),
        ("storage_to_local", ("/data/x.csv", "/tmp/y"), {}),
    ]
    assert all(type(a) is str for _, args, _ in local.calls for a in args)


@pytest.mark.parametrize(
    "op, bad, expected",
    [("joinpath", 7, "Expected unicode, got int"), ("stem", b"x", "Expected unicode, got bytes"),
     ("parents", ("a",), "Expected list, got tuple"), ("iterdir", "a", "Expected list, got str")],
)
def test_result_type_checks(router, fakes, op, bad, expected):
    args = (S3, "x") if op == "joinpath" else (S3,)
    router.exists(S3)
    backend = router.storages["aws"]
    backend.results[op] = bad
    with pytest.raises(TypeError) as info:
        getattr(router, op)(*args)
    assert str(info.value) == expected
    assert backend.calls[-1][0] == op  # the backend call has taken effect
    backend.results[op] = None
    assert getattr(router, op)(*args) is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.exists(b"/tmp"), "Argument 'path' has incorrect type (expected str, got bytes)"),
        (lambda r: r.exists(None), "Argument 'path' has incorrect type (expected str, got NoneType)"),
        (lambda r: r.dump_bytes(bytearray(b"x"), "/tmp/x"),
         "Argument 'data' has incorrect type (expected bytes, got bytearray)"),
        (lambda r: r.read_bytes("/tmp/x", 0),
         "Argument 'local_copy_dir' has incorrect type (expected str, got int)"),
        (lambda r: r.joinpath("/tmp", 1), "Argument 'path' has incorrect type (expected str, got int)"),
    ],
)
def test_typed_parameters_fail_before_routing(router, capsys, call, message):
    with pytest.raises(TypeError) as info:
        call(router)
    assert str(info.value) == message
    assert capsys.readouterr().out == ""
    assert list(router.storages.values()) == [None] * 5


def test_bad_calls(router):
    with pytest.raises(TypeError):
        router.iterdir("/tmp", True)
    with pytest.raises(TypeError):
        router.exists("/tmp", "/x")
    with pytest.raises(TypeError):
        router.exists(where="/tmp")


def test_pathlike_to_str_args():
    seen = {}

    def target(*args, **kwargs):
        seen["args"], seen["kwargs"] = args, kwargs
        return "result"

    wrapper = pathlike_to_str_args(target)
    assert wrapper.__name__ == "wrapper"
    assert wrapper.__qualname__ == "pathlike_to_str_args.<locals>.wrapper"
    assert wrapper.__doc__ is None
    kwargs = {"p": pathlib.PurePosixPath("k"), "n": 3}
    assert wrapper(pathlib.PurePosixPath("a/b"), b"x", None, 1, **kwargs) == "result"
    assert seen == {"args": ("a/b", b"x", None, 1), "kwargs": {"p": "k", "n": 3}}
    assert isinstance(kwargs["p"], pathlib.PurePosixPath)

    class Odd:  # path protocol differs from the text form: the text form wins
        def __fspath__(self):
            return "/fs"

        def __str__(self):
            return "/str"

    wrapper(Odd())
    assert seen["args"] == ("/str",)
    with pytest.raises(KeyError):
        pathlike_to_str_args(lambda: {}[1])()
    assert StorageManager.exists.__name__ == "wrapper"


def test_local_round_trip(router, tmp_path, capsys):
    d = tmp_path / "svc"
    router.mkdir(d, parents=True)
    target = router.joinpath(d, "params.json")
    assert router.dump_bytes(b"{}", target) is None
    assert router.read_bytes(pathlib.Path(target)).read() == b"{}"
    assert router.iterdir(d) == [target]
    assert router.parent(target) == str(d) and router.name(target) == "params.json"
    assert router.remove_dir(d) is None and not d.exists()
