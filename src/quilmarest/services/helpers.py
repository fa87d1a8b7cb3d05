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
