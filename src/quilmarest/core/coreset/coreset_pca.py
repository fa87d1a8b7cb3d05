"""core coreset coreset_pca helpers."""

import numpy as np
from scipy import sparse
from sklearn.utils.extmath import randomized_svd

from quilmarest.core._chunkwork import pca_sensitivity as pca_sensitivity_native

from .common import w_dot_X

SVD_FUNCTIONS = ("svd", "super", "group", "woodruff")


def _top_svd(Xw, n_components, svd_function):
    """Left singular vectors, singular values and right vectors of the top components."""
    if svd_function in (None, "svd") or n_components >= min(Xw.shape):
        U, S, Vt = np.linalg.svd(Xw, full_matrices=False)
        return U[:, :n_components], S[:n_components], Vt[:n_components]
    if svd_function not in SVD_FUNCTIONS:
        raise ValueError(f"svd_function must be one of {list(SVD_FUNCTIONS)}, found {svd_function}")
    # the approximate variants share a randomized decomposition
    return randomized_svd(Xw, n_components, random_state=0)


def sensitivity_pca(X, w=None, n_components=None, svd_function=None, dtype="float32"):
    """PCA sensitivity of every row: its leverage in the top `n_components` subspace of the
    weighted data plus its share of the residual cost outside it."""
    if sparse.issparse(X):
        X = X.toarray()
    X = np.asarray(X)
    if X.ndim != 2:
        raise ValueError("X must be two-dimensional")
    n, d = X.shape
    if n == 0:
        return np.zeros(0)
    name = np.dtype(dtype if dtype is not None else np.float64).name
    if n_components is None:
        n_components = min(n, d)
    if svd_function not in (None,) + SVD_FUNCTIONS and n_components < min(n, d):
        raise ValueError(f"svd_function must be one of {list(SVD_FUNCTIONS)}, found {svd_function}")
    if name in ("float32", "float64"):
        # the Gram matrix of the weighted rows and its exact eigen-decomposition, natively
        return pca_sensitivity_native(X, w, int(n_components), name == "float32")
    X = X.astype(dtype if dtype is not None else np.float64, copy=False)
    if w is not None:
        w = np.asarray(w, dtype=X.dtype)
    Xw = w_dot_X(X, w=w)
    n_components = max(1, min(int(n_components), n, d))
    U, S, Vt = _top_svd(Xw, n_components, svd_function)
    # rank-deficient directions carry no leverage
    keep = S > S.max(initial=0.0) * max(n, d) * np.finfo(Xw.dtype).eps
    U = U[:, keep]
    leverage = np.einsum("ij,ij->i", U, U, dtype=np.float64)
    residual = Xw - (Xw @ Vt[keep].T) @ Vt[keep]
    res = np.einsum("ij,ij->i", residual, residual, dtype=np.float64)
    total = res.sum()
    # a residual at rounding level means the rows lie in the subspace
    noise = (64 * np.finfo(Xw.dtype).eps) ** 2 * np.einsum("ij,ij->", Xw, Xw, dtype=np.float64)
    if total > noise:
        leverage = leverage + res / total
    return leverage


from ._base import CoresetBase  # noqa: E402


class CoresetSVD(CoresetBase):
    """SVD coreset: rows sampled by their PCA sensitivity in the weighted data."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = ["svd"]
    _calibrate_weights = True

    def __init__(self, coreset_size=None, replace=False, *, random_state=None, algorithm="svd",
                 n_components=None, svd_function=None, **kwargs):
        super().__init__(coreset_size, replace, random_state=random_state)
        self.algorithm = algorithm
        self.n_components = n_components
        self.svd_function = svd_function

    def sensitivity(self, X, y=None, w=None):
        return sensitivity_pca(X, w=w, n_components=self.n_components,
                               svd_function=self.svd_function, dtype=None)
