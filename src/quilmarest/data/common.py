"""data common helpers."""

from typing import Any, NamedTuple


class Dataset(NamedTuple):
    """One batch of samples: ids, features, targets, weights, per-sample properties."""

    ind: Any = None
    X: Any = None
    y: Any = None
    sample_weight: Any = None
    props: Any = None
