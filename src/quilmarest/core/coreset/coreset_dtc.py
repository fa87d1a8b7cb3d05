"""Decision-tree coreset.

A row's sensitivity is a mixture of three terms, each summing to its share over the rows, so
that the sample keeps a uniform part (bounded weights, calibrated probabilities) and spends the
rest where a tree model needs rows:

* uniform: the row's share of its class (lightweight coresets mix the uniform distribution in
  the same way: Bachem, Lucic and Krause, "Scalable k-Means Clustering via Lightweight
  Coresets", KDD 2018);
* coverage, per class (sensitivity sampling over a per-class clustering: Feldman and Langberg,
  "A Unified Framework for Approximating and Clustering Data", STOC 2011, with the bound from a
  k-means++ bicriteria solution of Bachem, Lucic and Krause, "Practical Coreset Constructions
  for Machine Learning", 2017): half the row's share of its class's clustering cost (far rows),
  half one over the cluster's size (rare regions);
* hardness, from a pilot model that did not see the row: a small gradient-boosted tree model
  (native, `quilmarest.core.coreset._dtcwork`) gives every row the loss of its given target,
  its gradient and its hessian. In a tree build the pilot is the tree's stream pilot
  (`StreamPilot`): fitted on a bounded sample of the rows of many chunks and cross-fitted by a
  hash of the sample id, so each row is scored by a fold model that never saw it; elsewhere (a
  coreset built alone, a chunk whose rows the stream pilot cannot score) the node's rows
  cross-fit their own pilot (3 folds, 20 rounds of depth-3 trees over 32 quantile bins). At a
  chunk the term is the size of the row's gradient, sqrt(g^2 + lambda h^2), the probabilities
  of Minimal Variance Sampling (Ibragimov and Gusev, "Minimal Variance Sampling in Stochastic
  Gradient Boosting", NeurIPS 2019): rows the model gets wrong, mislabelled ones among them,
  are drawn most; and up to 40% of a chunk's draw are its rows of largest loss, taken
  for sure and standing for themselves (gradient-based one-side sampling: Ke et al.,
  "LightGBM", NeurIPS 2017), so that the training tree keeps the rows a cleaning query looks
  for. That share shrinks with the share of the loss the pilot explains (below), since rows
  taken for sure weigh about one each beside the others' tens: rows a model trains on in
  vain where the largest losses are noise. A
  parent takes its rows' values from its children (`inherit_rows`) rather than fitting
  again; its rows stand for many, and for classes its term is the model's
  uncertainty at the row (the hessian: the expected size of the gradient, the Gini impurity of
  the predicted classes), which does not chase single mislabelled rows into the small upper
  coresets. A regression target (CoresetDTR) takes the squared loss: its gradient is the
  row's residual. The pilot's loss of each row's given target is kept per row (`row_loss`,
  with the gradient and hessian) and passed up the tree. A tree built for cleaning
  (`solver="cleaning"`) uses that loss as the sensitivity, so the rows its nodes keep by rank
  are the ones most likely mislabelled, and the cleaning query ranks by it.

Shares of the three terms: 0.2, 0.1 and 0.7 for classes, 0.3, 0.1 and 0.6 for a regression
target. The hardness share is then scaled by the share of the loss of a constant model that
the pilot explains (its R^2 for a regression target; one less its log-loss over the entropy of
the class shares for classes), the rest going to the uniform and coverage terms in their
ratio: where the pilot's loss is mostly irreducible noise, drawing by it only spreads the
weights (an effective sample below a uniform one's) without finding rows a model learns more
from (bench/quality_dtc.py: smooth noisy signals, heavy-tailed targets, rare classes, real
tables). A draw of fewer than 20 rows per class
(or target stratum), such as a small root coreset, moves the mixture towards uniform in
proportion: with a few rows per class the weights' spread costs more than hardness gains.
Classes keep their share of the weight in the uniform and coverage terms: tilting the sample
towards a rare class measured worse, and the weights (one over the inclusion probability) keep
the class priors unbiased.

Features are measured on a per-column quantile scale (only their order matters, as for a
tree). The algorithm "unified" uses the three terms; "lightweight" and
"lightweight_per_feature" replace coverage and hardness by the distance to the class mean (per
feature for the latter) and need no clustering. With `enable_estimation` the fitted statistics
are kept as `estimation_params_`, and `sensitivity(X, y, estimate=True)` scores unseen rows
against them without the data; that road measures hardness on the cells of a shallow pilot
tree (at most `n_cells` leaves: for classes the cell's Gini impurity, for a regression target
the row's distance from its cell's mean), which the kept statistics reproduce exactly."""

import concurrent.futures as _futures
import contextlib
import functools
import os
import threading
import weakref

import numpy as np
from sklearn.cluster import kmeans_plusplus

from quilmarest.core.coreset._base import CoresetBase
from quilmarest.core.coreset._cleaning import rank_for_cleaning
from quilmarest.core.numpy_extra import distinct_ints, match_ids, unique
from quilmarest.core.coreset._dtcwork import (dtc_mix, dtc_terms, pilot_explained, pilot_fit,
                                              pilot_hash, pilot_score, pilot_text_keys,
                                              quantile_rows)

_TINY = 1e-12
_N_QUANTILES = 64
# shares of the uniform, coverage and hardness terms (classification, regression target)
_MIX = {"unified": ((0.2, 0.1, 0.7), (0.3, 0.1, 0.6)),
        "lightweight": ((0.5, 0.5, 0.0),) * 2, "lightweight_per_feature": ((0.5, 0.5, 0.0),) * 2}
_N_STRATA = 4
# the pilot: quantile bins of the features, cross-fitting folds, boosting rounds and depth,
# features tried per tree; the gradient part of a row's weight is sqrt(g^2 + lambda h^2)
_N_BINS = 32
# a pilot models at most `classes` classes: above, the largest keep their own scores and the
# others share one (a pooled row's probability is the pool's times its class's share of it), so
# that a pilot's work does not grow with the number of classes
_PILOT = {"folds": 3, "rounds": 20, "depth": 3, "max_features": 16, "classes": 32}
# classes, regression target: the squared loss has hessian 1 at every row, where lambda would
# only add a flat part beside the uniform share
_MVS_LAMBDA = (1.0, 0.0)
# share of a chunk's training draw taken for sure by its rows of largest pilot loss (classes
# or a regression target):
# the rows most likely mislabelled stay in the tree for the cleaning query, each standing for
# itself (one-side sampling of the largest gradients, GOSS: Ke et al., "LightGBM: A Highly
# Efficient Gradient Boosting Decision Tree", NeurIPS 2017)
_SURE_SHARE = 0.4
# draws per class (or target stratum) from which a draw takes the full mixture
_DRAWS_PER_GROUP = 20
# per-row pilot values kept with the sensitivities: loss of the given target, gradient norm,
# hessian
_PILOT_KEYS = ("row_loss", "row_grad", "row_hess")
# the type the pilot values are kept in once the node's draw is made (a leaf's rows taken, a
# parent's selection): they only order rows and weigh the next node's terms, which single
# precision does as well (bench/quality_dtc.py, bench/cleaning.py)
_PILOT_KEPT = np.float32
# smallest leaf of the pilot tree: a share of the rows, and at least the coreset class's
# `_pilot_min_rows` rows (a cell's impurity or mean from fewer rows is noise, which parents,
# fitted on the union of their children's samples, would pass on as weight variance)
_PILOT_MIN_LEAF = 0.002


# The stream pilot (`StreamPilot`): rows kept to fit it (at most `rows`, and `values` feature
# values), the work of one fit (kept rows x modelled classes x rounds) it is cut to, and its
# model: folds, rounds, depth, learning rate, features tried per tree, classes modelled (as
# `_PILOT`'s). Fewer than `min_rows` labelled rows fit no model (the chunks then cross-fit their
# own). The classes are bounded so that `min_fit_rows` x `classes` x `min_rounds` stays within
# `work`: the cut always reaches it.
_STREAM = {"rows": 100_000, "values": 6_000_000, "work": 4_000_000, "min_fit_rows": 10_000,
           "min_rows": 200, "folds": 5, "rounds": 40, "min_rounds": 10, "depth": 5, "eta": 0.3,
           "max_features": 16, "classes": 32}
# salts of the fold hash and of the sample hash, mixed with the coreset's seed
_FOLD_SALT, _KEEP_SALT = 0x6A09E667F3BCC908, 0xBB67AE8584CAA73B
_MASK64 = (1 << 64) - 1


def _known_targets(y):
    """Mask of the targets that are present (not None, NaN or infinite)."""
    import pandas as pd

    y = np.asarray(y).ravel()
    if y.dtype.kind == "f":
        return np.isfinite(y)
    if y.dtype.kind in "iub":
        return np.ones(len(y), dtype=bool)
    return ~pd.isna(y)


def _int64_exact(a):
    """Whether the integers of `a` keep their values and order as int64."""
    return a.dtype.kind == "i" or (a.dtype.kind in "ub" and a.dtype.itemsize < 8)


def _narrowest_int(lo, hi):
    """The narrowest signed integer type that holds every value in [lo, hi]."""
    for t in (np.int8, np.int16, np.int32):
        info = np.iinfo(t)
        if info.min <= lo and hi <= info.max:
            return np.dtype(t)
    return np.dtype(np.int64)


def _narrow_codes(codes):
    """Class codes (non-negative) in the narrowest integer type that holds them; None stays
    None."""
    if codes is None:
        return None
    codes = np.asarray(codes)
    if codes.dtype.kind not in "iu":
        return codes
    hi = int(codes.max()) if codes.size else 0
    lo = int(codes.min()) if codes.size else 0
    return codes.astype(_narrowest_int(lo, hi), copy=False)


def _narrow_targets(y):
    """(values, dtype to give them back in or None) of integer targets kept in the narrowest
    integer type that holds them; other targets as they are."""
    y = np.asarray(y)
    if y.dtype.kind not in "iu" or y.dtype.itemsize == 1 or y.size == 0:
        return y, None
    lo, hi = int(y.min()), int(y.max())
    if y.dtype.kind == "u" and hi > np.iinfo(np.int64).max:
        return y, None
    narrow = _narrowest_int(lo, hi)
    if narrow.itemsize >= y.dtype.itemsize:
        return y, None
    return y.astype(narrow), y.dtype


def _id_keys(ids):
    """The int64 keys a stream pilot hashes for sample ids: integer ids as they are, text ids
    a hash of their bytes (`pilot_text_keys`); None for other ids."""
    ids = np.asarray(ids)
    if ids.dtype.kind in "iu":
        return ids.astype(np.int64, copy=False)
    if ids.dtype.kind in "OU" and ids.ndim == 1:
        return pilot_text_keys(ids.astype(object, copy=False))
    return None


def _scorable_rows(ids, X, y):
    """(int64 id keys, float64 X, flat y) of rows a stream pilot can take, or None (a part
    missing, ids neither integers nor texts, features that are not numbers)."""
    if ids is None or X is None or y is None:
        return None
    ids = _id_keys(ids)
    if ids is None:
        return None
    try:
        X = np.asarray(X, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    if X.ndim != 2 or len(X) != len(ids):
        return None
    return ids, X, np.asarray(y).ravel()


class StreamPilot:
    """A pilot model of the stream one tree is built from, shared by all its chunks.

    It keeps a bounded sample of the rows seen so far (the rows of smallest hash of their
    sample id: the same sample whatever the batches), and is fitted on it at the first batch,
    and again when the kept rows have grown by half or the rows seen fourfold since the last
    fit, or a class came that the model does not know. The model is cross-fitted
    by sample id: the fold of a row is a hash of its id, the model of fold f learns from the
    kept rows of the other folds, and every row is scored by the model of its own fold, which
    never saw it (whether the row was kept or not). A chunk's rows are thus scored by a model
    fitted on many chunks' rows, and a row's score does not depend on its own label.

    Instances do not change: `advance` returns a new one, so chunks queued earlier keep the
    model they were cut with. Rows are in the form the tree takes its batches in (numeric
    features, categories as codes, missing values as NaN).

    With more than one job, `advance` hands its work on and returns at once: the kept rows
    are taken in on one background thread (batch after batch, in order) and a fit runs on
    another, beside the chunks' work; the kept rows, classes and model are waited for when
    read (`score` waits for the model). The results are those of the work done in place."""

    __slots__ = ("regression", "seed", "d", "seen", "_step", "_kept", "_classes", "_model",
                 "_has_model", "_fitted_at", "_fitted_rows")

    def __init__(self, regression, seed, model=None, classes=None, kept=None, seen=0,
                 fitted_at=0, fitted_rows=0):
        self.regression = bool(regression)
        self.seed = int(seed)
        self._model = model
        self._has_model = model is not None
        self._classes = classes
        self._kept = kept  # (ids, X, y, w or None, hash) of the kept rows, by hash
        self.d = None if kept is None else kept[1].shape[1]
        self.seen = int(seen)
        self._fitted_at = int(fitted_at)  # rows seen at the last fit
        self._fitted_rows = int(fitted_rows)  # rows kept at the last fit
        self._step = None  # the pending intake of the batch (a future), else None

    # ---- the state, waited for when its work runs on the background threads

    def _settled(self):
        if self._step is not None:
            _wait(self._step)
            self._step = None
        return self

    @property
    def kept(self):
        return self._settled()._kept

    @property
    def classes(self):
        return self._settled()._classes

    @property
    def fitted_at(self):
        return self._settled()._fitted_at

    @property
    def fitted_rows(self):
        return self._settled()._fitted_rows

    @property
    def model(self):
        model = self._settled()._model
        return _wait(model) if isinstance(model, _futures.Future) else model

    def _salt(self, base):
        return (base ^ (self.seed * 0x9E3779B97F4A7C15)) & _MASK64

    @classmethod
    def advance(cls, prev, dataset, regression, seed, n_jobs=None):
        """The pilot after `dataset` (a batch with ind, X, y and sample_weight) came in; None
        when the batch cannot feed one (no targets, ids neither integers nor texts, features
        that are not numbers)."""
        rows = _scorable_rows(dataset.ind, dataset.X, dataset.y)
        if rows is None:
            return None
        ids, X, y = rows
        w = dataset.sample_weight
        w = None if w is None else np.asarray(w, dtype=np.float64).ravel()
        if prev is not None and (prev.regression != bool(regression) or prev.d != X.shape[1]):
            prev = None
        pilot = cls(regression, seed) if prev is None else prev
        out = cls(regression, pilot.seed, seen=pilot.seen + len(ids))
        out.d = X.shape[1]
        threads = int(n_jobs) if isinstance(n_jobs, (int, np.integer)) and n_jobs > 1 else 1
        if threads == 1:
            out._take(pilot, ids, X, y, w, threads, background=False)
        elif prev is None:
            # the first batch is taken in here, before the next ones are read: the first fit,
            # which every chunk waits for, starts without their reading beside it
            out._take(pilot, ids, X, y, w, threads, background=True)
        else:
            out._step = _in_background("steps", out._take, pilot, ids, X, y, w, threads,
                                       background=True)
        return out

    def _take(self, pilot, ids, X, y, w, threads, background):
        """Takes the batch's rows in after the state of `pilot`, and fits again when due (a
        fit in the background when `background`)."""
        pilot._settled()
        self._model, self._has_model = pilot._model, pilot._has_model
        self._classes = pilot._classes
        self._fitted_at, self._fitted_rows = pilot._fitted_at, pilot._fitted_rows
        self._kept = self._keep(pilot._kept, ids, X, y, w)
        classes = None if self.regression else distinct_ints(
            self._kept[2][_known_targets(self._kept[2])], codes=False)
        changed = not self.regression and (
            pilot._classes is None or len(classes) != len(pilot._classes)
            or np.any(classes != pilot._classes))
        if (not self._has_model or changed or self.seen >= 4 * self._fitted_at
                or len(self._kept[0]) >= 1.5 * self._fitted_rows):
            self._fit(classes, threads, background)

    def _limits(self, n_classes, d):
        """(kept rows, rounds) of a fit: the work cut to `work`."""
        k = min(n_classes, _STREAM["classes"]) if n_classes > 2 else 1
        rows = max(min(_STREAM["rows"], _STREAM["values"] // max(d, 1)), 1)
        rounds = _STREAM["rounds"]
        if rows * k * rounds > _STREAM["work"]:
            rows = max(min(rows, _STREAM["min_fit_rows"]), _STREAM["work"] // (k * rounds))
        if rows * k * rounds > _STREAM["work"]:
            rounds = max(_STREAM["min_rounds"], _STREAM["work"] // (k * rows))
        return rows, rounds

    def _keep(self, kept, ids, X, y, w):
        """The kept rows with those of a batch: the rows of smallest id hash, by hash."""
        h = pilot_hash(ids, self._salt(_KEEP_SALT))
        n_classes = 1
        if not self.regression:
            n_classes = len(distinct_ints(y[_known_targets(y)], codes=False))
            if kept is not None:
                n_classes = max(n_classes, len(self._classes) if self._classes is not None else 0)
        cap = self._limits(n_classes, X.shape[1])[0]
        if kept is not None:
            if len(kept[0]) >= cap:
                sel = h < kept[4][cap - 1]
                ids, X, y, h = ids[sel], X[sel], y[sel], h[sel]
                w = None if w is None else w[sel]
            if kept[3] is not None or w is not None:
                w = np.concatenate([np.ones(len(kept[0])) if kept[3] is None else kept[3],
                                    np.ones(len(ids)) if w is None else w])
            else:
                w = None
            ids = np.concatenate([kept[0], ids])
            X = np.concatenate([kept[1], X])
            y = np.concatenate([kept[2], y])
            h = np.concatenate([kept[4], h])
        order = np.argsort(h, kind="stable")[:cap]
        return (ids[order], X[order], y[order], None if w is None else w[order], h[order])

    def _fit(self, classes, threads, background=False):
        ids, X, y, w, _ = self._kept
        known = _known_targets(y)
        self._fitted_at, self._fitted_rows = self.seen, len(ids)
        self._classes = classes
        self._model, self._has_model = None, False
        if int(known.sum()) < _STREAM["min_rows"]:
            return
        if self.regression:
            codes, n_classes, yf = None, 1, y.astype(np.float64)
        else:
            if len(classes) < 2:
                return
            codes = np.full(len(y), -1, dtype=np.int64)
            codes[known] = np.searchsorted(classes, y[known])
            n_classes, yf = len(classes), None
        rows, rounds = self._limits(n_classes, X.shape[1])
        args = (X[:rows], ids[:rows], None if codes is None else codes[:rows], n_classes,
                None if yf is None else yf[:rows], None if w is None else w[:rows],
                _STREAM["folds"], rounds, _STREAM["depth"], _STREAM["max_features"],
                _STREAM["eta"], 1.0, 1.0, _N_BINS, self.seed, self._salt(_FOLD_SALT), threads,
                _STREAM["classes"])
        self._has_model = True
        self._model = _in_background("fits", pilot_fit, *args) if background \
            else pilot_fit(*args)

    def fold_of(self, ids):
        """The fold of every sample id: its row is scored by the model of that fold, which
        learnt from the kept rows of the other folds only."""
        h = pilot_hash(_id_keys(ids), self._salt(_FOLD_SALT))
        return (h % np.uint64(_STREAM["folds"])).astype(np.int64)

    def can_score(self, X, y, ids):
        """The rows in the form `score` takes them, or None when they cannot be scored (no
        model, other columns, ids neither integers nor texts)."""
        rows = _scorable_rows(ids, X, y)
        if rows is None or rows[1].shape[1] != self.d or not self._settled()._has_model:
            return None
        return rows

    def score(self, X, y, ids):
        """(3, n) array of the rows' loss of their given target, gradient norm and hessian, or
        None when the rows cannot be scored (no model, other columns, ids neither integers nor
        texts)."""
        rows = self.can_score(X, y, ids)
        return None if rows is None else self._score_rows(*rows)

    def _score_rows(self, ids, X, y):
        model = self.model
        if self.regression:
            return pilot_score(model, X, ids, None, y.astype(np.float64))
        classes = self._classes
        if _int64_exact(y) and _int64_exact(classes):
            # integer targets (all present) are coded natively
            return pilot_score(model, X, ids, y, None, classes)
        if y.dtype.kind in "iub":
            pos = np.minimum(np.searchsorted(classes, y), len(classes) - 1)
            codes = np.where(classes[pos] == y, pos, -1).astype(np.int64, copy=False)
        else:
            codes = np.full(len(y), -1, dtype=np.int64)
            known = _known_targets(y)
            pos = np.minimum(np.searchsorted(classes, y[known]), len(classes) - 1)
            codes[known] = np.where(classes[pos] == y[known], pos, -1)
        return pilot_score(model, X, ids, codes, None)


# The background threads of stream pilots (`StreamPilot`): one takes the batches' rows in, in
# the order they came, the other fits the models, one after the other.
_BACKGROUND = {}
_BACKGROUND_LOCK = threading.Lock()


def _background_after_fork():
    # a forked child has none of its parent's threads: its own are made when asked for
    global _BACKGROUND, _BACKGROUND_LOCK
    _BACKGROUND, _BACKGROUND_LOCK = {}, threading.Lock()


os.register_at_fork(after_in_child=_background_after_fork)


def _background(name):
    from quilmarest.common import PackageThreadPool

    with _BACKGROUND_LOCK:
        pool = _BACKGROUND.get(name)
        if pool is None:
            pool = _BACKGROUND[name] = PackageThreadPool(
                1, thread_name_prefix=f"quilmarest-pilot-{name}")
        return pool


def _in_background(name, fn, *args, **kwargs):
    """A future of `fn` run on the background thread `name`; on the calling thread once the
    interpreter is ending (its pools take no more work then)."""
    return _background(name).submit(fn, *args, **kwargs)


def _wait(future):
    """The result of a future of the background threads. A pool worker waits with its task
    gate let go, so that the other tasks run their interpreter work meanwhile."""
    if not future.done():
        from quilmarest.common import ThreadPoolManager

        pool = ThreadPoolManager._instance
        gate = None if pool is None else pool.task_lock
        if gate is not None and gate.held_here():
            gate.release()
            try:
                _futures.wait([future])
            finally:
                gate.acquire()
    return future.result()


class _Ahead:
    """A stream pilot made when its batch was read ahead of the tree: the batch's ids, the
    pilot before it and after it."""

    __slots__ = ("ind", "prev", "pilot", "key", "__weakref__")

    def __init__(self, ind, prev, pilot, key):
        self.ind, self.prev, self.pilot, self.key = ind, prev, pilot, key


# Pilots of batches read ahead, by the id of the batch's ids array; an entry lives while the
# reader keeps its token.
_AHEAD = weakref.WeakValueDictionary()


def _neglog_prior(class_w):
    """-log of every class's share of the weight (at least a tiny share): a row's loss under
    the constant model of the class priors."""
    class_w = np.asarray(class_w, dtype=np.float64)
    # (a node's few entries: the ufuncs straight, without the array methods' wrappers)
    out = np.divide(class_w, max(float(np.add.reduce(class_w)), _TINY))
    np.maximum(out, _TINY, out=out)
    np.log(out, out=out)
    return np.negative(out, out=out)


def _weighted_quantiles(v, w, q):
    """Quantiles `q` of the values `v` with weights `w` (the inverse of the weighted
    distribution function)."""
    order = np.argsort(v, kind="stable")
    cw = np.cumsum(np.asarray(w, dtype=np.float64)[order])
    if len(cw) == 0 or cw[-1] <= 0:
        return np.zeros(len(q))
    at = np.searchsorted(cw, np.asarray(q) * cw[-1], side="left")
    return np.asarray(v, dtype=np.float64)[order][np.minimum(at, len(cw) - 1)]


def _quantile_grid(X):
    grid = np.nanquantile(X, np.linspace(0.0, 1.0, _N_QUANTILES + 1), axis=0)
    return np.nan_to_num(grid)


def _to_quantile_scale(X, grid):
    """Each column mapped to [0, 1] through its quantile grid (piecewise linear; missing values
    at 0.5, a column of one grid value at 0)."""
    X = np.asarray(X, dtype=np.float64)
    grid = np.asarray(grid, dtype=np.float64)
    d = X.shape[1]
    if grid.shape[1] != d:
        # columns the grid does not know are flat (scaled to 0)
        grid = np.hstack([grid, np.zeros((grid.shape[0], max(d - grid.shape[1], 0)))])[:, :d]
    return quantile_rows(X, grid)


def _from_quantile_scale(Z, grid):
    levels = np.linspace(0.0, 1.0, grid.shape[0])
    return np.column_stack([np.interp(Z[:, j], levels, grid[:, j]) for j in range(Z.shape[1])]) \
        if Z.size else Z.reshape(0, grid.shape[1])


def _fit_pilot(Z, target, w, regression, n_leaves, min_rows, seed):
    """A shallow tree fitted to the rows (at most `n_leaves` leaves): the piecewise-constant
    solution whose cells the hardness is measured on, as arrays (children, split feature and
    threshold of every node; -1 children at a leaf)."""
    from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

    n = len(Z)
    min_leaf = max(int(_PILOT_MIN_LEAF * n), min_rows)
    cls = DecisionTreeRegressor if regression else DecisionTreeClassifier
    if n < 2 * min_leaf or n_leaves < 2:
        left = right = feature = np.full(1, -1, dtype=np.int64)
        threshold = np.zeros(1)
    else:
        t = cls(max_leaf_nodes=int(n_leaves), min_samples_leaf=min_leaf,
                random_state=seed).fit(Z, target, sample_weight=np.maximum(w, 0.0)).tree_
        left, right = t.children_left.astype(np.int64), t.children_right.astype(np.int64)
        feature, threshold = t.feature.astype(np.int64), t.threshold.astype(np.float64)
    return {"pilot_left": left, "pilot_right": right, "pilot_feature": feature,
            "pilot_threshold": threshold, "pilot_roots": np.zeros(1, dtype=np.int64),
            "pilot_share": np.ones(1)}


def _leaves(Z, rec):
    """The leaf (node number) of every row in each pilot tree of `rec`."""
    left = np.asarray(rec["pilot_left"], dtype=np.int64)
    right = np.asarray(rec["pilot_right"], dtype=np.int64)
    feature = np.asarray(rec["pilot_feature"], dtype=np.int64)
    threshold = np.asarray(rec["pilot_threshold"], dtype=np.float64)
    rows = np.arange(len(Z))
    Z = np.asarray(Z, dtype=np.float32)  # the tree compares in single precision
    out = []
    for root in np.asarray(rec["pilot_roots"], dtype=np.int64).ravel():
        node = np.full(len(Z), root, dtype=np.int64)
        inner = left[node] >= 0
        while inner.any():
            at = node[inner]
            go_left = Z[rows[inner], feature[at]] <= threshold[at]
            node[inner] = np.where(go_left, left[at], right[at])
            inner = left[node] >= 0
        out.append(node)
    return out


def _residual(stats, lab, yf):
    """How far each target lies from the mean of its pilot cell."""
    return np.abs(yf - stats[lab, 1])


def _impurity(stats):
    """Gini impurity of the class weights of every cell (row of `stats`)."""
    total = np.maximum(stats.sum(axis=1, keepdims=True), _TINY)
    return 1.0 - np.sum((stats / total) ** 2, axis=1)


def _nearest(Z, centres, block=65536):
    """Nearest centre of every row (lower number on ties) and the squared distance to it,
    from |z|^2 - 2 z.c + |c|^2 in blocks of rows."""
    n = len(Z)
    lab = np.zeros(n, dtype=np.int64)
    d2 = np.zeros(n)
    if len(centres) == 0:
        return lab, d2
    cc = np.einsum("ij,ij->i", centres, centres)
    for start in range(0, n, block):
        z = Z[start:start + block]
        dist = cc[None, :] - 2.0 * (z @ centres.T)
        best = np.argmin(dist, axis=1)
        lab[start:start + block] = best
        d2[start:start + block] = dist[np.arange(len(z)), best] + np.einsum("ij,ij->i", z, z)
    return lab, np.maximum(d2, 0.0)


def _seeds(Z, w, k, seed):
    """k-means++ centres of the weighted rows (fewer when there are fewer distinct rows)."""
    k = int(min(k, len(Z)))
    if k <= 0:
        return np.zeros((0, Z.shape[1]))
    centres, _ = kmeans_plusplus(Z, k, sample_weight=np.maximum(w, _TINY), random_state=seed)
    return np.unique(centres, axis=0, return_index=True)[0]  # by sorting, not hashing


class CoresetDTC(CoresetBase):
    """Coreset for decision trees and gradient-boosted trees (classification or regression)."""

    _coreset_type = "classification"
    # targets are classes here; the regression coreset (CoresetDTR) cuts them into strata
    _target_is_regression = False
    # leaves of the pilot tree by default, and the fewest rows in one
    _n_cells = 256
    _pilot_min_rows = 20
    _possible_sensitivities = ["unified", "lightweight", "lightweight_per_feature"]
    _possible_estimators = ["unified", "lightweight", "lightweight_per_feature"]

    def __init__(self, coreset_size=None, replace=False, *, random_state=None, algorithm="unified",
                 enable_estimation=False, k=16, n_cells=None, class_weight=None, dtype=None,
                 solver=None):
        super().__init__(coreset_size, replace, random_state=random_state)
        if algorithm not in self._possible_sensitivities:
            raise ValueError(f"`algorithm` must be one of {self._possible_sensitivities}, "
                             f"found {algorithm}")
        if not isinstance(k, (int, np.integer)) or isinstance(k, bool) or k < 1:
            raise ValueError(f"`k` must be a positive int, found {k!r}")
        self.algorithm = algorithm
        self.enable_estimation = bool(enable_estimation)
        self.k = int(k)
        self.n_cells = self._n_cells if n_cells is None else int(n_cells)
        self.class_weight = class_weight
        self.dtype = dtype
        # a tree built for cleaning names its solver: a row's sensitivity is then its pilot loss
        self.solver = solver
        self.row_loss = self.row_grad = self.row_hess = None
        self._pilot_selected = None  # (3, m) pilot values of the selection, from a stored state
        self._inherited = None  # pilot values of the next rows, taken from the children
        self._given = None  # pilot values of the next rows, from the tree's stream pilot
        self._draw_size = None  # rows of the draw that follows (build)
        # a chunk's draw takes its rows of largest loss for sure (a parent's does not; a chunk's
        # draw is made on a coreset set from the state its sensitivities were computed in)
        self._sure_rows = True
        self.sensitivity_kwargs = dict(k=self.k, n_cells=self.n_cells, dtype=dtype,
                                       class_weight=class_weight, solver=solver)

    # ------------------------------------------------------------ stream pilot

    @classmethod
    def stream_pilot(cls, pilot, dataset, coreset_params=None, data_manager=None, ahead=False):
        """The tree's stream pilot after the batch `dataset` came in (see `StreamPilot`); None
        when the coreset's sensitivities use none (other algorithms, estimation).

        A build that reads its batches ahead of the tree gives each batch here first with
        `ahead`: the pilot is made then, and handed back when the tree gives the batch after
        the same pilot. That call returns a token (its `pilot` the new pilot), which the
        caller keeps until the tree has taken the batch."""
        params = coreset_params or {}
        if params.get("algorithm", "unified") != "unified" or params.get("enable_estimation"):
            return None
        rs = params.get("random_state")
        seed = int(rs) if isinstance(rs, (int, np.integer)) and not isinstance(rs, bool) else 0
        key = (cls._target_is_regression, seed)
        ind = getattr(dataset, "ind", None)
        if not ahead and ind is not None:
            got = _AHEAD.get(id(ind))
            if got is not None and got.ind is ind and got.prev is pilot and got.key == key:
                _AHEAD.pop(id(ind), None)
                return got.pilot
        n_jobs = getattr(data_manager, "n_jobs", None)
        out = StreamPilot.advance(pilot, dataset, cls._target_is_regression, seed, n_jobs)
        if not ahead or ind is None:
            return out
        token = _Ahead(ind, pilot, out, key)
        _AHEAD[id(ind)] = token
        return token

    def use_pilot(self, pilot, dataset):
        """The next computation takes the pilot values of the chunk `dataset` (its rows in the
        batches' form, with their sample ids) from the tree's stream pilot."""
        self._given = None
        if pilot is not None and self.algorithm == "unified" and not self.enable_estimation:
            rows = pilot.can_score(dataset.X, dataset.y, dataset.ind)
            if rows is not None:
                # scored when the sensitivities are computed: a model still being fitted is
                # waited for only then
                self._given = functools.partial(pilot._score_rows, *rows)
        return self

    def use_pilot_rows(self, rows):
        """The next computation takes these pilot values (a (3, n) array: loss, gradient
        norm, hessian of each of its n rows, from models that did not see the rows), as the
        tree's nodes kept them."""
        self._given = None if rows is None else np.asarray(rows, dtype=np.float64).reshape(3, -1)
        return self

    def get_cleaning_samples(self, size=None, class_size=None, sample_all=None):
        """Rows worth inspecting, most important first: (row positions, cleaning scores). The
        score is the pilot's loss of the row's given target (`row_loss`); see
        `CoresetBase.get_cleaning_samples` for the arguments."""
        if self.row_loss is None or len(self.row_loss) != self.n_samples:
            return super().get_cleaning_samples(size, class_size, sample_all)
        by_class = not self._target_is_regression
        return rank_for_cleaning(self.row_loss, getattr(self, "_y_built", None), size,
                                 class_size, sample_all, by_class=by_class, saturate=by_class)

    # ------------------------------------------------------------ fitting

    def _seed(self):
        return self._draw_int(2 ** 31 - 1)

    def target_groups(self, y):
        """The group of every target that sensitivities are compared within: the class, or
        the target stratum of a regression coreset (from the estimation statistics)."""
        if y is None or not self._target_is_regression:
            return y
        rec = self.estimation_params_ or {}
        return self._codes(y, None, np.asarray(rec.get("y_edges", np.zeros(0)), dtype=np.float64))

    def _codes(self, y, classes, y_edges):
        """Class position of every row in `classes` (-1 for a class not seen), or the target
        stratum for a regression target."""
        if y is None:
            return np.zeros(0, dtype=np.int64)
        y = np.asarray(y).ravel()
        if y_edges is not None:
            return np.digitize(y.astype(np.float64), y_edges).astype(np.int64)
        if len(classes) == 0:
            return np.full(len(y), -1, dtype=np.int64)
        pos = np.minimum(np.searchsorted(classes, y), len(classes) - 1)
        return np.where(classes[pos] == y, pos, -1).astype(np.int64)

    def _fit_record(self, X, y, w):
        """Statistics the sensitivities are computed from (also the estimation parameters),
        and what fitting them already computed for the rows of `X`: their scaled values and,
        for the unified algorithm, their coverage and hardness terms."""
        n, d = X.shape
        grid = _quantile_grid(X)
        Z = _to_quantile_scale(X, grid)
        regression = y is not None and self._target_is_regression
        if y is None:
            classes, y_edges, codes = np.zeros(1), None, np.zeros(n, dtype=np.int64)
        elif regression:
            yf = np.asarray(y, dtype=np.float64).ravel()
            n_strata = getattr(self, "n_strata", _N_STRATA)
            y_edges = unique(_weighted_quantiles(yf, w, np.linspace(0, 1, n_strata + 1)[1:-1]))
            classes = np.arange(len(y_edges) + 1, dtype=np.float64)
            codes = self._codes(yf, classes, y_edges)
        else:
            classes, codes = np.unique(np.asarray(y).ravel(), return_inverse=True)
            y_edges = None
        n_classes = len(classes)
        class_w = np.bincount(codes, weights=w, minlength=n_classes)
        share = class_w.copy()
        if self.class_weight and not regression and y is not None:
            factors = np.array([float(self.class_weight.get(c.item() if hasattr(c, "item") else c, 1.0))
                                for c in classes])
            share = share * factors
        share = share / max(share.sum(), _TINY)
        rec = {"regression": bool(regression), "grid": grid, "classes": classes,
               "y_edges": np.zeros(0) if y_edges is None else y_edges,
               "class_w": class_w, "class_share": share,
               "mix": np.asarray(_MIX[self.algorithm][int(regression)], dtype=np.float64)}
        fitted = {"Z": Z}
        if self.algorithm == "unified":
            part, fitted["coverage"], fitted["loss"] = self._fit_clusters(
                Z, codes, w, n_classes, y, regression)
            rec.update(part)
        else:
            rec.update(self._fit_lightweight(Z, codes, w, n_classes))
        return rec, fitted

    def _fit_clusters(self, Z, codes, w, n_classes, y, regression):
        centres, owner, k_of = [], [], np.zeros(n_classes)
        cost = np.zeros(n_classes)
        sizes = []
        coverage = np.zeros(len(Z))  # the rows' coverage terms, as `_coverage` gives them
        for c in range(n_classes):
            m = codes == c
            if not m.any():
                continue
            cen = _seeds(Z[m], w[m], self.k, self._seed())
            lab, d2 = _nearest(Z[m], cen)
            sizes.append(np.bincount(lab, weights=w[m], minlength=len(cen)))
            cost[c] = float(np.sum(w[m] * d2))
            centres.append(cen)
            owner.append(np.full(len(cen), c))
            k_of[c] = len(cen)
            far = d2 / cost[c] if cost[c] > _TINY else np.zeros(len(d2))
            rare = 1.0 / (k_of[c] * np.maximum(sizes[-1][lab], _TINY))
            coverage[m] = 0.5 * far + 0.5 * rare
        pilot = _fit_pilot(Z, codes if not regression else np.asarray(y, dtype=np.float64).ravel(),
                           w, regression, self.n_cells, self._pilot_min_rows, self._seed())
        lab = _leaves(Z, pilot)[0]
        n_nodes = len(pilot["pilot_left"])
        if regression:
            yf = np.asarray(y, dtype=np.float64).ravel()
            cw = np.bincount(lab, weights=w, minlength=n_nodes)
            mean = np.bincount(lab, weights=w * yf, minlength=n_nodes) / np.maximum(cw, _TINY)
            var = np.bincount(lab, weights=w * (yf - mean[lab]) ** 2, minlength=n_nodes)
            stats = np.column_stack([cw, mean, np.sqrt(var / np.maximum(cw, _TINY))])
            loss = _residual(stats, lab, yf)
        else:
            stats = np.zeros((n_nodes, n_classes))
            np.add.at(stats, (lab, codes), w)
            loss = _impurity(stats)[lab]
        d = Z.shape[1]
        rec = {"cov_centres": np.concatenate(centres) if centres else np.zeros((0, d)),
               "cov_owner": np.concatenate(owner) if owner else np.zeros(0, dtype=np.int64),
               "cov_size": np.concatenate(sizes) if sizes else np.zeros(0),
               "class_cost": cost, "class_k": k_of, **pilot, "cell_stats": stats,
               "hard_total": float(np.sum(w * loss))}
        return rec, coverage, loss

    @staticmethod
    def _fit_lightweight(Z, codes, w, n_classes):
        per_feature = np.zeros((n_classes, Z.shape[1]))
        mu = np.zeros((n_classes, Z.shape[1]))
        for c in range(n_classes):
            m = codes == c
            if m.any() and w[m].sum() > 0:
                mu[c] = np.average(Z[m], axis=0, weights=w[m])
                per_feature[c] = np.sum(w[m, None] * (Z[m] - mu[c]) ** 2, axis=0)
        return {"lw_mu": mu, "lw_dev": per_feature}

    # ------------------------------------------------------------ sensitivities

    def _terms(self, X, y, w, rec, fitted=None):
        """Sensitivities of the rows under the statistics `rec` (unscaled by the sample size);
        `fitted` holds what fitting `rec` on these rows already computed."""
        Z = _to_quantile_scale(X, rec["grid"]) if fitted is None else fitted["Z"]
        n = len(Z)
        classes = np.asarray(rec["classes"])
        edges = np.asarray(rec["y_edges"]) if rec["regression"] else None
        codes = np.zeros(n, dtype=np.int64) if y is None else self._codes(y, classes, edges)
        known = codes >= 0
        c = np.where(known, codes, 0)
        class_w = np.asarray(rec["class_w"], dtype=np.float64)
        share = np.asarray(rec["class_share"], dtype=np.float64)
        total_w = max(class_w.sum(), _TINY)
        # an unseen class counts as a class of its own with the uniform share of its rows
        sh = np.where(known, share[c], 1.0 / total_w)
        cw = np.where(known, class_w[c], 1.0)
        uniform = sh / np.maximum(cw, _TINY)
        mix = np.asarray(rec["mix"], dtype=np.float64)
        if self.algorithm == "unified" and "cov_centres" in rec:
            coverage = (self._coverage(Z, c, known, rec) if fitted is None
                        else fitted["coverage"]) * sh
            hardness = self._hardness(Z, y, rec, None if fitted is None else fitted["loss"])
        else:
            coverage = self._lightweight(Z, c, known, rec) * sh
            hardness = np.zeros(n)
        mix_h = mix[2] if y is not None else 0.0
        s = mix[0] * uniform + mix[1] * coverage + mix_h * hardness
        s = s / max(mix[0] + mix[1] + mix_h, _TINY)
        return s * (np.ones(n) if w is None else np.asarray(w, dtype=np.float64))

    @staticmethod
    def _coverage(Z, c, known, rec):
        centres = np.asarray(rec["cov_centres"], dtype=np.float64).reshape(-1, Z.shape[1])
        owner = np.asarray(rec["cov_owner"]).astype(np.int64)
        size = np.asarray(rec["cov_size"], dtype=np.float64)
        cost = np.asarray(rec["class_cost"], dtype=np.float64)
        k_of = np.asarray(rec["class_k"], dtype=np.float64)
        out = np.zeros(len(Z))
        for cls in unique(c[known]):
            rows = np.flatnonzero(known & (c == cls))
            mine = np.flatnonzero(owner == cls)
            if len(mine) == 0:
                continue
            lab, d2 = _nearest(Z[rows], centres[mine])
            far = d2 / cost[cls] if cost[cls] > _TINY else np.zeros(len(rows))
            rare = 1.0 / (k_of[cls] * np.maximum(size[mine][lab], _TINY))
            out[rows] = 0.5 * far + 0.5 * rare
        return out

    def _hardness(self, Z, y, rec, loss=None):
        if y is None or rec["hard_total"] <= _TINY:
            return np.zeros(len(Z))
        if loss is not None:
            return loss / rec["hard_total"]
        stats = np.asarray(rec["cell_stats"], dtype=np.float64)
        share = np.asarray(rec["pilot_share"], dtype=np.float64)
        loss = np.zeros(len(Z))
        yf = np.asarray(y, dtype=np.float64).ravel() if rec["regression"] else None
        for lab, a in zip(_leaves(Z, rec), share):
            loss += a * (_residual(stats, lab, yf) if rec["regression"]
                         else _impurity(stats)[lab])
        return loss / rec["hard_total"]

    @staticmethod
    def _lightweight(Z, c, known, rec):
        mu = np.asarray(rec["lw_mu"], dtype=np.float64)
        dev = np.asarray(rec["lw_dev"], dtype=np.float64)
        class_w = np.asarray(rec["class_w"], dtype=np.float64)
        sq = (Z - mu[c]) ** 2
        if rec.get("per_feature"):
            far = np.mean(sq / np.maximum(dev[c], _TINY), axis=1)
        else:
            far = sq.sum(axis=1) / np.maximum(dev[c].sum(axis=1), _TINY)
        cw = np.maximum(class_w[c], _TINY)
        return np.where(known, 0.5 * far + 0.5 / cw, 0.0)

    def sensitivity(self, X, y=None, w=None, estimate=False):
        """Sensitivity of every row; with `estimate`, of unseen rows against the statistics
        kept when the coreset was computed with `enable_estimation`."""
        X = np.asarray(X, dtype=np.float64)
        if X.ndim == 1:
            X = X.reshape(1, -1)
        if estimate:
            self._check_estimation_requirements()
            return self._terms(X, y, w, self.estimation_params_)
        n = X.shape[0]
        wv = np.ones(n) if w is None else np.asarray(w, dtype=np.float64).ravel()
        if self.algorithm == "unified" and not self.enable_estimation:
            return self._pilot_terms(X, y, wv)
        self.row_loss = self.row_grad = self.row_hess = None
        rec, fitted = self._fit_record(X, y, wv)
        rec["per_feature"] = self.algorithm == "lightweight_per_feature"
        if self.enable_estimation:
            self.estimation_params_ = rec
            self._estimation_algorithm_used = self.algorithm
        return self._terms(X, y, wv, rec, fitted)

    # ------------------------------------------------------------ pilot sensitivities

    def _target_codes(self, y, w):
        """(codes, number of groups, class weights, class shares, regression target or None)
        of the rows: classes, or weighted quantile strata of a regression target."""
        n = len(w)
        yf = None
        if y is None:
            codes, n_groups = np.zeros(n, dtype=np.int64), 1
        elif self._target_is_regression:
            yf = np.asarray(y, dtype=np.float64).ravel()
            n_strata = getattr(self, "n_strata", _N_STRATA)
            edges = unique(_weighted_quantiles(yf, w, np.linspace(0, 1, n_strata + 1)[1:-1]))
            codes = np.digitize(yf, edges).astype(np.int64)
            n_groups = len(edges) + 1
        else:
            classes, codes = self._classes_of(y, copy=False)
            n_groups = len(classes)
        class_w = np.bincount(codes, weights=w, minlength=n_groups)
        share = class_w
        if self.class_weight and y is not None and not self._target_is_regression:
            share = share * np.array([float(self.class_weight.get(
                c.item() if hasattr(c, "item") else c, 1.0)) for c in classes])
        share = share / max(np.add.reduce(share), _TINY)
        return codes, n_groups, class_w, share, yf

    def _pilot_terms(self, X, y, w):
        """Sensitivities of the unified algorithm: a uniform part, per-class coverage and the
        gradient of a cross-fitted pilot model at each row (sqrt(g^2 + lambda h^2), Minimal
        Variance Sampling: Ibragimov and Gusev, "Minimal Variance Sampling in Stochastic
        Gradient Boosting", NeurIPS 2019); on a cleaning tree the pilot's loss of the row's
        given target. The pilot values are kept per row (`row_loss`, `row_grad`, `row_hess`)."""
        n = len(X)
        codes, n_groups, class_w, share, yf = self._target_codes(y, w)
        # pilot values: the children's (a parent), the stream pilot's, or the chunk's own
        # cross-fitted pilot
        parent = self._inherited is not None
        given = self._inherited if parent else self._given
        self._inherited = self._given = None
        if callable(given):
            given = given()
        if given is not None and given.shape[1] != n:
            given, parent = None, False
        has_y = y is not None and (given is not None
                                   or n_groups >= (1 if self._target_is_regression else 2))
        out = dtc_terms(X, codes, n_groups, yf, w, self.k, self._seed(),
                        has_y and given is None, _N_QUANTILES, _N_BINS, _PILOT["folds"],
                        _PILOT["rounds"], _PILOT["depth"], _PILOT["max_features"], False,
                        max_classes=_PILOT["classes"])
        if given is not None:
            loss, grad, hess = given if given.dtype == np.float64 else given.astype(np.float64)
        elif has_y:
            loss, grad, hess = out["loss"], out["grad"], out["hess"]
        else:
            loss = grad = hess = np.zeros(n)
        self.row_loss, self.row_grad, self.row_hess = loss, grad, hess
        self._pilot_selected = None
        self._sure_rows = not parent and has_y
        self._from_children = parent
        if self.solver == "cleaning" and has_y:
            return np.maximum(np.nan_to_num(loss, nan=0.0), 0.0)
        regression = yf is not None
        # the three terms mixed in one native pass (see the module comment): a parent's rows
        # stand for many, so for classes its hardness is the model's uncertainty at a row (the
        # expected size of its gradient, the Gini impurity of its predicted classes) rather
        # than the row's own, possibly mislabelled, target; a draw of few rows per group
        # cannot afford the weights' spread, and where the pilot's loss is mostly noise the
        # hardness term follows the noise: both move shares to uniform and coverage
        s, explained = dtc_mix(codes, class_w, share, out["coverage"], loss, grad, hess, w,
                       None if regression else _neglog_prior(class_w),
                       np.asarray(_MIX["unified"][int(regression)], dtype=np.float64),
                       _MVS_LAMBDA[int(regression)],
                       self._draw_size if self._draw_size else None, _DRAWS_PER_GROUP,
                       parent, regression, has_y)
        # the draw that follows takes the explained share from here (see `_sure`)
        self._mixed = (s, loss, self.data_weights, explained) if explained >= 0 else None
        return s

    @staticmethod
    def _explained(loss, w, codes, class_w, regression):
        """Share of the loss of a constant model that the pilot explains, in [0, 1]: R^2 of a
        regression target (its loss is the squared residual on the pilot's standardised
        scale), one less the pilot's log-loss over the entropy of the class shares for
        classes."""
        return pilot_explained(loss, w, None if regression else codes,
                               None if regression else _neglog_prior(class_w))

    def sample(self, X=None, *, coreset_size=None, deterministic_size=None, **kwargs):
        before = self.idxs
        try:
            return self._sample(X, coreset_size, deterministic_size, **kwargs)
        finally:
            # pilot values kept for a selection alone do not follow a new one
            if self.idxs is not before and self._pilot_selected is not None \
                    and (self.row_loss is None or len(self.row_loss) != self.n_samples):
                self._pilot_selected = None

    def _sample(self, X, coreset_size, deterministic_size, **kwargs):
        sure = self._sure(coreset_size, deterministic_size)
        if sure is None:
            return super().sample(X, coreset_size=coreset_size,
                                  deterministic_size=deterministic_size, **kwargs)
        # the sure rows' sensitivities are raised so that each is drawn with certainty
        kept = self.sensitivities
        s = np.array(kept, dtype=np.float64)
        s[sure] = max(float(np.sum(s)), _TINY) * 4.0
        self.sensitivities = s
        try:
            return super().sample(X, coreset_size=coreset_size,
                                  deterministic_size=deterministic_size, **kwargs)
        finally:
            self.sensitivities = kept

    def _sure(self, coreset_size, deterministic_size):
        """Rows of largest pilot loss that a chunk's training draw of `coreset_size` takes for
        sure (classes or a regression target), or None."""
        if (_SURE_SHARE <= 0 or not self._sure_rows or self.solver == "cleaning"
                or (self.class_codes is None and not self._target_is_regression)
                or self.sensitivities is None
                or deterministic_size or isinstance(coreset_size, tuple)
                or self.row_loss is None or len(self.row_loss) != self.n_samples):
            return None
        size = coreset_size if coreset_size is not None else self.sample_kwargs.get("coreset_size")
        if size is None:
            return None
        n = self.n_samples
        loss = np.asarray(self.row_loss, dtype=np.float64)
        if not np.isfinite(loss).all():
            loss = np.nan_to_num(loss, nan=0.0)
        # where the pilot's loss is mostly noise its largest losses are mostly noise too: the
        # share taken for sure shrinks with the share of the loss the pilot explains
        regression = self.class_codes is None
        # the share the sensitivities' mixing found for these rows and losses, if known
        explained = self._mixed_explained() if loss is self.row_loss else None
        if explained is None:
            codes = np.zeros(n, dtype=np.int64) if regression else \
                np.asarray(self.class_codes, dtype=np.int64)
            dw = np.ones(n) if self.data_weights is None else \
                np.asarray(self.data_weights, np.float64)
            class_w = np.bincount(codes, weights=dw)
            explained = self._explained(loss, dw, codes, class_w, regression)
        # (R^2 for a regression target; for classes the explained share of the log-loss,
        # a smaller number for as good a model, is taken to the power 0.75)
        share = _SURE_SHARE * explained ** (1.0 if regression else 0.75)
        t = int(share * min(self._resolve_size(size, n, "coreset_size"), n))
        if self.data_weights is not None:
            loss = np.where(np.asarray(self.data_weights) > 0, loss, -1.0)
        t = min(t, int(np.sum(loss > 0)))
        if t <= 0 or t >= n:
            return None
        return np.argpartition(-loss, t - 1)[:t]

    def _pilot_rows(self):
        """The per-row pilot values as one (3, n) array, or None when they are not those of the
        rows the sensitivities are of."""
        if self.row_loss is None or len(self.row_loss) != self.n_samples:
            return None
        rows = _rows_of(self.row_loss, self.row_grad, self.row_hess)
        return rows if rows is not None else np.vstack([self.row_loss, self.row_grad,
                                                        self.row_hess])

    def get_pilot_selected(self):
        """Pilot values (loss, gradient norm, hessian) of the selected rows as a (3, m) array,
        in the selection's order; None when the coreset keeps none."""
        if self.idxs is None:
            return None
        if self.row_loss is not None and len(self.row_loss) == self.n_samples:
            idxs = np.asarray(self.idxs, dtype=np.int64)
            return np.vstack([self.row_loss[idxs], self.row_grad[idxs], self.row_hess[idxs]])
        sel = self._pilot_selected
        return sel if sel is not None and sel.shape[1] == len(self.idxs) else None

    def get_scores_selected(self):
        """Cleaning score of the selected rows (the pilot's loss of each row's given target,
        from a model that did not see the row), or None."""
        sel = self.get_pilot_selected()
        return None if sel is None else sel[0]

    def inherit_rows(self, row_ids, children_nodes):
        """The next computation takes the pilot values of its rows (sample ids `row_ids`) from
        the children's coresets, which kept them for the rows they selected, instead of
        fitting a pilot again: each row keeps the values of the model that did not see it.

        A child whose selection lost rows since its coreset drew it gives no values to
        compute with; the values its coreset kept for its draw still stand for the rows left
        (`_children_rows`), for a parent that kept its selection's values alone."""
        self._inherited = self._children_rows = None
        ids, vals, exact = [], [], True
        for node in children_nodes or []:
            coreset = getattr(node, "coreset", None)
            sel = coreset.get_pilot_selected() if hasattr(coreset, "get_pilot_selected") else None
            ind = getattr(node, "indexes", None)
            if sel is None or ind is None:
                return self
            if sel.shape[1] != len(ind):
                ind, exact = _drawn_ids(node, coreset, sel.shape[1]), False
                if ind is None:
                    return self
            ids.append(np.asarray(ind).ravel())
            vals.append(sel)
        if not ids:
            return self
        found = _values_of(np.concatenate(ids), np.concatenate(vals, axis=1),
                           np.asarray(row_ids).ravel())
        if exact:
            self._inherited = found
        else:
            self._children_rows = found
        return self

    # Pilot values of the next rows from children whose selections lost rows (see
    # `inherit_rows`): they restore a parent's rows, they are not computed with.
    _children_rows = None

    def set_state(self, state_dict):
        super().set_state(state_dict)
        # the pilot values live in the row arrays below, not as the state's own entries
        for name in ("pilot_rows", "pilot_selected", "pilot_explained"):
            self.__dict__.pop(name, None)
        if "pilot_rows" in state_dict:
            rows = state_dict["pilot_rows"]
            if rows is None:
                self.row_loss = self.row_grad = self.row_hess = None
            else:
                rows = np.asarray(rows, dtype=np.float64).reshape(3, -1)
                self.row_loss, self.row_grad, self.row_hess = rows
        if "pilot_selected" in state_dict:
            sel = state_dict["pilot_selected"]
            self._pilot_selected = None if sel is None else \
                np.asarray(sel, dtype=np.float64).reshape(3, -1)
        for name, value in (self.sensitivity_kwargs or {}).items():
            if name in ("k", "n_cells", "class_weight", "dtype", "solver", "n_strata"):
                setattr(self, name, value)
        if "class_codes" in state_dict:
            codes = state_dict["class_codes"]
            self.class_codes = None if codes is None else _narrow_codes(np.asarray(codes))
        self._mixed = None
        explained = state_dict.get("pilot_explained")
        if explained is not None and "pilot_rows" in state_dict and self.row_loss is not None:
            self._mixed = (self.sensitivities, self.row_loss, self.data_weights, float(explained))
        return self

    # ------------------------------------------------------------ class totals

    # The class of every row the sensitivities come from (None: regression or no targets).
    # Each draw's weights are then calibrated to the classes' data weights (post-
    # stratification: Holt and Smith, "Post Stratification", JRSS A 1979): the weights of one
    # over the inclusion probability keep the class priors only on average, a draw of a
    # small class can miss them by a third, and a model's probabilities follow the priors.
    class_codes = None
    _calibrate_weights = True
    # (sensitivities, row losses, data weights, explained share) of the last mixing
    _mixed = None

    # The targets the coreset was built with, kept in the narrowest integer type that holds
    # them (read back in their own type).
    @property
    def _y_built(self):
        state = self.__dict__
        kept = state.get("_y_kept")
        if kept is None:
            # (an object pickled before kept its targets as they came)
            return state.get("_y_built")
        y, dtype = kept
        return y if dtype is None else y.astype(dtype)

    @_y_built.setter
    def _y_built(self, y):
        self.__dict__.pop("_y_built", None)
        self.__dict__["_y_kept"] = None if y is None else _narrow_targets(y)

    def _keep_class_codes(self, y):
        if y is None or self._target_is_regression:
            self.class_codes = None
            return
        coded = self._coded
        if coded is not None and coded[0] is y and coded[3] is not None \
                and coded[3] is self.class_codes:
            return  # kept from these targets already
        self.class_codes = _narrow_codes(self._classes_of(y)[1])
        if self._coded is not None:
            self._coded = self._coded[:3] + (self.class_codes,)

    # Inside one build or rebuild the same targets are coded up to three times: the first
    # coding is kept for the others as (targets, classes, codes, the copy of the codes kept
    # as `class_codes` or None).
    _coded = None

    def _classes_of(self, y, copy=True):
        """(sorted classes, class code of every row) of the targets `y` (the codes a copy of
        the kept ones unless `copy` is False)."""
        coded = self._coded
        if coded is None or coded[0] is not y:
            coded = (y,) + _classes_and_codes(np.asarray(y).ravel()) + (None,)
            if "_coded" in vars(self):
                self._coded = coded
        return coded[1], coded[2].copy() if copy else coded[2]

    @contextlib.contextmanager
    def _coding_once(self):
        """Inside the block, targets coded again (the same object) reuse their codes (a block
        inside another one shares the outer one's)."""
        if "_coded" in vars(self):
            yield
            return
        self._coded = None
        try:
            yield
        finally:
            vars(self).pop("_coded", None)

    def compute_sensitivities(self, X, y=None, w=None):
        with self._coding_once():
            super().compute_sensitivities(X, y, w)
            self._keep_class_codes(y)
        return self

    def set_sensitivities(self, sensitivities, w=None):
        self.class_codes = None
        self.row_loss = self.row_grad = self.row_hess = None
        return super().set_sensitivities(sensitivities, w)

    def build(self, X, y=None, w=None, new_state=None, from_coresets=None, **sample_kwargs):
        with self._coding_once():
            return self._build(X, y, w, new_state, from_coresets, **sample_kwargs)

    def _build(self, X, y, w, new_state, from_coresets, **sample_kwargs):
        # sensitivities taken from `new_state` are not computed again: the classes come from y
        # (unless the state brings the classes of its sensitivities: they are taken then)
        if not (new_state and isinstance(new_state, dict) and "class_codes" in new_state):
            self._keep_class_codes(y)
        size = sample_kwargs.get("coreset_size")
        self._draw_size = size if isinstance(size, (int, np.integer)) else None
        self._from_children = False
        try:
            super().build(X, y, w, new_state=new_state, from_coresets=from_coresets,
                          **sample_kwargs)
        finally:
            self._inherited = self._given = self._draw_size = None
        if self._from_children:
            self._keep_selected_pilot()
        return self

    # Set when the sensitivities took their rows' pilot values from the children's coresets.
    _from_children = False

    def _keep_selected_pilot(self):
        """Keeps the pilot values of the selection alone: a parent's rows took theirs from
        its children, and only the selection's go further up the tree."""
        sel = self.get_pilot_selected()
        if sel is None:
            return
        self._pilot_selected = sel.astype(_PILOT_KEPT, copy=False)
        self.row_loss = self.row_grad = self.row_hess = None
        self._mixed = None

    def _take_extra_rows(self, positions, n):
        # the mixing's arrays are those of all the rows before: no longer the sensitivities'
        self._mixed = None
        if self.class_codes is not None and len(self.class_codes) == n:
            self.class_codes = self.class_codes[positions]
        else:
            self.class_codes = None
        self._take_pilot_rows(positions, n)

    def _take_pilot_rows(self, positions, n):
        if self.row_loss is not None and len(self.row_loss) == n:
            # kept in single precision once the rows' own draw is made (see `_PILOT_KEPT`)
            self.row_loss = self.row_loss[positions].astype(_PILOT_KEPT, copy=False)
            self.row_grad = self.row_grad[positions].astype(_PILOT_KEPT, copy=False)
            self.row_hess = self.row_hess[positions].astype(_PILOT_KEPT, copy=False)
        else:
            self.row_loss = self.row_grad = self.row_hess = None
        if self._pilot_selected is not None and (
                self.idxs is None or self._pilot_selected.shape[1] != len(self.idxs)):
            self._pilot_selected = None

    def clear(self):
        super().clear()
        self.class_codes = None
        self.row_loss = self.row_grad = self.row_hess = None
        self._pilot_selected = None

    def to_dict(self, with_important=True, to_list=True, sensi_only=False,
                use_keep_selected_only=True):
        d = super().to_dict(with_important=with_important, to_list=to_list,
                            sensi_only=sensi_only, use_keep_selected_only=use_keep_selected_only)
        if not sensi_only and d.get("sensitivities") is not None and self.class_codes is not None:
            d["class_codes"] = self.class_codes.tolist() if to_list else self.class_codes
        if not sensi_only:
            rows = self._pilot_rows() if d.get("sensitivities") is not None else None
            if rows is not None:
                d["pilot_rows"] = rows.tolist() if to_list else rows
            sel = self.get_pilot_selected()
            if sel is not None:
                d["pilot_selected"] = sel.tolist() if to_list else sel
            explained = self._mixed_explained()
            if rows is not None and explained is not None:
                d["pilot_explained"] = explained
        return d

    def _mixed_explained(self):
        """The share of the loss the pilot explains, as the mixing of the sensitivities found
        it, when the rows, losses and weights are still those (else None)."""
        mixed = self._mixed
        if mixed is not None and mixed[0] is self.sensitivities and mixed[1] is self.row_loss \
                and mixed[2] is self.data_weights:
            return mixed[3]
        return None

    def _calibration_codes(self):
        # the class codes kept with the sensitivities; one group of all rows for a regression
        # target or rows without targets (the draw then weighs what the rows weigh)
        codes = self.class_codes
        if codes is not None and len(codes) == self.n_samples:
            return codes
        return np.zeros(self.n_samples, dtype=np.int64)

    def rebuild(self, X, y=None, w=None, new_state=None, idxs_removed=None, random_state=None,
                **sample_kwargs):
        with self._coding_once():
            return self._rebuild(X, y, w, new_state, idxs_removed, random_state, **sample_kwargs)

    def _rebuild(self, X, y, w, new_state, idxs_removed, random_state, **sample_kwargs):
        self._take_state(new_state)
        # the classes of the rows left come with them
        if y is not None:
            self._keep_class_codes(y)
        elif self.class_codes is not None and idxs_removed is not None and len(idxs_removed):
            keep = np.ones(len(self.class_codes), dtype=bool)
            keep[np.asarray(idxs_removed, dtype=np.int64).ravel()] = False
            self.class_codes = self.class_codes[keep]
        # the pilot values of the rows left stay theirs
        n = self.n_samples
        if idxs_removed is not None and len(idxs_removed) and self.row_loss is not None \
                and len(self.row_loss) == n:
            keep = np.ones(n, dtype=bool)
            keep[np.asarray(idxs_removed, dtype=np.int64).ravel()] = False
            self._take_pilot_rows(np.flatnonzero(keep), n)
        # a leaf's draw takes its rows of largest loss for sure, as when it was built
        from_children = self._inherited is not None
        self._sure_rows = not from_children
        self._from_children = False
        # a parent that kept the pilot values of its selection alone takes its rows' values
        # from its children again (the values it had for them)
        rows = self._inherited if from_children else self._children_rows
        self._children_rows = None
        if self.row_loss is None and isinstance(rows, np.ndarray) \
                and rows.shape == (3, X.shape[0]):
            self.row_loss, self.row_grad, self.row_hess = rows
            self._pilot_selected = None
        # sensitivities computed again take the rows' kept pilot values
        self._given = None
        if self.row_loss is not None and len(self.row_loss) == len(X):
            self._given = np.vstack([self.row_loss, self.row_grad, self.row_hess])
        try:
            super().rebuild(X, y, w, idxs_removed=idxs_removed, random_state=random_state,
                            **sample_kwargs)
        finally:
            self._inherited = self._given = None
        if from_children:
            self._keep_selected_pilot()
        return self

    # ------------------------------------------------------------ merging

    def union(self, coresets):
        """Merges the estimation statistics of `coresets` (computed with estimation) into this
        coreset, so that it estimates sensitivities against all their rows together."""
        recs = [c.estimation_params_ for c in coresets
                if getattr(c, "estimation_params_", None) is not None]
        if not recs:
            return self
        first = coresets[0]
        self.algorithm = first.algorithm
        self.enable_estimation = True
        self._estimation_algorithm_used = first.algorithm
        self.k = getattr(first, "k", self.k)
        self.estimation_params_ = _merge_records(recs)
        return self


def _values_of(ids, vals, row_ids):
    """The columns of `vals` (one per id of `ids`) of the ids `row_ids`, or None when one is
    missing."""
    if ids.dtype.kind in "iu" and len(ids) == len(row_ids) and len(ids) > 1 \
            and (ids[1:] > ids[:-1]).all() and np.array_equal(ids, row_ids):
        # the rows are the children's, in their order (ids ascending, each once)
        return vals
    if len(ids) == 0:
        return None
    if ids.dtype.kind in "OUS":  # text ids: by hashing
        found, at = match_ids(row_ids, ids)
        return vals[:, at] if found.all() else None
    order = np.argsort(ids, kind="stable")
    at = np.minimum(np.searchsorted(ids[order], row_ids), len(ids) - 1)
    if not np.array_equal(ids[order][at], row_ids):
        return None
    return vals[:, order[at]]


def _drawn_ids(node, coreset, m):
    """The sample ids of the m rows a node's coreset drew (its stored rows at the draw's
    positions), or None."""
    stored, idxs = getattr(node, "preprocessed_indexes", None), getattr(coreset, "idxs", None)
    if stored is None or idxs is None or len(idxs) != m or len(stored) != coreset.n_samples:
        return None
    return np.asarray(stored)[np.asarray(idxs, dtype=np.int64)]


def _rows_of(loss, grad, hess):
    """The (3, n) float64 array whose rows `loss`, `grad` and `hess` are (the pilot's values
    come as one), or None."""
    base = loss.base
    if not isinstance(base, np.ndarray) or grad.base is not base or hess.base is not base \
            or base.shape != (3, len(loss)) or base.dtype != np.float64 \
            or not base.flags.c_contiguous:
        return None
    for row, a in zip(base, (loss, grad, hess)):
        if a.__array_interface__["data"][0] != row.__array_interface__["data"][0] \
                or a.strides != row.strides or a.dtype != row.dtype:
            return None
    return base


def _classes_and_codes(a):
    """(sorted distinct values, position of every entry among them as int64) of a 1-d array,
    as NumPy's unique with return_inverse gives them; integers of a narrow range by counts."""
    return distinct_ints(a)


def _merge_records(recs):
    """One record of several: totals add up, centres and cells are pooled (moved onto the
    common quantile scale), the quantile grid is the weight-averaged grid."""
    weights = np.array([np.sum(r["class_w"]) for r in recs], dtype=np.float64)
    weights = weights / max(weights.sum(), _TINY)
    grid = np.sum([wt * np.asarray(r["grid"], dtype=np.float64) for wt, r in zip(weights, recs)],
                  axis=0)
    grid = np.maximum.accumulate(grid, axis=0)
    regression = bool(recs[0]["regression"])
    if regression:
        edges = np.sum([wt * np.asarray(r["y_edges"], dtype=np.float64)
                        for wt, r in zip(weights, recs)], axis=0) if all(
            len(r["y_edges"]) == len(recs[0]["y_edges"]) for r in recs) else np.asarray(recs[0]["y_edges"])
        classes = np.arange(len(edges) + 1, dtype=np.float64)
    else:
        edges = np.zeros(0)
        classes = unique(np.concatenate([np.asarray(r["classes"]) for r in recs]))

    def class_map(r):
        return np.searchsorted(classes, np.asarray(r["classes"])) if not regression \
            else np.arange(len(r["classes"]))

    n_classes = len(classes)
    class_w = np.zeros(n_classes)
    share = np.zeros(n_classes)
    for r in recs:
        pos = class_map(r)
        class_w[pos] += np.asarray(r["class_w"], dtype=np.float64)
        share[pos] += np.asarray(r["class_share"], dtype=np.float64) * np.sum(r["class_w"])
    share = share / max(share.sum(), _TINY)
    out = {"regression": regression, "grid": grid, "classes": classes, "y_edges": edges,
           "class_w": class_w, "class_share": share, "mix": np.asarray(recs[0]["mix"]),
           "per_feature": bool(recs[0].get("per_feature", False))}

    def moved(points, r):
        pts = np.asarray(points, dtype=np.float64).reshape(-1, grid.shape[1])
        return _to_quantile_scale(_from_quantile_scale(pts, np.asarray(r["grid"], dtype=np.float64)),
                                  grid)

    if "cov_centres" in recs[0]:
        cost = np.zeros(n_classes)
        k_of = np.zeros(n_classes)
        centres, owner, size, stats = [], [], [], []
        pilots = {k: [] for k in ("pilot_left", "pilot_right", "pilot_feature",
                                  "pilot_threshold", "pilot_roots", "pilot_share")}
        offset = 0
        for r, wt in zip(recs, weights):
            pos = class_map(r)
            centres.append(moved(r["cov_centres"], r))
            owner.append(pos[np.asarray(r["cov_owner"]).astype(np.int64)])
            size.append(np.asarray(r["cov_size"], dtype=np.float64))
            cost[pos] += np.asarray(r["class_cost"], dtype=np.float64)
            k_of[pos] += np.asarray(r["class_k"], dtype=np.float64)
            # the pilot trees split on their own record's scale: thresholds move to the common one
            feature = np.asarray(r["pilot_feature"], dtype=np.int64)
            threshold = np.asarray(r["pilot_threshold"], dtype=np.float64).copy()
            inner = feature >= 0
            if inner.any():
                pts = np.full((int(inner.sum()), grid.shape[1]), 0.5)
                pts[np.arange(len(pts)), feature[inner]] = threshold[inner]
                threshold[inner] = moved(pts, r)[np.arange(len(pts)), feature[inner]]
            for side in ("pilot_left", "pilot_right"):
                child = np.asarray(r[side], dtype=np.int64)
                pilots[side].append(np.where(child >= 0, child + offset, -1))
            pilots["pilot_feature"].append(feature)
            pilots["pilot_threshold"].append(threshold)
            pilots["pilot_roots"].append(np.asarray(r["pilot_roots"], dtype=np.int64) + offset)
            pilots["pilot_share"].append(np.asarray(r["pilot_share"], dtype=np.float64) * wt)
            offset += len(feature)
            st = np.asarray(r["cell_stats"], dtype=np.float64)
            if not regression:
                full = np.zeros((len(st), n_classes))
                full[:, pos] = st
                st = full
            stats.append(st)
        out.update({"cov_centres": np.concatenate(centres), "cov_owner": np.concatenate(owner),
                    "cov_size": np.concatenate(size), "class_cost": cost, "class_k": k_of,
                    **{k: np.concatenate(v) for k, v in pilots.items()},
                    "cell_stats": np.concatenate(stats),
                    "hard_total": float(sum(r["hard_total"] for r in recs))})
    else:
        d = grid.shape[1]
        mu = np.zeros((n_classes, d))
        dev = np.zeros((n_classes, d))
        for r in recs:
            pos = class_map(r)
            cw = np.asarray(r["class_w"], dtype=np.float64)
            mu[pos] += cw[:, None] * moved(r["lw_mu"], r)
            dev[pos] += np.asarray(r["lw_dev"], dtype=np.float64)
        mu = mu / np.maximum(class_w, _TINY)[:, None]
        out.update({"lw_mu": mu, "lw_dev": dev})
    return out
