"""core sklearn_extra wkmeans_plusplus helpers."""

import numpy as np
from sklearn.cluster import kmeans_plusplus


def kmeans_plusplus_w(X, k, w=None, random_state=None, n_local_trials=None):
    """Weighted k-means++ seeding: (centre coordinates, row positions of the centres).

    Real centres come first; once every distinct row is a centre, the remaining places repeat
    earlier rows (so they attract no samples)."""
    X = np.asarray(X)
    if not np.issubdtype(X.dtype, np.floating):
        X = X.astype(np.float64)
    if w is not None:
        w = np.asarray(w, dtype=X.dtype)
    centers, indices = kmeans_plusplus(
        X, k, sample_weight=w, random_state=random_state, n_local_trials=n_local_trials
    )
    return centers, indices
