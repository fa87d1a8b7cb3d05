"""Service helpers."""

import dataclasses
import json
import os

import numpy as np


class JSONEncoderExtra(json.JSONEncoder):
    """JSON encoder for parameter records, NumPy values, paths and importable functions."""

    def default(self, o):
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            return {f.name: getattr(o, f.name) for f in dataclasses.fields(o)}
        if hasattr(o, "to_dict"):
            return o.to_dict()
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, np.generic):
            return o.item()
        if isinstance(o, os.PathLike):
            return os.fspath(o)
        if isinstance(o, (set, frozenset)):
            return list(o)
        if callable(o) and hasattr(o, "__qualname__"):
            from quilmarest.data.utils import serialize_function

            return serialize_function(o)
        return super().default(o)


def get_model_name(model) -> str:
    """Class name of an estimator instance or class."""
    cls = model if isinstance(model, type) else type(model)
    return cls.__name__


def _installed(module_name):
    import importlib.util

    try:
        return importlib.util.find_spec(module_name) is not None
    except (ImportError, ValueError):
        return False


def is_xgb_installed() -> bool:
    return _installed("xgboost")


def is_lgb_installed() -> bool:
    return _installed("lightgbm")


def is_catboost_installed() -> bool:
    return _installed("catboost")


# ---------------------------------------------------------------- service state files
#
# Tree data and other service state are written as JSON with tagged values, so arrays keep
# their dtype and shape, dictionaries keep non-text keys and tuples stay tuples. Nothing is
# pickled by this codec; byte strings (as a tree keeps for node statistics) travel as base64.

import base64 as _base64


def _encode_state(obj):
    if isinstance(obj, np.ndarray):
        if obj.dtype.kind in "biufc" and not obj.dtype.hasobject:
            data = np.ascontiguousarray(obj)
            return {"__nd__": [data.dtype.str, list(data.shape),
                               _base64.b64encode(data.tobytes()).decode("ascii")]}
        if obj.dtype.kind in "U":
            return {"__nd_str__": [obj.dtype.str, list(obj.shape), obj.ravel().tolist()]}
        if obj.dtype.kind == "M" or obj.dtype.kind == "m":
            return {"__nd_time__": [obj.dtype.str, list(obj.shape),
                                    obj.astype("int64").ravel().tolist()]}
        return {"__nd_obj__": [list(obj.shape), [_encode_state(v) for v in obj.ravel().tolist()]]}
    if isinstance(obj, np.generic):
        return _encode_state(obj.item())
    if isinstance(obj, (bytes, bytearray)):
        return {"__bytes__": _base64.b64encode(bytes(obj)).decode("ascii")}
    if isinstance(obj, dict):
        if all(isinstance(k, str) for k in obj) and not any(k.startswith("__") for k in obj):
            return {k: _encode_state(v) for k, v in obj.items()}
        return {"__map__": [[_encode_state(k), _encode_state(v)] for k, v in obj.items()]}
    if isinstance(obj, tuple):
        return {"__tuple__": [_encode_state(v) for v in obj]}
    if isinstance(obj, (list, set, frozenset)):
        return [_encode_state(v) for v in obj]
    if isinstance(obj, float) and not np.isfinite(obj):
        return {"__float__": repr(obj)}
    if obj is None or isinstance(obj, (bool, int, float, str)):
        return obj
    if isinstance(obj, os.PathLike):
        return os.fspath(obj)
    if hasattr(obj, "to_dict") and callable(obj.to_dict) and not isinstance(obj, type):
        return _encode_state(obj.to_dict())
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        return _encode_state({f.name: getattr(obj, f.name) for f in dataclasses.fields(obj)})
    raise TypeError(f"Cannot save a value of type {type(obj).__name__} in the service state")


def _decode_state(obj):
    if isinstance(obj, list):
        return [_decode_state(v) for v in obj]
    if not isinstance(obj, dict):
        return obj
    if len(obj) == 1:
        (key, value), = obj.items()
        if key == "__nd__":
            dtype, shape, data = value
            arr = np.frombuffer(_base64.b64decode(data), dtype=np.dtype(dtype))
            return arr.reshape(shape).copy()
        if key == "__nd_str__":
            dtype, shape, data = value
            return np.asarray(data, dtype=np.dtype(dtype)).reshape(shape)
        if key == "__nd_time__":
            dtype, shape, data = value
            return np.asarray(data, dtype="int64").astype(np.dtype(dtype)).reshape(shape)
        if key == "__nd_obj__":
            shape, data = value
            out = np.empty(len(data), dtype=object)
            out[:] = [_decode_state(v) for v in data]
            return out.reshape(shape)
        if key == "__bytes__":
            return _base64.b64decode(value)
        if key == "__map__":
            return {_freeze(_decode_state(k)): _decode_state(v) for k, v in value}
        if key == "__tuple__":
            return tuple(_decode_state(v) for v in value)
        if key == "__float__":
            return float(value)
    return {k: _decode_state(v) for k, v in obj.items()}


def _freeze(key):
    return tuple(_freeze(k) for k in key) if isinstance(key, (list, tuple)) else key


def state_to_bytes(obj) -> bytes:
    """`obj` (dictionaries, lists, tuples, arrays, numbers, text, bytes) as JSON bytes."""
    return json.dumps(_encode_state(obj), allow_nan=False).encode("utf-8")


def state_from_bytes(data):
    """The value `state_to_bytes` wrote."""
    if hasattr(data, "read"):
        data = data.read()
    return _decode_state(json.loads(data.decode("utf-8") if isinstance(data, bytes) else data))


def function_reference(func):
    """A JSON-ready reference to `func` when it can be imported back by name, else None
    (lambdas, nested functions and bound methods cannot)."""
    name = getattr(func, "__qualname__", None)
    module = getattr(func, "__module__", None)
    if not callable(func) or not name or not module or "<" in name or module == "__main__":
        return None
    if getattr(func, "__self__", None) is not None and not isinstance(func.__self__, type):
        return None
    from quilmarest.data.utils import serialize_function

    return serialize_function(func)
