"""The abstract storage interface."""
import inspect
import pathlib

import pytest

from quilmarest.data.storage.storage import Storage

OPERATIONS = [
    "read_bytes", "dump_bytes", "storage_to_local", "local_to_storage", "iterdir", "exists",
    "is_dir", "is_file", "is_absolute", "mkdir", "remove_dir", "joinpath", "parents", "parent",
    "stem", "name",
]


def _impl(name):
    return lambda self, *args, **kwargs: name


def test_module_is_compiled_and_abstract():
    import quilmarest.data.storage.storage as module

    assert module.__file__.endswith(".so")
    assert type(Storage).__name__ == "ABCMeta"
    assert sorted(Storage.__abstractmethods__) == sorted(OPERATIONS)
    assert [n for n in vars(Storage) if n in OPERATIONS] == OPERATIONS
    with pytest.raises(TypeError):
        Storage()


def test_subclass_must_implement_all_sixteen():
    partial = type("Partial", (Storage,), {n: _impl(n) for n in OPERATIONS[:-1]})
    with pytest.raises(TypeError, match="name"):
        partial()
    full = type("Full", (Storage,), {n: _impl(n) for n in OPERATIONS})
    assert full().exists("x") == "exists"


class Text(str):
    pass


@pytest.mark.parametrize(
    "op, args, name, expected, got",
    [
        ("exists", (pathlib.Path("a"),), "path", "str", "PosixPath"),
        ("read_bytes", (None,), "path", "str", "NoneType"),
        ("dump_bytes", (bytearray(b"x"), "p"), "data", "bytes", "bytearray"),
        ("joinpath", (1, 2), "dir_path", "str", "int"),
        ("name", (Text("a"),), "path", "str", "Text"),
        ("local_to_storage", ("a", b"b"), "storage_path", "str", "bytes"),
    ],
)
def test_enforced_argument_types(op, args, name, expected, got):
    with pytest.raises(TypeError) as info:
        getattr(Storage, op)(object(), *args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


@pytest.mark.parametrize(
    "op, args, kwargs",
    [
        ("exists", ("a",), {}),
        ("read_bytes", ("a", None), {}),
        ("read_bytes", ("a",), {"local_copy_dir": "d"}),
        ("storage_to_local", ("a", pathlib.Path("b")), {}),
        ("local_to_storage", (pathlib.Path("b"),), {"storage_path": "a"}),
        ("iterdir", ("d",), {"include_dirs": 1}),
        ("mkdir", ("d", "not a bool", None), {}),
        ("dump_bytes", (b"x", "p"), {}),
    ],
)
def test_base_operations_raise_bare_not_implemented(op, args, kwargs):
    with pytest.raises(NotImplementedError) as info:
        getattr(Storage, op)(object(), *args, **kwargs)
    assert info.value.args == ()


def test_subclass_can_call_base_operation():
    class Local(Storage):
        locals().update({n: _impl(n) for n in OPERATIONS})

        def exists(self, path):
            return super().exists(path)

    with pytest.raises(NotImplementedError):
        Local().exists("a")


def test_signatures_defaults_and_annotations():
    sig = inspect.signature(Storage.read_bytes)
    assert list(sig.parameters) == ["self", "path", "local_copy_dir"]
    assert sig.parameters["local_copy_dir"].default is None
    assert Storage.iterdir.__defaults__ == (False,)
    assert Storage.mkdir.__defaults__ == (False, False)
    assert Storage.read_bytes.__annotations__ == {"path": "str", "local_copy_dir": "str", "return": "io.BytesIO"}
    assert Storage.storage_to_local.__annotations__ == {
        "storage_path": "str", "local_path": "Union[str, os.PathLike]", "return": "str"}
    assert Storage.dump_bytes.__annotations__["data"] == "bytes"
    assert Storage.iterdir.__annotations__ == {"path": "str", "include_dirs": "bool", "return": "List[str]"}
    assert Storage.mkdir.__annotations__["return"] == "None"
    assert Storage.exists.__isabstractmethod__ is True


def test_argument_count_errors_use_interpreter_wording():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'path'"):
        Storage.exists(object())
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'bad'"):
        Storage.exists(object(), "a", bad=1)
