"""Sensitivity estimators: score the sensitivity of new samples against the distribution of
sensitivities estimated on a coreset tree's leaves."""

import json
import os

import joblib
import numpy as np


class SensitivityEstimatorBase:
    """Keeps a sorted reference sample of estimated sensitivities (per class when targets are
    given) and maps new raw sensitivities to their rank in it, in [0, 1]."""

    def __init__(self, reference=None, class_reference=None, percent=1, percent_step=0.1,
                 percent_n_steps=5, thresholds=None, algorithm=None):
        self.reference = np.sort(np.asarray([] if reference is None else reference, dtype=float))
        self.class_reference = {k: np.sort(np.asarray(v, dtype=float))
                                for k, v in (class_reference or {}).items()}
        self.percent = percent
        self.percent_step = percent_step
        self.percent_n_steps = percent_n_steps
        self.thresholds = list(thresholds or [])
        self.algorithm = algorithm

    @classmethod
    def from_coreset(cls, coreset, sensitivities, y=None, percent=1, percent_step=0.1,
                     percent_n_steps=5, sliding_window_size=None, auto_adjust=True,
                     adjust_threshold=1000000, adjustment_strength=0.1, random_state=None):
        s = np.asarray(sensitivities, dtype=float).ravel()
        yy = None if y is None else np.asarray(y).ravel()
        if sliding_window_size:
            s = s[-int(sliding_window_size):]
            yy = None if yy is None else yy[-int(sliding_window_size):]
        if auto_adjust and len(s) > adjust_threshold:
            rng = np.random.default_rng(random_state)
            keep = np.sort(rng.choice(len(s), int(adjust_threshold), replace=False))
            s = s[keep]
            yy = None if yy is None else yy[keep]
        finite = np.isfinite(s)
        s = s[finite]
        yy = None if yy is None or len(yy) != len(finite) else yy[finite]
        pcts = [percent + i * percent_step for i in range(int(percent_n_steps))] \
            if not isinstance(percent, dict) else []
        thresholds = ([float(np.percentile(s, min(max(100 - p, 0), 100))) for p in pcts]
                      if len(s) else [])
        class_ref = {}
        if yy is not None:
            for c in np.unique(yy):
                class_ref[c.item() if hasattr(c, "item") else c] = s[yy == c]
        return cls(reference=s, class_reference=class_ref, percent=percent,
                   percent_step=percent_step, percent_n_steps=percent_n_steps,
                   thresholds=thresholds, algorithm=getattr(coreset, "algorithm", None))

    def estimate(self, sensitivities, y=None):
        """Rank of each raw sensitivity among the reference ones (per class when `y` is given
        and the class was seen), in [0, 1]."""
        s = np.asarray(sensitivities, dtype=float).ravel()
        out = np.zeros(len(s))
        if y is None or not self.class_reference:
            if len(self.reference):
                out[:] = np.searchsorted(self.reference, s, side="right") / len(self.reference)
            return out
        yy = np.asarray(y).ravel()
        for c, ref in self.class_reference.items():
            m = yy == c
            if m.any() and len(ref):
                out[m] = np.searchsorted(ref, s[m], side="right") / len(ref)
        return out

    def _state(self):
        return {"type": type(self).__name__, "algorithm": self.algorithm,
                "reference": self.reference.tolist(),
                "class_reference": [[k, v.tolist()] for k, v in self.class_reference.items()],
                "percent": self.percent, "percent_step": self.percent_step,
                "percent_n_steps": self.percent_n_steps, "thresholds": self.thresholds}

    def save(self, file, as_json=False, return_filepath=False):
        """Write the estimator to `file` (".json" or ".pkl" appended when it has no suffix);
        returns (self, path written) with `return_filepath`, else self."""
        path = os.fspath(file)
        if not os.path.splitext(path)[1]:
            path += ".json" if as_json else ".pkl"
        state = self._state()
        if as_json:
            with open(path, "w") as f:
                json.dump(state, f)
        else:
            joblib.dump(state, path)
        return (self, path) if return_filepath else self

    @classmethod
    def load(cls, file):
        path = os.fspath(file)
        try:
            with open(path) as f:
                state = json.load(f)
        except (UnicodeDecodeError, json.JSONDecodeError):
            state = joblib.load(path)
        return cls(reference=state["reference"], class_reference=dict(
            (k, v) for k, v in state["class_reference"]), percent=state["percent"],
            percent_step=state["percent_step"], percent_n_steps=state["percent_n_steps"],
            thresholds=state["thresholds"], algorithm=state["algorithm"])
