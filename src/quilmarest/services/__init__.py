"""The services: `CoresetTreeServiceDTC`, `CoresetTreeServiceDTR`, `CoresetTreeServiceSVD`,
`CoresetTreeServiceAnalytics` (from `quilmarest.services.coreset_tree`, loaded on first use), and
`DamagedSaveError`, the error of loading a damaged or incomplete saved service."""

import importlib

# Nothing of this package is imported here: a module of it imported first (by one thread, while
# another imports the package) never waits for the package while the package waits for it.
__all__ = ["CoresetTreeService", "CoresetTreeServiceDTC", "CoresetTreeServiceDTR",
           "CoresetTreeServiceSVD", "CoresetTreeServiceAnalytics"]
# modules of this package its attributes name
_MODULES = ("coreset_tree", "_savedir")


def __getattr__(name):
    if name in __all__ or name == "_SERVICES":
        return getattr(importlib.import_module(f"{__name__}.coreset_tree"), name)
    if name == "DamagedSaveError":
        return importlib.import_module(f"{__name__}._savedir").DamagedSaveError
    if name in _MODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__) | {"DamagedSaveError", "_SERVICES"}
                  | set(_MODULES))
