"""Keeping built trees right as data changes: removing, filtering out and updating samples,
seen marks, and the represented counts of rows the trees took in but did not keep. Calls the
trees' maintenance and the data manager's row records."""

import collections.abc
import contextlib

import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import (distinct, holding_type, id_mask, labels_array, members,
                                         take_rows, unique)
from quilmarest.data._prep import refuse_frame_texts, refuse_unstorable_texts
from quilmarest.services.coreset_tree._building import _same_key
from quilmarest.services.coreset_tree._docs import _doc
from quilmarest.services.coreset_tree._queries import _mark_seen
from quilmarest.utils import user_warning


# How the ids of each maintenance request are named in messages.
_IDS_OF = {"remove": "Sample ids to remove",
           "update the targets of": "Sample ids of update_targets",
           "update the features of": "Sample ids of update_features",
           "mark as seen": "Sample ids of set_seen_indication",
           "mark as not seen": "Sample ids of set_seen_indication"}


def _refuse_repeats(ids, operation):
    """Refuses sample ids that repeat: `operation` would give one sample two new values."""
    if len(pd.unique(pd.Series(ids, dtype=object))) != len(ids):
        raise ValueError(f"{operation}: the sample ids repeat")


class MaintenanceMixin:
    """Removing, filtering out and updating samples of built trees; seen marks."""

    def set_seen_indication(self, seen_flag=True, indices=None):
        """Mark samples as seen (or unseen) for later cleaning queries.

        Parameters
        ----------
        seen_flag : bool, default=True
            True marks the samples as seen, False as unseen.
        indices : array-like, default=None
            The sample indices (integers or text, as the service's ids are); None marks
            every sample, or with `seen_flag` False forgets every seen mark.

        Raises
        ------
        ValueError
            When an index is of another kind than the service's ids, or not an id the
            service took in (samples removed since may be marked; negative ids the service
            took in are marked too), or, where the data manager keeps no record of the ids,
            negative; nothing changes.
        RuntimeError
            When the service has no built tree.
        """
        self._requires_tree()
        if indices is not None:
            indices = self._checked_ids(indices, "mark as seen" if seen_flag else
                                        "mark as not seen", removed_ok=True)
            if indices.dtype.kind not in "OUS" and not np.all(indices >= 0) and \
                    not self._ids_on_record(indices[~(indices >= 0)]):
                raise ValueError("Passed indices must be greater or equal to zero")
        for tree in self.trees:
            if indices is None:
                tree.set_seen_indication(seen_flag)
            else:
                # the tree's own marking refuses negative ids, which the service may hold
                _mark_seen(tree, indices, seen_flag)

    def _ids_on_record(self, ids):
        """Whether the data manager keeps a record of the ids it took in (so `_checked_ids`
        found `ids` among them)."""
        known = getattr(self.data_manager, "known_ids", None)
        return known is not None and known(ids) is not None

    def _maintain(self, name, *args, meanwhile=None, **force):
        """Runs the tree maintenance `name` on every tree; `meanwhile()` first, while the
        first tree's rows are read where they are read once."""
        self._requires_tree()
        self._restore_buffers()
        for tree in self.trees:
            with self._rows_read_once(tree, name, args, force, meanwhile):
                getattr(tree, name)(*args, force.get("force_resample_all"),
                                    force.get("force_sensitivity_recalc"),
                                    bool(force.get("force_do_nothing")))
            meanwhile = None

    def _may_change(self, operation, force_resample_all, force_sensitivity_recalc,
                    force_do_nothing=False):
        """Refuses the change `operation` before anything changes: in a forked child, without
        a built tree, or with force levels a tree would refuse."""
        self._refuse_in_forked_child(operation)
        self._requires_tree()
        self._check_force_levels(force_resample_all, force_sensitivity_recalc, force_do_nothing)

    def _check_force_levels(self, force_resample_all, force_sensitivity_recalc,
                            force_do_nothing=False):
        """The levels of a maintenance request, refused before anything changes (a tree
        checks them only once the counts of rows it did not keep, or the stored rows, have
        changed): each None or an int, and, unless `force_do_nothing` (nothing is recomputed,
        so the levels are never used), a level of every tree."""
        for name, value in (("force_resample_all", force_resample_all),
                            ("force_sensitivity_recalc", force_sensitivity_recalc)):
            if value is not None and type(value) is not int:
                raise TypeError(f"Argument '{name}' has incorrect type (expected int, got "
                                f"{type(value).__name__})")
        if force_do_nothing:
            return
        for tree in self.trees:
            tree._get_actual_levels_for_update(force_resample_all=force_resample_all,
                                               force_sensitivity_recalc=force_sensitivity_recalc)

    def _restore_buffers(self):
        """A tree made from a save has no chunk layer: the rows that wait in its buffer (its
        buffer node's chunk, which the service stores whole) are read back into one, so that
        removing or changing them moves the counts and coresets as on the tree that took them
        in."""
        for tree in self.trees:
            if tree.blockfeed is not None or tree.buffer_node is None:
                continue
            rows = self._buffer_rows(tree)
            if rows is None:
                continue
            layer = tree._init_chunks_layer()
            layer.set_buffer(tuple(rows))
            tree.blockfeed = layer

    def _rows_read_once(self, tree, name, args, force, meanwhile=None):
        """A removal reads the rows of every node it may recompute in one read, before the
        tree recomputes them node by node; `meanwhile()` runs during that read (or before
        the block where nothing is read)."""
        dm = self.data_manager
        if name != "remove_samples" or not hasattr(dm, "prefetched") or \
                force.get("force_do_nothing") or not tree.tree:
            if meanwhile is not None:
                meanwhile()
            return contextlib.nullcontext()
        with_leaves = bool(tree.save_all) or force.get("force_resample_all") is not None \
            or force.get("force_sensitivity_recalc") is not None
        return dm.prefetched(_rows_of_recomputed(tree, args[0], with_leaves), meanwhile=meanwhile)

    @_doc
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """Remove samples from the service; the nodes built from them are recomputed.

        Every represented count drops by exactly the removed samples, also for samples that
        no coreset selected (their features are not stored; the service keeps, for every
        chunk, the ids and classes of all its rows). Ids the service never took in, and ids
        removed before, are refused and nothing changes. With a data manager of several jobs
        (`n_jobs` above 1) the nodes are recomputed on the worker pool, each parent as soon as
        the nodes below it are done.

        Parameters
        ----------
        indices : array-like of int
            The sample indices to remove.
        {{maintenance_options}}

        Raises
        ------
        RuntimeError
            When the service has no built tree, or in a process forked from the one
            that made the service (its data is that process's; nothing changes).
        """
        self._may_change("remove_samples", force_resample_all, force_sensitivity_recalc,
                         force_do_nothing)
        # an id given twice is removed once: the counts drop once
        ids = pd.unique(self._checked_ids(indices, "remove"))

        def shift():
            # counts only (no stored row changes): runs while the first tree's rows are read
            for tree in self.trees:
                self._shift_unheld_rows(tree, ids)

        self._maintain("remove_samples", ids, force_resample_all=force_resample_all,
                       force_sensitivity_recalc=force_sensitivity_recalc,
                       force_do_nothing=force_do_nothing, meanwhile=shift)

    # ---- rows a tree took in but did not keep

    def _check_stored(self, ids):
        """Features can change only where they are stored: samples no tree kept are refused
        when the request holds nothing else, and reported when it holds stored ones too."""
        if not hasattr(self.data_manager, "chunk_rows") or not len(ids):
            return
        held = np.concatenate([self._held_ids(t) for t in self.trees])
        found = self.data_manager.get_by_index(ids).ind
        missing = ~id_mask(ids, held) & ~id_mask(ids, np.asarray(found if found is not None
                                                                  else []))
        if not missing.any():
            return
        shown = ", ".join(repr(v) for v in ids[missing][:10].tolist())
        more = f" and {int(missing.sum()) - 10} more" if missing.sum() > 10 else ""
        why = ("no coreset kept them, so their features are not stored and no tree uses them; "
               "to change them, remove them (remove_samples) and add them again with a partial "
               "build")
        if missing.all():
            raise ValueError(f"Cannot update the features of samples [{shown}]{more}: {why}.")
        user_warning(f"The features of samples [{shown}]{more} were not updated: {why}.")

    def _checked_ids(self, indices, what, removed_ok=False):
        """Sample ids of a maintenance request, refused (nothing changed) when they are not
        ids the service took in, or (unless `removed_ok`) were removed before."""
        if indices is None or isinstance(indices, (str, bytes)) or np.ndim(indices) == 0:
            got = "a single value" if indices is not None and not isinstance(
                indices, (str, bytes)) else type(indices).__name__
            raise TypeError(f"Argument 'indices' must be a collection of sample ids, got {got}")
        ids = _ids(indices)
        dm = self.data_manager
        check_kind = getattr(dm, "_removal_ids", None)
        if check_kind is not None:
            ids = check_kind(ids, _IDS_OF.get(what, "Sample ids"))
        known = dm.known_ids(ids) if hasattr(dm, "known_ids") else None
        if known is None or not len(ids):
            return ids
        gone = dm.get_removed()
        removed = id_mask(ids, gone) if len(gone) else np.zeros(len(ids), dtype=bool)
        for mask, why in ((removed & (not removed_ok), "were removed before"),
                          (~known & ~removed, "are not sample ids of the service's data")):
            if mask.any():
                shown = ", ".join(repr(v) for v in ids[mask][:10].tolist())
                more = f" and {int(mask.sum()) - 10} more" if mask.sum() > 10 else ""
                raise ValueError(f"Cannot {what} samples that {why}: [{shown}]{more}")
        return ids

    @staticmethod
    def _held_ids(tree):
        """The sample ids the tree's leaves and buffer were built from (with `save_all` false,
        a leaf holds only the rows it selected)."""
        nodes = [n for n in (tree.tree[0] if tree.tree else []) if n is not None]
        if tree.buffer_node is not None:
            nodes.append(tree.buffer_node)
        parts = [np.asarray(n.build_indexes) for n in nodes if n.build_indexes is not None]
        return np.concatenate(parts) if parts else np.zeros(0, dtype=np.int64)

    def _shift_unheld_rows(self, tree, ids, y=None):
        """Represented counts of rows of `ids` in the leaves of the tree. Without `y`
        (removal) the rows the tree took in but did not keep leave their leaf's count and its
        ancestors' (the tree itself counts the rows it keeps); with `y` (new targets) they
        move to their new class (the tree moves the rows it keeps). The weights of the changed
        nodes follow their counts per class. Returns the ids of the rows the tree did not keep
        that were found."""
        dm = self.data_manager
        if not hasattr(dm, "locate_chunk_rows") or not tree.tree or not len(ids):
            return ids[:0]
        held = self._held_ids(tree)
        # the few ids sorted, the many held ids searched among them
        wanted = distinct(ids)
        held = distinct(held[members(held, wanted)])
        unheld_mask = ~members(ids, held)
        if not unheld_mask.any():
            return ids[:0]
        unheld = ids[unheld_mask]
        leaves = [(i, n) for i, n in enumerate(tree.tree[0]) if n is not None]
        chunk_ids = [n.chunk_node_id for _, n in leaves]
        labels_known = getattr(dm, "_class_labels", None) is not None
        at, owner, labels, weights = dm.locate_chunk_rows(unheld, chunk_ids,
                                                          **({"codes": True} if labels_known else {}))
        if not at.size:
            return ids[:0]
        rows_ids = unheld[at]
        per_class = labels is not None and tree.is_classification
        found = rows_ids
        if y is not None and not per_class:
            return found  # a new target changes no count
        leaf_index = np.array([i for i, _ in leaves], dtype=np.int64)[owner]
        w = weights if weights is not None else np.ones(len(rows_ids))
        table = list(dm._class_labels) if labels_known else None
        code_of = None
        if per_class and table is not None:
            code_of = {c: k for k, c in enumerate(table)}
            codes = np.asarray(labels, dtype=np.int64)
        elif per_class:
            codes, uniques = pd.factorize(pd.Series(labels, dtype=object), sort=True)
            table, code_of = list(uniques), {c: k for k, c in enumerate(uniques)}
        else:
            codes, table = np.zeros(len(rows_ids), dtype=np.int64), [None]
        changes = [(codes, table, -1)]
        if y is not None:
            new_codes, new_table = pd.factorize(
                pd.Series(np.asarray(y, dtype=object)[unheld_mask][at], dtype=object), sort=True)
            changes.append((new_codes, list(new_table), 1))
        # Every change summed per leaf and class (leaves in order), then from the leaves up to
        # the root.
        deltas = {}
        for cls_codes, cls_table, sign in changes:
            width = len(cls_table) + 1
            groups, inverse = np.unique(leaf_index * width + cls_codes, return_inverse=True)
            inverse = inverse.ravel()
            counts = np.bincount(inverse, minlength=len(groups)).tolist()
            totals = np.bincount(inverse, weights=w, minlength=len(groups)).tolist()
            for key, n, total in zip(groups.tolist(), counts, totals):
                leaf, c = divmod(key, width)
                c = cls_table[c] if per_class else None
                level, index = 0, leaf
                while level < len(tree.tree) and index < len(tree.tree[level]):
                    if tree.tree[level][index] is None:
                        break
                    per_node = deltas.setdefault((level, index), {})
                    dn, dw = per_node.get(c, (0, 0.0))
                    per_node[c] = (dn + sign * n, dw + sign * total)
                    level += 1
                    index //= tree.leaf_factor
        class_of = self._classes_of_selections(tree, deltas, chunk_ids, labels_known) \
            if per_class else {}
        for (level, index), per_node in deltas.items():
            self._shift_node_counts(tree.tree[level][index], per_node,
                                    weights is not None, per_class, class_of.get((level, index)),
                                    code_of if labels_known else None)
        return found

    def _classes_of_selections(self, tree, nodes, chunk_ids, as_codes=False):
        """{(level, index): class of each selected row} of the nodes `nodes` ((level, index)
        keys), read from the chunks' records (None for a row no record holds; with
        `as_codes`, positions in the manager's class labels, -1 for a row no record holds)."""
        keys = [k for k in nodes if tree.tree[k[0]][k[1]].indexes is not None]
        parts = [np.asarray(tree.tree[level][index].indexes) for level, index in keys]
        if not parts:
            return {}
        ids = np.concatenate(parts)
        if as_codes:
            at, _, codes, _ = self.data_manager.locate_chunk_rows(ids, chunk_ids, codes=True)
            known = np.full(len(ids), -1, dtype=np.int64)
            if codes is not None:
                known[at] = codes
        else:
            at, _, labels, _ = self.data_manager.locate_chunk_rows(ids, chunk_ids)
            known = np.empty(len(ids), dtype=object)
            known[:] = None
            if labels is not None:
                known[at] = labels
        ends = np.cumsum([len(p) for p in parts]).tolist()
        return {k: known[end - len(p):end] for k, p, end in zip(keys, parts, ends)}

    @staticmethod
    def _shift_node_counts(node, per_node, weighted, per_class, classes, code_of=None):
        """Adds to a node, per class, `dn` rows of sample weight `dw` ({class: (dn, dw)});
        the node's weights of a class are scaled with its count (with its input weight, for
        weighted rows). `classes`: the class of each selected row (per class counts), as
        codes of `code_of` ({class: code}) when given."""
        w = None
        for cls, (dn, dw) in per_node.items():
            key = cls if per_class else None
            old = _count_of(node.n_represents, key)
            old_w = _count_of(node.sum_orig_weights, key)
            node.n_represents = _add_count(node.n_represents, key, dn)
            new = _count_of(node.n_represents, key)
            node.sum_orig_weights = _add_count(node.sum_orig_weights, key,
                                               dw if weighted else dn)
            if weighted and old_w > 0:
                # weighted rows leave by their input weight
                old, new = old_w, _count_of(node.sum_orig_weights, key)
            if old > 0 and new != old and node.indexes is not None and len(node.indexes):
                if w is None:
                    w = np.asarray(node.weights, dtype=float).copy()
                if key is None:
                    w *= new / old
                elif classes is not None and len(classes) == len(w):
                    w[classes == (key if code_of is None else code_of.get(key, -2))] *= new / old
        if w is not None:
            node.weights = w

    @_doc
    def filter_out_samples(self, filter_function, force_resample_all=None,
                           force_sensitivity_recalc=None, force_do_nothing=False):
        """Remove every sample a function picks; the nodes built from them are recomputed.

        Parameters
        ----------
        filter_function : callable
            (indices, X, y, props) -> the indices to remove; called on the stored samples,
            X and y in the user's terms (as get_cleaning_samples returns them).
        {{maintenance_options}}

        Raises
        ------
        TypeError
            When `filter_function` is not callable.
        RuntimeError
            When the service has no built tree, or in a process forked from the one
            that made the service (its data is that process's; nothing changes).
        """
        if not callable(filter_function):
            raise TypeError("filter_function must be callable (indices, X, y, props) -> indices")
        self._may_change("filter_out_samples", force_resample_all, force_sensitivity_recalc,
                         force_do_nothing)
        # The picks of every tree leave the whole service, as a removal: the counts of rows
        # that no coreset selected drop too.
        picked = self._filter_picks(filter_function)
        if len(picked):
            self.remove_samples(picked, force_resample_all=force_resample_all,
                                force_sensitivity_recalc=force_sensitivity_recalc,
                                force_do_nothing=force_do_nothing)

    def _filter_picks(self, filter_function):
        """The sample ids `filter_function` picks from the stored samples of every chunk of
        every tree, each id once."""
        removed = np.asarray(self.data_manager.get_removed())
        user_function = self._on_user_rows(filter_function)

        def checked(ind, X, y, props):
            if len(removed) and ind is not None:
                # samples removed before are not shown again
                keep = ~id_mask(np.asarray(ind), removed)
                if not keep.all():
                    ind, X, y, props = (None if v is None else take_rows(v, keep)
                                        for v in (ind, X, y, props))
            picked = user_function(ind, X, y, props)
            if picked is None or isinstance(picked, (str, bytes)) \
                    or not isinstance(picked, collections.abc.Iterable):
                raise TypeError("filter_function must return a collection of sample ids, got "
                                f"{type(picked).__name__}")
            return picked if hasattr(picked, "__len__") else list(picked)

        parts = []
        for tree in self.trees:
            leaves = tree.get_leaves(True)
            layer = tree.blockfeed if tree.blockfeed is not None else tree._init_chunks_layer()
            # The buffer node's rows are stored with it; the layer's buffer holds the same.
            parts.append(np.asarray(layer.filter_out_samples(
                checked, [leaf.chunk_node_id for leaf in leaves],
                with_buffer=tree.buffer_node is None)))
        parts = [p for p in parts if len(p)]
        if not parts:
            return np.zeros(0, dtype=np.int64)
        return pd.unique(np.concatenate(parts))

    @_doc
    def update_targets(self, indices, y, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """Replace the targets of samples; the nodes built from them are recomputed.

        A sample that no coreset selected changes class in the represented counts of its leaf
        and the nodes above it; the coresets stay as they are. Every row the data manager
        stores for a sample (also one kept only in a leaf's random sample, which refinement
        reads) takes its new target.
        The raw rows kept with `save_orig` (`get_coreset` with preprocessing_stage="original")
        keep the targets the build took in.

        Parameters
        ----------
        indices : array-like of int
            The sample indices.
        y : array-like
            The new targets, aligned with `indices`.
        {{maintenance_options}}

        Raises
        ------
        ValueError
            When `y` does not hold one value per index, an id repeats, is not an id of the
            service's data or was removed, a target is missing, complex or infinite, a
            target is not a whole number where the classes are integers, or the targets are
            of another kind (text, booleans, numbers) than the service's. Nothing is changed
            then.
        RuntimeError
            When the service has no built tree, or in a process forked from the one
            that made the service (its data is that process's; nothing changes).
        """
        self._may_change("update_targets", force_resample_all, force_sensitivity_recalc,
                         force_do_nothing)
        ids = self._checked_ids(indices, "update the targets of")
        # integers of 2**63 and above beside others stay integers (NumPy would take floats)
        y_given, y = y, (np.asarray(y) if isinstance(y, np.ndarray) else labels_array(y))
        if y.dtype.kind in "US" and not isinstance(y_given, np.ndarray):
            y = np.asarray(y_given, dtype=object)  # a list of numbers and text keeps its types
        if y.ndim == 0:
            raise TypeError("Argument 'y' must hold one value per sample id, got a single value")
        if len(y) != len(ids):
            raise ValueError(f"Argument 'y' holds {len(y)} value{'' if len(y) == 1 else 's'} "
                             f"for {len(ids)} sample id{'' if len(ids) == 1 else 's'}")
        _refuse_repeats(ids, "update_targets")
        missing = pd.isna(pd.Series(y.reshape(len(y), -1)[:, 0] if y.ndim > 1 else y,
                                    dtype=object)).to_numpy()
        if missing.any():
            shown = ", ".join(repr(v) for v in ids[missing][:10].tolist())
            shown += f" and {int(missing.sum()) - 10} more" if missing.sum() > 10 else ""
            raise ValueError(f"update_targets: the new targets of samples [{shown}] are missing "
                             f"(NaN or None); give each sample a target, or remove the samples "
                             f"(remove_samples).")
        y, mixed = self._check_new_targets(y)
        if hasattr(self.data_manager, "note_labels"):
            self.data_manager.note_labels(y_given, y, mixed)
        self._restore_buffers()
        _widen_buffers(self.trees, y)
        # the classes the rows were counted under, before the first tree replaces them: a tree
        # that keeps only the selected rows moves the rows it keeps to their new classes
        former = self.data_manager.get_by_index(ids, with_removed=True)
        # Rows stored beside the ones the trees' nodes were built from (a leaf's random
        # sample, rows of another tree): written once, by the first tree that writes.
        unwritten = _stored_mask(ids, former, self.data_manager.get_removed()
                                 if hasattr(self.data_manager, "get_removed") else ())
        for tree in self.trees:
            _note_former_classes(tree, former)
            # Rows the tree did not keep move to their new classes here; the tree recomputes
            # the nodes of the rows it holds.
            moved = self._shift_unheld_rows(tree, ids, y=y)
            keep = ~id_mask(ids, moved) | unwritten
            if keep.any():
                unwritten = np.zeros(len(ids), dtype=bool)
                tree.update_targets(ids[keep], y[keep], force_resample_all,
                                    force_sensitivity_recalc, bool(force_do_nothing))
        if hasattr(self.data_manager, "set_chunk_row_labels"):
            self.data_manager.set_chunk_row_labels(ids, y)

    def _check_new_targets(self, y):
        """New targets pass the checks of the build's targets (their kind too: text labels on
        a tree of integer labels are refused); returns them as a build would take them, and
        whether they hold labels of mixed types."""
        dm = self.data_manager
        check = getattr(dm, "_check_target", None)
        if check is None:
            return y, False
        given = numbers = np.asarray(y)
        if given.dtype.kind == "O" and \
                pd.api.types.infer_dtype(given, skipna=True) == "mixed-integer-float":
            # integers beside fractions, kept apart from the floats that would round them
            numbers = pd.to_numeric(pd.Series(given.ravel(), dtype=object)).to_numpy()
        if numbers.dtype.kind == "f":
            # a fraction on integer classes is refused before the checks warn of it
            dm.refuse_fractional_classes(numbers[np.isfinite(numbers)])
        # text stays objects: pandas would make Arrow strings of it, which refuse text with no
        # UTF-8 form naming nothing (the checks refuse it by name)
        y, _, mixed = check(pd.Series(y, dtype=object if given.dtype.kind in "OU" else None))
        # whole-number floats on integer classes stay the build's integers, never new classes
        return dm.as_stored_classes(np.asarray(y)), mixed

    @_doc
    def update_features(self, indices, X, feature_names=None, force_resample_all=None,
                        force_sensitivity_recalc=None, force_do_nothing=False):
        """Replace the features of samples; the nodes built from them are recomputed.

        The raw rows kept with `save_orig` (`get_coreset` with preprocessing_stage="original")
        keep the features the build took in.

        Parameters
        ----------
        indices : array-like of int
            The sample indices.
        X : array-like or pandas.DataFrame
            The new features in the user's form (as a build takes them), one row per index:
            all features in the data's order, or those of `feature_names` (a frame's columns
            name them when `feature_names` is None).
        feature_names : list of str, default=None
            The features that `X` holds.
        {{maintenance_options}}

        Raises
        ------
        ValueError
            When a feature name is unknown, `X` does not hold one row per index, an id
            repeats, is not an id of the service's data or was removed, or a value is one a
            build would refuse (complex numbers, text in a numeric feature, infinite values).
            Nothing is changed then.
        RuntimeError
            When the service has no built tree, or in a process forked from the one
            that made the service (its data is that process's; nothing changes).
        """
        self._may_change("update_features", force_resample_all, force_sensitivity_recalc,
                         force_do_nothing)
        ids = self._checked_ids(indices, "update the features of")
        _refuse_repeats(ids, "update_features")
        self._check_stored(ids)
        _refuse_texts_without_utf8(X, feature_names, self.data_manager)
        X = self._user_rows_as_frame(X, feature_names)
        if isinstance(X, pd.DataFrame):
            if feature_names is None:
                feature_names = list(X.columns)
            X = self._columns_to_stored(X, list(feature_names))
        self._maintain("update_features", ids, np.asarray(X),
                       None if feature_names is None else list(feature_names),
                       force_resample_all=force_resample_all,
                       force_sensitivity_recalc=force_sensitivity_recalc,
                       force_do_nothing=force_do_nothing)


def _refuse_texts_without_utf8(X, feature_names, dm):
    """Refuses new feature values holding text that has no UTF-8 form, naming the feature (by
    its position where the values do not name it), before a frame is made of them: pandas
    would make Arrow strings of such text, which fail on it naming nothing."""
    if isinstance(X, pd.DataFrame):
        refuse_frame_texts(X)
        return
    arr = np.asarray(X) if isinstance(X, (list, tuple, np.ndarray)) else None
    if arr is None or arr.dtype.kind not in "OU" or arr.ndim not in (1, 2) or not len(arr):
        return
    arr = arr.reshape(len(arr), -1)
    names = list(feature_names) if feature_names is not None \
        else list(getattr(dm, "features_cols", None) or [])
    if len(names) != arr.shape[1]:
        names = None
    for j in range(arr.shape[1]):
        name = j if names is None else names[j]
        where = f"Column {name} of the features holds" if isinstance(name, int) \
            else f"Feature {name!r} holds"
        values = arr[:, j]
        refuse_unstorable_texts(np.asarray(values).astype(object, copy=False), where,
                                "feature value", nul_end=False)


def _rows_of_recomputed(tree, ids, with_leaves):
    """Ids of the stored rows the nodes holding `ids`, and their ancestors, are recomputed
    from: the selections of each such parent's children, and with `with_leaves` the rows of
    each such leaf."""
    levels, f = tree.tree, tree.leaf_factor
    # A parent is built from its children's selections, so the ids of any node are ids of a
    # leaf below it: the leaves holding `ids` name every node to recompute.
    where, parts = [], []
    for index, node in enumerate(levels[0] if levels else []):
        if node is not None and node.build_indexes is not None and len(node.build_indexes):
            where.append((0, index))
            parts.append(np.asarray(node.build_indexes))
    if not parts:
        return np.zeros(0, dtype=np.int64)
    owner = np.repeat(np.arange(len(parts)), [len(p) for p in parts])
    affected = set()
    for k in unique(owner[members(np.concatenate(parts), distinct(ids))]).tolist():
        level, index = where[k]
        while level < len(levels) and (level, index) not in affected:
            affected.add((level, index))
            level, index = level + 1, index // f
    needed = []
    for level, index in affected:
        if index >= len(levels[level]) or levels[level][index] is None:
            continue
        if level == 0:
            if with_leaves:
                needed.append(np.asarray(levels[0][index].build_indexes))
            continue
        for child in levels[level - 1][index * f:(index + 1) * f]:
            if child is not None and child.indexes is not None:
                needed.append(np.asarray(child.indexes))
    return distinct(np.concatenate(needed)) if needed else np.zeros(0, dtype=np.int64)


def _widen_buffers(trees, y):
    """The targets of the rows waiting in the trees' buffers in a type that holds `y` too,
    beside their own (`holding_type`: a fraction on integers, a class the classes' type
    cannot hold; floats where no integer type holds them, for targets that are no classes), as
    a later batch widens them; the buffers' rows themselves are kept."""
    y = np.asarray(y)
    for tree in trees:
        layer = tree.blockfeed
        buffer = None if layer is None else layer.buffer
        if buffer is None or buffer.y is None:
            continue
        held = np.asarray(buffer.y)
        wide = holding_type(held.dtype, y, held=held, promote=True)
        if wide != held.dtype:
            layer.buffer = buffer._replace(y=held.astype(wide))


def _stored_mask(ids, stored, removed):
    """Which of `ids` the data manager stores: `stored` its rows of them, read by id;
    `removed` the ids removed before (read back too, but no longer stored)."""
    if stored.ind is None or not len(stored.ind):
        return np.zeros(len(ids), dtype=bool)
    mask = id_mask(ids, np.asarray(stored.ind))
    removed = np.asarray(removed)
    if len(removed) and mask.any():
        mask = mask & ~id_mask(ids, removed)
    return mask


def _note_former_classes(tree, former):
    """The tree's record of the classes its leaves counted rows under (rows of `former`, a
    dataset of the rows before their targets are replaced, that its leaves keep)."""
    if tree.save_all or not tree.is_classification or former.y is None or not tree.tree:
        return
    parts = [np.asarray(n.build_indexes if n.preprocessed_indexes is None
                        else n.preprocessed_indexes).ravel()
             for n in tree.tree[0] if n is not None and n.build_indexes is not None]
    ind = np.asarray(former.ind)
    kept = id_mask(ind, np.concatenate(parts)) if parts else np.zeros(len(ind), dtype=bool)
    if not kept.any():
        return
    # an id's first record wins: reversed, so the first of repeated ids is the one kept, and
    # the earlier record laid over the new one
    record = dict(zip(ind[kept][::-1].tolist(), np.asarray(former.y)[kept][::-1].tolist()))
    record.update(getattr(tree, "_replaced_classes", None) or {})
    tree._replaced_classes = record


def _count_of(n_represents, cls):
    if isinstance(n_represents, dict):
        return n_represents.get(cls, 0) if cls is not None else sum(n_represents.values())
    return n_represents or 0


def _add_count(counts, cls, delta):
    """`counts` (a number, or per class) with `delta` added to class `cls`, never below 0."""
    if isinstance(counts, dict):
        out = dict(counts)
        key = next((k for k in out if _same_key(k, cls)), cls)
        out[key] = max(0, out.get(key, 0) + delta)
        return out
    value = (counts or 0) + delta
    return max(0, value)


def _ids(indices):
    ids = np.asarray(indices)
    return ids.ravel() if ids.ndim > 1 else ids
