"""Abstract coreset class (completed with the coreset algorithms)."""
from abc import ABC


class CoresetBase(ABC):
    """Base of every coreset class."""

import numpy as np


def unique(arr, return_counts=False):
    """Distinct values of an array (and their counts)."""
    return np.unique(arr, return_counts=return_counts)
