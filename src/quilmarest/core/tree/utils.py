"""core tree utils helpers."""

import math
import os
import time

import numpy as np

# Share of the free memory a batch of rows may take.
_MEMORY_SHARE = 0.5
# Memory headroom factor of a chunk: its preprocessing and sensitivities need extra copies.
_CHUNK_MEMORY_FACTOR = 8
_MIN_CHUNK_SIZE = 1000
# Rows a proposed chunk has at least when the data seen allow a tenth of them: below this a
# chunk's fixed cost (its node, its coreset's set-up, its write) outweighs the work on its rows.
_EFFICIENT_CHUNK_SIZE = 20_000
_MAX_CHUNK_SIZE = 1_000_000
_CORESET_SHARE = 0.1


def is_simple_chunk_size(chunk_size):
    """True when `chunk_size` is a plain positive row count."""
    if isinstance(chunk_size, (bool, np.bool_)):
        return False
    return isinstance(chunk_size, (int, np.integer)) and bool(chunk_size > 0)


def check_chunk_size(chunk_size, name="chunk_size"):
    """Refuse a chunk size that is not None, 0 (each batch is one chunk) or a positive int."""
    if chunk_size is None:
        return
    if isinstance(chunk_size, (bool, np.bool_)) or not isinstance(chunk_size, (int, np.integer)):
        raise TypeError(f"Argument '{name}' has incorrect type (expected int, got "
                        f"{type(chunk_size).__name__})")
    if chunk_size < 0:
        raise ValueError(f"{name} must be a positive number of rows, or 0 to make every batch "
                         f"one chunk; got {chunk_size}")


def _is_whole_batch(chunk_size):
    return (isinstance(chunk_size, (int, np.integer)) and not isinstance(chunk_size, (bool, np.bool_))
            and chunk_size == 0)


# (monotonic time, bytes) of the last reading of the memory available: the readiness tests of
# a parallel build's tasks ask for it at every claim, and a reading a tenth of a second old
# serves them as well
_AVAILABLE = [(-1.0, 0)]
_AVAILABLE_FOR = 0.1


def _available_memory():
    """Bytes of memory available now (MemAvailable on Linux, else free physical pages), read
    at most every `_AVAILABLE_FOR` seconds."""
    at, value = _AVAILABLE[0]
    now = time.monotonic()
    if 0.0 <= now - at < _AVAILABLE_FOR:
        return value
    value = _read_available_memory()
    _AVAILABLE[0] = (now, value)
    return value


def _read_available_memory():
    try:
        # the raw bytes, searched once (the file is a few kilobytes)
        fd = os.open("/proc/meminfo", os.O_RDONLY)
        try:
            text = os.read(fd, 1 << 16)
        finally:
            os.close(fd)
        key = b"MemAvailable:"
        at = text.find(key)
        if at >= 0:
            return int(text[at + len(key):text.index(b"\n", at)].split()[0]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 4 * 2**30


def _total_memory():
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return _available_memory()


def evaluate_max_batch_size(n_features, available=False, dtype="float32", max_memory_gb=None):
    """Number of rows of `n_features` columns of `dtype` that fit in memory.

    `available` true measures the memory free now, else the machine's total memory;
    `max_memory_gb`, when given, caps the memory used.
    """
    mem = _available_memory() if available else _total_memory()
    if max_memory_gb:
        mem = min(mem, float(max_memory_gb) * 2**30)
    try:
        itemsize = np.dtype(dtype).itemsize
    except TypeError:
        itemsize = 4
    row_bytes = max(int(n_features or 1), 1) * itemsize
    return max(int(mem * _MEMORY_SHARE // row_bytes), 1)


def calc_chunks_params(
    chunk_size=None,
    coreset_size=None,
    n_instances=None,
    buffer_size=None,
    n_features=None,
    n_classes=None,
    max_memory_gb=None,
    dtype="float32",
    class_size_exists=False,
):
    """Propose the chunk size and the coreset size per tree purpose.

    Returns (chunk_size, {"training": size, "cleaning": size}, max_rows) where max_rows is
    the number of rows a chunk may have to fit in memory.
    """
    max_rows = max(
        evaluate_max_batch_size(n_features, available=False, dtype=dtype, max_memory_gb=max_memory_gb)
        // _CHUNK_MEMORY_FACTOR,
        1,
    )
    # Rows of one chunk: the chunk size, or the batch at hand when every batch is one chunk.
    if is_simple_chunk_size(chunk_size):
        new_chunk_size = chunk_rows = int(chunk_size)
    elif _is_whole_batch(chunk_size):
        new_chunk_size = 0
        chunk_rows = int(buffer_size or n_instances or _MIN_CHUNK_SIZE)
    else:
        n = n_instances or buffer_size or _MIN_CHUNK_SIZE
        # About sqrt(n) chunks of about sqrt(n) rows, but chunks of a tenth of the rows up to
        # an efficient size (n is often just the first batch), within sane bounds.
        proposal = int(math.ceil(math.sqrt(n) * 10))
        proposal = max(proposal, min(int(n) // 10, _EFFICIENT_CHUNK_SIZE))
        proposal = max(min(proposal, int(n)), min(_MIN_CHUNK_SIZE, int(n)))
        new_chunk_size = chunk_rows = max(min(proposal, _MAX_CHUNK_SIZE, max_rows), 1)
    if coreset_size is not None:
        sizes = {"training": coreset_size, "cleaning": coreset_size}
    elif class_size_exists:
        sizes = {"training": None, "cleaning": None}
    else:
        base = max(int(chunk_rows * _CORESET_SHARE), 1)
        if n_classes:
            base = max(base, int(n_classes) * 2)
        base = min(base, chunk_rows)
        sizes = {"training": base, "cleaning": base}
    return new_chunk_size, sizes, max_rows


def process_features(X, feature_names=None, features=None):
    """Select `features` (names or positions) from the columns of X.

    Called as process_features(X, data_manager, names) it lays the columns of X, named by
    `names`, out in the data manager's feature order instead (see `_features_for_manager`).
    """
    if hasattr(feature_names, "features_cols"):
        return _features_for_manager(X, feature_names, features)
    if features is None:
        return X
    if feature_names is not None:
        names = list(feature_names)
        positions = [f if isinstance(f, (int, np.integer)) else names.index(f) for f in features]
    else:
        positions = list(features)
    return np.asarray(X)[:, positions]


def get_parent_nodes_for_leaf(leaf_factor, leaf_index):
    """The parents (level, index) whose group of leaves ends at leaf `leaf_index`.

    The leaf completes the parent at level L, index i when it is the last of the leaves
    i * leaf_factor**L .. (i + 1) * leaf_factor**L - 1, so every parent is named by exactly one
    leaf; levels are listed upward.
    """
    k = int(leaf_factor)
    if k < 2:
        raise ValueError(f"leaf_factor must be at least 2, got {leaf_factor}")
    n = int(leaf_index) + 1
    level, span = 1, k
    while n % span == 0:
        yield level, n // span - 1
        level += 1
        span *= k


def _features_for_manager(X, data_manager, names):
    """The columns of X, named by `names`, in the data manager's feature order: a matrix of one
    column per feature of the manager, NaN in the columns that `names` leaves out."""
    from quilmarest.data._prep import stored_feature_rows

    X = np.asarray(X)
    if X.ndim == 1:
        X = X.reshape(-1, 1) if names is not None and len(names) == 1 else X.reshape(1, -1)
    if X.ndim != 2:
        raise ValueError(f"Features must be a 2-d array, got {X.ndim} dimensions")
    cols = list(data_manager.features_cols or [])
    if names is None:
        if cols and X.shape[1] != len(cols):
            raise ValueError(
                f"{X.shape[1]} feature columns given, the data has {len(cols)} features")
        return stored_feature_rows(X, cols or [f"f{j}" for j in range(X.shape[1])])
    names = list(names)
    if len(names) != X.shape[1]:
        raise ValueError(f"{len(names)} feature names given for {X.shape[1]} feature columns")
    if len(set(names)) != len(names):
        raise ValueError("Feature names must not repeat")
    if cols:
        unknown = [n for n in names if n not in cols]
        if unknown:
            raise ValueError(f"Unknown feature names: {unknown}")
    # the values are checked before any of them is written
    X = stored_feature_rows(X, names)
    if not cols:
        return X
    out = np.full((X.shape[0], len(cols)), np.nan, dtype=np.result_type(X.dtype, np.float64))
    out[:, [cols.index(n) for n in names]] = X
    return out
