"""Coreset-tree services: decision-tree classification (`CoresetTreeServiceDTC`) and regression
(`CoresetTreeServiceDTR`), SVD (`CoresetTreeServiceSVD`) and analytics
(`CoresetTreeServiceAnalytics`), all on the outside `CoresetTreeService`."""

from quilmarest._lazy import lazy_names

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

__getattr__, __dir__ = lazy_names(globals(), _SERVICES)
