"""Estimator extensions."""


def __getattr__(name):
    if name == "WSVD":
        from .wsvd import WSVD

        return WSVD
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
