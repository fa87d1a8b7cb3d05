"""Decision-tree classification coreset."""

from quilmarest.core.coreset._base import CoresetBase


class CoresetDTC(CoresetBase):
    """Decision-tree classification coreset."""

    _coreset_type = "classification"
    _possible_sensitivities = ["unified", "lightweight"]
