"""core coreset coreset_lg helpers."""

from quilmarest.core.coreset._base import CoresetBase


class CoresetLG(CoresetBase):
    """Logistic-regression classification coreset."""

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight"]
