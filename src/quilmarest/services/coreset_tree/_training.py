"""Training the service's model on a coreset and predicting with it (`fit`, `predict`,
`predict_proba`). Calls the service base's training step and the encoding."""

import inspect
from contextlib import contextmanager

import numpy as np

from quilmarest.common import (THREAD_PARAMS, model_thread_cap, model_work, resolve_n_jobs,
                               thread_limits)
from quilmarest.services import helpers as svc_helpers
from quilmarest.services.coreset_tree._docs import _doc
from quilmarest.utils import user_warning


class TrainingMixin:
    """The service's model: `fit`, `predict`, `predict_proba`."""

    @model_work
    @_doc
    def fit(self, tree_idx=0, level=0, seq_from=None, seq_to=None, model=None,
            preprocessing_stage=None, sparse_threshold=0.01, model_fit_params=None,
            **model_params):
        """Train a model on the coreset of one tree level.

        Parameters
        ----------
        tree_idx : int, default=0
            The tree whose coreset is used (and whose rows leaf refinement and resampling
            draw from).
        level : int, default=0
            The tree level: 0 is the root level, the root's coreset (about `coreset_size`
            rows) with those of the orphan sub-trees and of the partial last chunk; each level
            below holds about twice as many, up to the leaves at `get_max_level()` (see
            `get_coreset`). `verbose=1` among the model parameters prints the level and the
            rows trained on (XGBoost models are not given it).
            The validation operations and `grid_search` with `level=None` train on the deepest
            level whose coreset fits in memory instead: pass that level here (for instance
            `get_max_level()`) to train on as many rows as they validated.
        seq_from, seq_to : object, default=None
            A sequence range to train on; leaf refinement and resampling draw their rows
            from the range too.
        model : estimator, default=None
            An unfitted model with the scikit-learn interface; None makes one of the service's
            model class with `model_params`.
            Its `fit` must take `sample_weight` (TypeError otherwise).
        preprocessing_stage : {"auto", "user"}, default=None
            "auto": one-hot columns and gaps filled; "user": the data as stored. None takes
            "user" for CatBoost models and "auto" for the others. With "auto", the
            categories of a feature seen in fewer than 1% of the rows (rare ones, and those
            never seen at prediction) are folded into one "<feature>_other" column, and a
            feature gets at most 100 columns (its 99 most frequent categories and the other
            column); "user" keeps every category.
        {{model_options}}

        Returns
        -------
        model : estimator
            The trained model; the service keeps it for `predict` and `save`.

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        ValueError
            When `tree_idx` names no tree, `level` is not a level of the tree or
            `preprocessing_stage` is neither "auto" nor "user".
        TypeError
            When `model` is not an estimator object (a name or a class), or its `fit` takes
            no `sample_weight`.
        """
        tree_idx = self._check_tree_idx(tree_idx)
        self._check_fit_level(tree_idx, level)
        self._check_model_object(model)
        self._check_weighted_model(model)
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        self._print_model_warning(model)
        params = {"level": level, "preprocessing_stage": stage}
        if seq_from is not None:
            params["seq_from"] = seq_from
        if seq_to is not None:
            params["seq_to"] = seq_to
        verbose = model_params.get("verbose", 0)
        model_cls = getattr(self, "model_cls", None)
        if model is None and model_cls is not None \
                and svc_helpers.get_model_name(model_cls).startswith("XGB"):
            # XGBoost takes no `verbose` (it would warn that it ignored it)
            model_params.pop("verbose", None)
        seen = []
        with self._training_tree(tree_idx, params), _fit_coreset_seen(self, seen, verbose), \
                thread_limits(_fit_thread_cap(model, model_params)):
            trained = self._fit(tree_idx, model=model, model_params=model_params or None,
                                coreset_params=self._tree_coreset_params(tree_idx),
                                sparse_threshold=float(sparse_threshold),
                                model_fit_params=model_fit_params, **params)
        if verbose and seen:
            self._print_fit_rows(trained, tree_idx, level, seen[0])
        return trained

    def _print_fit_rows(self, model, tree_idx, level, coreset):
        """Which level a model was trained on, and on how many rows."""
        n = len(coreset["ind"]) if coreset.get("ind") is not None else len(coreset["X"])
        represents = coreset.get("n_represents")
        if isinstance(represents, dict):
            represents = sum(represents.values())
        deepest = self.trees[tree_idx].get_max_level()
        where = ("the root level" if level == 0 else
                 "the leaves' level" if level == deepest else f"level {level}")
        held = (" (level 0 holds the root's coreset and those of the orphan sub-trees and of "
                "the partial last chunk)" if level == 0 else "")
        print(f"{svc_helpers.get_model_name(model)} trained on {where} (level={level}) of tree "
              f"{tree_idx}: {n:,} coreset rows standing for {int(represents or 0):,} rows"
              f"{held}.")

    @contextmanager
    def _training_tree(self, tree_idx, params=None):
        """While a model of tree `tree_idx` trains, the training step's record names that tree,
        so leaf refinement and resampling draw their rows from it, and, when `params` holds a
        sequence range, the nodes of that range ("training_nodes_levels_indexes"), so they
        draw only rows of the range. The record is left as it was afterwards. A service
        without the record trains as it is."""
        record = getattr(self, "fit_params", None)
        if not isinstance(record, dict):
            yield
            return
        entries = {"tree_idx": tree_idx}
        params = params or {}
        if record.get("refine") or record.get("resample"):
            nodes = self._seq_range_nodes(tree_idx, params.get("level", 0),
                                          params.get("seq_from"), params.get("seq_to"))
            if nodes is not None:
                entries["training_nodes_levels_indexes"] = nodes
        before = {key: record[key] for key in entries if key in record}
        record.update(entries)
        try:
            yield
        finally:
            for key in entries:
                if key in before:
                    record[key] = before[key]
                else:
                    record.pop(key, None)

    def _check_fit_level(self, tree_idx, level):
        """A training level is a level of the tree: 0 (the root) to the leaves' level."""
        if level is None:
            return
        deepest = self.trees[tree_idx].get_max_level()
        if isinstance(level, bool) or not isinstance(level, (int, np.integer)):
            raise TypeError(f"Argument 'level' has incorrect type (expected int, got "
                            f"{type(level).__name__})")
        if not 0 <= level <= deepest:
            raise ValueError(f"level {level} does not exist: tree {tree_idx} has the levels 0 "
                             f"(the root) to {deepest} (the leaves)")

    @staticmethod
    def _check_model_object(model):
        """A given model is an estimator object, not a name or a class."""
        if model is None:
            return
        if isinstance(model, (str, bytes, type)) or not callable(getattr(model, "fit", None)):
            what = f"the class {model.__name__}" if isinstance(model, type) else \
                f"{type(model).__name__} {model!r}"[:200]
            raise TypeError(f"model must be an estimator object with a fit method (an "
                            f"instance such as XGBClassifier()), got {what}")

    def _check_weighted_model(self, model):
        """Refuses, before any work, a model whose `fit` takes no `sample_weight`: coreset rows
        stand for different numbers of data rows, and trained on unweighted they give a model
        of some other data."""
        target = model if model is not None else getattr(self, "model_cls", None)
        fit = getattr(target, "fit", None)
        if fit is None or _takes_keyword(fit, "sample_weight"):
            return
        name = svc_helpers.get_model_name(target)
        raise TypeError(f"{name}.fit takes no sample_weight: a model trained on a coreset must "
                        "weigh each row by the number of rows it stands for.")

    def _require_model(self):
        if self.model is None:
            raise RuntimeError(f"{type(self).__name__} has no trained model; call fit() first.")

    @model_work
    @_doc
    def predict(self, X):
        """Predictions of the trained model.

        Parameters
        ----------
        X : pandas.DataFrame or array-like
            Rows in the user's form (as given to the build, without the target); categories never
            seen and missing values are accepted.

        Returns
        -------
        y : numpy.ndarray of shape (n_samples,)
            The predictions; for a classifier, class labels as the data gave them.

        {{prediction_raises}}
        """
        self._require_model()
        return self._decode_labels(self._predict(self._model_rows(X)))

    @model_work
    @_doc
    def predict_proba(self, X):
        """Class probabilities of the trained model.

        Parameters
        ----------
        X : pandas.DataFrame or array-like
            Rows in the user's form (as given to the build, without the target).

        Returns
        -------
        proba : numpy.ndarray of shape (n_samples, n_classes)
            The probabilities of each class; the columns follow `classes_` (the class labels
            in ascending order).

        {{prediction_raises}}
        AttributeError
            When the model gives no class probabilities (a regression model).
        """
        self._require_model()
        if not hasattr(self.model, "predict_proba"):
            raise AttributeError(
                f"{type(self).__name__}'s model ({svc_helpers.get_model_name(self.model)}) gives "
                f"no class probabilities: it predicts values; use predict.")
        proba = self._predict_proba(self._model_rows(X))
        classes = self.classes_
        if classes is not None and np.ndim(proba) == 2 and not proba.shape[0]:
            # no rows: XGBoost gives two columns whatever the number of classes
            return np.zeros((0, len(classes)), dtype=np.asarray(proba).dtype)
        if classes is not None and np.ndim(proba) == 2 and proba.shape[1] > len(classes):
            # a model trained on fewer classes than it has columns for (one class: the library
            # still returns two columns); each column follows `classes_`
            proba = np.asarray(proba)[:, :len(classes)]
            with np.errstate(all="ignore"):
                proba = proba / proba.sum(axis=1, keepdims=True)
        return proba

    def _get_default_preprocessing_stage(self, preprocessing_stage=None, model=None):
        """The stage given, else "user" for CatBoost models and "auto" for every other."""
        if preprocessing_stage is not None:
            if preprocessing_stage not in ("auto", "user"):
                # any other value trained on the stored category codes as if they were numbers
                raise ValueError(f"preprocessing_stage must be 'auto' (one-hot columns, gaps "
                                 f"filled) or 'user' (the data as stored) for training, got "
                                 f"{preprocessing_stage!r}")
            return preprocessing_stage
        target = model if model is not None else getattr(self, "model_cls", None)
        name = svc_helpers.get_model_name(target) if target is not None else ""
        return "user" if name.startswith("CatBoost") else "auto"

    def _print_model_warning(self, model, model_type=None):
        """Warns when a given model is not of the service's model type."""
        if model is None or model_type is None:
            return None
        from sklearn.base import is_classifier, is_regressor

        check = {"Classifier": is_classifier, "Regressor": is_regressor}.get(model_type)
        if check is not None and not check(model):
            user_warning(f"The model given is not a {model_type}.")
        return None


@contextmanager
def _fit_coreset_seen(service, seen, on):
    """While on, the coreset a training asks for (purpose "fit") is put in `seen`."""
    if not on:
        yield
        return
    original = service._get_coreset_internal

    def recorded(*args, **kwargs):
        coreset = original(*args, **kwargs)
        if kwargs.get("purpose") == "fit" and not seen:
            seen.append(coreset)
        return coreset

    service._get_coreset_internal = recorded
    try:
        yield
    finally:
        del service._get_coreset_internal


def _fit_thread_cap(model, model_params):
    """The threads a training may use: the thread setting among `model_params`, else the
    given model's own; None when neither sets one."""
    given = [name for name in THREAD_PARAMS if name in (model_params or {})]
    if given:
        return resolve_n_jobs(model_params[given[0]])
    return None if model is None else model_thread_cap(model)


def _takes_keyword(fn, name):
    """Whether `fn` takes the keyword `name` (by name or through **kwargs); a callable
    without a readable signature is taken to."""
    try:
        params = inspect.signature(fn).parameters
    except (TypeError, ValueError):
        return True
    return name in params or any(p.kind is p.VAR_KEYWORD for p in params.values())
