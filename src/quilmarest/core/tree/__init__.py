"""Coreset tree package."""

from quilmarest._lazy import lazy_names

# TreeOptimizedFor lives in the compiled tree module; load it on first use.
__getattr__, __dir__ = lazy_names(globals(), {"TreeOptimizedFor": "tree"})
