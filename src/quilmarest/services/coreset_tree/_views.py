"""Looking at a tree: `explain` a sample with the node models, `print` and `plot` a tree.
Calls the trees' own views and the encoding of user rows."""

import os
import re
import time

import numpy as np


class ViewMixin:
    """`explain`, `print` and `plot` of a built tree."""

    def explain(self, X, model_scoring_function=None, tree_idx=0):
        """Explain one sample with the models trained on the tree's nodes.

        Needs a service built with `node_train_function`. From every head of the tree the nodes
        whose models score the sample best are followed down to a leaf; the best leaf is returned.

        Parameters
        ----------
        X : array-like or pandas.DataFrame
            One sample, in the user's form.
        model_scoring_function : callable, default=None
            (X, model) -> a score between 0 and 1, higher meaning a better fit. None scores a
            node's model by its confidence on the sample: the highest class probability of a
            classifier (`predict_proba`), the likelihood of a density model (`score_samples`).
        tree_idx : int, default=0
            The tree.

        Returns
        -------
        metadata : list or dict
            The metadata of the selected leaf.
        explanation : str
            Every walk with every score.
        leaf : str
            The selected leaf's identifier ("level.index", "level.buffer" for the buffer).

        Raises
        ------
        ValueError
            When the tree has no node models or `X` is not one sample.
        RuntimeError
            When the service has no built tree.
        """
        tree_idx = self._check_tree_idx(tree_idx)
        if self.node_train_function is None and any(
                getattr(n, "model", None) is not None for n in self.trees[tree_idx].tree[0]):
            raise ValueError("explain needs node_train_function: it was not saved with the "
                             "service (only functions importable by name are); set "
                             "service.node_train_function to it again after loading")
        if model_scoring_function is None:
            model_scoring_function = self._default_model_score(self.trees[tree_idx])
        return self.trees[tree_idx].explain(self._to_stored(X), model_scoring_function)

    @staticmethod
    def _default_model_score(tree):
        """The default scoring of `explain` for the tree's node models, checked on one model
        so that a model it cannot score is refused before the walk."""
        models = [n.model for level in (tree.tree or []) for n in level
                  if n is not None and getattr(n, "model", None) is not None]
        if tree.buffer_node is not None and getattr(tree.buffer_node, "model", None) is not None:
            models.append(tree.buffer_node.model)
        if not models:
            raise ValueError("explain needs node models: build the service with "
                             "node_train_function")
        model = models[0]
        if hasattr(model, "predict_proba"):
            return _confidence_score
        if hasattr(model, "score_samples"):
            return _likelihood_score
        raise ValueError(f"explain cannot score node models of type {type(model).__name__} by "
                         "default (they have neither predict_proba nor score_samples): give "
                         "model_scoring_function (X, model) -> a score between 0 and 1")

    def print(self, tree_idx=0):
        """Print a tree as text: one line per node with its coreset size, index range and the number
        of samples it represents, then orphan sub-trees and the row count of the last, partial
        chunk.

        Parameters
        ----------
        tree_idx : int, default=0
            The tree.

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        """
        tree_idx = self._check_tree_idx(tree_idx)
        print(self._tree_text(tree_idx))

    def _tree_text(self, tree_idx):
        """The tree's print-out with the buffer's row count in place of its index array."""
        tree = self.trees[tree_idx]
        buffer = tree.buffer_node
        out, in_ids = [], False
        for text in tree.to_string().split("\n"):
            if text.startswith("idxs_buffer="):
                ids = None if buffer is None else buffer.build_indexes
                rows = "unknown" if ids is None else f"{len(ids):,}"
                out.append(f"buffer rows={rows} (fewer than a chunk; built with the next data)")
                # the index array's text may run over several lines
                in_ids = "[" in text and "]" not in text
            elif in_ids:
                in_ids = "]" not in text
            else:
                out.append(text)
        return "\n".join(out)

    def plot(self, path=None, name=None, tree_idx=0):
        """Draw a tree into a PNG file (needs Graphviz's `dot`).

        Parameters
        ----------
        path : str or path, default=None
            The folder of the file, local or in a cloud store, created when missing; None takes
            the working directory.
        name : str, default=None
            The file name (".png" is added); None names it after the time and the tree's
            settings, without spaces.
        tree_idx : int, default=0
            The tree.

        Returns
        -------
        path : str
            The path of the file written.

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        ValueError
            When `name` holds a path separator.
        """
        tree_idx = self._check_tree_idx(tree_idx)
        tree = self.trees[tree_idx]
        path = os.fspath(path) if path else self.working_directory
        self.depot_router.mkdir(path, parents=True, exist_ok=True)
        if name is None:
            header = re.sub(r"[^A-Za-z0-9_.-]+", "_", tree._tree_desc_header().replace("=", "-"))
            name = f"tree_plot_{round(time.time() * 1000)}_{header.strip('_')}"
        return tree.plot(path, name)


def _confidence_score(X, model):
    """The highest class probability the model gives the sample."""
    return float(np.max(model.predict_proba(X)))


def _likelihood_score(X, model):
    """The model's likelihood of the sample (its log-likelihood turned back), at most 1."""
    return float(min(1.0, np.exp(np.mean(model.score_samples(X)))))
