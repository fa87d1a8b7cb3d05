
from .coreset_analytics import CoresetAnalytics  # noqa: F401
