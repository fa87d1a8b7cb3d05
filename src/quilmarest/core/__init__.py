"""Core coreset classes and helpers."""

from quilmarest._lazy import lazy_names

# Coreset classes are loaded on first use so that importing a helper module stays light.
__getattr__, __dir__ = lazy_names(globals(), {"CoresetDTC": "coreset.coreset_dtc",
                                              "CoresetLG": "coreset.coreset_lg"})
