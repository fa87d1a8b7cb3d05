"""Abstract coreset class (completed with the coreset algorithms)."""
from abc import ABC


class CoresetBase(ABC):
    """Base of every coreset class."""
