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

# The base lies outside this package: a module of the package imported first (by one thread,
# while another imports the package) never waits for the package while the package waits for it.
from quilmarest.core._estimator_base import SensitivityEstimatorBase

# statistics that only the clustering-based bound needs
_CLUSTER_STATE = ("cov_centres", "cov_owner", "cov_size", "class_cost", "class_k",
                  "pilot_left", "pilot_right", "pilot_feature", "pilot_threshold", "pilot_roots",
                  "pilot_share", "cell_stats", "hard_total")


class SensitivityEstimatorUnified(SensitivityEstimatorBase):
    """Estimator of trees built with the unified coreset algorithm: keeps all statistics."""


class SensitivityEstimatorLightweight(SensitivityEstimatorBase):
    """Estimator of trees built with the lightweight coreset algorithms: keeps the class means
    and spreads only."""

    _dropped_state = _CLUSTER_STATE

    @classmethod
    def _check_record(cls, record):
        if "cov_centres" in record and "lw_mu" not in record:
            raise ValueError("The lightweight estimator needs a coreset computed with a "
                             "lightweight algorithm; use SensitivityEstimatorUnified")


__all__ = ["SensitivityEstimatorBase", "SensitivityEstimatorUnified",
           "SensitivityEstimatorLightweight"]
