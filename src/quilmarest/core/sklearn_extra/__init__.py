"""Estimator extensions."""

from quilmarest._lazy import lazy_names

__getattr__, __dir__ = lazy_names(globals(), {"WSVD": "wsvd"})
