
"""Core coreset classes and helpers."""


def __getattr__(name):
    # Coreset classes are loaded on first use so that importing a helper module stays light.
    if name == "CoresetDTC":
        from .coreset.coreset_dtc import CoresetDTC

        return CoresetDTC
    if name == "CoresetLG":
        from .coreset.coreset_lg import CoresetLG

        return CoresetLG
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
