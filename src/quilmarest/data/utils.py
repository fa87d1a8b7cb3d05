"""data utils helpers."""

import importlib
import inspect
import os
import re
import sys

# The package's own modules: their functions and classes a saved service may name.
OWN_PACKAGE = "quilmarest"
# The model libraries: a saved service may name their public estimator classes only.
MODEL_LIBRARIES = ("sklearn", "xgboost", "lightgbm", "catboost")
KNOWN_MODULES = (OWN_PACKAGE,) + MODEL_LIBRARIES
_DOTTED = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*")
_TEST_PARTS = ("testing", "tests", "test", "conftest")


class SavedReferenceError(ValueError):
    """A function or class a saved file names that is refused or cannot be bound again."""


def _public(module):
    """Whether the dotted module path is a library's public one: no part private or a test."""
    return all(not p.startswith("_") and p not in _TEST_PARTS for p in module.split("."))


def _public_module_of(cls):
    """The shortest public module of a model library that gives `cls` under its own name."""
    parts = cls.__module__.split(".")
    for i in range(1, len(parts) + 1):
        candidate = ".".join(parts[:i])
        if not _public(candidate):
            return None
        mod = sys.modules.get(candidate)
        if mod is not None and getattr(mod, cls.__qualname__, None) is cls:
            return candidate
    return None


def serialize_function(func) -> dict:
    """A JSON-ready reference to an importable function (module and qualified name); a model
    library's class is named by the public module that gives it."""
    module = func.__module__
    if inspect.isclass(func) and _top(module) in MODEL_LIBRARIES:
        module = _public_module_of(func) or module
    return {"module": module, "name": func.__qualname__}


def _top(module):
    return module.split(".", 1)[0]


def _import(module, ref, kind):
    """Imports `module` for the saved `kind` `ref`; whatever the import raises (a test module's
    skip signal included) comes back as `SavedReferenceError`, except an interrupt or an exit."""
    try:
        return importlib.import_module(module)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as e:
        from quilmarest.data.common import install_hint

        hint = install_hint(e)
        raise SavedReferenceError(f"The saved {kind} {ref} cannot be bound: importing {module!r} "
                                  f"failed ({type(e).__name__}: {e})."
                                  + (f" Install it with: {hint}" if hint else "")) from e


def _library_file(mod):
    """Whether the module `mod` is a library's (the standard library or an installed package)
    rather than the program's own code."""
    import site
    import sysconfig

    path = getattr(mod, "__file__", None)
    if not path:
        return True
    path = os.path.realpath(path)
    roots = {sysconfig.get_paths().get(k) for k in ("stdlib", "platstdlib", "purelib", "platlib")}
    try:
        roots.update(site.getsitepackages())
        roots.add(site.getusersitepackages())
    except AttributeError:  # pragma: no cover - a virtual environment without `site` helpers
        pass
    roots = {os.path.realpath(r) for r in roots if r}
    return any(path == r or path.startswith(r.rstrip(os.sep) + os.sep) for r in roots)


def _model_class(module, name, ref):
    """A public estimator class of a model library named by a saved reference: looked up in
    the public module the reference names, or (for references to the module that defines it)
    in the nearest public module above it."""
    if "." in name or name.startswith("_"):
        raise SavedReferenceError(f"The saved class {ref} is refused: a model library's class is "
                                  f"bound only when it is a public estimator class.")
    parts = module.split(".")
    if _public(module):
        candidates = [module]
    else:
        first = next(i for i, p in enumerate(parts) if not _public(p))
        candidates = [".".join(parts[:i]) for i in range(first, 0, -1)]
    for candidate in candidates:
        mod = sys.modules.get(candidate) or _import(candidate, ref, "class")
        target = getattr(mod, name, None)
        if inspect.isclass(target) and target.__qualname__ == name and \
                (candidate == module or target.__module__ == module) and \
                callable(getattr(target, "fit", None)):
            return target
    raise SavedReferenceError(f"The saved class {ref} is refused: a model library's class is "
                              f"bound only when it is a public estimator class (one with `fit`, "
                              f"given by a public module, not a private or testing one).")


def deserialize_function(obj, *, kind="callable", modules=()):
    """The function or class (with `kind` "function" or "class": only that) named by a
    reference of `serialize_function`.

    A saved file binds only: the package's own functions and classes; the public estimator
    classes of the model libraries (given by a public module, not a private or testing one);
    and functions and classes of the program's own modules (or of `modules`) that it imported
    itself. Nothing is imported for the program's own modules, and the standard library and
    installed packages are never the program's own. Anything else raises
    `SavedReferenceError` naming the reference, as does any failure of an import."""
    module = obj.get("module") if isinstance(obj, dict) else None
    name = obj.get("name") if isinstance(obj, dict) else None
    if not isinstance(module, str) or not isinstance(name, str) or \
            not _DOTTED.fullmatch(module) or not _DOTTED.fullmatch(name):
        raise SavedReferenceError(f"Not a reference to a {kind}: {obj!r}")
    ref = f"{module}.{name}"
    top = _top(module)
    if top in MODEL_LIBRARIES:
        if kind == "function":
            raise SavedReferenceError(f"The saved {kind} {ref} is refused: of the model "
                                      f"libraries, saved services name public estimator classes "
                                      f"only.")
        return _model_class(module, name, ref)
    if top == OWN_PACKAGE:
        target = sys.modules.get(module) or _import(module, ref, kind)
    elif module not in sys.modules:
        if module not in modules:
            raise SavedReferenceError(
                f"The saved {kind} {ref} is not loaded: its module {module!r} is not imported. "
                f"Import it before loading (a saved service never imports code by itself), or "
                f"set the {kind} again after loading.")
        target = _import(module, ref, kind)
    else:
        target = sys.modules[module]
        if module not in modules and (top in getattr(sys, "stdlib_module_names", ()) or
                                      _library_file(target)):
            raise SavedReferenceError(f"The saved {kind} {ref} is refused: saved services name "
                                      f"only the program's own {kind}s.")
    for part in name.split("."):
        target = getattr(target, part, None)
    ok = (kind != "function" and inspect.isclass(target)) or \
        (kind != "class" and inspect.isfunction(target))
    if not ok or getattr(target, "__module__", None) != module or \
            getattr(target, "__qualname__", None) != name:
        raise SavedReferenceError(f"The saved {kind} {ref} is refused: it is not a {kind} defined "
                                  f"in {module!r} under that name.")
    return target
