"""core coreset common helpers."""

import numbers

import numpy as np
from scipy import sparse


def is_int(x, positive=False):
    """True for an integer (not a bool); with `positive`, only for one above 0."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (numbers.Integral, np.integer)):
        return False
    return bool(x > 0) if positive else True


def is_percent(x):
    """True for a float strictly between 0 and 1 (a share rather than a count)."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, (numbers.Real, np.floating)):
        return False
    if is_int(x):
        return False
    return 0.0 < float(x) < 1.0


def safe_average(X, weights=None, axis=0):
    """Weighted mean along `axis`; falls back to the plain mean when the weights sum to 0."""
    if sparse.issparse(X):
        X = X.toarray()
    X = np.asarray(X)
    if weights is None:
        return X.mean(axis=axis)
    weights = np.asarray(weights)
    if weights.sum() == 0:
        return X.mean(axis=axis)
    return np.average(X, weights=weights, axis=axis)


def safe_mv(M, v):
    """Scale row i of `M` by v[i]; works for dense and sparse matrices."""
    v = np.asarray(v)
    if sparse.issparse(M):
        return sparse.diags(v) @ M
    M = np.asarray(M)
    if M.ndim == 1:
        return M * v
    return M * v[:, None]


def safe_norm(X, axis=1):
    """Euclidean norm along `axis`, for dense or sparse input."""
    if sparse.issparse(X):
        return np.sqrt(np.asarray(X.multiply(X).sum(axis=axis))).ravel()
    return np.linalg.norm(np.asarray(X), axis=axis)


def w_dot_X(X, y=None, w=None):
    """The weighted data matrix: row i scaled by sqrt(w[i]), so that squared costs carry w."""
    if w is None:
        return X
    w = np.asarray(w)
    if w.shape[0] != X.shape[0]:
        raise ValueError(f"w has {w.shape[0]} entries for {X.shape[0]} rows")
    root = np.sqrt(w)
    if sparse.issparse(X):
        return sparse.csr_matrix(sparse.diags(root) @ X)
    X = np.asarray(X)
    if np.issubdtype(X.dtype, np.floating):
        root = root.astype(X.dtype, copy=False)
    return X * root[:, None]


def fairness_policy_adaptor_cleaning(size, classes, class_size=None):
    """Per-class cleaning sizes: the given class sizes, the rest shared out over the other
    classes. `classes` is an iterable of classes (shared evenly) or a mapping of each class to
    the number of samples it has available (shared in proportion to them: where the candidates
    are); a class never gets more than it has, and the share it cannot use goes to the classes
    that have more."""
    from quilmarest.core.coreset._cleaning import spread_over_classes

    class_size = dict(class_size or {})
    rest = [c for c in classes if c not in class_size]
    if not rest:
        return class_size
    left = max(0, int(size) - sum(class_size.values()))
    if isinstance(classes, dict):
        class_size.update(spread_over_classes(left, {c: classes[c] for c in rest}))
    else:
        share, extra = divmod(left, len(rest))
        class_size.update({c: share + (1 if i < extra else 0) for i, c in enumerate(rest)})
    return class_size
