"""The services: `CoresetTreeServiceDTC`, `CoresetTreeServiceDTR`, `CoresetTreeServiceSVD`,
`CoresetTreeServiceAnalytics` (from `quilmarest.services.coreset_tree`, loaded on first use), and
`DamagedSaveError`, the error of loading a damaged or incomplete saved service."""

from quilmarest.services._savedir import DamagedSaveError  # noqa: F401
from quilmarest.services.coreset_tree import _SERVICES

__all__ = list(_SERVICES)


def __getattr__(name):
    if name in _SERVICES:
        from quilmarest.services import coreset_tree

        return getattr(coreset_tree, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_SERVICES))
