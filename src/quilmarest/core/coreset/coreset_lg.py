"""core coreset coreset_lg helpers."""

import numpy as np
from scipy import sparse

from quilmarest.core._chunkwork import logistic_sensitivity as _logistic_sensitivity
from quilmarest.core.coreset._base import CoresetBase


class CoresetLG(CoresetBase):
    """Logistic-regression classification coreset.

    "unified" (default): a row's sensitivity is the root of its weighted leverage among the
    rows with an intercept column, plus a share by weight; "lightweight": half by weight,
    half by squared distance from the weighted mean. Both follow the row weights, so a row
    standing for many rows is drawn as often as those rows would be."""

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight"]
    _calibrate_weights = True

    def __init__(self, coreset_size=None, replace=False, *, random_state=None,
                 algorithm="unified", **sensitivity_kwargs):
        super().__init__(coreset_size, replace, random_state=random_state)
        if algorithm not in self._possible_sensitivities:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        self.is_classification = True
        self._algorithm = algorithm
        # further settings (the cleaning tree's "solver") are kept and do not change the values
        self.sensitivity_kwargs = sensitivity_kwargs

    def sensitivity(self, X, y=None, w=None):
        if self.algorithm not in self._possible_sensitivities:
            raise ValueError(f"Sensitivity must be in {self._possible_sensitivities}")
        if sparse.issparse(X):
            X = X.toarray()
        X = np.asarray(X, dtype=np.float64)
        if X.ndim == 1:
            X = X.reshape(-1, 1)
        return _logistic_sensitivity(X, w, self.algorithm == "lightweight")
