"""data manager helpers."""

from typing import TypeVar


class DataManagerBase:
    """Abstract store of the samples of a tree: served by index, by node and in chunks."""

    n_instances = None
    n_features = None
    n_classes = None
    verbose = 0
    n_jobs = None


DataManagerT = TypeVar("DataManagerT", bound=DataManagerBase)
