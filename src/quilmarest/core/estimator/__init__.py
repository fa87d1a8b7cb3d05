"""Sensitivity estimators built from coreset trees.

`SensitivityEstimatorUnified` serves trees of the unified algorithm: it keeps every statistic of
the estimation coreset (per-class cluster centres, sizes and costs, the pilot tree whose leaves
are the cells, with their class mixtures or target means) and scores a new row with the full
bound the tree used: uniform share, coverage (distance to its class's nearest centre, size of
that cluster) and hardness (the class impurity of its cell, or how far its target lies from
its cell's mean).

`SensitivityEstimatorLightweight` serves trees of the lightweight algorithms: it keeps only the
per-class mean, total weight and spread on the quantile scale (O(classes x features), no
clusters) and scores a new row by its class share and its squared distance to its class mean,
summed over the features or averaged per feature. It refuses a coreset whose statistics are
cluster-based, which it cannot represent.

Both rank the scores against the leaf sensitivities per class, give importance levels and adjust
their thresholds to drift as `SensitivityEstimatorBase` describes."""

import importlib

# Defined in `_base` and loaded on first use: a module of this package imported first (by one
# thread, while another imports the package) never waits for the package while the package
# waits for it.
__all__ = ["SensitivityEstimatorBase", "SensitivityEstimatorUnified",
           "SensitivityEstimatorLightweight"]


def __getattr__(name):
    if name in __all__ or name in ("_CLUSTER_STATE", "_base"):
        base = importlib.import_module(f"{__name__}._base")
        return base if name == "_base" else getattr(base, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(__all__) | {"_CLUSTER_STATE", "_base"})
