"""Decision-tree regression coreset.

A regression tree (or a boosted ensemble of them) is a piecewise-constant model over a
partition of the feature space; its squared loss on a cell is the target's weighted spread
around the cell's mean. The sensitivity of a row for such a model is bounded, as for k-means
in the joint feature-target space, by its share of the loss of a good piecewise-constant
solution plus one over the weight of its cell (Feldman and Langberg, "A Unified Framework for
Approximating and Clustering Data", STOC 2011; for trees of signals, Jubran, Sanches Shayda,
Newman and Feldman, "Coresets for Decision Trees of Signals", NeurIPS 2021). The bound is
computed as the decision-tree coreset computes it (`CoresetDTC`), with the target taking the
place of the classes:

* uniform: the row's share of the data (bounded weights, unbiased means);
* coverage: the target is cut into weighted quantile strata, and each stratum gets
  sensitivity sampling over its own k-means++ clustering of the features on a per-column
  quantile scale: far rows and rare regions, also in the tails of the target;
* hardness: the residual of each row under a small boosted regression model that did not see
  the row (squared loss; the tree's stream pilot, or the node's own cross-fitted one), as
  `CoresetDTC` computes it: rows a fit misses most are drawn most, and the squared residual is
  kept per row for cleaning. With `enable_estimation` the hardness is measured as before
  estimation existed: each row's distance from its cell's mean target in a shallow regression
  tree (Ting and Brochu, "Optimal Subsampling with Influence Functions", NeurIPS 2018).

The algorithms "lightweight" and "lightweight_per_feature" keep the uniform share and the
distance to the stratum mean only. With `enable_estimation` the fitted statistics are kept,
unseen rows are scored against them, and `union` merges the statistics of several coresets."""

import numpy as np

from quilmarest.core.numpy_extra import unique
from quilmarest.core.coreset.coreset_dtc import CoresetDTC


def fast_1dim_unique(arr):
    """Sorted distinct values of a one-dimensional array."""
    return unique(np.asarray(arr).ravel())


class CoresetDTR(CoresetDTC):
    """Coreset for regression with decision trees and gradient-boosted trees."""

    _coreset_type = "regression"
    _target_is_regression = True
    # a cell's mean target, which rows are measured from, wants more rows than a class mix
    _n_cells = 128
    _pilot_min_rows = 40

    def __init__(self, coreset_size=None, replace=False, *, random_state=None, algorithm="unified",
                 enable_estimation=False, k=16, n_cells=None, n_strata=4, dtype=None,
                 solver=None):
        super().__init__(coreset_size, replace, random_state=random_state, algorithm=algorithm,
                         enable_estimation=enable_estimation, k=k, n_cells=n_cells, dtype=dtype,
                         solver=solver)
        if not isinstance(n_strata, (int, np.integer)) or isinstance(n_strata, bool) \
                or n_strata < 1:
            raise ValueError(f"`n_strata` must be a positive int, found {n_strata!r}")
        self.n_strata = int(n_strata)
        self.sensitivity_kwargs.pop("class_weight", None)
        self.sensitivity_kwargs.update(n_strata=self.n_strata)
