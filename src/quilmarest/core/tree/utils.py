"""core tree utils helpers."""

import numpy as np


def is_simple_chunk_size(chunk_size) -> bool:
    """True when the chunk size is a plain, positive row count."""
    return isinstance(chunk_size, (int, np.integer)) and not isinstance(chunk_size, bool) and chunk_size > 0


def evaluate_max_batch_size(n_features, available=None, dtype="float32") -> int:
    """A row count whose feature matrix fits in `available` bytes (all memory when None)."""
    itemsize = np.dtype(dtype).itemsize
    if available is None:
        available = 1 << 30
    return max(1, int(available // max(1, int(n_features) * itemsize)))


def process_features(X, feature_names=None, features=None):
    """Select `features` (names or positions) from the columns of X."""
    if features is None:
        return X
    if feature_names is not None:
        positions = [list(feature_names).index(f) if not isinstance(f, (int, np.integer)) else f for f in features]
    else:
        positions = list(features)
    return np.asarray(X)[:, positions]
