"""TensorFlow data sets in the shapes users hold them, made into one flat frame.

`tensorflow_input` runs on the (data set, info) pair before TensorFlow Datasets' `as_dataframe`:
a data set of batches is unbatched, and elements that are tuples or single tensors get column
names (`as_dataframe` only takes dictionaries). `tensorflow_frame` runs on the frame it made:
every column whose cells are arrays of one shape becomes one scalar column per value.
TensorFlow is loaded already when these run (the data set comes from it)."""

import numpy as np
import pandas as pd

# Names of the members of a tuple element, by position: the features and the label of the
# usual (features, label) pair; further members are "item_2", "item_3", ...
TUPLE_NAMES = ("x", "label")
# The name of an element that is one tensor.
TENSOR_NAME = "x"

_BATCH_CLASSES = ("BatchDataset", "PaddedBatchDataset", "ParallelBatchDataset")


def tensorflow_input(dataset):
    """The (data set, info) pair with the data set unbatched and its elements named."""
    ds, info = dataset
    element_spec = getattr(ds, "element_spec", None)
    if element_spec is None or not callable(getattr(ds, "map", None)):
        return dataset
    if _batched(ds):
        ds = ds.unbatch()
        element_spec = ds.element_spec
    if isinstance(element_spec, dict):
        return ds, info
    if isinstance(element_spec, tuple):
        names = _member_names(element_spec, info)
        return ds.map(lambda *members: dict(zip(names, _members(members, len(names))))), info
    return ds.map(lambda value: {TENSOR_NAME: value}), info


def tensorflow_frame(frame):
    """`frame` with every column of equal-shape array cells split into scalar columns
    "<name>_0", "<name>_1", ... (row-major). Columns of arrays of differing shapes stay."""
    parts, split = {}, False
    for name in frame.columns:
        col = frame[name]
        block = _array_block(col)
        if block is None:
            _put(parts, name, col)
            continue
        split = True
        block = block.reshape(len(col), -1)
        for j in range(block.shape[1]):
            _put(parts, f"{name}_{j}", block[:, j])
    if not split:
        return frame
    return pd.DataFrame(parts, index=frame.index)


def _put(parts, name, values):
    if name in parts:
        raise ValueError(f"Column {name!r} of the TensorFlow data set clashes with a column "
                         f"made from splitting an array feature; rename one of them")
    parts[name] = values


def _array_block(col):
    """The column's cells stacked into one array (n, ...) when they are arrays of one shape
    with at least one dimension; else None."""
    if col.dtype != object or not len(col):
        return None
    first = col.iloc[0]
    if not isinstance(first, np.ndarray) or first.ndim == 0:
        return None
    try:
        return np.stack(col.to_numpy())
    except (ValueError, TypeError):
        return None


def _member_names(element_spec, info):
    n = len(element_spec)
    fields = getattr(element_spec, "_fields", None)
    if fields and all(isinstance(f, str) for f in fields):
        return tuple(fields)
    keys = getattr(info, "supervised_keys", None) if info is not None else None
    if isinstance(keys, (tuple, list)) and len(keys) == n and all(isinstance(k, str) for k in keys):
        return tuple(keys)
    return tuple(TUPLE_NAMES[i] if i < len(TUPLE_NAMES) else f"item_{i}" for i in range(n))


def _members(members, n):
    # A named tuple reaches `map` as one argument; a plain tuple as its members.
    if len(members) == 1 and n != 1:
        return tuple(members[0])
    return members


def _batched(ds):
    """True for a data set of batches: one made by a batching step (beneath steps that keep
    the elements as they are, such as prefetch), or one whose every component has an unknown
    leading dimension."""
    import tensorflow as tf

    element_spec = ds.element_spec
    d = ds
    while d is not None and getattr(d, "element_spec", None) == element_spec:
        if type(d).__name__.lstrip("_") in _BATCH_CLASSES:
            return True
        d = getattr(d, "_input_dataset", None)
    shapes = [getattr(s, "shape", None) for s in tf.nest.flatten(element_spec)]
    return bool(shapes) and all(s is not None and s.rank is not None and s.rank > 0
                                and s[0] is None for s in shapes)
