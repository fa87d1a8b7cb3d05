
"""Coreset classes."""

import importlib

# class -> module of this package that defines it. Loaded on first use: a module of this package
# imported first (by one thread, while another imports the package) never waits for the package
# while the package waits for it.
_CLASSES = {
    "CoresetDTC": "coreset_dtc",
    "CoresetDTR": "coreset_dtr",
    "CoresetSVD": "coreset_pca",
    "CoresetAnalytics": "coreset_analytics",
}
# modules of this package its attributes name
_MODULES = ("coreset_dtc", "coreset_dtr", "coreset_pca", "coreset_analytics", "_base",
            "_cleaning", "_dtcwork", "common")

__all__ = list(_CLASSES) + ["common", "coreset_analytics", "coreset_dtc", "coreset_dtr",
                            "coreset_pca"]


def __getattr__(name):
    if name in _CLASSES:
        return getattr(importlib.import_module(f"{__name__}.{_CLASSES[name]}"), name)
    if name in _MODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_CLASSES) | set(_MODULES))
