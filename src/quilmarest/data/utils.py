"""data utils helpers."""

import importlib
import inspect
import re
import sys

# Modules whose functions and classes a saved service may name and have imported on load: the
# package's own and the model libraries it trains with.
KNOWN_MODULES = ("quilmarest", "sklearn", "xgboost", "lightgbm", "catboost")
_DOTTED = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*")


def serialize_function(func) -> dict:
    """A JSON-ready reference to an importable function (module and qualified name)."""
    return {"module": func.__module__, "name": func.__qualname__}


def _top(module):
    return module.split(".", 1)[0]


def deserialize_function(obj, *, kind="callable", modules=()):
    """The function or class (with `kind` "function" or "class": only that) named by a
    reference of `serialize_function`.

    A saved file never has code imported on its behalf: the module must be one of the package's
    own or of its model libraries (`KNOWN_MODULES`), or one of `modules`, or already be imported
    by the program; and the name must lead to a plain function (or a class) defined in that
    module under that name. Anything else raises `ValueError` naming the reference."""
    module = obj.get("module") if isinstance(obj, dict) else None
    name = obj.get("name") if isinstance(obj, dict) else None
    if not isinstance(module, str) or not isinstance(name, str) or \
            not _DOTTED.fullmatch(module) or not _DOTTED.fullmatch(name):
        raise ValueError(f"Not a reference to a {kind}: {obj!r}")
    ref = f"{module}.{name}"
    known = _top(module) in KNOWN_MODULES or module in modules
    if module not in sys.modules:
        if not known:
            raise ValueError(f"The saved {kind} {ref} is not loaded: its module {module!r} is not "
                             f"imported. Import it before loading (a saved service never imports "
                             f"code by itself), or set the {kind} again after loading.")
        importlib.import_module(module)
    if not known and _top(module) in getattr(sys, "stdlib_module_names", ()):
        raise ValueError(f"The saved {kind} {ref} is refused: saved services name only the "
                         f"program's own {kind}s.")
    target = sys.modules[module]
    for part in name.split("."):
        target = getattr(target, part, None)
    ok = (kind != "function" and inspect.isclass(target)) or \
        (kind != "class" and inspect.isfunction(target))
    if not ok or getattr(target, "__module__", None) != module or \
            getattr(target, "__qualname__", None) != name:
        raise ValueError(f"The saved {kind} {ref} is refused: it is not a {kind} defined in "
                         f"{module!r} under that name.")
    return target
