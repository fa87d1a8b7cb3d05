"""The service's trees: the tree class the service builds, how a tree is made from the
service's settings, and the settings and checks every other concern reads (coreset records,
chunk size, seeds, tree index). Calls only the tree and coreset modules."""

import copy as _copy
import inspect
import sys

import numpy as np

from quilmarest.core.tree.utils import check_chunk_size
from quilmarest.services.common import CoresetParams
from quilmarest.utils import user_warning


# the trees' chunk size of a service with chunk_size -1 (one coreset over the whole data)
WHOLE_DATA_CHUNK_SIZE = sys.maxsize // 4
PURPOSES = ("training", "cleaning")

_TREE_CLS = None


def _tail_draw(seed, n, k):
    """np.sort(np.random.default_rng(seed).choice(n, size=k, replace=False)) in one native
    pass (seed None or non-negative integers) where NumPy shuffles the tail of the positions,
    as for a chunk's sample; None elsewhere."""
    if seed is not None and min(seed) < 0:
        return None
    from quilmarest.core.coreset._base import _fresh_entropy
    from quilmarest.core.coreset._dtcwork import rng_seed, rng_tail_draw

    words = np.zeros(6, dtype=np.uint64)
    # without a seed the generator is seeded from OS entropy (as a coreset's generator is)
    rng_seed(words, _fresh_entropy() if seed is None else
             np.random.SeedSequence(seed).generate_state(4, np.uint64))
    return rng_tail_draw(words, n, k)


def _service_tree_cls():
    """`CoresetTree` as the service builds it (made on first use, the tree module being a
    compiled module that loads its own dependencies)."""
    global _TREE_CLS
    if _TREE_CLS is not None:
        return _TREE_CLS
    from quilmarest.core.coreset.common import is_int, is_percent
    from quilmarest.core.tree.tree import MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE, CoresetTree
    from quilmarest.core.tree.utils import _CORESET_SHARE

    class ServiceCoresetTree(CoresetTree):
        """A coreset tree that keeps, for every leaf and for the buffer node, a seeded random
        sample of its chunk (`chunk_sample_ratio`; the sampled rows are stored with the chunk),
        and stores the buffer's chunk whole, so the next build can take its rows again."""

        chunk_sample_ratio = None
        sample_seed = None
        # True when the coreset size is the service's own choice, not the user's.
        default_coreset_size = False
        # (sample indices, sample weights) of the buffer's rows, as they came in.
        buffer_sample_weight = None

        def _random_sample(self, chunk_node, position):
            ratio = self.chunk_sample_ratio
            if not ratio:
                return None
            ind = np.asarray(chunk_node.dset.ind)
            n = len(ind)
            k = min(n, max(int(round(float(ratio) * n)), 1 if n else 0))
            seed = None if self.sample_seed is None else [int(self.sample_seed), int(position)]
            drawn = _tail_draw(seed, n, k)
            if drawn is None:
                drawn = np.sort(np.random.default_rng(seed).choice(n, size=k, replace=False))
            sample = ind[drawn]
            if len(sample):
                chunk_node.add_indices(sample)
            return sample

        def _compose_coreset_size(self, coreset_size, n_samples):
            # A size the service chose is fitted to a smaller node (the buffer, a small
            # group) without a warning; a size the user gave keeps the tree's rule.
            def capped(size):
                # as the tree's rule: the whole part (a node keeps a row when this is 0)
                return int(size)

            if self.default_coreset_size and is_int(coreset_size, positive=True) \
                    and n_samples is not None:
                if self.chunk_size == WHOLE_DATA_CHUNK_SIZE:
                    # one coreset over the whole data: the share of a chunk, of the data
                    return max(int(_CORESET_SHARE * n_samples), 1)
                return min(coreset_size, capped(MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE * n_samples))
            caps = self.__dict__.get("capped_sizes")
            if caps is not None and n_samples is not None:
                # during a build the caps are gathered and reported once, at its end
                if is_percent(coreset_size) and coreset_size > MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE:
                    most = capped(n_samples * MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE)
                    caps.append((coreset_size, MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE, n_samples))
                    return most
                if is_int(coreset_size, positive=True):
                    most = capped(MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE * n_samples)
                    if coreset_size > most:
                        caps.append((coreset_size, most, n_samples))
                        return most
            return super()._compose_coreset_size(coreset_size, n_samples)

        def gather_capped_sizes(self):
            """From now on, coreset sizes capped to a node's rows are gathered instead of
            reported node by node."""
            self.capped_sizes = []

        def report_capped_sizes(self, report=True):
            """Reports the gathered caps once and stops gathering: the cap of a full chunk
            when there is one, else that of the largest node capped."""
            caps = self.__dict__.pop("capped_sizes", None)
            if not caps or not report:
                return
            full = [c for c in caps if c[2] == self.chunk_size]
            size, most, _ = full[0] if full else max(caps, key=lambda c: c[2])
            user_warning(f"Provided coreset_size is too big: {size}. It will be capped to {most}")

        def add_leaf(self, chunk_node, coreset=None, random_sample_indexes=None, leaf_index=None):
            if random_sample_indexes is None:
                position = leaf_index if leaf_index is not None else (
                    len(self.tree[0]) if self.tree else 0)
                random_sample_indexes = self._random_sample(chunk_node, int(position) + 1)
            return super().add_leaf(chunk_node, coreset, random_sample_indexes, leaf_index)

        def add_buffer_node(self, chunk_node, coreset=None, random_sample_indexes=None):
            if chunk_node is not None:
                if random_sample_indexes is None:
                    random_sample_indexes = self._random_sample(chunk_node, 0)
                dset = chunk_node.dset
                ind = np.asarray(dset.ind)
                chunk_node.add_indices(ind)
                w = dset.sample_weight
                self.buffer_sample_weight = (None if w is None else
                                             (ind.copy(), np.asarray(w, dtype=np.float64).copy()))
            else:
                self.buffer_sample_weight = None
            return super().add_buffer_node(chunk_node, coreset, random_sample_indexes)

    _TREE_CLS = ServiceCoresetTree
    return _TREE_CLS


class _NodeMetadataManager:
    """The service's data manager as its trees see it when the service has a
    `node_metadata_func`: node metadata comes from that function, everything else from the
    data manager."""

    def __init__(self, data_manager, func):
        object.__setattr__(self, "_dm", data_manager)
        object.__setattr__(self, "_func", func)

    def __getattr__(self, name):
        return getattr(self._dm, name)

    def __setattr__(self, name, value):
        setattr(self._dm, name, value)

    def get_node_metadata(self, dataset, indexes, children_metadata=None):
        return self._func(dataset, indexes, children_metadata)


def _purposes(optimized_for):
    values = [optimized_for] if isinstance(optimized_for, str) else list(optimized_for or [])
    if not values or any(v not in PURPOSES for v in values) or len(set(values)) != len(values):
        raise ValueError(f"optimized_for must be one of {list(PURPOSES)} or a list of them, "
                         f"got {optimized_for!r}")
    return [p for p in PURPOSES if p in values]


def _is_per_purpose(coreset_params):
    return (isinstance(coreset_params, dict) and bool(coreset_params)
            and all(k in PURPOSES for k in coreset_params)
            and all(isinstance(v, (dict, CoresetParams)) or v is None
                    for v in coreset_params.values()))


class TreeStateMixin:
    """The trees' settings and checks, read by every concern of the service."""

    @staticmethod
    def _check_chunk_size(chunk_size):
        # -1 (one coreset over the whole data) is the service's own setting; the tree's check
        # covers everything else.
        if isinstance(chunk_size, (int, np.integer)) and not isinstance(chunk_size, bool) \
                and chunk_size == -1:
            return
        check_chunk_size(chunk_size)

    def _coreset_signature(self):
        cls = self.coreset_cls
        if cls is None:
            return None
        try:
            sig = inspect.signature(cls)
        except (TypeError, ValueError):
            return None
        if any(p.kind is p.VAR_KEYWORD for p in sig.parameters.values()):
            return None
        return sig

    def _check_coreset_params(self, record):
        sig = self._coreset_signature()
        if sig is None or record is None:
            return
        cls = self.coreset_cls
        # `enable_estimation` is a setting of every coreset class (a class attribute where the
        # constructor does not take it).
        unknown = [k for k in record.to_dict() if k not in sig.parameters
                   and k != "enable_estimation"]
        if unknown:
            raise ValueError(f"coreset_params: {', '.join(map(repr, unknown))} not accepted by "
                             f"{cls.__name__}; accepted: {', '.join(sig.parameters)}")

    @property
    def node_train_function(self):
        """(X, y, w) -> the model trained on every node (for `explain`); setting it (after a
        load, for a function that could not be saved) reaches the trees."""
        return getattr(self, "_node_train_function", None)

    @node_train_function.setter
    def node_train_function(self, function):
        self._node_train_function = function
        for tree in getattr(self, "trees", None) or []:
            tree.tree_params.model_train_function = function

    @property
    def save_all(self):
        """True when the data manager keeps every row of every node, not only the sampled ones."""
        return self._save_all

    @save_all.setter
    def save_all(self, value):
        self._save_all = bool(value)

    @property
    def tree(self):
        """The service's first tree (None before a build)."""
        return self.trees[0] if self.trees else None

    def _refuse_in_forked_child(self, operation):
        """Refuses `operation`, which changes the stored rows, in a process forked from the one
        that made the service's data manager: the data is that process's (reads work)."""
        from quilmarest.data import _forked

        _forked.refuse_change(getattr(self, "data_manager", None), operation, type(self).__name__)

    def _requires_tree(self):
        if not self.trees or all(t.is_empty() and t.buffer_node is None for t in self.trees):
            raise RuntimeError("The service has no coreset tree yet; build it first "
                               "(build, build_from_df, build_from_file, ...).")

    def _check_tree_idx(self, tree_idx):
        self._requires_tree()
        if isinstance(tree_idx, bool) or not isinstance(tree_idx, (int, np.integer)) \
                or not -len(self.trees) <= tree_idx < len(self.trees):
            raise ValueError(f"tree_idx must be an index of the service's {len(self.trees)} "
                             f"tree(s), got {tree_idx!r}")
        return int(tree_idx) % len(self.trees)

    def get_max_level(self):
        """The level of the leaves, counting the root level as 0.

        Returns
        -------
        level : int
            The deepest level a query can ask for.

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        """
        self._requires_tree()
        return self.trees[0].get_max_level()

    def _coreset_records(self):
        """The coreset-parameters record of each tree purpose."""
        cp = self.coreset_params
        if isinstance(cp, dict):
            return cp
        return {p: cp for p in PURPOSES}

    def _tree_coreset_params(self, tree_idx):
        purpose = self._tree_purposes[tree_idx] if tree_idx < len(self._tree_purposes) else "training"
        return self._coreset_records()[purpose]

    def _tree_coreset_kwargs(self, purpose):
        kwargs = dict(self._coreset_records()[purpose].to_dict())
        estimation = kwargs.pop("enable_estimation", None)
        sig = self._coreset_signature()
        if estimation and purpose == "training" and (sig is None
                                                     or "enable_estimation" in sig.parameters):
            kwargs["enable_estimation"] = estimation
        return kwargs

    def _seed(self, purpose="training"):
        rs = self._coreset_records()[purpose].to_dict().get("random_state")
        return int(rs) if isinstance(rs, (int, np.integer)) and not isinstance(rs, bool) else None

    def _tree_chunk_size(self):
        if self.chunk_size is None:
            return None
        if self.chunk_size == -1:
            return WHOLE_DATA_CHUNK_SIZE
        return int(self.chunk_size)

    def _tree_data_manager(self):
        if self.node_metadata_func is None:
            return self.data_manager
        return _NodeMetadataManager(self.data_manager, self.node_metadata_func)

    def _make_tree(self, sample_params, purpose="training", tree_data=None):
        cls = _service_tree_cls()
        tree = cls(coreset_cls=self.coreset_cls, sample_params=_copy.deepcopy(sample_params),
                   chunk_size=self._tree_chunk_size(),
                   coreset_params=self._tree_coreset_kwargs(purpose),
                   data_manager=self._tree_data_manager(), optimized_for=purpose,
                   max_memory_gb=self.max_memory_gb, tree_data=tree_data,
                   model_train_function=self.node_train_function,
                   model_train_function_params=self.node_train_function_params,
                   save_all=self.save_all,
                   build_w_estimation=bool(getattr(self, "build_w_estimation", False))
                   and purpose == "training")
        tree.chunk_sample_ratio = self.chunk_sample_ratio
        tree.sample_seed = self._seed(purpose)
        tree.default_coreset_size = (tree_data is None and sample_params.coreset_size is None
                                     and not getattr(sample_params, "class_size", None))
        return tree

    def _new_trees(self):
        trees, purposes = [], []
        for purpose in self.optimized_for:
            for sp in self.data_tuning.create_sample_params():
                trees.append(self._make_tree(sp, purpose))
                purposes.append(purpose)
        return trees, purposes

    def _cleaning_tree_idx(self):
        return self._tree_purposes.index("cleaning") if "cleaning" in self._tree_purposes else 0

    def _has_data(self):
        return any(not t.is_empty() or t.buffer_node is not None for t in self.trees)
