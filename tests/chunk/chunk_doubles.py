"""Test doubles for the chunk layer: a coreset class, a parent tree and a spy data manager."""
import threading

import numpy as np

from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory


class FakeCoreset:
    """Coreset double: records what it was given; sensitivities are the row norms."""

    _coreset_type = "unsupervised"
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.safe_mode = False
        self.safe_mode_at_compute = None
        self.sensitivities = None
        FakeCoreset.instances.append(self)

    def compute_sensitivities(self, X, y=None, w=None):
        self.safe_mode_at_compute = self.safe_mode
        self.seen = (X, y, w)
        self.sensitivities = np.linalg.norm(X, axis=1)
        return "ignored"

    def to_dict(self, with_important=False, to_list=False, sensi_only=False,
                use_keep_selected_only=True):
        return {
            "sensitivities": self.sensitivities,
            "kwargs": dict(self.kwargs),
            "with_important": with_important,
            "use_keep_selected_only": use_keep_selected_only,
        }


class FailingCoreset(FakeCoreset):
    def compute_sensitivities(self, X, y=None, w=None):
        raise RuntimeError("sensitivities failed")


class SpyParent:
    """Parent tree double: counts `update_build_params` and can set a new chunk size."""

    def __init__(self, layer=None, new_chunk_size=None):
        self.calls = 0
        self.layer = layer
        self.new_chunk_size = new_chunk_size
        self.buffer_sizes = []

    def update_build_params(self):
        self.calls += 1
        if self.layer is not None:
            self.buffer_sizes.append(self.layer.get_buffer_size())
            if self.new_chunk_size is not None:
                self.layer.chunk_size = self.new_chunk_size


class SpyDataManager(DataManagerMemory):
    """The in-memory data manager, recording the calls the chunk layer makes."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []
        self._calls_lock = threading.Lock()

    def _record(self, *call):
        with self._calls_lock:
            self.calls.append(call)

    def save_selected_samples_async(self, dataset, indices, node_id, is_buffer=False):
        self._record("save", indices, node_id, is_buffer)
        return super().save_selected_samples_async(dataset, indices, node_id, is_buffer=is_buffer)

    def get_by_nodes(self, node_ids, with_props=False):
        self._record("get_by_nodes", list(node_ids), with_props)
        return super().get_by_nodes(node_ids, with_props=with_props)

    def get_removed(self):
        self._record("get_removed")
        return super().get_removed()

    def cat_encoding_config_clear(self):
        self._record("cat_encoding_config_clear")
        return None


def make_batch(start, stop, n_features=3, y=True, weights=None, props=False, seed=0):
    rng = np.random.default_rng(seed + start)
    n = stop - start
    return Dataset(
        np.arange(start, stop),
        rng.random((n, n_features)),
        (np.arange(start, stop) % 3) if y else None,
        weights,
        np.arange(start, stop).reshape(-1, 1) * 10 if props else None,
    )


