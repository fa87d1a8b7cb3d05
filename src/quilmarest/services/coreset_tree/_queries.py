"""Queries on built trees: coresets of a level or a sequence range (in the user's, the
encoded or the original form, or written to a file) and the samples most worth cleaning.
Calls the trees' queries, the data manager's encodings and the storage router."""

import datetime
import io
import os

import numpy as np
import pandas as pd

from quilmarest.core.common import pool_node_weights
from quilmarest.core.numpy_extra import id_mask, not_held_exactly, unique
from quilmarest.data._prep import free_name, json_scalar
from quilmarest.data import _sent
from quilmarest.services.coreset_tree._encoding import _maybe_sparse
from quilmarest.utils import user_warning


def _level_addresses(tree, level):
    """The (level, index) addresses, counted from the root, of the nodes a coreset of `level`
    pools, in the tree's order: the heads at or below the level, then the level's own nodes
    (the buffer node is the head (number of levels - 1, -1))."""
    level = min(int(level or 0), tree.get_max_level())
    due = dict.fromkeys(key for key in tree._get_tree_heads() if key[0] >= level)
    levels = tree.tree[::-1]
    if level < len(levels):
        due.update(dict.fromkeys((level, i) for i in range(len(levels[level]))))
    return list(due)


class QueryMixin:
    """Coresets and cleaning samples of built trees."""

    def _get_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                              inverse_class_weight=True, purpose=None, **params):
        tree_idx = self._check_tree_idx(tree_idx)
        self._check_query(tree_idx, seq_from, seq_to)
        kwargs = {"level": level, "seq_from": seq_from, "seq_to": seq_to, "purpose": purpose}
        if inverse_class_weight is not None:
            kwargs["inverse_class_weight"] = inverse_class_weight
        tree = self.trees[tree_idx]
        coreset = tree.get_coreset(**kwargs)
        if purpose != "analytics":
            coreset["w"] = self._pooled_weights(tree_idx, level, seq_from, seq_to, coreset)
        return self._targets_to_user(coreset)

    def _pooled_weights(self, tree_idx, level, seq_from, seq_to, coreset):
        """The training weights of a coreset with the densities of alike nodes made equal
        (`pool_node_weights`)."""
        w, ind = coreset.get("w"), coreset.get("ind")
        if w is None or ind is None or len(ind) == 0 or coreset.get("y") is None:
            return w
        tree = self.trees[tree_idx]
        addresses = self._seq_range_nodes(tree_idx, level, seq_from, seq_to)
        if addresses is None:
            addresses = _level_addresses(tree, level)
        members, labels = [], []
        for k, (l, i) in enumerate(addresses):
            node = tree._get_node(l, i, root_zero=True) if l >= 0 else tree.buffer_node
            idx = None if node is None else getattr(node, "indexes", None)
            if idx is not None and len(idx):
                members.append(np.asarray(idx).ravel())
                labels.append(np.full(len(idx), k, dtype=np.int64))
        if len(members) < 2:
            return w
        members, labels = np.concatenate(members), np.concatenate(labels)
        # text ids stay Python objects: an inferred text dtype refuses text with no UTF-8 form
        members = pd.Index(members, dtype=object if members.dtype.kind in "OU" else None)
        if not members.is_unique:
            return w
        # rows found in no node (buffered rows) form a group of their own
        ind = np.asarray(ind).ravel()
        found = members.get_indexer(pd.Index(ind, dtype=object) if members.dtype == object
                                    else ind)
        nodes = np.where(found >= 0, labels[np.maximum(found, 0)], -1)
        return pool_node_weights(w, nodes, coreset.get("X"), coreset.get("y"),
                                 is_classification=bool(tree.is_classification))

    def _seq_range_nodes(self, tree_idx, level=0, seq_from=None, seq_to=None):
        """The (generalised level, index) addresses of the nodes the coreset of a sequence
        range at `level` is made of, chosen as the tree's `get_coreset` chooses them; the
        buffer node is (-1, 0). None when the bounds ask for no range (the whole tree)."""
        if seq_from is None and seq_to is None:
            return None
        self._check_query(tree_idx, seq_from, seq_to)
        tree = self.trees[tree_idx]
        seq_from, seq_to = tree._transform_seq_params(seq_from, seq_to)
        if not (seq_from or seq_to):
            return None
        from quilmarest.configuration import QuilmarestConfiguration
        from quilmarest.core.tree.tree import DATA_MIX_THRESHOLD_DEFAULT

        threshold = QuilmarestConfiguration().get_param_str("data_mix_threshold")
        threshold = float(threshold or DATA_MIX_THRESHOLD_DEFAULT)
        due = _level_addresses(tree, level)
        nodes = tree.compute_seq_nodes(due, [seq_from, seq_to], [False, False], threshold)
        return [tuple(int(v) for v in tree._where_is_node(node.node_id, True)) for node in nodes]

    def _targets_to_user(self, result):
        """A coreset or cleaning result with its targets, and the classes of its counts, as
        the data gave them."""
        restore = getattr(self.data_manager, "targets_to_user", None)
        if restore is not None and result is not None and result.get("y") is not None:
            result["y"] = restore(result["y"])
        counts = None if result is None else result.get("n_represents")
        if isinstance(counts, dict) and counts:
            result["n_represents"] = dict(zip(self._labels_to_user(counts), counts.values()))
        return result

    def _labels_to_user(self, labels):
        """Class labels as the tree keeps them -> as the data gave them."""
        to_user = getattr(self.data_manager, "labels_to_user", None)
        return list(labels) if to_user is None else to_user(list(labels))

    def _check_query(self, tree_idx, seq_from=None, seq_to=None):
        """A coreset query needs samples in the tree, and a sequence range needs a sequence
        column."""
        if not self.trees[tree_idx]._get_tree_heads():
            raise RuntimeError(f"Tree {tree_idx} of the service holds no samples (every sample "
                               "was removed); add data with a partial build first.")
        if (seq_from is not None or seq_to is not None) and not self._has_seq_column():
            raise ValueError("seq_from and seq_to select a sequence range, but the service has "
                             "no sequence column: build it with data_params "
                             "seq_column={'name': <column>}.")

    def _has_seq_column(self):
        seq = getattr(self.data_manager.data_params, "seq_column", None)
        return bool(seq)

    def get_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                    preprocessing_stage="user", sparse_threshold=0.01, as_df=False,
                    with_index=False, inverse_class_weight=True, save_path=None):
        """The coreset of one level of one tree.

        Parameters
        ----------
        tree_idx : int, default=0
            The tree; 0 is the tree of the first data-tuning combination.
        level : int, default=0
            0 is the root level (about `coreset_size` samples); each level below holds about
            twice as many; a level below the leaves gives the leaves. Orphan sub-trees and the
            last, partial chunk are included at every level.
        seq_from, seq_to : object, default=None
            A sequence range (text or date-time) to take the samples from.
        preprocessing_stage : {"user", "auto", "original"}, default="user"
            "user": the user's columns in the user's terms (categories as their values, of
            pandas' category type in a frame; booleans as booleans; date-times as date-times in
            the time zone they came in; numbers as floats; gaps left), the same in an array and
            in a frame; "auto": after automatic preprocessing (one-hot columns, booleans and
            date-times as numbers, gaps filled), what most model libraries take;
            "original": the rows as they were given (needs `save_orig` in the data parameters);
            these are the rows the build took in: `update_features` and `update_targets` do
            not change them. In a frame each column comes in the type it was sent in: a
            category with its categories (unused ones too), their order and `ordered` (where
            batches bring other categories: every category in the order first seen, ordered
            only where every batch's order agrees), a pyarrow-backed column in its pyarrow type.
        sparse_threshold : float, default=0.01
            With "auto", the features become a sparse matrix when the share of non-zero cells is
            below this.
        as_df : bool, default=False
            Return the features as a data frame, indexed by the sample ids ("ind"). Without
            it the "original" stage gives one array in the columns' common NumPy type where
            that type holds every value exactly (integers alone: int64; floats, and integers
            that float64 holds: float64), else an object array of the values as given
            (integer ids or hashes past 2**53 beside floats, for instance).
        with_index : bool, default=False
            With "auto", put the sample indices in the first column.
        inverse_class_weight : bool, default=True
            With "class_weight" in the coreset parameters: True divides the weights by the class
            weights, False returns them as they are.
        save_path : str or path, default=None
            Also write the coreset to this file or directory (local or cloud path; ".parquet"
            writes parquet, anything else comma-separated text): the columns of "X" (with
            `with_index`, the ids first, in "index"), the targets in "y" and the weights in
            "w"; where another column of the user's bears one of these names (a raw target
            column "y" of the "original" stage holds the targets), the added column takes
            the first free one of "<name>_2", "<name>_3", ...
            A parquet file reads back with pandas as the coreset returned: each column is
            written in the one parquet type that holds its values exactly (a column of
            objects too: integers as 64-bit integers, gaps as gaps; integers beside
            fractions as floats where these hold each integer; date-times of one time zone,
            or of none, as date-times; a category of text or bytes as a category, one of
            other values, such as durations, as its values); where no type does (text
            beside numbers, integers past 2**53 beside fractions, date-times of several time
            zones or tz-naive beside tz-aware ones, decimals of several scales, ...), or
            where two columns' names have the same text (0 and "0"), nothing is written (see
            Raises). Names that are not text read back as their text.

        Returns
        -------
        coreset : dict
            "ind" (sample indices), "X" (features), "y" (targets), "w" (weights, ready
            for training: each class keeps its share of the weight; where the level pools
            nodes that stand for their data at different densities (the root beside an
            orphan sub-tree or the last, partial chunk) and a class's rows look alike in
            them, they weigh alike; no weight exceeds five times its class's mean, and they
            sum to their effective sample size, as `fit` trains with them),
            "n_represents" (the input samples it stands for, per class for classification),
            "features_out" (the column names with "auto", else None) and "props" (the
            per-sample properties, or None).

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        ValueError
            When `tree_idx` names no tree, `preprocessing_stage` is unknown, or "original" is
            asked without `save_orig`; when `save_path` is a ".parquet" file and a column
            holds values no one parquet type holds exactly (the message names the columns
            and why, and what to use instead: a ".csv" path, or another stage), or two
            columns' names have the same text (named too); with "original", where a raw
            value the data manager's file stores reads back as no value (a damaged file, or
            one another program wrote: `StoredValueUnreadable`, naming the file, the column
            and the sample id).
        """
        self._requires_tree()
        request = dict(tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
                       preprocessing_stage=preprocessing_stage,
                       sparse_threshold=float(sparse_threshold), with_index=with_index,
                       inverse_class_weight=inverse_class_weight)
        coreset = self._get_tree_coreset(as_df=as_df, **request)
        if save_path:
            # the file holds the coreset returned: same range, same weights
            saved = coreset if as_df else self._get_tree_coreset(as_df=True, **request)
            self._save_coreset(save_path, tree_idx=tree_idx, level=level,
                               preprocessing_stage=preprocessing_stage, with_index=with_index,
                               coreset_data=saved, request=request)
        return coreset

    def _get_tree_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                          preprocessing_stage="user", sparse_threshold=0.01, as_df=False,
                          with_index=False, inverse_class_weight=True,
                          return_preprocessing=False, purpose=None, model_input=False):
        # model_input: a "user" frame as a model of that stage trains on it (booleans and
        # date-times as numbers), for data handed to the user's own model search
        stage = preprocessing_stage or "user"
        if stage not in ("original", "user", "auto"):
            raise ValueError("preprocessing_stage must be 'original', 'user' or 'auto', got "
                             f"{preprocessing_stage!r}")
        coreset = self._get_coreset_internal(tree_idx=tree_idx, level=level, seq_from=seq_from,
                                             seq_to=seq_to,
                                             inverse_class_weight=inverse_class_weight,
                                             purpose=purpose)
        X = coreset["X"]
        ind = np.asarray(coreset["ind"])
        dm = self.data_manager
        features_out, layout = None, None
        if stage == "original":
            X = self._original_rows(ind)
            if not as_df:
                X = _exact_array(X) if isinstance(X, pd.DataFrame) else np.asarray(X)
        elif stage == "user" and model_input and as_df:
            X = dm.transform_for_model(X, dm.model_layout("user"), encoded=True)
        elif stage == "user":
            X = dm.user_stage_rows(X, as_df=as_df)
        else:
            layout = dm.model_layout("auto")
            X = dm.transform_for_model(X, layout, encoded=True)
            features_out = list(layout["feature_names_out"])
            if with_index:
                X = np.column_stack([ind, X])
                features_out = [free_name("index", features_out)] + features_out
            if as_df:
                X = pd.DataFrame(X, columns=features_out)
            else:
                X = _maybe_sparse(X, sparse_threshold)
        if as_df and isinstance(X, pd.DataFrame) and not model_input:
            # a frame's rows are named by their sample ids
            X.index = pd.Index(ind, name="ind")
        out = {"ind": ind, "X": X, "y": coreset.get("y"), "w": np.asarray(coreset["w"]),
               "n_represents": coreset.get("n_represents"), "features_out": features_out,
               "props": coreset.get("props")}
        if return_preprocessing:
            out["preprocessing"] = dm.preprocessing_description(
                layout if layout is not None else dm.model_layout("auto"))
        return out

    def _original_rows(self, ind):
        from quilmarest.data._raw import with_recorded_types

        dm = self.data_manager
        if not getattr(dm.data_params, "save_orig", False):
            raise ValueError("preprocessing_stage 'original' needs the raw rows: build the "
                             "service with data_params save_orig=True")
        rows = dm.get_orig_by_index(ind)
        if isinstance(rows, pd.DataFrame):
            # In the coreset's order, without the ids' column (a raw column of the user's
            # named "index" stays)
            raw_schema = getattr(dm.schema, "data_schema", None)
            index = dm.raw_id_column()
            ids = None
            if index in rows.columns:
                rows = rows.set_index(index).reindex(ind).reset_index(drop=True)
                ids = ind
            with dm.naming_stored_values():
                rows = with_recorded_types(rows, getattr(raw_schema, "columns", None), ids)
        return rows

    def _save_coreset(self, save_path, tree_idx=0, level=0, preprocessing_stage="user",
                      with_index=False, coreset_data=None, request=None):
        """Writes the coreset as a comma-separated file (parquet for a ".parquet" path) to a
        local or cloud path; a directory gets a file named after the tree and level. A parquet
        file keeps each value (see `_parquet_bytes`); where it cannot, nothing is written.
        `request`: the query's arguments (those of `_get_tree_coreset`)."""
        if request is None:
            request = dict(tree_idx=tree_idx, level=level, with_index=with_index,
                           preprocessing_stage=preprocessing_stage)
        if coreset_data is None:
            coreset_data = self._get_tree_coreset(tree_idx=tree_idx, level=level,
                                                  preprocessing_stage=preprocessing_stage,
                                                  as_df=True, with_index=with_index)
        X = coreset_data["X"]
        df = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(
            X.toarray() if hasattr(X, "toarray") else X)
        # The columns added here take names none of the user's columns has (a feature of
        # theirs named "y", "w" or "index" keeps its values); the raw rows' target column
        # named "y" takes the targets, as it always did.
        if with_index and coreset_data.get("features_out") is None:
            # the ids first (with "auto" they are)
            df.insert(0, free_name("index", df.columns), np.asarray(coreset_data["ind"]))
        if coreset_data.get("y") is not None:
            target = (self.data_manager.raw_target_column()
                      if preprocessing_stage == "original" else None)
            taken = [c for c in df.columns if not (c == "y" == target)]
            df[free_name("y", taken)] = np.asarray(coreset_data["y"])
        df[free_name("w", df.columns)] = np.asarray(coreset_data["w"])
        router = self.depot_router
        path = os.fspath(save_path)
        into_dir = router.exists(path) and router.is_dir(path) or path.endswith(("/", "\\"))
        if into_dir:
            path = router.joinpath(path.rstrip("/\\") or path, f"coreset_tree{tree_idx}_level{level}.csv")
        # the whole file is made before anything is written (a refusal leaves nothing)
        if path.endswith(".parquet"):
            data = _parquet_bytes(df, lambda: self._parquet_instead(request))
        else:
            data = df.to_csv(index=False).encode("utf-8")
        if not into_dir:
            parent = router.parent(path)
            if parent:
                router.mkdir(parent, parents=True, exist_ok=True)
        router.dump_bytes(data, path)
        return path

    def _parquet_instead(self, request):
        """What to use where a coreset's parquet file is refused: a comma-separated file;
        for the original stage also the "auto" stage (numbers), and the "user" stage where
        parquet holds each of its columns."""
        text = "Write it to a '.csv' path instead (it keeps every value as text)"
        if request.get("preprocessing_stage") != "original":
            return text
        stages = "'auto'"
        try:
            X = self._get_tree_coreset(**{**request, "preprocessing_stage": "user",
                                          "as_df": True})["X"]
            for name in X.columns:
                _parquet_column(X[name])
        except _NoParquetType:
            pass
        else:
            stages = "'user' or 'auto'"
        return text + f", or use preprocessing_stage {stages}"

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level):
        """Most samples one coreset of generalised `level` of tree `tree_idx` can hold: the
        coreset sizes of its nodes, with the whole buffer."""
        found = self.trees[tree_idx].get_all_nodes_at_some_generalised_level(level=level)
        nodes, buffer = list(found[0]), found[3]
        total = sum(0 if n.indexes is None else len(n.indexes) for n in nodes)
        if buffer is not None and buffer.build_indexes is not None:
            total += len(buffer.build_indexes)
        return int(total)

    # ---- cleaning

    def get_cleaning_samples(self, size=None, class_size=None, ignore_indices=None,
                             select_from_indices=None, select_from_function=None,
                             ignore_seen_samples=True):
        """The samples most worth inspecting, most important first.

        A high importance points at a labelling error, an anomaly, an out-of-distribution sample or
        another data problem. The samples come from the tree built for cleaning (the first tree when
        there is none).

        Parameters
        ----------
        size : int, default=None
            Number of samples to return.
        class_size : dict, default=None
            Per class: a number of samples, "all", or "any" (limit the result to the classes
            named); with `size`, the rest of `size` comes from the other classes. For example
            `size` 100 with {"class A": 10, "class B": 50, "class C": "all"} returns 10 samples
            of class A, 50 of class B, all (say 12) of class C and the remaining 28 from the
            other classes.
        ignore_indices : array-like, default=None
            Sample indices never to return.
        select_from_indices : array-like, default=None
            Sample indices to choose from.
        select_from_function : callable, default=None
            A function (indices, X, y, props) -> indices to choose from; X and y come in the
            user's terms, as the result gives them.
        ignore_seen_samples : bool, default=True
            Leave out samples returned before, and mark the returned ones as seen.

        Returns
        -------
        samples : dict
            "idx" (sample indices, most important first), "X" (their features in the user's
            terms, as get_coreset's "user" stage gives them in an array: booleans as booleans,
            date-times as date-times in their time zone), "y" (their targets), "props" and
            "importance" (1 for the most important sample of each class).

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        ValueError
            When neither `size` nor `class_size` is given, or `size` is negative.
        """
        self._requires_tree()
        return self._get_cleaning_samples(size=size, class_size=class_size,
                                          ignore_indices=ignore_indices,
                                          select_from_indices=select_from_indices,
                                          select_from_function=select_from_function,
                                          ignore_seen_samples=ignore_seen_samples)

    def get_important_samples(self, size=None, class_size=None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None,
                              ignore_seen_samples=True):
        """Deprecated name of `get_cleaning_samples`; takes and returns the same.

        Warns
        -----
        DeprecationWarning
            On every call.
        """
        import warnings

        warnings.warn("get_important_samples() is deprecated and will be removed in the future. "
                      "Use get_cleaning_samples() instead.", DeprecationWarning)
        return self.get_cleaning_samples(size=size, class_size=class_size,
                                         ignore_indices=ignore_indices,
                                         select_from_indices=select_from_indices,
                                         select_from_function=select_from_function,
                                         ignore_seen_samples=ignore_seen_samples)

    def _check_cleaning_classes(self, tree, class_size, classes, sample_all):
        """Classes a cleaning query names are classes of the tree's data."""
        named = list(class_size or {}) + list(classes or []) + list(sample_all or [])
        if not named or not self.is_classification:
            return
        counts = _tree_class_counts(tree)
        known = [k for k, v in zip(self._labels_to_user(counts), counts.values()) if v > 0]
        target = getattr(getattr(self.data_manager, "_prep", None), "target", None) or {}
        if target.get("mixed"):
            # labels of mixed types name a class by their type and value (1 is not '1')
            typed = {(type(k), k) for k in known}
            found = [0 if (type(json_scalar(k)), json_scalar(k)) in typed else -1 for k in named]
        else:
            found = pd.Index(known, dtype=object).get_indexer(pd.Index(named, dtype=object))
        unknown = list(dict.fromkeys(k for k, f in zip(named, found) if f < 0))
        if unknown:
            raise ValueError(f"`class_size` names classes the data does not hold: {unknown}; "
                             f"its classes are {sorted(known, key=repr)}")

    def _warn_cleaning_shortfall(self, tree, asked, got, classes, ignore_indices,
                                 select_from_indices, select_from_function, seen_before):
        """Says why a cleaning query returned fewer samples than it asked for."""
        held = _candidate_ids(tree)
        heads = tree._get_tree_heads().values()
        represented = int(sum(sum(n.values()) if isinstance(n, dict) else n for n in heads))
        why = [f"the tree keeps {len(held):,} of the {represented:,} samples it represents "
               f"(the samples its coresets selected)"]
        pool = held
        for ids, text in ((select_from_indices, "are not in select_from_indices"),
                          (ignore_indices, "are in ignore_indices"),
                          (seen_before, "were returned before (ignore_seen_samples)")):
            if ids is None:
                continue
            inside = id_mask(pool, np.asarray(list(ids)))
            out = ~inside if text.startswith("are not") else inside
            if out.any():
                why.append(f"{int(out.sum()):,} of them {text}")
                pool = pool[~out]
        if classes:
            why.append(f"only the classes {list(classes)} are asked for")
        if select_from_function is not None:
            why.append("select_from_function chose among them")
        user_warning(f"get_cleaning_samples returned {got:,} of the {asked:,} samples asked for: "
                     + "; ".join(why) + ".")

    def _on_user_rows(self, function):
        """`function` (indices, X, y, props) called with stored features in the user's terms
        (categories, booleans and date-times as get_cleaning_samples and get_coreset's "user"
        stage return them), not as their stored codes."""
        if not callable(function):
            return function
        to_user = self.data_manager.convert_encoded_data_to_user

        labels = getattr(self.data_manager, "targets_to_user", None)

        def on_user_rows(ind, X, y, props):
            return function(ind, None if X is None else to_user(X),
                            y if labels is None else labels(y), props)

        return on_user_rows

    def _get_cleaning_samples(self, size=None, class_size=None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None,
                              ignore_seen_samples=True):
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        idx = self._cleaning_tree_idx()
        tree = self.trees[idx]
        self._check_cleaning_classes(tree, class_size, classes, sample_all)
        named_classes = classes
        stored = getattr(self.data_manager, "stored_labels", None)
        if stored is not None:
            # the classes as the tree keeps them (labels of mixed types as their text)
            if class_size:
                class_size = dict(zip(stored(list(class_size)), class_size.values()))
            classes, sample_all = stored(classes), stored(sample_all)
        seen_before = np.asarray(tree.seen_cleaning_samples).copy()
        # A size alone, on a tree whose nodes keep cleaning scores: the candidates are the rows
        # of largest kept score among all the tree's nodes, so that the scan, which stops at the
        # first level holding enough rows, ranks the best rows of every level.
        candidates = select_from_indices
        if size and not class_size and not sample_all and select_from_function is None:
            best = _best_scored(tree, size, classes, ignore_indices, select_from_indices,
                                ignore_seen_samples)
            if best is not None:
                candidates = best
        # the scan goes down as many levels as the asked numbers need
        result = tree.get_cleaning_samples(
            size=size, class_size=class_size or None, classes=classes, sample_all=sample_all,
            ignore_indices=ignore_indices, select_from_indices=candidates,
            select_from_function=self._on_user_rows(select_from_function),
            ignore_seen_samples=ignore_seen_samples, max_tree_level=max(len(tree.tree), 1))
        if not sample_all:
            asked = max(size or 0, sum(class_size.values()) if class_size else 0)
            got = 0 if result is None else len(result.get("idx", ()))
            if got < asked:
                self._warn_cleaning_shortfall(
                    tree, asked, got, named_classes, ignore_indices, select_from_indices,
                    select_from_function, seen_before if ignore_seen_samples else None)
        if ignore_seen_samples and result is not None and len(result.get("idx", ())):
            for i, other in enumerate(self.trees):
                if i != idx:
                    _mark_seen(other, result["idx"])
        if result is not None and result.get("X") is not None:
            result["X"] = self.data_manager.convert_encoded_data_to_user(result["X"])
        return self._targets_to_user(result)


def _exact_array(frame):
    """The values of `frame` as one array: in the columns' common NumPy type where that type
    holds every value exactly (integers alone: int64; floats, and integers the floats hold:
    float64; a gap of nullable numbers as NaN), else an object array of the values as the
    frame holds them (2**60+1 beside fractions, date-times of seconds past 2262 beside
    nanoseconds)."""
    if not any(dtype == object for dtype in frame.dtypes):
        try:
            values = frame.to_numpy()
        except (OverflowError, ValueError, TypeError):
            values = None
        if values is not None and values.dtype != object and all(
                _held_by(values.dtype, _own_values(frame.iloc[:, j]))
                for j in range(frame.shape[1])):
            return values
    # column by column: a frame's own conversion takes categories of integers beside gaps
    # through floats
    out = np.empty(frame.shape, dtype=object)
    for j in range(frame.shape[1]):
        out[:, j] = frame.iloc[:, j].astype(object).to_numpy()
    return out


def _own_values(column):
    """A column's values in the NumPy type that holds them (a category column: its
    categories; nullable numbers and booleans: their NumPy type, a gap as 0), or None where
    no NumPy type does."""
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return _own_values(pd.Series(dtype.categories))
    if isinstance(dtype, np.dtype):
        return column.to_numpy()
    own = getattr(dtype, "numpy_dtype", None)
    if own is None or np.dtype(own).kind not in "biuf":
        return None
    own = np.dtype(own)
    return column.to_numpy(dtype=own, na_value=own.type(0))


def _held_by(dtype, values):
    """Whether the type `dtype` holds each of `values` (an array; None: values no NumPy type
    holds) exactly: integers in floats by `not_held_exactly`, other values by casting them
    there and back."""
    if values is None or values.dtype.kind == "O":
        return False
    if values.dtype == dtype:
        return True
    if values.dtype.kind in "iu" and dtype.kind == "f":
        return not not_held_exactly(dtype, values).any()
    with np.errstate(all="ignore"):
        try:
            back = values.astype(dtype).astype(values.dtype)
        except (OverflowError, ValueError, TypeError):
            return False
    same = back == values
    if values.dtype.kind in "fcmM":
        same |= pd.isna(back) & pd.isna(values)
    return bool(np.all(same))


def _mark_seen(tree, ids, seen_flag=True):
    """Marks the sample ids `ids` as seen (or, without `seen_flag`, as not seen) in `tree`:
    every id the service took in, negative ones too (the tree's own marking refuses those),
    kept exactly; text ids are kept by value."""
    ids = np.asarray(ids).ravel()
    if not ids.size:
        return
    store = np.asarray(tree.seen_cleaning_samples).ravel()
    if seen_flag:
        tree.seen_cleaning_samples = unique(np.concatenate(_exact_pair(store, ids)))
    else:
        tree.seen_cleaning_samples = store[~id_mask(*_exact_pair(store, ids))]


def _exact_pair(store, ids):
    """`store` and `ids` in one type that holds both exactly: text ids make both objects, an
    empty store takes the type of the ids, and int64 beside uint64 stay integers (NumPy
    would take floats, rounding ids of 2**53 and above onto their neighbours)."""
    if store.dtype.kind in "OUST" or ids.dtype.kind in "OUST":
        return store.astype(object), ids.astype(object)
    if not store.size:
        return store.astype(ids.dtype), ids
    kinds = {store.dtype.kind, ids.dtype.kind}
    if kinds == {"i", "u"} and np.result_type(store, ids).kind == "f":
        signed, unsigned = (store, ids) if store.dtype.kind == "i" else (ids, store)
        to = (np.int64 if unsigned.max() <= np.iinfo(np.int64).max else
              np.uint64 if signed.min() >= 0 else object)
        return store.astype(to), ids.astype(to)
    return store, ids


def _tree_class_counts(tree):
    """Samples represented by a classification tree, per class."""
    counts = {}
    for n in tree._get_tree_heads().values():
        if isinstance(n, dict):
            for k, v in n.items():
                counts[k] = counts.get(k, 0) + v
    return counts


def _cleaning_nodes(tree):
    """Every node of `tree` whose selected samples a cleaning query can return: the nodes of
    all levels and the buffer node."""
    nodes = [n for level in tree.tree for n in level if n is not None]
    if tree.buffer_node is not None:
        nodes.append(tree.buffer_node)
    return nodes


def _candidate_ids(tree):
    """Distinct ids of the samples the coresets of `tree` selected (the cleaning candidates);
    the rows of the chunk layer's buffer when the tree has no leaves."""
    if not tree.tree or not any(n is not None for n in tree.tree[0]):
        buffer = getattr(tree, "buffer", None)
        return unique(np.asarray(buffer[0])) if buffer is not None else np.zeros(0, np.int64)
    parts = [np.asarray(n.indexes).ravel() for n in _cleaning_nodes(tree) if n.indexes is not None]
    return unique(np.concatenate(parts)) if parts else np.zeros(0, dtype=np.int64)


def _best_scored(tree, size, classes, ignore_indices, select_from_indices, ignore_seen):
    """Sample ids of the `size` rows of largest kept cleaning score among all nodes of `tree`
    (every level and the buffer node) that pass the filters; None when the tree has no leaves
    or a node keeps no scores."""
    if not tree.tree or not any(n is not None for n in tree.tree[0]):
        return None
    ids, scores, targets = [], [], []
    for node in _cleaning_nodes(tree):
        ind = np.asarray(node.indexes if node.indexes is not None else []).ravel()
        if not len(ind):
            continue
        coreset = node.coreset
        kept = getattr(coreset, "get_scores_selected", None)
        sc = kept() if kept is not None else None
        if sc is None or len(sc) != len(ind):
            return None
        if classes:
            y = coreset.get_y_decoded_selected()
            if y is None or len(y) != len(ind):
                return None
            targets.append(np.asarray(y).ravel())
        ids.append(ind)
        scores.append(np.asarray(sc, dtype=np.float64))
    if not ids:
        return None
    ids, scores = np.concatenate(ids), np.concatenate(scores)
    keep = np.ones(len(ids), dtype=bool)
    if classes:
        keep &= id_mask(np.concatenate(targets), np.asarray(list(classes)))
    if ignore_indices is not None:
        keep &= ~id_mask(ids, np.asarray(list(ignore_indices)))
    if select_from_indices is not None:
        keep &= id_mask(ids, np.asarray(list(select_from_indices)))
    if ignore_seen and len(tree.seen_cleaning_samples):
        keep &= ~id_mask(ids, np.asarray(tree.seen_cleaning_samples))
    ids, scores = ids[keep], np.nan_to_num(scores[keep], nan=-np.inf)
    # a row met in several nodes (a parent keeps its children's rows) counts once
    ids, first = np.unique(ids, return_index=True)
    order = np.argsort(-scores[first], kind="stable")
    return ids[order[:int(size)]]


# ------------------------------------------------------------------ parquet files

class _NoParquetType(Exception):
    """A column whose values no one parquet type holds exactly (the text says why)."""


_type_name = np.frompyfunc(lambda v: type(v).__name__, 1, 1)
_zone_text = np.frompyfunc(lambda v: str(getattr(v, "tzinfo", None)), 1, 1)
_is_datetime_object = np.frompyfunc(
    lambda v: isinstance(v, (datetime.datetime, np.datetime64)), 1, 1)


def _parquet_bytes(df, instead):
    """The coreset frame `df` as a parquet file whose columns read back with pandas hold the
    same values: a column of objects that one parquet type holds exactly is written as that
    type; where none does, a ValueError naming the columns and why, and what to use
    instead (`instead()`, text), before anything is written."""
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError as exc:
        raise ImportError("Writing parquet files needs pyarrow. Install it with: pip install "
                          "pyarrow (or pip install 'quilmarest[parquet]')") from exc
    out, refused = {}, []
    for k, name in enumerate(df.columns):
        try:
            out[k] = _parquet_column(df.iloc[:, k])
        except _NoParquetType as why:
            refused.append(f"column {name!r}, which holds {why}")
    if refused:
        raise ValueError(_parquet_refusal(refused, instead()))
    if out:
        df = df.copy()
        for k, column in out.items():
            if column is not None:
                df.isetitem(k, column)
    buf = io.BytesIO()
    failed = (pa.ArrowException, OverflowError, TypeError, ValueError)
    try:
        df.to_parquet(buf, index=False)
    except failed as exc:
        # each column the writer takes no type for, by name
        refused = []
        for k, name in enumerate(df.columns):
            try:
                df.iloc[:, [k]].to_parquet(io.BytesIO(), index=False)
            except failed as why:
                refused.append(f"column {name!r}, which holds values parquet cannot hold "
                               f"({why})")
        raise ValueError(_parquet_refusal(
            refused or [f"values parquet cannot hold ({exc})"], instead())) from exc
    _refuse_names_alike(df.columns, pq.read_schema(pa.BufferReader(buf.getvalue())).names)
    return buf.getvalue()


def _refuse_names_alike(columns, fields):
    """Refuses columns whose names parquet writes as one field name (0 and "0"): pandas
    cannot read such a file back."""
    codes, names = pd.factorize(pd.Series(fields, dtype=object))
    counts = np.bincount(codes, minlength=len(names))
    if (counts > 1).any():
        twice = [" and ".join(repr(columns[k]) for k in np.flatnonzero(codes == c))
                 + f" (the field {names[c]!r})" for c in np.flatnonzero(counts > 1)]
        raise ValueError(
            "The coreset was not written: parquet names a column by the text of its name, "
            "and the columns " + "; ".join(twice) + " would bear the same one, which pandas "
            "cannot read back. Name them apart (df.rename), or write it to a '.csv' path.")


def _parquet_refusal(reasons, instead):
    return ("The coreset was not written: parquet has no type that holds exactly the values "
            "of " + "; of ".join(reasons) + f". {instead}.")


def _parquet_column(column):
    """`column` (a series) as parquet writes it exactly, or None where it does as it is;
    raises _NoParquetType where no parquet type holds its values."""
    if _sent.arrow_dictionary(column.dtype):
        # (pandas reads no pyarrow dictionary back from the type it writes: as the category
        # it is, which pyarrow's dictionary backend reads as one)
        column = _sent.held_column(column)
        held = _parquet_column(column)
        return column if held is None else held
    if isinstance(column.dtype, pd.CategoricalDtype):
        categories = column.cat.categories
        if pd.api.types.infer_dtype(categories, skipna=False) not in _DICTIONARY_KINDS:
            # parquet reads a dictionary of other values back as its values (durations as
            # their counts, date-times in UTC): the values written as a column of their own
            return _parquet_column(pd.Series(column.to_numpy(dtype=object), index=column.index,
                                             name=column.name, dtype=object))
        if categories.dtype != object:
            return None
        held = _parquet_column(pd.Series(categories, dtype=object))
        if held is None:
            return None
        return pd.Series(pd.Categorical.from_codes(column.cat.codes.to_numpy(), held,
                                                   ordered=column.cat.ordered),
                         index=column.index, name=column.name)
    if column.dtype != object:
        return None
    v = column.to_numpy(dtype=object)
    gaps = pd.isna(v)
    given = v[~gaps]
    kind = pd.api.types.infer_dtype(given, skipna=False) if len(given) else "empty"
    if kind == "mixed" and _is_datetime_object(given).astype(bool).all():
        kind = "datetime"  # NumPy's date-times beside pandas' or Python's
    if kind == "integer":
        values = _exact_integers(given)
        if gaps.any():
            # gaps as gaps: pandas' integers with a mask (parquet's nulls) read back so
            data = np.zeros(len(v), dtype=values.dtype)
            data[~gaps] = values
            values = pd.arrays.IntegerArray(data, gaps.copy())
        return pd.Series(values, index=column.index, name=column.name)
    if kind in ("floating", "mixed-integer-float"):
        f = np.full(len(v), np.nan)
        f[~gaps] = _exact_floats(given)
        return pd.Series(f, index=column.index, name=column.name)
    if kind in ("datetime", "datetime64"):
        return _exact_datetimes(column, v, gaps, given)
    if kind in ("timedelta", "timedelta64"):
        try:
            held = pd.to_timedelta(np.where(gaps, None, v))
        except (TypeError, ValueError, OverflowError) as exc:
            raise _NoParquetType(f"time spans parquet cannot hold ({exc})") from exc
        if not (held[~gaps].astype(object) == given).all():
            raise _NoParquetType("time spans finer than nanoseconds")
        return pd.Series(held, index=column.index, name=column.name)
    if kind == "date" and _is_datetime_object(given).astype(bool).any():
        raise _NoParquetType("dates beside date-times")
    if kind not in ("string", "bytes", "boolean", "empty", "date", "time", "decimal"):
        names = np.unique(_type_name(given).astype(str))
        why = "values of several kinds" if len(names) > 1 else "values parquet has no type for"
        raise _NoParquetType(f"{why} ({', '.join(names)})")
    import pyarrow as pa

    held = np.where(gaps, None, v)  # gaps as gaps: None, as parquet reads them back
    try:
        written = pa.array(held, from_pandas=True)
    except (pa.ArrowException, OverflowError, TypeError, ValueError) as exc:
        raise _NoParquetType(f"values parquet cannot hold ({exc})") from exc
    _refuse_changed(given, written.to_pandas().to_numpy(dtype=object)[~gaps], kind)
    return pd.Series(held, index=column.index, name=column.name, dtype=object)


# what parquet keeps as a dictionary, read back as a category of its categories
_DICTIONARY_KINDS = ("string", "bytes", "empty")


def _refuse_changed(given, back, kind):
    """Refuses values (objects, no gaps) that parquet's type of them gives back otherwise
    (`back`): a time of a zone as one of none; decimals in the one scale of the column, so
    Decimal("2") beside Decimal("1.05") as Decimal("2.00"), Decimal("1E+5") as
    Decimal("100000")."""
    same = (back == given).astype(bool)
    if kind == "decimal" and same.all():
        # equal decimals that differ (the text tells their digits and exponent)
        same = (pd.Series(back, dtype=object).astype(str).to_numpy() ==
                pd.Series(given, dtype=object).astype(str).to_numpy())
    if not same.all():
        k = int(np.flatnonzero(~same)[0])
        why = "decimals of several scales, or with an exponent (one scale per column)" \
            if kind == "decimal" else "values parquet's type of them changes"
        raise _NoParquetType(f"{why}: {given[k]!r} would read back as {back[k]!r}")


def _exact_integers(given):
    """The integers `given` (objects, no gaps) as int64 or uint64, each the same number."""
    for dtype in (np.int64, np.uint64):
        try:
            values = given.astype(dtype)
        except (OverflowError, TypeError, ValueError):
            continue
        # (a NumPy integer wraps round where a Python one overflows)
        if (given == values.astype(object)).all():
            return values
    raise _NoParquetType("integers that no 64-bit integer type holds all of (outside "
                         "-2**63 .. 2**64 - 1, or negative ones beside ones past 2**63 - 1)")


def _exact_floats(given):
    """The numbers `given` (objects, no gaps) as float64 where each keeps its value."""
    why = ("integers past 2**53 beside fractions (a 64-bit float would round them)"
           if pd.api.types.infer_dtype(given, skipna=False) == "mixed-integer-float"
           else "floats finer than 64-bit floats")
    try:
        f = given.astype(np.float64)
    except (OverflowError, TypeError, ValueError) as exc:
        raise _NoParquetType(why) from exc
    # integers compared as the whole numbers they are; floats of a wider type as they are
    mixed = why.startswith("integers")
    if not_held_exactly(np.float64, given).any() or not (
            mixed or (given == f.astype(object)).all()):
        raise _NoParquetType(why)
    return f


def _exact_datetimes(column, v, gaps, given):
    """Date-time objects (and gaps) of one time zone, or none, as a date-time column."""
    zones = np.unique(_zone_text(given).astype(str))
    if len(zones) > 1:
        aware = [z for z in zones if z != "None"]
        raise _NoParquetType(
            f"tz-naive date-times beside ones of a time zone ({', '.join(aware)})"
            if len(aware) < len(zones) else
            f"date-times of several time zones ({', '.join(aware)})")
    try:
        held = pd.Series(pd.to_datetime(np.where(gaps, None, v)), index=column.index,
                         name=column.name)
    except (TypeError, ValueError, OverflowError) as exc:
        raise _NoParquetType(f"date-times parquet cannot hold ({exc})") from exc
    if not (held[~gaps].to_numpy(dtype=object) == given).all():
        raise _NoParquetType("date-times finer than nanoseconds")
    return held
