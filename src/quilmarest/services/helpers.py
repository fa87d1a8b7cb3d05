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
