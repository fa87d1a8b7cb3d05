"""Ranking a coreset's rows for cleaning, and spreading a cleaning size over classes.

A row's cleaning score is the loss of its given target under a pilot model that did not see
the row (the decision-tree coresets keep it per row); coresets without one rank by their
sensitivities. The rows come back in the order of their importance: each score over the
largest score of its class among the rows returned (one group of all rows when the targets
are not classes), most important first."""

import numpy as np
import pandas as pd


def _finite(scores):
    s = np.asarray(scores, dtype=np.float64).ravel()
    return np.where(np.isnan(s), -np.inf, s)


def _known(y):
    """Mask of the targets that are present and finite."""
    y = np.asarray(y).ravel()
    if y.dtype.kind in "fc":
        return np.isfinite(y)
    if y.dtype.kind in "iub":
        return np.ones(len(y), dtype=bool)
    known = ~pd.isna(y)
    num = np.array([isinstance(v, (float, np.floating)) for v in y], dtype=bool)
    if num.any():
        known[num] &= np.isfinite(y[num].astype(np.float64))
    return known


def importance_order(pos, scores, groups=None):
    """`pos` (row positions) reordered by importance, most important first: each row's score
    over the largest score of its group among `pos`, a row without a group last. Ties keep
    the larger score first, then the given order."""
    pos = np.asarray(pos, dtype=np.int64)
    if len(pos) == 0:
        return pos
    s = np.maximum(_finite(scores)[pos], 0.0)
    imp = np.zeros(len(pos))
    if groups is None:
        top = s.max()
        if top > 0:
            imp = s / top
    else:
        g = np.asarray(groups).ravel()[pos]
        known = _known(g)
        if known.any():
            codes = np.full(len(pos), -1, dtype=np.int64)
            codes[known] = pd.factorize(pd.Series(g[known], dtype=object))[0]
            top = np.zeros(codes.max() + 1)
            np.maximum.at(top, codes[known], s[known])
            at = np.where(known, top[np.maximum(codes, 0)], 0.0)
            imp = np.where(at > 0, s / np.where(at > 0, at, 1.0), 0.0)
    return pos[np.lexsort((-s, -imp))]


def saturated(loss, pos, groups):
    """1 - exp(-loss / t) of every row, with t an eighth of the smallest of the classes' largest
    losses among the rows `pos`: a loss's probability that the given class is wrong, so sharp
    that each class's largest loss maps to nearly 1. Scaled by its class's largest, as the
    importance is, a row then keeps nearly its place in the order of loss over all classes."""
    s = np.maximum(_finite(loss), 0.0)
    if len(pos) == 0:
        return s
    g = np.asarray(groups).ravel()[pos]
    known = _known(g)
    tops = pd.Series(s[pos][known]).groupby(
        pd.factorize(pd.Series(g[known], dtype=object))[0]).max().to_numpy()
    tops = tops[tops > 0]
    if len(tops) == 0:
        return s
    return -np.expm1(-s / (tops.min() / 8.0))


def rank_for_cleaning(scores, y=None, size=None, class_size=None, sample_all=None, by_class=True,
                      saturate=False):
    """(row positions, their scores) of the rows worth inspecting, in importance order.

    `size` takes the rows of largest score; `class_size` (class -> count) those of each class
    and `sample_all` every row of the listed classes, by the targets `y`. `by_class` false
    (targets that are not classes) makes the importance one scale over all rows. `saturate`
    (scores that are losses of classes) returns `saturated` scores."""
    s = _finite(scores)
    order = np.argsort(-s, kind="stable")
    if size is not None:
        pos = order[:max(int(size), 0)]
    else:
        if (class_size or sample_all) and y is None:
            raise ValueError("Cleaning by class needs the targets the coreset was built with")
        parts = []
        ranked_y = None if y is None else np.asarray(y).ravel()[order]
        for c, k in (class_size or {}).items():
            parts.append(order[ranked_y == c][:max(int(k), 0)])
        for c in sample_all or []:
            if c not in (class_size or {}):
                parts.append(order[ranked_y == c])
        pos = np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)
    groups = y if by_class and y is not None else None
    out = np.asarray(scores, dtype=np.float64).ravel()
    if saturate and groups is not None:
        out = saturated(out, pos, groups)
    pos = importance_order(pos, out, groups)
    return pos, out[pos]


def spread_over_classes(size, available):
    """Shares of `size` over the classes of `available` (class -> rows available), each in
    proportion to its rows and never above them (largest remainders first, then the class
    named first); the share a class cannot use goes to the classes that have more."""
    classes = list(available)
    caps = np.array([max(int(available[c]), 0) for c in classes], dtype=np.int64)
    alloc = np.zeros(len(classes), dtype=np.int64)
    left = min(max(int(size), 0), int(caps.sum()))
    while left > 0:
        room = caps - alloc
        open_ = room > 0
        want = left * room / room[open_].sum()
        take = np.minimum(np.floor(want).astype(np.int64), room)
        rest = left - int(take.sum())
        if rest > 0:
            frac = np.where(open_ & (take < room), want - take, -1.0)
            for i in np.argsort(-frac, kind="stable")[:rest]:
                if frac[i] >= 0:
                    take[i] += 1
        alloc += take
        left -= int(take.sum())
    return {c: int(a) for c, a in zip(classes, alloc)}
