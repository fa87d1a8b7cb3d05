"""Validating models on coresets: cross, hold-out and sequence-dependent validation, grid
search and the data for outside hyper-parameter searches. Calls the coreset queries, the
encoding and the service base's training step; the service's own model is left alone."""

import inspect
import numbers
import warnings
from contextlib import ExitStack, nullcontext

import numpy as np
import pandas as pd

from quilmarest.common import (available_cpus, model_thread_cap, model_work, resolve_n_jobs,
                               run_in_order, shared_section, thread_param)
from quilmarest.core.numpy_extra import take_rows
from quilmarest.services.common import FoldIterator
from quilmarest.services.coreset_tree._docs import _doc
from quilmarest.services.coreset_tree._encoding import _as_form, _label_codes
from quilmarest.services.coreset_tree._training import TrainingMixin, _takes_keyword


class ValidationMixin:
    """Validation and hyper-parameter search on coresets."""

    def _class_weight_flag(self, params, model, model_params, tree_idx):
        """The coreset's "inverse_class_weight" as `_fit` settles it."""
        if not self.is_classification or "inverse_class_weight" in params:
            return params
        cw = self._tree_coreset_params(tree_idx).to_dict().get("class_weight")
        if model is not None and getattr(model, "class_weight", None) is not None:
            params["inverse_class_weight"] = True
        elif model_params and model_params.get("class_weight") is not None:
            params["inverse_class_weight"] = True
        elif cw is not None:
            params["inverse_class_weight"] = False
        return params

    def _validation_setup(self, tree_idx, level, model, preprocessing_stage):
        """The checked tree index, the level (the best one when None) and the preprocessing
        stage of a validation; refuses a model that takes no sample weights."""
        tree_idx = self._check_tree_idx(tree_idx)
        self._check_weighted_model(model)
        level = self._level_or_best(tree_idx, level)
        return tree_idx, level, self._get_default_preprocessing_stage(preprocessing_stage, model)

    def _validation_coreset(self, tree_idx, level, model, model_params, **coreset_kw):
        params = self._class_weight_flag(dict(coreset_kw, level=level), model, model_params,
                                          tree_idx)
        return self._get_coreset_internal(purpose="fit", tree_idx=tree_idx, **params), params

    def _train_copy(self, tree_idx, coreset, rows, model, model_params, stage, sparse_threshold,
                    model_fit_params, params, tree_held=False):
        """A model trained on `rows` of a coreset through the service's training step; the
        service's own model stays as it was. With `tree_held` the caller holds the training
        record on the tree already (`_training_tree`)."""
        from sklearn.base import clone

        params = dict(params, preprocessing_stage=stage)
        with shared_section():
            X = take_rows(coreset["X"], rows)
            y = take_rows(coreset.get("y"), rows)
            w = take_rows(coreset["w"], rows)
            enc = self._prepare_encoded_data(X, y, w, params, model=model,
                                             sparse_threshold=float(sparse_threshold))
        _, Xe, ye, we = enc["data"]
        with nullcontext() if tree_held else self._training_tree(tree_idx, params):
            trained = self._fit_internal(Xe, ye, we, model=None if model is None else clone(model),
                                         params=params, preprocessing_info=enc["preprocessing_info"],
                                         sparse_threshold=float(sparse_threshold),
                                         model_fit_params=model_fit_params, **(model_params or {}))
        return trained, enc["preprocessing_info"]

    def _class_codes_to_stratify(self, y):
        """Class codes of the coreset rows to stratify splits by (classification only)."""
        if not self.is_classification or y is None:
            return None
        return pd.factorize(pd.Series(np.asarray(y).ravel(), dtype=object))[0]

    def _fold_rows(self, y, n, n_splits):
        """(training, validation) positions of `n_splits` folds over `n` coreset rows. A
        classification coreset is split by class, as scikit-learn splits for classifiers, so
        every fold holds each class its rows allow (a probability score of a fold without a
        class the model knows fails); shuffled with the service's seed."""
        from sklearn.model_selection import KFold, StratifiedKFold

        seed = self._seed() or 0
        rows = np.arange(n)
        codes = self._class_codes_to_stratify(y)
        if codes is not None and len(codes) == n and np.bincount(codes).max() >= n_splits:
            splitter = StratifiedKFold(n_splits=n_splits, shuffle=True, random_state=seed)
            with warnings.catch_warnings():
                # a class with fewer rows than folds is missing from some folds
                warnings.filterwarnings("ignore", message="The least populated class")
                return list(splitter.split(rows, codes))
        return list(KFold(n_splits=n_splits, shuffle=True, random_state=seed).split(rows))

    def _holdout_rows(self, y, n, validation_size):
        """(training, validation) positions of a hold-out split of `n` coreset rows, by class
        for a classification coreset whose classes all have rows for both sides."""
        from sklearn.model_selection import train_test_split

        seed = self._seed() or 0
        rows = np.arange(n)
        codes = self._class_codes_to_stratify(y)
        if codes is not None and len(codes) == n:
            try:
                return train_test_split(rows, test_size=validation_size, random_state=seed,
                                        stratify=codes)
            except ValueError:
                pass  # a class of one row, or fewer held-out rows than classes
        return train_test_split(rows, test_size=validation_size, random_state=seed)

    def _score(self, model, info, X, y, scoring, w=None):
        """The score of `model` on coreset rows, each row counting with its coreset weight
        (so the score stands for the data the rows represent). Class labels are scored as
        the codes the model was trained on; a label it never saw counts as wrong."""
        from sklearn.metrics import check_scoring

        layout = (info or {}).get("layout")
        if layout is not None:
            with shared_section():
                X = self.data_manager.transform_for_model(X, layout, encoded=True)
            if isinstance(X, np.ndarray):
                X = _as_form(X, bool(info.get("sparse")))
        classes = (info or {}).get("classes")
        unseen = []
        if classes is not None and y is not None:
            labels = y
            y, known = _label_codes(y, classes)
            unseen = list(pd.unique(pd.Series(np.asarray(labels).ravel()[~known], dtype=object)))
        scorer = check_scoring(model, scoring=scoring)
        try:
            if w is None or not _takes_sample_weight(scorer, model):
                return float(scorer(model, X, y))
            return float(scorer(model, X, y, sample_weight=np.asarray(w, dtype=float)))
        except ValueError as exc:
            if not unseen:
                raise
            # a probability score has no column for a class the model never saw
            raise ValueError(
                f"The validation rows hold classes the model was not trained on: "
                f"{sorted(unseen, key=repr)}; the score {scoring!r} cannot rate them. Train on "
                f"data holding these classes, or score with a metric of predicted labels (such "
                f"as 'accuracy'), which counts them as wrong.") from exc

    @model_work
    @_doc
    def cross_validate(self, tree_idx=0, level=None, model=None, scoring=None,
                       return_model=False, verbose=0, preprocessing_stage=None,
                       sparse_threshold=0.01, model_fit_params=None, n_splits=5, **model_params):
        """Scores of a model trained and validated on folds of a coreset.

        The service's own model is left as it was.

        Parameters
        ----------
        {{validation_params}}
        n_splits : int, default=5
            Number of folds; a classification coreset is split by class, as scikit-learn
            splits for classifiers.

        Returns
        -------
        scores : list of float
            One score per fold.
        models : list of estimator
            With `return_model`: one trained model per fold (returned as a pair with `scores`).

        {{tree_raises}}
        """
        tree_idx, level, stage = self._validation_setup(tree_idx, level, model,
                                                        preprocessing_stage)
        coreset, params = self._validation_coreset(tree_idx, level, model, model_params)
        scores, models = [], []
        for train, val in self._fold_rows(coreset.get("y"), len(coreset["w"]), n_splits):
            trained, info = self._train_copy(tree_idx, coreset, train, model, model_params, stage,
                                             sparse_threshold, model_fit_params, params)
            score = self._score(trained, info, take_rows(coreset["X"], val),
                                take_rows(coreset.get("y"), val), scoring,
                                w=take_rows(coreset["w"], val))
            scores.append(score)
            models.append(trained)
            if verbose:
                print(f"fold {len(scores)}: score {score}")
        return (scores, models) if return_model else scores

    @model_work
    @_doc
    def holdout_validate(self, tree_idx=0, level=None, validation_size=0.2, model=None,
                         model_fit_params=None, scoring=None, return_model=False, verbose=0,
                         preprocessing_stage=None, sparse_threshold=0.01, **model_params):
        """Score of a model trained on a coreset and validated on a held-out share of it.

        The service's own model is left as it was.

        Parameters
        ----------
        {{validation_params}}
        validation_size : float, default=0.2
            The share of the coreset held out (by class for a classification coreset whose
            classes have rows for both sides).

        {{single_score_result}}
        """
        tree_idx, level, stage = self._validation_setup(tree_idx, level, model,
                                                        preprocessing_stage)
        coreset, params = self._validation_coreset(tree_idx, level, model, model_params)
        train, val = self._holdout_rows(coreset.get("y"), len(coreset["w"]),
                                        float(validation_size))
        trained, info = self._train_copy(tree_idx, coreset, train, model, model_params, stage,
                                         sparse_threshold, model_fit_params, params)
        score = self._score(trained, info, take_rows(coreset["X"], val),
                            take_rows(coreset.get("y"), val), scoring,
                            w=take_rows(coreset["w"], val))
        if verbose:
            print(f"hold-out score {score}")
        return ([score], [trained]) if return_model else [score]

    @model_work
    @_doc
    def seq_dependent_validate(self, tree_idx=0, level=None, seq_train_from=None,
                               seq_train_to=None, seq_validate_from=None, seq_validate_to=None,
                               model=None, model_fit_params=None, scoring=None,
                               return_model=False, verbose=0, preprocessing_stage=None,
                               sparse_threshold=0.01, **model_params):
        """Score of a model trained on the coreset of one sequence range and validated on another.

        Parameters
        ----------
        {{validation_params}}
        seq_train_from, seq_train_to : object, default=None
            The sequence range of the training data.
        seq_validate_from, seq_validate_to : object, default=None
            The sequence range of the validation data.

        {{single_score_result}}
        """
        tree_idx, level, stage = self._validation_setup(tree_idx, level, model,
                                                        preprocessing_stage)
        train_cs, params = self._validation_coreset(tree_idx, level, model, model_params,
                                                    seq_from=seq_train_from, seq_to=seq_train_to)
        val_cs, _ = self._validation_coreset(tree_idx, level, model, model_params,
                                             seq_from=seq_validate_from, seq_to=seq_validate_to)
        trained, info = self._train_copy(tree_idx, train_cs, np.arange(len(train_cs["w"])), model,
                                         model_params, stage, sparse_threshold, model_fit_params,
                                         params)
        score = self._score(trained, info, val_cs["X"], val_cs.get("y"), scoring, w=val_cs["w"])
        if verbose:
            print(f"sequence-dependent score {score}")
        return ([score], [trained]) if return_model else [score]

    @model_work
    def grid_search(self, param_grid, tree_indices=None, level=None,
                    validation_method="cross validation", model=None, model_fit_params=None,
                    scoring=None, refit=True, verbose=0, preprocessing_stage=None,
                    sparse_threshold=0.01, error_score=np.nan, validation_size=0.2,
                    seq_train_from=None, seq_train_to=None, seq_validate_from=None,
                    seq_validate_to=None, n_jobs=None):
        """Search hyper-parameters on the coresets of one or more trees.

        Every combination of `param_grid` is validated on every tree asked for; the best mean score
        wins.

        Parameters
        ----------
        param_grid : dict or list of dict
            Hyper-parameter names mapped to lists of values (scikit-learn's `ParameterGrid`).
        tree_indices : list of int, default=None
            The trees to search on; None searches on all.
        level : int, default=None
            The tree level every combination is validated on, and the refit trains on; None
            takes, per tree, the deepest level whose coreset fits in memory (where `fit`
            defaults to the root, level 0).
        validation_method : str, default="cross validation"
            "cross validation", "hold-out validation" or "seq-dependent validation"; in
            cross validation every combination is trained and validated on one fold before
            the next fold is taken.
        model : estimator, default=None
            An unfitted model; None makes one of the service's model class.
        model_fit_params : dict, default=None
            Keyword arguments of the model's `fit`.
        scoring : str or callable, default=None
            A scikit-learn scorer name or a callable (model, X, y) -> float.
        refit : bool, default=True
            Train the service's model with the best setting on the coreset it was validated
            on (its tree, at the level above; with seq-dependent validation, the coreset of
            the training range) and return it.
        verbose : int, default=0
            Above 0 prints the best setting.
        preprocessing_stage : {"auto", "user"}, default=None
            See `fit`.
        sparse_threshold : float, default=0.01
            See `fit`.
        error_score : "raise" or float, default=numpy.nan
            "raise" makes a failed training raise; a number is the score of a failed combination
            (with a `FitFailedWarning`).
        validation_size : float, default=0.2
            The held-out share for hold-out validation.
        seq_train_from, seq_train_to, seq_validate_from, seq_validate_to : object, default=None
            The sequence ranges of seq-dependent validation.
        n_jobs : int, default=None
            The number of parallel jobs of the search, at most one per processor; None
            means the number of processors, a negative number counts back from them (-1:
            all of them). The trainings (every combination on every fold) run in that many
            jobs, and each model's own thread setting (`n_jobs`, `thread_count` for CatBoost)
            is set, unless `param_grid` sets it, so that the jobs' threads together stay
            within the processors (and a training of few rows gets few threads: one per
            10,000 rows); a model without a thread setting trains as it is. The
            result is the same whatever the number of jobs. The refit trains alone, with
            the model's own threads.

        Returns
        -------
        best : dict
            The best hyper-parameters, with "tree_idx": the tree they were found on.
        scores : pandas.DataFrame
            "tree_idx", "params", "fold", "score" and "mean_score" of every combination and
            fold.
        model : estimator
            With `refit`: the model trained with the best setting (returned as the third item).

        Raises
        ------
        ValueError
            When `validation_method` is unknown, `tree_indices` names no tree of the service,
            `n_jobs` is 0, or every combination failed to train (with `error_score` a
            number).
        TypeError
            When `n_jobs` is neither an integer nor None.
        RuntimeError
            When the service has no built tree.
        """

        from sklearn.exceptions import FitFailedWarning
        from sklearn.model_selection import ParameterGrid

        self._requires_tree()
        self._check_weighted_model(model)
        if validation_method not in ("cross validation", "hold-out validation",
                                     "seq-dependent validation"):
            raise ValueError(f"Unknown validation_method: {validation_method}")
        trees = list(range(len(self.trees))) if tree_indices is None else \
            [self._check_tree_idx(t) for t in tree_indices]
        if not trees:
            raise ValueError(f"tree_indices names no tree: give indices of the service's "
                             f"{len(self.trees)} tree(s), or None for all")
        combos = list(ParameterGrid(param_grid))
        jobs = _grid_jobs(n_jobs)
        search = _GridSearch(self, validation_method, level, model, model_fit_params, scoring,
                             preprocessing_stage, sparse_threshold, validation_size,
                             (seq_train_from, seq_train_to), (seq_validate_from, seq_validate_to))
        raise_errors = isinstance(error_score, str) and error_score == "raise"
        rows, failures = [], []
        for tree_idx in trees:
            # per combination its trainings, one per fold (or the error that kept it from
            # any); each fold is trained for every combination before the next fold
            plan = search.plan(tree_idx, combos)
            order = [(c, fold) for fold in range(max(map(len, plan), default=0))
                     for c, p in enumerate(plan) if fold < len(p)]
            tasks = [plan[c][fold] for c, fold in order]
            workers, threads = _grid_workers(jobs, tasks)
            search.threads, search.model = _grid_threads(self, model, threads)
            with ExitStack() as held:
                try:
                    held.enter_context(search.holding_tree(tree_idx))
                except Exception as exc:
                    tasks = [exc] * len(tasks)
                results = run_in_order([search.task(t) for t in tasks], workers,
                                       n_threads=threads, stop_on_error=raise_errors)
            first = next((error for error, _ in results if error is not None), None)
            if raise_errors and first is not None:
                raise first
            outcome = dict(zip(order, results))
            for c, combo in enumerate(combos):
                done = [outcome[(c, fold)] for fold in range(len(plan[c]))]
                error = next((e for e, _ in done if e is not None), None)
                if error is not None:
                    warnings.warn(f"Training failed for {combo}: {error}", FitFailedWarning)
                    failures.append((combo, error))
                    scores = [error_score]
                else:
                    scores = [score for _, score in done]
                for fold, score in enumerate(scores):
                    rows.append({"tree_idx": tree_idx, "params": combo, "fold": fold,
                                 "score": score})
        n_runs = len(trees) * len(combos)
        if n_runs and len(failures) == n_runs:
            # no setting was validated: none can be called the best
            combo, exc = failures[0]
            raise ValueError(f"All {n_runs} trainings of the grid search failed; the first, "
                             f"for {combo}: {type(exc).__name__}: {exc}") from exc
        df = pd.DataFrame(rows)
        combo_key = df["params"].map(repr)
        df["mean_score"] = df.groupby([df["tree_idx"], combo_key])["score"].transform("mean")
        best = df.loc[df["mean_score"].idxmax()] if df["mean_score"].notna().any() else df.iloc[0]
        best_params = dict(best["params"])
        best_tree = int(best["tree_idx"])
        if verbose:
            print(f"best: tree {best_tree}, {best_params}")
        if not refit:
            return {**best_params, "tree_idx": best_tree}, df
        # the coreset validated on: with seq-dependent validation, the training range
        seq = dict(seq_from=seq_train_from, seq_to=seq_train_to) \
            if validation_method == "seq-dependent validation" else {}
        # the outside fit: a subclass's own fit would record its settings again. The refit
        # trains alone: the model keeps its own threads.
        fitted = TrainingMixin.fit(self, tree_idx=best_tree,
                                   level=self._level_or_best(best_tree, level), model=model,
                                   preprocessing_stage=preprocessing_stage,
                                   sparse_threshold=sparse_threshold,
                                   model_fit_params=model_fit_params, **seq, **best_params)
        return {**best_params, "tree_idx": best_tree}, df, fitted

    # ---- hyperparameter tuning data

    def get_hyperparameter_tuning_data(self, tree_idx=0, level=None,
                                       validation_method="cross validation",
                                       preprocessing_stage="user", sparse_threshold=0.01,
                                       validation_size=0.2, seq_train_from=None,
                                       seq_train_to=None, seq_validate_from=None,
                                       seq_validate_to=None, inverse_class_weight=True,
                                       as_df=True):
        """Training and validation data of a coreset with a fold iterator, for hyper-parameter search.

        Use it with scikit-learn's `GridSearchCV`, scikit-optimize's `BayesSearchCV` or any search
        that takes a fold iterator, with `refit=False`: "X", "y" and "w" hold the training and
        the validation data together, so a refit would train on both. Refit afterwards on what
        `get_coreset` returns for the same arguments, with the best hyper-parameters.

        Parameters
        ----------
        tree_idx : int, default=0
            The tree.
        level : int, default=None
            The tree level; None takes the best level.
        validation_method : str, default="cross validation"
            "cross validation" (5 folds), "hold-out validation" or "seq-dependent validation".
        preprocessing_stage : {"user", "auto", "original"}, default="user"
            See `get_coreset`; "user" with `as_df` gives the frame a model of the "user" stage
            trains on (categorical columns of pandas' category type, booleans and date-times
            as numbers).
        sparse_threshold : float, default=0.01
            See `get_coreset`.
        validation_size : float, default=0.2
            The held-out share for hold-out validation.
        seq_train_from, seq_train_to, seq_validate_from, seq_validate_to : object, default=None
            The sequence ranges of seq-dependent validation.
        inverse_class_weight : bool, default=True
            See `get_coreset`.
        as_df : bool, default=True
            Return the features as a data frame; without it, arrays as `get_coreset` gives
            them.

        Returns
        -------
        data : dict
            "ind", "X", "y", "w" (the training data of all folds, then their validation data),
            "splitter" (the fold iterator over them) and "model_params" (an empty dict).

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        ValueError
            When `tree_idx` names no tree or `validation_method` is unknown.
        """
        self._requires_tree()
        return self._get_hyperparameter_tuning_data(
            tree_idx=tree_idx, level=level, validation_method=validation_method,
            preprocessing_stage=preprocessing_stage, sparse_threshold=float(sparse_threshold),
            validation_size=float(validation_size), seq_train_from=seq_train_from,
            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
            seq_validate_to=seq_validate_to, inverse_class_weight=inverse_class_weight,
            as_df=as_df)

    def _best_level(self, tree_idx):
        """The deepest level whose coreset fits in memory (the leaf level at most)."""
        from quilmarest.core.tree.utils import evaluate_max_batch_size

        cap = evaluate_max_batch_size(self.data_manager.n_features_expected, available=True)
        best = 0
        for level in range(self.trees[tree_idx].get_max_level() + 1):
            if self._get_level_specific_n_samples_upper_bound(tree_idx, level) > cap:
                break
            best = level
        return best

    def _level_or_best(self, tree_idx, level):
        return self._best_level(tree_idx) if level is None else level

    def _get_hyperparameter_tuning_data(self, tree_idx=0, level=None,
                                        validation_method="cross validation",
                                        preprocessing_stage="user", sparse_threshold=0.01,
                                        validation_size=0.2, seq_train_from=None,
                                        seq_train_to=None, seq_validate_from=None,
                                        seq_validate_to=None, inverse_class_weight=True,
                                        as_df=True):
        tree_idx = self._check_tree_idx(tree_idx)
        level = self._level_or_best(tree_idx, level)
        methods = ("cross validation", "hold-out validation", "seq-dependent validation")
        if validation_method not in methods:
            raise ValueError(f"validation_method must be one of {list(methods)}, got "
                             f"{validation_method!r}")
        kw = dict(tree_idx=tree_idx, level=level, preprocessing_stage=preprocessing_stage,
                  sparse_threshold=sparse_threshold, as_df=as_df,
                  inverse_class_weight=inverse_class_weight, model_input=True)
        if validation_method == "seq-dependent validation":
            train = self._get_tree_coreset(seq_from=seq_train_from, seq_to=seq_train_to, **kw)
            val = self._get_tree_coreset(seq_from=seq_validate_from, seq_to=seq_validate_to, **kw)
            parts = [(train, np.arange(len(train["w"])), val, np.arange(len(val["w"])))]
        else:
            cs = self._get_tree_coreset(**kw)
            n = len(cs["w"])
            if validation_method == "cross validation":
                splits = self._fold_rows(cs.get("y"), n, 5)
            else:
                splits = [self._holdout_rows(cs.get("y"), n, validation_size)]
            parts = [(cs, tr, cs, va) for tr, va in splits]
        blocks, folds, start = [], [], 0
        train_blocks = [(c, rows) for c, rows, _, _ in parts]
        val_blocks = [(c, rows) for _, _, c, rows in parts]
        spans = []
        for c, rows in train_blocks + val_blocks:
            blocks.append((c, rows))
            spans.append(np.arange(start, start + len(rows)))
            start += len(rows)
        k = len(parts)
        folds = [(spans[i], spans[k + i]) for i in range(k)]

        def stack(key):
            values = [take_rows(c[key], rows) for c, rows in blocks]
            if any(v is None for v in values):
                return None
            if any(hasattr(v, "toarray") for v in values):
                from scipy import sparse

                return sparse.vstack(values).tocsr()
            if all(isinstance(v, pd.DataFrame) for v in values):
                return pd.concat(values, ignore_index=True)
            return np.concatenate([np.asarray(v) for v in values])

        return {"ind": stack("ind"), "X": stack("X"), "y": stack("y"), "w": stack("w"),
                "splitter": FoldIterator(folds), "model_params": {}}


def _grid_jobs(n_jobs):
    """Parallel jobs of a grid search: `n_jobs`, at most one per processor; None for one per
    processor, a negative number counting back from the processors (-1: all of them)."""
    if n_jobs is None:
        return available_cpus()
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
        raise TypeError(f"n_jobs must be an integer or None, got {type(n_jobs).__name__}")
    if n_jobs == 0:
        raise ValueError("n_jobs=0 runs no job: give the number of parallel jobs, a negative "
                         "number counting back from the processors (-1: all of them), or None "
                         "for one job per processor")
    return resolve_n_jobs(n_jobs)


# Rows of a training per thread of its model: on fewer rows a thread more costs more in
# keeping the threads in step than it saves (by far so on a busy machine).
ROWS_PER_THREAD = 10_000


def _grid_workers(jobs, tasks):
    """(parallel jobs, threads of each training) of a search's trainings: up to `jobs`, no
    more than the memory free now holds trainings for (each holds its rows, their encoded
    form and the model library's own copy: about three times the rows as doubles); each
    training gets the processors' share of a job, no more than its rows give work for."""
    from quilmarest.core.tree.utils import _MEMORY_SHARE, _available_memory

    tasks = [t for t in tasks if not isinstance(t, Exception)]
    rows = max((len(train) for _, _, _, train, _, _, _ in tasks), default=0)
    width = max((_width(getattr(cs["X"], "shape", ())) for _, _, cs, _, _, _, _ in tasks),
                default=1)
    workers = max(1, min(jobs, len(tasks)))
    per_training = 3 * 8 * rows * width
    if per_training:
        workers = max(1, min(workers, int(_available_memory() * _MEMORY_SHARE // per_training)))
    return workers, max(1, min(available_cpus() // workers, rows // ROWS_PER_THREAD))


def _width(shape):
    return int(shape[1]) if len(shape) == 2 else 1


def _grid_threads(service, model, threads):
    """({thread parameter: threads} for the models the service makes, the model the
    trainings copy): the threads of each training of a search, so that the jobs' threads
    together stay within the processors. A model asking for no more threads already (a
    scikit-learn model leaves its `n_jobs` at one job) trains as it is, and so does one
    without a thread setting; a given model is set on a copy."""
    from sklearn.base import clone

    target = model
    if target is None:
        model_cls = getattr(service, "model_cls", None)
        try:
            target = model_cls() if model_cls is not None else None
        except Exception:
            target = None
    name = thread_param(target) if target is not None else None
    if name is None:
        return {}, model
    own = model_thread_cap(target)
    if own is None and type(target).__module__.startswith("sklearn."):
        own = 1
    if own is not None and own <= threads:
        return {}, model
    if model is not None:
        return {}, clone(model).set_params(**{name: threads})
    return {name: threads}, None


class _GridSearch:
    """The trainings of a grid search: per tree, every combination on every fold, each a
    task that trains a copy of the model and scores it. The coreset of a tree is fetched once
    for all combinations that train on the same coreset."""

    def __init__(self, service, method, level, model, model_fit_params, scoring,
                 preprocessing_stage, sparse_threshold, validation_size, train_range,
                 validate_range):
        self.service = service
        self.method, self.level, self.given = method, level, model
        self.model_fit_params, self.scoring = model_fit_params, scoring
        self.stage_arg, self.sparse_threshold = preprocessing_stage, sparse_threshold
        self.validation_size = validation_size
        self.train_range, self.validate_range = train_range, validate_range
        self.model, self.threads = model, {}
        self.tree_level = self.stage = None

    def _range(self, which):
        seq_from, seq_to = which
        return dict(seq_from=seq_from, seq_to=seq_to)

    def plan(self, tree_idx, combos):
        """Per combination, in their order, its trainings (one per fold), or the error that
        kept it from any (then its one item)."""
        s = self.service
        self.tree_level = None
        try:
            _, self.tree_level, self.stage = s._validation_setup(tree_idx, self.level,
                                                                 self.given, self.stage_arg)
        except Exception as exc:
            return [[exc] for _ in combos]
        coresets = {}

        def coreset(combo, **kw):
            params = s._class_weight_flag(dict(kw, level=self.tree_level), self.given, combo,
                                          tree_idx)
            key = repr(sorted(params.items(), key=lambda item: item[0]))
            if key not in coresets:
                cs = s._get_coreset_internal(purpose="fit", tree_idx=tree_idx, **params)
                coresets[key] = cs, params, self._splits(cs)
            return coresets[key]

        plan = []
        for combo in combos:
            try:
                train_cs, params, splits = coreset(combo, **(
                    self._range(self.train_range) if self._seq else {}))
                val_cs = coreset(combo, **self._range(self.validate_range))[0] \
                    if self._seq else train_cs
            except Exception as exc:
                plan.append([exc])
                continue
            plan.append([(tree_idx, combo, train_cs, train, val_cs, val, params)
                         for train, val in splits])
        return plan

    @property
    def _seq(self):
        return self.method == "seq-dependent validation"

    def _splits(self, cs):
        """(training rows, validation rows) of each fold; None for all the validation rows."""
        s, n = self.service, len(cs["w"])
        if self.method == "cross validation":
            return s._fold_rows(cs.get("y"), n, 5)
        if self.method == "hold-out validation":
            return [s._holdout_rows(cs.get("y"), n, float(self.validation_size))]
        return [(np.arange(n), None)]

    def holding_tree(self, tree_idx):
        """The training record on the tree, held while its tasks run (they only read it)."""
        if self.tree_level is None:
            return nullcontext()
        params = {"level": self.tree_level}
        if self._seq:
            params.update({k: v for k, v in self._range(self.train_range).items()
                           if v is not None})
        return self.service._training_tree(tree_idx, params)

    def task(self, planned):
        if isinstance(planned, Exception):
            def failed():
                raise planned
            return failed
        tree_idx, combo, train_cs, train, val_cs, val, params = planned
        run = {**self.threads, **combo}  # the model's threads, unless the grid sets them

        def train_and_score():
            s = self.service
            trained, info = s._train_copy(tree_idx, train_cs, train, self.model, run,
                                          self.stage, self.sparse_threshold,
                                          self.model_fit_params, params, tree_held=True)
            if val is None:
                return s._score(trained, info, val_cs["X"], val_cs.get("y"), self.scoring,
                                w=val_cs["w"])
            with shared_section():  # the coreset's frame is shared by the tasks
                X, y, w = (take_rows(val_cs["X"], val), take_rows(val_cs.get("y"), val),
                           take_rows(val_cs["w"], val))
            return s._score(trained, info, X, y, self.scoring, w=w)

        return train_and_score


def _takes_sample_weight(scorer, model):
    """Whether a scorer (a scikit-learn scorer or the caller's callable) takes
    `sample_weight`; the default scorer calls the model's own `score`, which may not."""
    from sklearn.metrics._scorer import _BaseScorer, _PassthroughScorer

    if isinstance(scorer, _PassthroughScorer):
        score = getattr(model, "score", None)
        return score is not None and _takes_keyword(score, "sample_weight")
    if isinstance(scorer, _BaseScorer):
        return True
    try:
        inspect.signature(scorer)
    except (TypeError, ValueError):
        return False
    return _takes_keyword(scorer, "sample_weight")
