"""The native toolkit: functions, argument binding, type checks, classes, module bodies."""
import contextlib
import copy
import importlib
import inspect
import pickle
import sys

import numpy as np
import pytest

import quilmarest._toolkit_probe as probe


def test_modules_are_compiled():
    assert probe.__file__.endswith(".so")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.Box(1), "__init__() takes exactly 1 positional argument (2 given)"),
        (lambda: probe.Box(), "__init__() needs keyword-only argument label"),
        (lambda: probe.Box(label="a", label2=1), "__init__() got an unexpected keyword argument 'label2'"),
        (lambda: probe.positional(1), "positional() missing 1 required positional argument: 'b'"),
        (lambda: probe.positional(), "positional() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: probe.positional(1, 2, 3, 4), "positional() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: probe.positional(1, 2, a=3), "positional() got multiple values for argument 'a'"),
        (lambda: probe.positional(1, 2, d=3), "positional() got an unexpected keyword argument 'd'"),
    ],
)
def test_argument_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.forward(dict, n_components=2), "forward() got multiple values for argument 'n_components'"),
        (lambda: probe.as_int("x"), "as_int() expected int, got str"),
        (lambda: probe.as_int(1.5), "as_int() expected int, got float"),
    ],
)
def test_binding_library_errors_read_like_the_interpreter(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_given_twice_to_a_real_class():
    from quilmarest.core.coreset.factorset import CoresetNMF

    assert CoresetNMF(2, 10, max_iter=50).model.get_params()["n_components"] == 2
    with pytest.raises(TypeError) as info:
        CoresetNMF(2, 10, n_components=3)
    assert str(info.value) == "CoresetNMF.__init__() got multiple values for argument 'n_components'"


def test_arguments_by_position_keyword_and_default():
    assert probe.positional(1, 2) == (1, 2, 1)
    assert probe.positional(c=3, b=2, a=1) == (1, 2, 3)
    assert probe.typed(1, None, {}, 2, "x", "y", k=5) == (1, None, {}, 2.0, ("x", "y"), {"k": 5})


class DictChild(dict):
    pass


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"i": True}, "i", "int", "bool"),
        ({"i": np.int64(3)}, "i", "int", "numpy.int64"),
        ({"i": 1.0}, "i", "int", "float"),
        ({"i": 1, "s": b"x"}, "s", "str", "bytes"),
        ({"i": 1, "d": DictChild()}, "d", "dict", "DictChild"),
        ({"i": None}, "i", "int", "NoneType"),
    ],
)
def test_exact_type_refusals(kwargs, name, expected, got):
    with pytest.raises(TypeError) as info:
        probe.typed(**kwargs)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_float_parameter_converts_and_refuses_non_numbers():
    assert probe.typed(1, f=3)[3] == 3.0 and type(probe.typed(1, f=3)[3]) is float
    with pytest.raises(TypeError):
        probe.typed(1, f="x")


def test_result_check():
    assert probe.int_result(4) == 4 and probe.int_result(None) is None
    with pytest.raises(TypeError) as info:
        probe.int_result(True)
    assert str(info.value) == "Expected int, got bool"


def test_function_metadata_and_signature():
    f = probe.positional
    assert (f.__name__, f.__qualname__, f.__module__) == ("positional", "positional", "quilmarest._toolkit_probe")
    assert f.__defaults__ == (1,) and f.__kwdefaults__ is None
    assert f.__annotations__ == {"b": "int", "return": "tuple"}
    assert str(inspect.signature(f)) == "(a, b: 'int', c=1) -> 'tuple'"
    assert str(inspect.signature(probe.Box)) == "(*, label: 'str', size: 'int' = 3) -> 'None'"
    assert probe.Box.__init__.__kwdefaults__ == {"size": 3}
    f.custom = 1  # functions carry a __dict__
    assert f.__dict__["custom"] == 1


def test_bare_exception_and_output(capsys):
    with pytest.raises(NotImplementedError) as info:
        probe.fail_bare()
    assert info.value.args == ()
    with pytest.warns(UserWarning, match="shouted"):
        probe.shout("hi")
    assert capsys.readouterr().out == "<hi>\n"


def test_class_on_python_base_members_and_state():
    box = probe.Box(label="a")
    assert type(probe.Box) is type(contextlib.AbstractContextManager)
    assert isinstance(box, contextlib.AbstractContextManager)
    assert probe.Box.__doc__ == "A box of values." and probe.Box.kind == "box"
    assert box.describe() == "a:3"
    box.size = 5
    assert box.__dict__ == {"closed": False, "label": "a", "_size": 5}
    with pytest.raises(TypeError):
        box.size = "5"
    assert probe.Box.double(21) == 42 and box.double(1) == 2
    assert probe.Box.make("m").label == "m"
    with box:
        pass
    assert box.closed


def test_class_pickles_deepcopies_subclasses_and_patches(monkeypatch):
    box = probe.Box(label="p", size=4)
    for clone in (pickle.loads(pickle.dumps(box)), copy.deepcopy(box)):
        assert clone.describe() == "p:4" and clone is not box

    class Sub(probe.Box):
        def describe(self):
            return "sub " + super().describe()

    assert Sub(label="s").describe() == "sub s:3"
    monkeypatch.setattr(probe.Box, "describe", lambda self: "patched")
    assert box.describe() == "patched"


def test_dataclass_record():
    rec = probe.Record(1, np.zeros(2))
    assert rec.tag is None and rec.total() == 1
    assert probe.Record.__annotations__ == {"x": "int", "y": "np.ndarray", "tag": "str"}
    assert repr(probe.Record(1, 2, "t")) == "Record(x=1, y=2, tag='t')"
    assert probe.Record(1, 2) == probe.Record(1, 2)
    with pytest.raises(TypeError):
        {probe.Record(1, 2)}


def test_patched_module_global_is_seen(monkeypatch):
    assert probe.use_global("/a/b.txt") == "b.txt"
    monkeypatch.setattr(probe, "helper", lambda p: "patched " + p)
    assert probe.use_global("/a/b.txt") == "patched /a/b.txt"


def test_import_time_error_reaches_importer_unwrapped():
    for _ in range(2):
        with pytest.raises(LookupError) as info:
            importlib.import_module("quilmarest._toolkit_probe_broken")
        assert str(info.value) == "probe body failed"
        assert info.value.__cause__ is None
        assert "quilmarest._toolkit_probe_broken" not in sys.modules


def test_generator_protocol(capsys):
    gen = probe.count_up(5)
    assert iter(gen) is gen
    assert next(gen) == 0 and gen.send(3) == 3
    assert gen.throw(KeyError("k")) == "caught"
    assert list(gen) == []
    gen = probe.count_up(3)
    next(gen)
    gen.close()
    assert capsys.readouterr().out == "closed at 1\n"
    with pytest.raises(StopIteration):
        next(gen)
    gen = probe.count_up(3)
    with pytest.raises(ValueError):
        gen.throw(ValueError("boom"))


def _fail():
    raise ValueError("body")


# What reaches the caller when the clean-up fails as named ("" = it does not).
CLEAN_UP_ERRORS = {"": ValueError, "cast": TypeError, "memory": MemoryError, "python": KeyError}


@pytest.mark.parametrize("how", ["on_error", "then_always"])
@pytest.mark.parametrize("fails", sorted(CLEAN_UP_ERRORS))
def test_clean_up_after_a_python_error_runs_once_however_it_fails(how, fails):
    notes = []
    with pytest.raises(CLEAN_UP_ERRORS[fails]):
        probe.guarded(how, _fail, lambda: notes.append(1), fails)
    assert notes == [1]

