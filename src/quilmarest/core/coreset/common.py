"""core coreset common helpers."""

import numbers

import numpy as np


def is_int(value) -> bool:
    """True for integers (Python or NumPy), False for booleans."""
    return isinstance(value, (numbers.Integral, np.integer)) and not isinstance(value, (bool, np.bool_))


def is_percent(value) -> bool:
    """True for a float strictly between 0 and 1."""
    return isinstance(value, (float, np.floating)) and 0 < value < 1


def fairness_policy_adaptor_cleaning(size, classes, class_size=None):
    """Per-class cleaning sizes: the given class sizes, the rest shared out evenly."""
    class_size = dict(class_size or {})
    rest = [c for c in classes if c not in class_size]
    if rest:
        left = max(0, int(size) - sum(class_size.values()))
        share, extra = divmod(left, len(rest))
        for i, c in enumerate(rest):
            class_size[c] = share + (1 if i < extra else 0)
    return class_size
