"""The services: `CoresetTreeServiceDTC`, `CoresetTreeServiceDTR`, `CoresetTreeServiceSVD`,
`CoresetTreeServiceAnalytics` (from `quilmarest.services.coreset_tree`, loaded on first use), and
`DamagedSaveError`, the error of loading a damaged or incomplete saved service."""

from quilmarest._lazy import lazy_names

__all__ = ["CoresetTreeService", "CoresetTreeServiceDTC", "CoresetTreeServiceDTR",
           "CoresetTreeServiceSVD", "CoresetTreeServiceAnalytics"]

# loaded on first use; the outside libraries of the services' data are loaded with the package
__getattr__, __dir__ = lazy_names(
    globals(), {**dict.fromkeys(__all__ + ["_SERVICES"], "coreset_tree"),
                "DamagedSaveError": "_savedir"},
    modules=("coreset_tree", "_savedir"), outside=("numpy", "pandas"))
