"""Stand-ins for the coreset class, chunk nodes and the worker pool in tree build tests."""

import contextlib
import threading

import numpy as np


class RecordingCoreset:
    """Coreset double: records the keywords of every build and selects the first rows."""

    _coreset_type = "unsupervised"
    builds = []

    def __init__(self, **params):
        self.params = params
        self.keep_selected_only = False
        self.safe_mode = False
        self.random_state = None
        self.idxs = None
        self.w = None
        self.weights = None
        self.select = params.get("select", 2)

    def build(self, X, y=None, w=None, new_state=None, from_coresets=None, **kwargs):
        RecordingCoreset.builds.append(dict(kwargs, X=X, y=y, w=w, new_state=new_state,
                                            from_coresets=from_coresets))
        n = min(self.select, X.shape[0])
        self.idxs = np.arange(n)
        self.weights = self.w = np.full(n, 2.0)
        return self

    def get_index_weights(self):
        return self.idxs, self.weights

    def to_dict(self, **_):
        return {}

    @classmethod
    def from_dict(cls, state, **params):
        return cls(**params)


class RecordingClassificationCoreset(RecordingCoreset):
    _coreset_type = "classification"


class FakeChunk:
    """Chunk node double with the members leaf insertion uses."""

    def __init__(self, n=4, start=0, node_id="c", y=None):
        from quilmarest.data.common import Dataset

        self.dset = Dataset(np.arange(start, start + n), np.arange(2 * n, dtype=float).reshape(n, 2), y)
        self.coresets = ["state0"]
        self.node_id = node_id
        self.indices = None
        self.saved = []

    def add_indices(self, indices):
        self.indices = indices if self.indices is None else np.concatenate([self.indices, indices])

    def save(self, data_manager, save_all=False):
        self.saved.append((data_manager, save_all))

    def is_buffer(self):
        return self.node_id == "buffer"


class FakeLock:
    def __init__(self):
        self.depth = 0
        self.entered = 0
        self._lock = threading.RLock()

    def acquire(self, *a, **k):
        self._lock.acquire()
        self.depth += 1
        self.entered += 1
        return True

    def release(self):
        self.depth -= 1
        self._lock.release()

    __enter__ = acquire

    def __exit__(self, *exc):
        self.release()


class FakePool:
    """Worker pool double: records queued tasks instead of running them."""

    def __init__(self, running=False):
        self.lock = FakeLock()
        self.dm_lock = FakeLock()
        self.queue = []
        self.running = running

    def __call__(self, *args, **kwargs):
        return self

    def add_to_queue(self, task, ready, priority, *args):
        self.queue.append((task, ready, priority, args))

    def has_running_tasks(self):
        return self.running


@contextlib.contextmanager
def nothing():
    yield
