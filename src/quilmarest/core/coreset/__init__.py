
"""Coreset classes."""

from .coreset_dtc import CoresetDTC  # noqa: E402
from .coreset_dtr import CoresetDTR  # noqa: E402
from .coreset_pca import CoresetSVD  # noqa: E402
from .coreset_analytics import CoresetAnalytics  # noqa: F401
