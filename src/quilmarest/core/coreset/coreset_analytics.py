"""Coreset of the analytics service: uniform sensitivities over the weighted rows."""

import numpy as np

from quilmarest.core.coreset._base import CoresetBase


class CoresetAnalytics(CoresetBase):
    """Unsupervised coreset whose sampling follows the row weights only."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["uniform"]
    _calibrate_weights = True

    def __init__(self, coreset_size=None, replace=False, *, random_state=None, **kwargs):
        super().__init__(coreset_size, replace, random_state=random_state)

    def sensitivity(self, X, y=None, w=None):
        n = X.shape[0] if hasattr(X, "shape") else len(X)  # sparse matrices have no len()
        return np.ones(n) if w is None else np.asarray(w, dtype=float).copy()
