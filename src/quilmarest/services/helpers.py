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
#
# Numeric arrays are stored apart from the structure, as compressed bytes rather than numbers
# in text: integers as differences of neighbours (sorted ids become small numbers), floats
# with their bytes regrouped by position (signs and exponents lie together), then deflated.
# An array met again with the same content is stored once. A document of this form carries
# its format number; one without it (arrays as lists or raw base64) is the earlier form and
# still loads.

import base64 as _base64
import hashlib as _hashlib
import zlib as _zlib

from quilmarest.data import _tagged
from quilmarest.services._savedir import DamagedSaveError

STATE_FORMAT = 2
_FORMAT_KEY = "__quilmarest_state_format__"


def _shuffled(data):
    """The bytes of `data` grouped by their position within an element."""
    size = data.dtype.itemsize
    return data.view(np.uint8).reshape(-1, size).T.tobytes() if size > 1 else data.tobytes()


def _unshuffled(raw, dtype):
    size = dtype.itemsize
    if size == 1:
        return np.frombuffer(raw, dtype=dtype).copy()
    return np.frombuffer(raw, dtype=np.uint8).reshape(size, -1).T.copy().view(dtype).reshape(-1)


def _pack(arr):
    """(filter, bytes) of a numeric array: integers as the differences of neighbours in the
    narrowest integer type that holds them, floats as they are; both byte-shuffled."""
    data = np.ascontiguousarray(arr).reshape(-1)
    if data.dtype.kind in "iu" and data.size > 1:
        # differences in int64, wrapping on overflow; the running sum that reads them back
        # wraps the same way
        wide = data.astype(np.int64, copy=False)
        delta = np.subtract(wide[1:], wide[:-1])
        lo, hi = int(delta.min()), int(delta.max())
        narrow = next(t for t in (np.int8, np.int16, np.int32, np.int64)
                      if np.iinfo(t).min <= lo and hi <= np.iinfo(t).max)
        first = int(wide[0])
        return ["delta", np.dtype(narrow).str, first], _shuffled(delta.astype(narrow))
    if data.dtype.kind in "fc" and data.size > 1:
        return ["shuffle"], _shuffled(data)
    return ["raw"], data.tobytes()


# Deflate expands no input more than about 1032 times: a blob that claims more is damaged.
_MAX_INFLATION = 1032
_INFLATE_STEP = 1 << 24
_INFLATE_PIECE = 1 << 20


class DamagedStateError(DamagedSaveError):
    """A saved service state whose arrays do not match what its document declares."""


def _raw_size(dtype, shape, filt):
    """The bytes a blob of `dtype` and `shape` inflates to under the filter `filt`."""
    if not isinstance(shape, list) or not all(isinstance(n, int) and not isinstance(n, bool)
                                              and n >= 0 for n in shape):
        raise DamagedStateError(f"The saved service state declares an array of shape {shape!r}; "
                                f"the save is damaged")
    count = 1
    for n in shape:
        count *= n
    if filt[0] != "delta":
        return count * dtype.itemsize
    try:
        narrow = np.dtype(filt[1])
        ok = len(filt) == 3 and narrow.kind == "i" and count > 1
    except (TypeError, ValueError, IndexError):
        ok = False
    if not ok:
        raise DamagedStateError(f"The saved service state declares an array encoding {filt!r} "
                                f"it cannot hold; the save is damaged")
    return (count - 1) * narrow.itemsize


def _inflate(packed, expected):
    """The `expected` bytes that `packed` deflates; a stream that yields more or fewer bytes,
    or does not end where it should, is refused before more than `expected` bytes are made.
    The input goes in by pieces, so what is left of it is never copied whole."""
    if expected > _MAX_INFLATION * len(packed) + 64:
        raise DamagedStateError(f"A saved array declares {expected} bytes from {len(packed)} "
                                f"compressed bytes, more than any deflated data holds; the save "
                                f"is damaged")
    out = np.empty(expected, dtype=np.uint8)  # pages are taken only as they are written
    view = memoryview(out)
    packed = memoryview(packed)
    pos = start = 0
    inflater = _zlib.decompressobj()
    try:
        for start in range(0, len(packed), _INFLATE_PIECE):
            data = packed[start:start + _INFLATE_PIECE]
            while data:
                chunk = inflater.decompress(data, min(expected - pos, _INFLATE_STEP) + 1)
                if pos + len(chunk) > expected:
                    raise DamagedStateError(f"A saved array inflates past the {expected} bytes "
                                            f"its document declares; the save is damaged")
                view[pos:pos + len(chunk)] = chunk
                pos += len(chunk)
                data = inflater.unconsumed_tail
                if inflater.eof:
                    break
            if inflater.eof:
                break
    except _zlib.error as e:
        raise DamagedStateError(f"A saved array cannot be inflated ({e}); the save is "
                                f"damaged") from None
    if pos != expected or not inflater.eof or inflater.unused_data or \
            start + _INFLATE_PIECE < len(packed):
        raise DamagedStateError(f"A saved array inflates to {pos} bytes where its document "
                                f"declares {expected}; the save is damaged")
    return out


def _unpack(blob, side):
    try:
        dtype, shape, filt, where = blob
        dtype = np.dtype(dtype)
        if dtype.kind not in "biufc" or not isinstance(filt, list) or not filt:
            raise TypeError
    except (TypeError, ValueError):
        raise DamagedStateError("The saved service state lists an array wrongly; the save is "
                                "damaged") from None
    expected = _raw_size(dtype, shape, filt)
    if isinstance(where, str):
        packed = _base64.b64decode(where)
    else:
        if side is None:
            raise ValueError("The saved service state keeps its arrays in a separate file, "
                             "which was not found")
        start, length = where
        packed = side[start:start + length]
        if len(packed) != length:
            raise ValueError("The file of the saved service state's arrays is cut short")
    raw = _inflate(packed, expected)
    if filt[0] == "delta":
        _, narrow, first = filt
        delta = _unshuffled(raw, np.dtype(narrow)).astype(np.int64)
        out = np.empty(len(delta) + 1, dtype=np.int64)
        out[0] = first
        np.cumsum(delta, out=out[1:])
        out[1:] += first
        out = out.astype(dtype)
    elif filt[0] == "shuffle":
        out = _unshuffled(raw, dtype)
    elif filt[0] == "raw":
        out = np.frombuffer(raw, dtype=dtype).copy()
    else:
        raise ValueError(f"Unknown array encoding {filt[0]!r} in the saved service state")
    return out.reshape(shape)


class _Arrays:
    """The numeric arrays of one document, each distinct content once: deflated (on several
    threads, in `finish`) into `side` (a bytearray, for a file beside the document) or,
    without it, into the document as base64 text."""

    def __init__(self, side=None):
        self.blobs = []
        self.side = side
        self._index = {}
        self._raw = []

    def add(self, arr):
        filt, raw = _pack(arr)
        key = (arr.dtype.str, arr.shape, str(filt), _hashlib.blake2b(raw, digest_size=16).digest())
        ref = self._index.get(key)
        if ref is None:
            ref = self._index[key] = len(self.blobs)
            self.blobs.append([arr.dtype.str, list(arr.shape), filt, None])
            self._raw.append(raw)
        return {"__arr__": ref}

    def finish(self):
        from quilmarest.common import PackageThreadPool, interpreter_exiting

        def deflate(raw):
            return _zlib.compress(raw, 1)

        workers = max(1, min(8, os.cpu_count() or 1, len(self._raw)))
        if interpreter_exiting():
            packed = [deflate(raw) for raw in self._raw]
        else:
            with PackageThreadPool(max_workers=workers) as pool:
                packed = list(pool.map(deflate, self._raw))
        self._raw = []
        for blob, data in zip(self.blobs, packed):
            if self.side is None:
                blob[3] = _base64.b64encode(data).decode("ascii")
            else:
                blob[3] = [len(self.side), len(data)]
                self.side += data


def _encode_state(obj, arrays=None):
    def enc(v):
        return _encode_state(v, arrays)

    if isinstance(obj, np.ndarray):
        if obj.dtype.kind in "biufc" and not obj.dtype.hasobject:
            if arrays is not None:
                return arrays.add(obj)
            data = np.ascontiguousarray(obj)
            return {"__nd__": [data.dtype.str, list(data.shape),
                               _base64.b64encode(data.tobytes()).decode("ascii")]}
        if obj.dtype.kind in "U":
            return {"__nd_str__": [obj.dtype.str, list(obj.shape), obj.ravel().tolist()]}
        if obj.dtype.kind == "M" or obj.dtype.kind == "m":
            return {"__nd_time__": [obj.dtype.str, list(obj.shape),
                                    obj.astype("int64").ravel().tolist()]}
        return {"__nd_obj__": [list(obj.shape), [enc(v) for v in obj.ravel().tolist()]]}
    if isinstance(obj, np.generic):
        return enc(obj.item())
    if isinstance(obj, (bytes, bytearray)):
        return {"__bytes__": _base64.b64encode(bytes(obj)).decode("ascii")}
    if isinstance(obj, dict):
        if all(isinstance(k, str) for k in obj) and not any(k.startswith("__") for k in obj):
            return {k: enc(v) for k, v in obj.items()}
        return {"__map__": [[enc(k), enc(v)] for k, v in obj.items()]}
    if isinstance(obj, tuple):
        return {"__tuple__": [enc(v) for v in obj]}
    if isinstance(obj, (list, set, frozenset)):
        return [enc(v) for v in obj]
    if isinstance(obj, float) and not np.isfinite(obj):
        return {"__float__": repr(obj)}
    if obj is None or isinstance(obj, (bool, int, float, str)):
        return obj
    tagged = _tagged.tag(obj, enc)
    if tagged is not None:
        return tagged
    if isinstance(obj, os.PathLike):
        return os.fspath(obj)
    if hasattr(obj, "to_dict") and callable(obj.to_dict) and not isinstance(obj, type):
        return enc(obj.to_dict())
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        return enc({f.name: getattr(obj, f.name) for f in dataclasses.fields(obj)})
    raise TypeError(f"Cannot save a value of type {type(obj).__name__} in the service state")


def _decode_state(obj, arrays=None):
    if isinstance(obj, list):
        return [_decode_state(v, arrays) for v in obj]
    if not isinstance(obj, dict):
        return obj
    if len(obj) == 1:
        (key, value), = obj.items()
        if key == "__arr__" and arrays is not None:
            return arrays(value)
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
            out[:] = [_decode_state(v, arrays) for v in data]
            return out.reshape(shape)
        if key == "__bytes__":
            return _base64.b64decode(value)
        if key == "__map__":
            return {_freeze(_decode_state(k, arrays)): _decode_state(v, arrays) for k, v in value}
        if key == "__tuple__":
            return tuple(_decode_state(v, arrays) for v in value)
        if key == "__float__":
            return float(value)
        if key in _tagged.TAGS:
            return _tagged.untag(key, value, lambda v: _decode_state(v, arrays))
    return {k: _decode_state(v, arrays) for k, v in obj.items()}


def encode_value(obj):
    """`obj` as a JSON-ready value whose types come back through `decode_value`: text keys
    stay text, other keys, tuples, bytes, arrays and pandas scalars are tagged."""
    return _encode_state(obj)


def decode_value(obj):
    """The value `encode_value` gave (plain JSON values come back as they are)."""
    return _decode_state(obj)


def _freeze(key):
    return tuple(_freeze(k) for k in key) if isinstance(key, (list, tuple)) else key


def state_to_bytes(obj, side=None) -> bytes:
    """`obj` (dictionaries, lists, tuples, arrays, numbers, text, bytes) as JSON bytes, its
    numeric arrays compressed apart from the structure: appended to `side` (a bytearray to be
    stored beside the document) when given, else inside the document."""
    arrays = _Arrays(side)
    body = _encode_state(obj, arrays)
    arrays.finish()
    doc = {_FORMAT_KEY: STATE_FORMAT, "arrays": arrays.blobs, "state": body}
    return json.dumps(doc, allow_nan=False, separators=(",", ":")).encode("utf-8")


def state_from_bytes(data, side=None):
    """The value `state_to_bytes` wrote (with the bytes of `side` it filled, when it was
    given one); also the earlier form, without compressed arrays."""
    if hasattr(data, "read"):
        data = data.read()
    doc = json.loads(data.decode("utf-8") if isinstance(data, bytes) else data)
    if not isinstance(doc, dict) or _FORMAT_KEY not in doc:
        return _decode_state(doc)
    version = doc[_FORMAT_KEY]
    if version != STATE_FORMAT:
        raise ValueError(f"The saved service state has format {version!r}; this version of "
                         f"quilmarest reads formats 1 and {STATE_FORMAT}. Load it with the "
                         f"version that saved it.")
    blobs = doc["arrays"]
    side = None if side is None else memoryview(side)
    decoded = {}

    def array(ref):
        # Every reference gets its own array, as each did before it was saved.
        arr = decoded.get(ref)
        if arr is None:
            arr = decoded[ref] = _unpack(blobs[ref], side)
            return arr
        return arr.copy()

    return _decode_state(doc["state"], array)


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
