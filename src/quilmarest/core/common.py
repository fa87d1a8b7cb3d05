"""core common helpers."""

import numpy as np

from quilmarest.core.numpy_extra import id_mask, unique

# a training weight is held to at most this many times the mean weight of its class (of all
# rows for a regression target or rows without targets); what the rows above it lose goes to
# the others of the class, in proportion, so that each class keeps its total
WEIGHT_CAP = 5.0


def to_ndarray(arr, dtype=None):
    """Convert lists, tuples, data frames and series to a NumPy array; None stays None."""
    if arr is None:
        return None
    if hasattr(arr, "to_numpy"):
        arr = arr.to_numpy()
    return np.asarray(arr, dtype=dtype)


def _class_codes(y, n):
    """Group of every row: its class, one group of all rows for a regression target, rows
    without targets or targets that do not match the weights."""
    if y is None:
        return np.zeros(n, dtype=np.int64)
    y = np.asarray(y).ravel()
    if y.shape[0] != n or y.dtype.kind == "f":
        return np.zeros(n, dtype=np.int64)
    try:
        return np.unique(y, return_inverse=True)[1].ravel().astype(np.int64)
    except TypeError:  # targets of mixed types
        return np.unique(y.astype(str), return_inverse=True)[1].ravel().astype(np.int64)


def temper_weights(w, groups, cap=WEIGHT_CAP):
    """Weights held to at most `cap` times their group's mean weight; the mass above the cap
    goes to the group's other rows in proportion to their weights (water filling), so each
    group keeps its total. Weights that are negative or not finite are returned as given."""
    w = np.asarray(w, dtype=np.float64)
    if w.size == 0 or not np.isfinite(w).all() or (w < 0).any():
        return w
    out = w.copy()
    groups = np.asarray(groups, dtype=np.int64)
    n_groups = int(groups.max()) + 1
    total = np.bincount(groups, weights=w, minlength=n_groups)
    count = np.bincount(groups, minlength=n_groups)
    limit = cap * total / np.maximum(count, 1)
    for g in np.flatnonzero(count > 1):
        rows = np.flatnonzero(groups == g)
        v, top = w[rows], limit[g]
        if total[g] <= 0 or v.max() <= top:
            continue
        capped = v > top
        for _ in range(64):
            free = v[~capped].sum()
            if free <= 0:
                break
            scale = (total[g] - top * capped.sum()) / free
            more = ~capped & (v * scale > top)
            if not more.any():
                break
            capped |= more
        out[rows] = np.where(capped, top, v * scale) if free > 0 else v
    return out


def effective_size_weights(w):
    """Weights scaled to sum to their effective sample size (sum w)^2 / (sum w^2), their ratios
    kept: equal weights become 1. Weights that are negative, not finite or all 0 are returned
    as given."""
    w = np.asarray(w, dtype=np.float64)
    if w.size == 0 or not np.isfinite(w).all() or (w < 0).any():
        return w
    sq = float(np.dot(w, w))
    if sq <= 0:
        return w
    return w * (float(w.sum()) / sq)


def weight_processing(w, w_build=None, sum_orig_weights=None, n_represents=None, *, y=None,
                      class_weight=None, is_classification=False, inverse_class_weight=True):
    """Coreset weights as a float array, ready for training.

    For classification with `class_weight` (class -> factor) and `inverse_class_weight` true
    the weights are first divided by the factor of each sample's class (classes without a
    factor keep theirs). A non-positive factor is refused.

    Coreset weights count the rows each sample stands for. For training a model of the targets
    `y` they are then tempered
    (no weight above `WEIGHT_CAP` times its class's mean weight, each class keeping its total)
    and scaled to sum to their effective sample size, (sum w)^2 / (sum w^2): trained on at the
    scale of the rows they stand for, they would weaken a model's regularisation (a tree
    booster's minimum leaf weight and leaf penalty are sums of weights) by that factor. Equal
    weights become 1. Without targets the weights keep the counts of rows they stand for.
    """
    if w is None:
        return None
    w = np.asarray(w, dtype=float)
    if is_classification and class_weight and inverse_class_weight and y is not None \
            and isinstance(class_weight, dict):
        yv = np.asarray(y).ravel()
        if yv.shape[0] != w.shape[0]:
            raise ValueError(f"{w.shape[0]} weights given for {yv.shape[0]} targets")
        if yv.size:
            classes, inverse = np.unique(yv, return_inverse=True)
            factors = np.array([float(class_weight.get(c.item() if hasattr(c, "item") else c,
                                                       1.0)) for c in classes])
            if (factors <= 0).any() or not np.isfinite(factors).all():
                raise ValueError("class_weight factors must be positive numbers")
            w = w / factors[inverse.ravel()]
    if y is None or w.ndim != 1 or w.size == 0:
        # weights of rows without targets (clustering, analytics) keep their counts
        return w
    groups = _class_codes(y, w.shape[0]) if is_classification else np.zeros(w.shape[0], np.int64)
    return effective_size_weights(temper_weights(w, groups))


# a node whose rows of a class differ from the other nodes' by more than this family-wise
# chance (a two-sided z test per feature, Bonferroni over features and nodes) keeps its weights
POOL_SHIFT_ALPHA = 0.01
# groups smaller than this (rows of one class in one node) keep their weights
POOL_MIN_ROWS = 30


def _test_columns(X, y, regression):
    """The coreset's features (and a regression target) as a finite float matrix for the
    shift test, gaps filled with the column mean and marked in a column of their own; None
    when the features are not numeric."""
    if hasattr(X, "toarray"):
        X = X.toarray()
    try:
        M = np.asarray(X, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    if M.ndim != 2:
        return None
    if regression and y is not None:
        try:
            M = np.column_stack([M, np.asarray(y, dtype=np.float64).ravel()])
        except (TypeError, ValueError):
            return None
    gaps = ~np.isfinite(M)
    if gaps.any():
        with np.errstate(invalid="ignore"):
            fill = np.nanmean(np.where(gaps, np.nan, M), axis=0)
        fill = np.nan_to_num(fill)
        M = np.where(gaps, fill, M)
        M = np.column_stack([M, gaps[:, gaps.any(axis=0)].astype(np.float64)])
    return M


def _weighted_moments(M, w):
    s = w.sum()
    mean = w @ M / s
    return mean, w @ (M - mean) ** 2 / s, s * s / float(w @ w)


def pool_node_weights(w, nodes, X, y=None, is_classification=False,
                      alpha=POOL_SHIFT_ALPHA, min_rows=POOL_MIN_ROWS):
    """Training weights of a coreset pooled from nodes that stand for their data at different
    densities (a tree's root beside an orphan sub-tree or a partial chunk).

    Inverse-probability weights keep each node's share of the data, but a node that holds as
    many rows for a tenth of the data gives its rows a tenth of the weight, and the pool trains
    like far fewer rows than it holds. Where a node's rows of a class look like the other
    nodes' rows of that class (no feature mean, nor a regression target's, differs beyond
    chance), the node's data and theirs are draws of one population and their rows may stand
    for it alike: within each class the densities of such nodes are made equal, each class
    keeping its total and each node the spread of its own weights. A node whose rows differ
    (data that drifts along the stream) keeps its weights. `nodes` labels every row with its
    node. Returns the weights, tempered and scaled as `weight_processing` leaves them."""
    from scipy.stats import norm

    w = np.asarray(w, dtype=np.float64)
    nodes = np.asarray(nodes).ravel()
    if (y is None or w.ndim != 1 or w.size == 0 or nodes.shape[0] != w.shape[0]
            or not np.isfinite(w).all() or (w < 0).any() or len(unique(nodes)) < 2):
        return w
    M = _test_columns(X, y, not is_classification)
    if M is None or M.shape[0] != w.shape[0]:
        return w
    groups = _class_codes(y, w.shape[0]) if is_classification else np.zeros(w.shape[0], np.int64)
    out = w.copy()
    for g in unique(groups):
        in_g = groups == g
        labels, counts = np.unique(nodes[in_g], return_counts=True)
        big = labels[counts >= min_rows]
        if len(big) < 2:
            continue
        limit = norm.isf(alpha / (2.0 * M.shape[1] * len(big)))
        _, var, _ = _weighted_moments(M[in_g], w[in_g])
        alike = []
        for k in big:
            mine, rest = in_g & (nodes == k), in_g & (nodes != k)
            if w[mine].sum() <= 0 or w[rest].sum() <= 0:
                continue
            m1, _, n1 = _weighted_moments(M[mine], w[mine])
            m2, _, n2 = _weighted_moments(M[rest], w[rest])
            se = np.sqrt(var * (1.0 / n1 + 1.0 / n2))
            z = np.abs(m1 - m2) / np.where(se > 0, se, np.inf)
            if not (z > limit).any():
                alike.append(k)
        if len(alike) < 2:
            continue
        rows = in_g & id_mask(nodes, np.asarray(alike))
        density = w[rows].sum() / rows.sum()
        for k in alike:
            mine = in_g & (nodes == k)
            out[mine] *= density * mine.sum() / w[mine].sum()
    return effective_size_weights(temper_weights(out, groups))
