"""Saved tree data without the arrays a parent node repeats from its children.

A parent's rows are its children's selections: its build set, the input weights of its rows
and the pilot values its coreset keeps of them are its children's, laid end to end; and a
coreset's pilot values of its selection are a subset of those of its rows. Before a save, each
such array that equals what it can be made from is replaced by a note of how to make it; the
load makes it again from the children (level by level, leaves first). Nothing else changes:
an array is replaced only when it is exactly the one its note makes."""

import numpy as np

_NOTE = "__derived__"

# (where in the node dict, where in each child's node dict): a parent's array that is its
# children's arrays end to end.
_FROM_CHILDREN = (
    (("build_indexes",), ("indexes",)),
    (("preprocessed_indexes",), ("indexes",)),
    (("coreset", "data_weights"), ("weights",)),
    (("coreset", "pilot_rows"), ("coreset", "pilot_selected")),
)


def _get(node, path):
    for key in path:
        if not isinstance(node, dict) or key not in node:
            return None
        node = node[key]
    return node


def _set(node, path, value):
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value


def _joined(parts):
    if not parts or any(not isinstance(p, np.ndarray) for p in parts):
        return None
    if len({p.ndim for p in parts}) != 1 or len({p.dtype for p in parts}) != 1:
        return None
    try:
        return np.concatenate(parts, axis=-1)
    except ValueError:
        return None


def _selected(node):
    """The pilot values of a node's selection, made from those of its rows."""
    rows, idxs = _get(node, ("coreset", "pilot_rows")), _get(node, ("coreset", "idxs"))
    if not isinstance(rows, np.ndarray) or not isinstance(idxs, np.ndarray) \
            or idxs.dtype.kind not in "iu" or rows.ndim < 1:
        return None
    if len(idxs) and (idxs.min() < 0 or idxs.max() >= rows.shape[-1]):
        return None
    return rows[..., idxs]


def _same(a, b):
    return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype \
        and a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")


def _children(levels, level, index, factor):
    below = levels.get(level - 1) or []
    kids = below[index * factor:(index + 1) * factor]
    # a parent has a whole group of children
    return kids if len(kids) == factor and all(isinstance(k, dict) for k in kids) else None


def pack(tree_data, factor):
    """`tree_data` (its node dicts changed in place, never the nodes' arrays) with the arrays
    its notes stand for left out."""
    levels = (tree_data or {}).get("data")
    if not isinstance(levels, dict):
        return tree_data
    # made from the untouched dicts first, then replaced: every note reads whole children
    notes = []
    for level in sorted(levels):
        for index, node in enumerate(levels[level]):
            if not isinstance(node, dict):
                continue
            kids = _children(levels, level, index, factor) if level > 0 else None
            for path, child_path in _FROM_CHILDREN if kids else ():
                made = _joined([_get(k, child_path) for k in kids])
                if made is not None and _same(_get(node, path), made):
                    notes.append((node, path, {_NOTE: ["children", list(child_path)]}))
            if _same(_get(node, ("coreset", "pilot_selected")), _selected(node)):
                notes.append((node, ("coreset", "pilot_selected"), {_NOTE: ["selected"]}))
    for node, path, note in notes:
        _set(node, path, note)
    return tree_data


def _is_note(value):
    return isinstance(value, dict) and len(value) == 1 and _NOTE in value


def unpack(tree_data, factor):
    """`tree_data` with every noted array made again (in place)."""
    levels = (tree_data or {}).get("data")
    if not isinstance(levels, dict):
        return tree_data
    for level in sorted(levels):
        for index, node in enumerate(levels[level]):
            if isinstance(node, dict):
                _unpack_node(node, levels, level, index, factor)
    buffer = tree_data.get("buffer_node")
    if isinstance(buffer, dict):
        _unpack_node(buffer, {}, 0, 0, factor)
    return tree_data


def _unpack_node(node, levels, level, index, factor):
    for path, _ in _FROM_CHILDREN:
        note = _get(node, path)
        if not _is_note(note):
            continue
        kind, child_path = note[_NOTE]
        kids = _children(levels, level, index, factor) if level > 0 else None
        made = _joined([_get(k, tuple(child_path)) for k in kids]) if kids else None
        if kind != "children" or made is None:
            raise ValueError("The saved tree data refers to arrays of child nodes it does not "
                             "hold; the save is damaged")
        _set(node, path, made)
    note = _get(node, ("coreset", "pilot_selected"))
    if _is_note(note):
        made = _selected(node)
        if made is None:
            raise ValueError("The saved tree data refers to pilot values it does not hold; the "
                             "save is damaged")
        _set(node, ("coreset", "pilot_selected"), made)
