"""Stand-ins for the coreset class, the data manager and the chunk layer in tree tests."""

import numpy as np


class FakeCoreset:
    """A minimal coreset class: keeps its constructor keywords and a state dictionary."""

    _coreset_type = "unsupervised"

    def __init__(self, **params):
        self.params = params
        self.state = {"n": 0}
        self.cleared = False

    def to_dict(self, to_list=False, **_):
        return {"state": dict(self.state), "to_list": to_list}

    @classmethod
    def from_dict(cls, state, **params):
        obj = cls(**params)
        obj.state = dict(state.get("state", {})) if state else {}
        return obj

    def clear(self):
        self.cleared = True


class FakeClassificationCoreset(FakeCoreset):
    _coreset_type = "classification"


class FakeDataManager:
    n_features = 4
    n_instances = 100
    n_classes = 2

    def __init__(self):
        self.removed = []
        self.read_calls = []

    def remove(self, indexes):
        self.removed.append(indexes)

    def read_data(self, chunk_size):
        self.read_calls.append(chunk_size)
        return iter(())


class FakeLayer:
    """Stands in for the chunk layer where only the buffer questions matter."""

    def __init__(self, ids=None):
        self.ids = ids
        self.chunk_size = None

    def has_buffer(self):
        return self.ids is not None and len(self.ids) > 0

    def get_buffer(self):
        return (self.ids, np.zeros((len(self.ids), 2))) if self.has_buffer() else None

    def get_buffer_size(self):
        return len(self.ids) if self.has_buffer() else 0


class SensitivityCoreset(FakeCoreset):
    """Coreset double that the chunk layer can compute: sensitivities are the row norms."""

    def __init__(self, **params):
        super().__init__(**params)
        self.safe_mode = False
        self.sensitivities = None

    def compute_sensitivities(self, X, y=None, w=None):
        self.sensitivities = np.linalg.norm(np.asarray(X, dtype=float), axis=1)

    def to_dict(self, to_list=False, with_important=False, use_keep_selected_only=True, **_):
        sens = self.sensitivities
        if sens is not None and to_list:
            sens = sens.tolist()
        return {"state": {"sensitivities": sens}, "to_list": to_list}

    @classmethod
    def from_dict(cls, state, **params):
        obj = super().from_dict(state, **params)
        sens = obj.state.get("sensitivities")
        obj.sensitivities = None if sens is None else np.asarray(sens, dtype=float)
        return obj
