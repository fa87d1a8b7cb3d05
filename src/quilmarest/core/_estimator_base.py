"""Sensitivity estimators: the sensitivity of rows a coreset tree has not seen, without the tree.

An estimator is made from a built estimation coreset (the statistics a coreset keeps with
`enable_estimation`: quantile scales, class shares, cluster centres and sizes, cell class
mixtures) and from the sensitivities that coreset gave the random samples of the tree's leaves.

* Scoring: `estimate(X, y)` returns the sensitivity each row would get among the rows the
  coreset was computed on (the coreset's `sensitivity(..., estimate=True)`); the unified and
  the lightweight estimator differ in what they keep of the coreset (see their classes).
* Levels: the leaf sensitivities, per class (per target stratum for a regression coreset),
  are the reference distribution. For each of
  `percent_n_steps` shares p = `percent` + i * `percent_step` (in percent; `percent` may map
  classes to their own share) the threshold is the sensitivity above which a row lies in the
  top p% of its class. `predict(X, y)` gives each row the number of thresholds it exceeds
  (0: ordinary, `percent_n_steps`: among the rarest); `rank(X, y)` its quantile in [0, 1].
* Labels: class labels of mixed types (numbers, text and booleans in one target) are taken as
  given, each a class of its own (1, 1.0, True and '1' are four); the coreset's statistics name
  those classes by the text a store keeps them as, and `labels` maps each text to its label.
* Drift: with `auto_adjust`, `update(X, y)` moves each threshold towards the same quantile of
  the new rows by `adjustment_strength`, once `adjust_threshold` new rows (or the sliding
  window's size, when smaller) have been seen; `sliding_window_size` keeps only the newest
  reference sensitivities. References above `adjust_threshold` rows are thinned by a seeded
  draw (`random_state`).

Both estimators save to JSON or a joblib file with their type and load back as that type."""

import importlib
import json
import os
import sys

import joblib
import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import unique
from quilmarest.core.coreset._base import CoresetBase, _to_plain

_REGISTRY = {}


def _label(c):
    return c.item() if isinstance(c, np.generic) else c


def _groups(coreset, y):
    """What the reference is kept per: the classes, or a regression coreset's target strata."""
    groups = getattr(coreset, "target_groups", None)
    return y if groups is None else groups(y)


def _distinct_labels(y):
    """(code of every target, distinct labels, their texts) of class labels told apart by value
    and by type (1, 1.0, True and '1' are four labels), in the order of the codes."""
    values = np.asarray(y, dtype=object).ravel()
    texts = pd.Series(values, dtype=object).astype(str).to_numpy(dtype=object)
    text_codes, _ = pd.factorize(pd.Series(texts, dtype=object))
    try:
        value_codes, _ = pd.factorize(pd.Series(values, dtype=object), use_na_sentinel=False)
    except TypeError:  # unhashable labels are told apart by their text alone
        value_codes = text_codes
    key = text_codes.astype(np.int64) * (int(value_codes.max(initial=0)) + 1) + value_codes
    _, first, codes = np.unique(key, return_index=True, return_inverse=True)
    return codes.ravel(), [_label(values[i]) for i in first], [texts[i] for i in first]


_UNSEEN = object()


def _known_label(labels, text, label):
    """Whether `label` (of text `text`) is the label `labels` keeps for that text."""
    known = labels.get(text, _UNSEEN)
    return known is not _UNSEEN and type(known) is type(label) and known == label


def _as_stored(y, labels):
    """Class labels of mixed types as the texts the coreset's statistics name their classes by
    (`labels`: text -> label); a label the targets did not hold gets a text no class has."""
    if not labels or y is None:
        return y
    unseen = "?"
    while unseen in labels:
        unseen += "?"
    codes, given, texts = _distinct_labels(y)
    table = np.array([t if _known_label(labels, t, g) else unseen
                      for g, t in zip(given, texts)] or [unseen], dtype=str)
    return table[codes]


def _rows_by_class(keys, labels=None):
    """[(class, positions of its rows)] of the group keys of some rows: in sorted order, or,
    for labels of mixed types (`labels` given), in the order of their texts. A label the
    targets did not hold that shares its value or its text with one they held (1.0 or True
    beside 1, '1' beside 1) is `_UNSEEN`: the rows of no class."""
    if not labels:
        keys = np.asarray(keys).ravel()
        return [(_label(c), np.flatnonzero(keys == c)) for c in unique(keys)]
    codes, given, texts = _distinct_labels(keys)
    rows = np.split(np.argsort(codes, kind="stable"),
                    np.cumsum(np.bincount(codes, minlength=len(given)))[:-1])
    held = set(labels.values())
    out = []
    for i in sorted(range(len(given)), key=texts.__getitem__):
        label, text = given[i], texts[i]
        if not _known_label(labels, text, label) and (text in labels or _among(label, held)):
            label = _UNSEEN
        out.append((label, rows[i]))
    return out


def _among(label, values):
    try:
        return label in values
    except TypeError:  # unhashable: no label
        return False


def _check_one_type(y):
    """Refuses targets that mix labels of types that do not compare (numbers and text), given
    to an estimator of targets of one type."""
    arr = np.asarray(y)
    if arr.dtype.kind != "O" or pd.api.types.infer_dtype(arr.ravel(), skipna=True) not in (
            "mixed", "mixed-integer"):
        return
    try:
        unique(arr.ravel())
    except TypeError:
        shown = ", ".join(repr(_label(v)) for v in pd.unique(arr.ravel())[:4])
        raise ValueError(f"The targets hold labels of mixed types ({shown}), but the estimator "
                         f"was made from targets of one type: give labels of the type of its "
                         f"classes.") from None


def _coreset_path(coreset):
    cls = type(coreset)
    return f"{cls.__module__}:{cls.__qualname__}"


def _coreset_class(path):
    """The coreset class named in a saved estimator: a coreset class of a module already loaded
    or of this package; a file never makes another module be imported."""
    module, _, name = str(path).partition(":")
    if not name.isidentifier() or (module not in sys.modules
                                   and not module.startswith("quilmarest.")):
        raise ValueError(f"Not a coreset class of this package: {path!r}")
    cls = getattr(importlib.import_module(module), name, None)
    if not (isinstance(cls, type) and issubclass(cls, CoresetBase)):
        raise ValueError(f"Not a coreset class of this package: {path!r}")
    return cls


class SensitivityEstimatorBase:
    """Scores unseen rows with the statistics of an estimation coreset (see the module)."""

    # entries of the coreset's estimation statistics the estimator leaves out
    _dropped_state = ()

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        _REGISTRY[cls.__name__] = cls

    def __init__(self, coreset=None, reference=None, percent=1, percent_step=0.1,
                 percent_n_steps=5, sliding_window_size=None, auto_adjust=True,
                 adjust_threshold=1000000, adjustment_strength=0.1, random_state=None,
                 labels=None):
        self.coreset = coreset
        # labels of mixed types: the text that names each class in the coreset's statistics
        # -> the label as given (None for other targets)
        self.labels = dict(labels) if labels else None
        self.reference = {k: np.sort(np.asarray(v, dtype=np.float64))
                          for k, v in (reference or {}).items()}
        self.percent = percent
        self.percent_step = float(percent_step)
        self.percent_n_steps = int(percent_n_steps)
        self.sliding_window_size = sliding_window_size
        self.auto_adjust = bool(auto_adjust)
        self.adjust_threshold = int(adjust_threshold)
        self.adjustment_strength = float(adjustment_strength)
        self.random_state = random_state if random_state is None or isinstance(random_state, int) \
            else None
        self.thresholds = {k: self._thresholds(k, v) for k, v in self.reference.items()}
        self._pending = {}

    @property
    def algorithm(self):
        return getattr(self.coreset, "algorithm", None)

    # ------------------------------------------------------------ building

    @classmethod
    def from_coreset(cls, coreset, sensitivities, y=None, percent=1, percent_step=0.1,
                     percent_n_steps=5, sliding_window_size=None, auto_adjust=True,
                     adjust_threshold=1000000, adjustment_strength=0.1, random_state=None,
                     labels=None):
        """An estimator of `coreset` (computed with estimation) whose reference distribution
        is `sensitivities` of rows with targets `y` (None: one reference for all rows). For
        class labels of mixed types, `labels` maps the text that names each class in the
        coreset's statistics to the label as given, and `y` holds the labels as given."""
        if getattr(coreset, "estimation_params_", None) is None:
            raise ValueError("The coreset holds no estimation statistics: compute it with "
                             "`enable_estimation`=True")
        s = np.asarray(sensitivities, dtype=np.float64).ravel()
        if y is None:
            yy = None
        elif labels:
            yy = np.asarray(y, dtype=object).ravel()
        else:
            yy = np.asarray(_groups(coreset, y)).ravel()
        if yy is not None and len(yy) != len(s):
            raise ValueError(f"{len(s)} sensitivities for {len(yy)} targets")
        keep = np.isfinite(s)
        if sliding_window_size:
            keep &= np.arange(len(s)) >= len(s) - int(sliding_window_size)
        s, yy = s[keep], None if yy is None else yy[keep]
        if auto_adjust and len(s) > adjust_threshold:
            rng = np.random.default_rng(random_state)
            pick = np.sort(rng.choice(len(s), int(adjust_threshold), replace=False))
            s, yy = s[pick], None if yy is None else yy[pick]
        if yy is None:
            reference = {None: s}
        else:
            reference = {c: s[rows] for c, rows in _rows_by_class(yy, labels)
                         if c is not _UNSEEN}
        return cls(coreset=cls._keep(coreset), reference=reference, percent=percent,
                   percent_step=percent_step, percent_n_steps=percent_n_steps,
                   sliding_window_size=sliding_window_size, auto_adjust=auto_adjust,
                   adjust_threshold=adjust_threshold, adjustment_strength=adjustment_strength,
                   random_state=random_state, labels=labels)

    @classmethod
    def _keep(cls, coreset):
        """A fresh coreset object holding only what estimation needs."""
        state = coreset.to_dict(with_important=False, to_list=False)
        record = dict(state.get("estimation_params_") or {})
        cls._check_record(record)
        record = {k: v for k, v in record.items() if k not in cls._dropped_state}
        fresh = type(coreset)()
        fresh.set_state({"_algorithm": state.get("_algorithm"), "enable_estimation": True,
                         "estimation_params_": record,
                         "_estimation_algorithm_used": state.get("_algorithm"),
                         "sensitivity_kwargs": state.get("sensitivity_kwargs") or {}})
        return fresh

    @classmethod
    def _check_record(cls, record):
        return None

    def _percents(self, key):
        p = self.percent
        if isinstance(p, dict):
            p = p.get(key, p.get(str(key), 1))
        return [float(p) + i * self.percent_step for i in range(self.percent_n_steps)]

    def _thresholds(self, key, values):
        if len(values) == 0:
            return np.full(self.percent_n_steps, np.inf)
        q = [min(max(100.0 - p, 0.0), 100.0) for p in self._percents(key)]
        return np.percentile(values, q)

    # ------------------------------------------------------------ scoring

    def estimate(self, X, y=None):
        """Sensitivity of every row of `X` (targets `y`) among the coreset's rows."""
        if self.coreset is None:
            raise ValueError("The estimator holds no coreset")
        if y is not None and not self.labels:
            _check_one_type(y)
        return np.asarray(self.coreset.sensitivity(X, _as_stored(y, self.labels), estimate=True),
                          dtype=np.float64)

    def _keys(self, y, n):
        if None in self.reference or y is None:
            key = None if None in self.reference else next(iter(self.reference), None)
            return [(key, np.arange(n))]
        if self.labels:
            return _rows_by_class(y, self.labels)
        return _rows_by_class(_groups(self.coreset, y))

    def rank(self, X, y=None):
        """Quantile of every row's sensitivity among the reference rows of its class."""
        s = self.estimate(X, y)
        out = np.ones(len(s))
        for key, rows in self._keys(y, len(s)):
            ref = self.reference.get(key)
            if ref is not None and len(ref):
                out[rows] = np.searchsorted(ref, s[rows], side="right") / len(ref)
        return out

    def predict(self, X, y=None):
        """Importance level of every row: how many of the thresholds its sensitivity exceeds."""
        s = self.estimate(X, y)
        out = np.full(len(s), self.percent_n_steps, dtype=np.int64)
        for key, rows in self._keys(y, len(s)):
            thr = self.thresholds.get(key)
            if thr is not None:
                out[rows] = np.sum(s[rows, None] > np.asarray(thr)[None, :], axis=1)
        return out

    def update(self, X, y=None):
        """Takes in new rows: their sensitivities join the reference (sliding window) and, with
        `auto_adjust`, move the thresholds once enough of them were seen. Returns their
        sensitivities."""
        s = self.estimate(X, y)
        window = int(self.sliding_window_size) if self.sliding_window_size else None
        due = min(self.adjust_threshold, window) if window else self.adjust_threshold
        for key, rows in self._keys(y, len(s)):
            if key is _UNSEEN:
                continue
            ref = np.concatenate([self.reference.get(key, np.zeros(0)), s[rows]])
            self.reference[key] = np.sort(ref[-window:] if window else ref)
            if not self.auto_adjust:
                self.thresholds[key] = self._thresholds(key, self.reference[key])
                continue
            pending = np.concatenate([self._pending.get(key, np.zeros(0)), s[rows]])
            if len(pending) >= due:
                new = self._thresholds(key, pending)
                old = self.thresholds.get(key, new)
                old = np.where(np.isfinite(old), old, new)
                self.thresholds[key] = (1 - self.adjustment_strength) * old \
                    + self.adjustment_strength * new
                pending = np.zeros(0)
            self._pending[key] = pending
        return s

    # ------------------------------------------------------------ saving

    def _state(self):
        coreset = None if self.coreset is None else {
            "cls": _coreset_path(self.coreset),
            "state": self.coreset.to_dict(with_important=False, to_list=True)}
        return _to_plain({
            "type": type(self).__name__, "coreset": coreset,
            "reference": [[k, v] for k, v in self.reference.items()],
            "thresholds": [[k, v] for k, v in self.thresholds.items()],
            "percent": (list(self.percent.items()) if isinstance(self.percent, dict)
                        else self.percent),
            "percent_step": self.percent_step, "percent_n_steps": self.percent_n_steps,
            "sliding_window_size": self.sliding_window_size, "auto_adjust": self.auto_adjust,
            "adjust_threshold": self.adjust_threshold,
            "adjustment_strength": self.adjustment_strength, "random_state": self.random_state,
            "labels": None if self.labels is None else [[t, v] for t, v in self.labels.items()]})

    def save(self, file, as_json=False, return_filepath=False):
        """Writes the estimator to `file` (".json" or ".joblib" added when it has no suffix);
        returns (self, path written) with `return_filepath`, else self."""
        path = os.fspath(file)
        if not os.path.splitext(path)[1]:
            path += ".json" if as_json else ".joblib"
        state = self._state()
        if as_json:
            with open(path, "w") as f:
                json.dump(state, f)
        else:
            joblib.dump(state, path)
        return (self, path) if return_filepath else self

    @classmethod
    def load(cls, file):
        """Reads an estimator written by `save`; it comes back as the type it was saved as."""
        path = os.fspath(file)
        try:
            with open(path) as f:
                state = json.load(f)
        except (UnicodeDecodeError, json.JSONDecodeError):
            state = joblib.load(path)
        if not isinstance(state, dict) or state.get("type") not in _REGISTRY:
            raise ValueError(f"{path} holds no saved sensitivity estimator")
        est_cls = _REGISTRY[state["type"]]
        if not issubclass(est_cls, cls):
            raise ValueError(f"{path} holds a {state['type']}, not a {cls.__name__}")
        coreset = None
        if state.get("coreset"):
            coreset = _coreset_class(state["coreset"]["cls"])()
            coreset.set_state(state["coreset"]["state"])
        percent = state["percent"]
        if isinstance(percent, list):
            percent = {k: v for k, v in percent}
        est = est_cls(coreset=coreset, reference={k: v for k, v in state["reference"]},
                      percent=percent, percent_step=state["percent_step"],
                      percent_n_steps=state["percent_n_steps"],
                      sliding_window_size=state["sliding_window_size"],
                      auto_adjust=state["auto_adjust"], adjust_threshold=state["adjust_threshold"],
                      adjustment_strength=state["adjustment_strength"],
                      random_state=state["random_state"],
                      labels={t: v for t, v in state.get("labels") or []})
        est.thresholds = {k: np.asarray(v, dtype=np.float64) for k, v in state["thresholds"]}
        return est
