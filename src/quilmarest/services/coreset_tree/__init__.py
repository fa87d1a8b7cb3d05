"""Coreset-tree services: decision-tree classification (`CoresetTreeServiceDTC`) and regression
(`CoresetTreeServiceDTR`), SVD (`CoresetTreeServiceSVD`) and analytics
(`CoresetTreeServiceAnalytics`), all on the outside `CoresetTreeService`."""

import importlib

# service class -> module of this package that defines it (loaded on first use: the compiled
# service modules import this package's base module themselves)
_SERVICES = {
    "CoresetTreeService": "_base",
    "CoresetTreeServiceDTC": "dtc",
    "CoresetTreeServiceDTR": "dtr",
    "CoresetTreeServiceSVD": "svd",
    "CoresetTreeServiceAnalytics": "analytics",
}

__all__ = list(_SERVICES)


def __getattr__(name):
    if name in _SERVICES:
        return getattr(importlib.import_module(f"{__name__}.{_SERVICES[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_SERVICES))
