"""Coreset tree package."""


def __getattr__(name):
    # TreeOptimizedFor lives in the compiled tree module; load it on first use.
    if name == "TreeOptimizedFor":
        from .tree import TreeOptimizedFor

        return TreeOptimizedFor
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
