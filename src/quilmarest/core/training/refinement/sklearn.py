"""Leaf refinement of scikit-learn regression trees from a refinement sample."""

import numpy as np


def refine_tree(model, X, y, sample_weight=None):
    """Set every leaf of a fitted regression tree that refinement rows reach to their
    weighted mean target; leaves no usable row reaches keep their values.

    Returns the model, changed in place.
    """
    tree = model.tree_
    y = np.asarray(y, dtype=np.float64)
    y2 = y.reshape(len(y), -1)
    if y2.shape[1] != tree.value.shape[1]:
        raise ValueError(
            f"Refinement targets have {y2.shape[1]} outputs, the tree has {tree.value.shape[1]}"
        )
    w = np.ones(len(y2)) if sample_weight is None else np.asarray(sample_weight, dtype=np.float64).ravel()
    if len(w) != len(y2):
        raise ValueError("Refinement targets and weights differ in length")
    leaves = model.apply(X)
    ok = np.all(np.isfinite(y2), axis=1) & np.isfinite(w)
    leaves, y2, w = leaves[ok], y2[ok], w[ok]
    n_nodes = tree.node_count
    w_sum = np.bincount(leaves, weights=w, minlength=n_nodes)
    hit = w_sum > 0
    for k in range(y2.shape[1]):
        wy = np.bincount(leaves, weights=w * y2[:, k], minlength=n_nodes)
        tree.value[hit, k, 0] = wy[hit] / w_sum[hit]
    return model
