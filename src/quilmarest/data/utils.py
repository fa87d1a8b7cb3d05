"""data utils helpers."""

import importlib


def serialize_function(func) -> dict:
    """A JSON-ready reference to an importable function (module and qualified name)."""
    return {"module": func.__module__, "name": func.__qualname__}


def deserialize_function(obj):
    """The function named by a reference of `serialize_function` (imported, never unpickled)."""
    target = importlib.import_module(obj["module"])
    for part in obj["name"].split("."):
        target = getattr(target, part)
    if not callable(target):
        raise TypeError(f"{obj['module']}.{obj['name']} is not callable")
    return target
