
"""Coreset classes."""

from quilmarest._lazy import lazy_names

__all__ = ["CoresetDTC", "CoresetDTR", "CoresetSVD", "CoresetAnalytics", "common",
           "coreset_analytics", "coreset_dtc", "coreset_dtr", "coreset_pca"]

# class -> module of this package that defines it, loaded on first use; the outside libraries
# the coreset classes compute with are loaded with the package
__getattr__, __dir__ = lazy_names(globals(), {
    "CoresetDTC": "coreset_dtc",
    "CoresetDTR": "coreset_dtr",
    "CoresetSVD": "coreset_pca",
    "CoresetAnalytics": "coreset_analytics",
}, modules=("coreset_dtc", "coreset_dtr", "coreset_pca", "coreset_analytics", "_base",
            "_cleaning", "_dtcwork", "common"),
    outside=("numpy", "pandas", "scipy.sparse", "sklearn.cluster", "sklearn.utils.extmath"))
