"""Decision-tree classification coreset."""

import numpy as np

from quilmarest.core.coreset._base import CoresetBase


class CoresetDTC(CoresetBase):
    """Decision-tree classification coreset."""

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight"]

    def sensitivity(self, X, y=None, w=None):
        """Class-balanced sensitivity: every class gets the same total, shared by weight."""
        n = X.shape[0]
        w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64).ravel()
        if y is None:
            return w / max(w.sum(), np.finfo(np.float64).tiny)
        _, inverse = np.unique(np.asarray(y), return_inverse=True)
        totals = np.bincount(inverse, weights=w)
        return w / np.maximum(totals[inverse], np.finfo(np.float64).tiny)
