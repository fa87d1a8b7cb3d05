"""The public coreset-tree service: owns the trees, builds and queries them, trains models on
their coresets, maintains them as data changes, and saves and loads the whole service."""

import collections
import collections.abc
import contextlib
import contextvars
import copy as _copy
import inspect
import math
import os
import re
import shutil
import sys
import tempfile
import time
from datetime import datetime, timezone

import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import take_rows
from quilmarest.core.tree.utils import check_chunk_size
from quilmarest.data import DataManagerT  # noqa: F401
from quilmarest.data._prep import json_scalar
from quilmarest.data.common import Dataset
from quilmarest.services import helpers as svc_helpers
from quilmarest.services._svcbase import CoresetServiceBase
from quilmarest.services.common import CoresetParams, FoldIterator, PreprocessingParams
from quilmarest.utils import user_warning

TREES_FILE = "coreset_trees.json"
NODE_MODELS_FILE = "node_models.pickle"
# the trees' chunk size of a service with chunk_size -1 (one coreset over the whole data)
WHOLE_DATA_CHUNK_SIZE = sys.maxsize // 4
PARAMS_FILE = "service_params.json"
PURPOSES = ("training", "cleaning")
# Rows read per chunk from files whose reader can read in chunks, when the service has no
# chunk size of its own.
READ_CHUNK_ROWS = 100_000
# Share of every chunk kept as a random sample when the service trains models with leaf
# refinement and the caller gives no `chunk_sample_ratio`.
DEFAULT_CHUNK_SAMPLE_RATIO = 0.05
# The saved directory a `load` asked for by its full path, so the search for the newest save
# of a name does not pick another one.
_EXACT_LOAD_DIR = contextvars.ContextVar("exact_load_dir", default=None)


def calc_blas_limits(n_jobs=None):
    """Numeric-library threads each of `n_jobs` parallel tasks may use.

    Threads per task times tasks stays within the machine's cores.

    Parameters
    ----------
    n_jobs : int, default=None
        The number of parallel tasks; None or 0 is one task, a negative value counts back
        from the number of cores (-1: every core runs a task).

    Returns
    -------
    threads : int
        At least 1.
    """
    cores = os.cpu_count() or 1
    if n_jobs is None or n_jobs == 0:
        tasks = 1
    elif n_jobs < 0:
        tasks = max(1, cores + 1 + int(n_jobs))
    else:
        tasks = int(n_jobs)
    return max(1, cores // min(max(tasks, 1), cores))


# ---------------------------------------------------------------- the service's tree

_TREE_CLS = None


def _service_tree_cls():
    """`CoresetTree` as the service builds it (made on first use, the tree module being a
    compiled module that loads its own dependencies)."""
    global _TREE_CLS
    if _TREE_CLS is not None:
        return _TREE_CLS
    from quilmarest.core.coreset.common import is_int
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
            drawn = np.random.default_rng(seed).choice(n, size=k, replace=False)
            sample = ind[np.sort(drawn)]
            if len(sample):
                chunk_node.add_indices(sample)
            return sample

        def _compose_coreset_size(self, coreset_size, n_samples):
            # A size the service chose is fitted to a smaller node (the buffer, a small
            # group) without a warning; a size the user gave keeps the tree's rule.
            if self.default_coreset_size and is_int(coreset_size, positive=True) \
                    and n_samples is not None:
                if self.chunk_size == WHOLE_DATA_CHUNK_SIZE:
                    # one coreset over the whole data: the share of a chunk, of the data
                    return max(int(_CORESET_SHARE * n_samples), 1)
                return min(coreset_size, int(MAX_RATIO_CORESET_SIZE_TO_CHUNK_SIZE * n_samples))
            return super()._compose_coreset_size(coreset_size, n_samples)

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


class _Spool:
    """Batches of one build kept on disk, so trees after the first read the same stream
    without holding it in memory."""

    def __init__(self, root):
        os.makedirs(root, exist_ok=True)
        self.dir = tempfile.mkdtemp(prefix="build_", dir=root)
        self.count = 0

    def keep(self, units):
        import joblib

        for unit in units:
            joblib.dump(unit, os.path.join(self.dir, f"{self.count:08d}.joblib"))
            self.count += 1
            yield unit

    def replay(self):
        import joblib

        for i in range(self.count):
            yield joblib.load(os.path.join(self.dir, f"{i:08d}.joblib"))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def _dataset(ds):
    ds = ds if isinstance(ds, Dataset) else Dataset(*ds)
    return ds


def _n_rows(ds):
    return 0 if ds.X is None else len(ds.X)


def _concat_datasets(parts):
    parts = [p for p in parts if p is not None and _n_rows(p)]
    if not parts:
        return None
    if len(parts) == 1:
        return parts[0]
    fields = []
    for values in zip(*parts):
        if any(v is None for v in values):
            fields.append(None)
        elif all(hasattr(v, "iloc") for v in values):
            fields.append(pd.concat(values))
        else:
            fields.append(np.concatenate([np.asarray(v) for v in values], axis=0))
    return Dataset(*fields)


def _rows(ds, sel):
    return Dataset(*(take_rows(f, sel) for f in ds))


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


def _build_operation(method):
    """A public build operation that leaves the service as it was when it fails: the trees
    and the data manager go back to their state before the call (a failed first build leaves
    no tree)."""
    import functools

    @functools.wraps(method)
    def run(self, *args, **kwargs):
        if getattr(self, "_build_running", False):
            return method(self, *args, **kwargs)
        snapshot = self._build_snapshot()
        self._build_running = True
        try:
            return method(self, *args, **kwargs)
        except BaseException:
            self._build_restore(snapshot)
            raise
        finally:
            self._build_running = False

    return run

# ---------------------------------------------------------------- shared documentation

# Numpydoc entries shared by several operations: a docstring line "{{name}}" stands for the
# part of that name (parts may hold such lines too).
_DOC_PARTS = {
    "single_score_result": """\
Returns
-------
scores : list of float
    The validation score, as a one-element list.
models : list of estimator
    With `return_model`: the trained model (returned as a pair with `scores`).

{{tree_raises}}
""",
    "prediction_raises": """\
Raises
------
RuntimeError
    When no model was trained (call `fit` first).
ValueError
    When a feature column of the build is missing.
""",
    "tree_raises": """\
Raises
------
RuntimeError
    When the service has no built tree.
ValueError
    When `tree_idx` names no tree.
""",
    "model_options": """\
sparse_threshold : float, default=0.01
    With "auto", the features become a sparse matrix when the share of non-zero cells is
    below this.
model_fit_params : dict, default=None
    Keyword arguments of the model's `fit`.
**model_params
    Hyper-parameters of the model made when `model` is None.
""",
    "build_options": """\
seq : object, default=None
    A sequence value given to every sample of this call; used when the data parameters
    define a sequence column chunked by "every_build".
n_jobs : int, default=None
    Parallel jobs of the build; None keeps the data manager's setting (one job
    unless it says otherwise).
verbose : int, default=1
    0 prints nothing, 1 prints one progress line per chunk.
""",
    "array_params": """\
Parameters
----------
X : array-like of shape (n_samples, n_features) or iterable of such arrays
    The features, one array or an iterator of batches.
y : array-like of shape (n_samples,) or iterable of such arrays, default=None
    The targets, aligned with `X` (required by supervised services).
sample_weight : array-like or iterable of arrays, default=None
    Per-sample weights.
indices : array-like or iterable of arrays, default=None
    Sample indices; by default the rows are numbered in order of arrival.
props : array-like or iterable of arrays, default=None
    Per-sample properties: they take no part in the coreset or in training, but samples
    can be filtered by them and they reach the selection function of
    `get_cleaning_samples`.
copy : bool, default=False
    False lets the service change the given arrays (and later updates of targets or
    features change them too); True copies them first.
{{build_options}}
""",
    "frame_params": """\
Parameters
----------
datasets : pandas.DataFrame or iterable of DataFrame
    The data: features and, unless `target_datasets` is given, the target column named by
    the data parameters (and the index column when they name one). Text columns,
    booleans, dates and missing values are handled by the data manager.
target_datasets : pandas.DataFrame, Series or iterable of them, default=None
    The target alone, aligned with `datasets`, when it is kept apart.
copy : bool, default=False
    False lets the service change the given frames; True copies them first.
{{build_options}}
""",
    "file_params": """\
Parameters
----------
file_path : str, path or list of them
    A file, a directory or a list of them, local or in a cloud store ("s3://...",
    "gs://...", Azure Blob Storage or Azure Files URLs).
target_file_path : str, path or list of them, default=None
    Files of the same forms with the target alone (one column), when it is kept apart.
reader_f : callable, default=pandas.read_csv
    The function that reads one file into a data frame.
reader_kwargs : dict, default=None
    Keyword arguments of `reader_f`.
reader_chunk_size_param_name : str, default=None
    The `reader_f` parameter that makes it read a file in chunks; None finds it out
    ("chunksize" when `reader_f` takes it), "ignore" reads every file whole.
local_copy_dir : str, default=None
    A local folder where files from cloud stores are copied (files already there are not
    downloaded again).
{{build_options}}
""",
    "databricks_params": """\
Parameters
----------
query : str or list of str
    SQL queries returning the features (and the target, unless `target_query` is given).
target_query : str or list of str, default=None
    SQL queries returning the target alone.
catalog, schema : str, default=None
    The Databricks catalog and schema; None takes the configured ones.
http_path : str, default=None
    The HTTP path of the SQL warehouse or cluster; None takes the configured one.
local_copy_dir : str or path, default=None
    A directory where the query results are saved (or loaded from, when a copy is there).
{{build_options}}
""",
    "build_raises": """\
Raises
------
ValueError
    When the service already holds a built tree (build operations may be called once per
    service), or when the data does not fit the data parameters (a missing target or
    feature column, rows of different lengths).
TypeError
    When `n_jobs` or `verbose` is not an integer.
""",
    "partial_build_raises": """\
Raises
------
ValueError
    When the data does not fit the data parameters or the service's earlier data (a missing
    target or feature column, rows of different lengths).
TypeError
    When `n_jobs` or `verbose` is not an integer.
""",
    "returns_service": """\
Returns
-------
self : CoresetTreeService
    The service, built.
""",
    "insights_returns": """\
Returns
-------
insights : dict
    "n_instances" (rows), "n_features", "chunk_size" (rows per leaf the service would use)
    and "trees": one dictionary per tree with "optimized_for", "sample_params",
    "coreset_size", "n_leaves", "buffer_size" (rows of the last, partial chunk) and
    "n_levels"; classification services add "n_classes" and "class_counts".
""",
    "maintenance_options": """\
force_resample_all : bool, default=None
    True draws every affected node's sample again; None decides by the size of the change.
force_sensitivity_recalc : bool, default=None
    True recomputes the sensitivities of every affected node; None decides by the size of
    the change.
force_do_nothing : bool, default=False
    True changes the stored data only and leaves the nodes as they are.
""",
    "validation_params": """\
tree_idx : int, default=0
    The tree whose coreset is used.
level : int, default=None
    The tree level of the coreset; None takes the best level: the deepest whose coreset
    fits in memory.
model : estimator, default=None
    An unfitted model with the scikit-learn interface; None makes one of the service's
    model class with `model_params`.
scoring : str or callable, default=None
    A scikit-learn scorer name or a callable (model, X, y) -> float; None uses the model's
    own `score`. Every validation row counts with its coreset weight, so the score stands
    for the data the coreset represents (a callable gets the weights as `sample_weight`
    when it takes that keyword).
return_model : bool, default=False
    Also return the trained models.
verbose : int, default=0
    Above 0 prints every score.
preprocessing_stage : {"auto", "user"}, default=None
    The form of the data the model is trained on (see `fit`).
{{model_options}}
""",
}


def _doc(func):
    """Fills the shared parts into the docstring of `func`."""

    def fill(text, indent):
        out = []
        for line in text.split("\n"):
            key = line.strip()
            if key.startswith("{{") and key.endswith("}}"):
                own = indent + line[:len(line) - len(line.lstrip())]
                out += fill(_DOC_PARTS[key[2:-2]].strip("\n"), own)
            else:
                out.append(indent + line if line else line)
        return out

    func.__doc__ = "\n".join(fill(func.__doc__, ""))
    return func


class CoresetTreeService(CoresetServiceBase):
    """Coreset trees over a data manager, and the coreset, cleaning and training requests
    answered from them.

    One tree is built per purpose of `optimized_for` and per combination of the data-tuning
    parameters. Batches are cut into chunks of `chunk_size` rows; each chunk gets a weighted
    sample (its coreset), and the coresets of neighbouring nodes are merged level by level.
    The concrete services (`CoresetTreeServiceDTC`, `CoresetTreeServiceSVD`,
    `CoresetTreeServiceAnalytics`) fix the coreset class and the model class.

    Parameters
    ----------
    data_manager : DataManagerBase, default=None
        Where the samples are stored; None makes the configured default (SQLite, in the
        service's cache directory).
    data_params : DataParams or dict, default=None
        The data's schema and preprocessing: target, index and sequence columns, feature
        types, missing-value rules, `save_orig`.
    n_instances : int, default=None
        The expected number of rows; helps the service choose the chunk size.
    max_memory_gb : int, default=None
        The memory a build may use; None takes the machine's.
    n_classes : int, default=None
        The expected number of classes (classification).
    optimized_for : {"training", "cleaning"} or list of them, default="training"
        The trees' purposes.
    chunk_size : int, default=None
        Rows per leaf; 0 makes every input batch one leaf, -1 one coreset over the whole
        data; None lets the service choose from the data and the memory.
    data_tuning_params : DataTuningParams or dict, default=None
        The per-tree sampling set-up, each field a list of values: "coreset_size" (rows per
        node coreset, or a ratio of a node's rows; None: a tenth of a chunk, fitted to
        smaller nodes), "deterministic_size", "class_size" (classification) and others.
    coreset_params : CoresetParams or dict, default=None
        Keyword arguments of the coreset class, for example "random_state" (seeds every draw
        of a build) or "class_weight"; a dictionary keyed by purpose gives each purpose its
        own.
    working_directory : str or path, default=None
        The local directory for intermediate data; None takes the configured one, else the
        current directory.
    cache_dir : str or path, default=None
        The service's cache directory; None makes one in the working directory, removed with
        the service.
    node_train_function : callable, default=None
        (X, y, w) -> a model trained on every node (for `explain`).
    node_train_function_params : dict, default=None
        Keyword arguments of `node_train_function`.
    node_metadata_func : callable, default=None
        (rows, selected indices, children's metadata) -> metadata stored on every node.
    chunk_sample_ratio : float, default=None
        The share of every chunk kept as a random sample beside its coreset (used by model
        refinement); None takes 0.05 on services that refine models (enhancement levels 1 and
        3), 0 elsewhere.
    model_cls : type, default=None
        The model class `fit` trains when no model is given; None takes the service's
        default.
    chunk_by : str, list or callable, default=None
        A column, a list of columns or a function (batch -> one key per row): every group of
        rows with one key becomes one leaf (`chunk_size` is then ignored); "every_build"
        makes every build call one leaf.

    Raises
    ------
    ValueError
        When `optimized_for` names an unknown purpose, `chunk_sample_ratio` lies outside 0 to
        1, `chunk_size` is below -1, or `coreset_params` holds a key the coreset class does
        not take.
    TypeError
        When `chunk_size` is not an integer.
    """

    _is_supervised = False

    def __init__(self, *, data_manager=None, data_params=None, n_instances=None,
                 max_memory_gb=None, n_classes=None, optimized_for="training", chunk_size=None,
                 data_tuning_params=None, coreset_params=None, working_directory=None,
                 cache_dir=None, node_train_function=None, node_train_function_params=None,
                 node_metadata_func=None, chunk_sample_ratio=None, model_cls=None, chunk_by=None):
        owner = type(self).__name__
        purposes = _purposes(optimized_for)
        tuning = self._data_tuning_params_cls.from_any(data_tuning_params, owner=owner)
        self._check_chunk_size(chunk_size)
        if chunk_sample_ratio is not None and not 0 <= float(chunk_sample_ratio) <= 1:
            raise ValueError(f"chunk_sample_ratio must lie between 0 and 1, got {chunk_sample_ratio!r}")
        per_purpose = coreset_params if _is_per_purpose(coreset_params) else None
        super().__init__(data_manager=data_manager, data_params=data_params,
                         data_tuning_params=data_tuning_params if data_tuning_params is not None
                         else tuning,
                         coreset_params=None if per_purpose is not None else coreset_params,
                         working_directory=working_directory, cache_dir=cache_dir,
                         chunk_by=chunk_by)
        # Coreset parameters stay one record (`coreset_params`) unless the caller gave one per
        # tree purpose; the trees of a purpose take that purpose's record.
        if per_purpose is not None:
            given = {p: (self.coreset_params_cls(**v) if isinstance(v, dict) else v)
                     for p, v in per_purpose.items() if v is not None}
            base = given.get("training") or next(iter(given.values()), None) \
                or self.coreset_params_cls()
            self.coreset_params = {p: given.get(p) or _copy.deepcopy(base) for p in PURPOSES}
            self.params["coreset_params"] = self.coreset_params
        for record in self._coreset_records().values():
            self._check_coreset_params(record)
        self.data_tuning = tuning
        if model_cls is not None:
            self.model_cls = model_cls
        # A subclass may have recorded the caller's own model class before calling here.
        self.user_set_model = model_cls is not None or getattr(self, "user_set_model", False)
        self.optimized_for = purposes
        self.chunk_size = chunk_size
        self.max_memory_gb = max_memory_gb
        self.n_instances = n_instances
        self.n_classes = n_classes
        if chunk_sample_ratio is None and hasattr(self, "_get_refinement_data"):
            # Services that refine models need every leaf's random sample.
            chunk_sample_ratio = DEFAULT_CHUNK_SAMPLE_RATIO
        self.chunk_sample_ratio = chunk_sample_ratio
        self.node_train_function = node_train_function
        self.node_train_function_params = node_train_function_params
        self.node_metadata_func = node_metadata_func
        if n_instances is not None:
            self.data_manager.n_instances = n_instances
        if n_classes is not None:
            self.data_manager.n_classes = n_classes
        for key, value in (("n_instances", n_instances), ("max_memory_gb", max_memory_gb),
                           ("n_classes", n_classes), ("optimized_for", optimized_for),
                           ("chunk_size", chunk_size), ("chunk_sample_ratio", chunk_sample_ratio),
                           ("node_train_function_params", node_train_function_params)):
            if value is not None:
                self.params[key] = value
        if chunk_by is not None and not callable(chunk_by):
            self.params["chunk_by"] = chunk_by
        self._save_all = False
        self.trees = []
        self._tree_purposes = []
        self.preprocessing_info = None
        self._chunk_keys = collections.deque()

    # ------------------------------------------------------------ settings and checks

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

    # ------------------------------------------------------------ building

    def _build_internal(self, datasets, **build_params):
        partial = bool(build_params.get("partial"))
        if not partial and self._has_data():
            raise ValueError(f"{type(self).__name__} already holds a built tree; build "
                             "operations may be called once per service. Use the partial_build "
                             "operations to add data.")
        if not self.trees:
            self.trees, self._tree_purposes = self._new_trees()
        chunk_by = build_params.get("chunk_by")
        spool = None
        try:
            with self._build_settings(build_params):
                units = self._units(datasets, chunk_by)
                if len(self.trees) > 1:
                    spool = _Spool(os.path.join(str(self._cache_dir), "spool"))
                    units = spool.keep(units)
                for i, tree in enumerate(self.trees):
                    stream = units if i == 0 else spool.replay()
                    self._build_tree(tree, stream, grouped=chunk_by is not None)
        finally:
            self._chunk_keys.clear()
            if spool is not None:
                spool.close()

    def _build_snapshot(self):
        dm = self.data_manager
        checkpoint = dm.build_checkpoint() if hasattr(dm, "build_checkpoint") else None
        trees = None
        if self._has_data():
            trees = (self._trees_state(allow_pickle=True), list(self._tree_purposes),
                     [_copy.deepcopy(t.sample_params) for t in self.trees])
        return checkpoint, trees

    def _build_restore(self, snapshot):
        checkpoint, trees = snapshot
        if checkpoint is not None:
            self.data_manager.build_rollback(checkpoint)
        if trees is None:
            self.trees, self._tree_purposes = [], []
            return
        state, purposes, sample_params = trees
        self._trees_from_state(state, purposes, sample_params)

    def _build_settings(self, build_params):
        """The build keywords `n_jobs` and `verbose` on the data manager for one build, and
        its chunking (the data manager's sequence checks depend on it)."""
        given = {}
        chunk_by = build_params.get("chunk_by")
        if isinstance(chunk_by, str):
            given["build_chunk_by"] = chunk_by
        for key in ("n_jobs", "verbose"):
            value = build_params.get(key)
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
                raise TypeError(f"Argument '{key}' has incorrect type (expected int, got "
                                f"{type(value).__name__})")
            if value is not None:
                given[key] = value
        return _attributes(self.data_manager, **given)

    def _build_tree(self, tree, units, grouped):
        """Builds `units` into `tree`, after the rows of its previous buffer node."""
        prefix = self._buffer_rows(tree)

        def feed():
            if prefix is not None:
                yield prefix
            yield from units

        # Chunking by key: every group comes as one batch, and chunk size 0 makes every
        # batch one leaf.
        if grouped:
            tree.chunk_size = 0
        try:
            tree.partial_build(feed())
        finally:
            if grouped:
                tree.chunk_size = self._tree_chunk_size()

    def _buffer_rows(self, tree):
        """The rows of the tree's buffer node, as stored, with their sample weights."""
        node = tree.buffer_node
        if node is None or node.build_indexes is None or not len(node.build_indexes):
            return None
        ids = np.asarray(node.build_indexes)
        found = tree._get_by_index(ids, with_props=True)
        ds = _dataset(found)
        if ds.ind is None or not len(ds.ind):
            return None
        weights = tree.buffer_sample_weight
        if weights is not None:
            w_ind, w = weights
            order = np.argsort(w_ind, kind="stable")
            pos = np.searchsorted(w_ind, ds.ind, sorter=order)
            pos = order[np.minimum(pos, len(order) - 1)]
            hit = w_ind[pos] == np.asarray(ds.ind)
            ds = ds._replace(sample_weight=np.where(hit, w[pos], 1.0))
        return Dataset(ind=ds.ind, X=ds.X, y=ds.y, sample_weight=ds.sample_weight, props=ds.props)

    # ---- chunking by key

    def _units(self, datasets, chunk_by):
        """The batches of the build stream; when chunking by a key, one batch per group of
        rows with one key (a group that goes on in the next batch is held back and joined)."""
        datasets = (_dataset(ds) for ds in datasets)
        if chunk_by is None:
            yield from datasets
            return
        if chunk_by in ("every_build",):
            whole = _concat_datasets(list(datasets))
            if whole is not None:
                yield whole
            return
        ordered = chunk_by == "seq_column"
        carry_key, carry = None, None
        for ds in datasets:
            n = _n_rows(ds)
            keys = self._take_keys(n)
            if not n:
                continue
            codes, uniques = pd.factorize(pd.Series(keys, dtype=object), sort=ordered,
                                          use_na_sentinel=False)
            # Codes number the groups in the order they are cut (first appearance, or key
            # order for the sequence column): one stable sort gives every group's rows.
            order = np.argsort(codes, kind="stable")
            starts = np.flatnonzero(np.r_[True, np.diff(codes[order]) != 0])
            for rows in np.split(order, starts[1:]):
                part = _rows(ds, rows)
                key = uniques[codes[rows[0]]]
                if carry is not None and _same_key(carry_key, key):
                    carry = _concat_datasets([carry, part])
                    continue
                if carry is not None:
                    yield carry
                carry_key, carry = key, part
        if carry is not None:
            yield carry

    def _take_keys(self, n):
        got = []
        while n > 0:
            if not self._chunk_keys:
                raise RuntimeError("Chunk keys ran out before the data: the data manager "
                                   "changed the number of rows while chunking by a key")
            keys = self._chunk_keys.popleft()
            if len(keys) > n:
                self._chunk_keys.appendleft(keys[n:])
                keys = keys[:n]
            got.append(keys)
            n -= len(keys)
        if not got:
            return np.zeros(0, dtype=object)
        return np.concatenate(got) if len(got) > 1 else got[0]

    def _keys_of(self, raw, chunk_by):
        """One key per row of a raw batch (a data frame, or a `Dataset` on the array road)."""
        if isinstance(raw, tuple) and not isinstance(raw, Dataset) and len(raw) == 2 \
                and isinstance(raw[0], pd.DataFrame):
            raw = raw[0]
        if chunk_by == "seq_column":
            return self._seq_keys(raw)
        if callable(chunk_by):
            arg = raw.X if isinstance(raw, Dataset) else raw
            keys = chunk_by(arg)
            keys = np.asarray(keys.to_numpy() if hasattr(keys, "to_numpy") else keys, dtype=object)
            n = len(arg)
            if keys.ndim != 1 or len(keys) != n:
                raise ValueError(f"chunk_by function must return one key per row ({n} rows), "
                                 f"got {keys.shape}")
            return keys
        labels = chunk_by if isinstance(chunk_by, list) else [chunk_by]
        cols = [self._column_of(raw, label) for label in labels]
        if len(cols) == 1:
            return np.asarray(cols[0], dtype=object)
        keys = np.empty(len(cols[0]), dtype=object)
        keys[:] = list(zip(*cols))
        return keys

    def _column_of(self, raw, label):
        if isinstance(raw, pd.DataFrame):
            if label in raw.columns:
                return raw[label].to_numpy()
            raise ValueError(f"chunk_by column {label!r} is not a column of the data "
                             f"({list(raw.columns)[:20]})")
        X = np.asarray(raw.X)
        names = list(self.data_manager.features_cols or [])
        if isinstance(label, (int, np.integer)) and not isinstance(label, bool) \
                and 0 <= label < X.shape[1]:
            return X[:, int(label)]
        if label in names and len(names) == X.shape[1]:
            return X[:, names.index(label)]
        raise ValueError(f"chunk_by column {label!r} is not a column of the data: give a "
                         f"position (0 to {X.shape[1] - 1}) or a feature name")

    def _seq_keys(self, raw):
        seq = self.data_manager.data_params.seq_column or {}
        label = next((seq.get(k) for k in ("name", "column", "id") if seq.get(k) is not None), None)
        if label is None:
            raise ValueError("data_params.seq_column must name its column (key 'name') to "
                             "chunk by the sequence column")
        values = pd.Series(self._column_of(raw, label))
        fmt = seq.get("datetime_format")
        if fmt or pd.api.types.is_datetime64_any_dtype(values):
            values = pd.to_datetime(values, format=fmt or None, errors="coerce")
        granularity = seq.get("granularity")
        if callable(granularity):
            values = pd.Series(granularity(values))
        elif granularity and pd.api.types.is_datetime64_any_dtype(values):
            values = values.dt.to_period(granularity)
        return values.to_numpy(dtype=object)

    def _queue_keys(self, raw_stream, chunk_by):
        for raw in raw_stream:
            if chunk_by not in (None, "every_build"):
                self._chunk_keys.append(self._keys_of(raw, chunk_by))
            yield raw

    def _preprocess_df(self, datasets, **kwargs):
        return super()._preprocess_df(self._queue_keys(datasets, kwargs.get("chunk_by")), **kwargs)

    def _preprocess_datasets(self, datasets, **kwargs):
        return super()._preprocess_datasets(self._queue_keys(datasets, kwargs.get("chunk_by")),
                                            **kwargs)

    # ---- public build operations

    @_build_operation
    @_doc
    def build(self, X, y=None, sample_weight=None, indices=None, props=None, *, seq=None,
              copy=False, n_jobs=None, verbose=1):
        """Build the coreset tree from arrays.

        Callable once per service; `partial_build` adds data later.

        {{array_params}}

        {{returns_service}}

        {{build_raises}}
        """
        return self._array_build(X, y, sample_weight, indices, props, seq=seq, copy=copy,
                                 n_jobs=n_jobs, verbose=verbose, partial=False)

    @_build_operation
    @_doc
    def partial_build(self, X, y=None, sample_weight=None, indices=None, props=None, *,
                      seq=None, copy=False, n_jobs=None, verbose=1):
        """Add arrays to the coreset tree (a first call builds it).

        The rows of the last, partial chunk of the previous build are taken again with the new
        rows.

        {{array_params}}

        {{returns_service}}

        {{partial_build_raises}}
        """
        return self._array_build(X, y, sample_weight, indices, props, seq=seq, copy=copy,
                                 n_jobs=n_jobs, verbose=verbose, partial=True)

    def _array_build(self, X, y, sample_weight, indices, props, *, seq, copy, n_jobs, verbose,
                     partial):
        self._name_features(X)
        datasets = self._convert_build_params(X, y, indices, sample_weight, props)
        return self._build(datasets, copy=copy, sequence=seq, seq=seq, n_jobs=n_jobs,
                           verbose=verbose, partial=partial)

    def _name_features(self, X):
        """A frame given to the array road names the features (so that frames with those
        columns can be predicted on), unless the data parameters or a build named them."""
        from quilmarest.data.common import FeatureField

        dm = self.data_manager
        if not isinstance(X, pd.DataFrame) or getattr(dm.data_params, "features", None) \
                or getattr(getattr(dm, "_prep", None), "typed", True) \
                or not all(isinstance(c, str) for c in X.columns):
            return
        dm.data_params.features = [FeatureField(c) for c in X.columns]

    @_build_operation
    @_doc
    def build_from_df(self, datasets, target_datasets=None, *, seq=None, copy=False,
                      n_jobs=None, verbose=1):
        """Build the coreset tree from a data frame or an iterator of data frames.

        Callable once per service; `partial_build_from_df` adds data later. Frames of an iterator
        are read one at a time.

        {{frame_params}}

        {{returns_service}}

        {{build_raises}}
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, seq=seq, n_jobs=n_jobs,
                                   verbose=verbose, partial=False)

    @_build_operation
    @_doc
    def partial_build_from_df(self, datasets, target_datasets=None, *, seq=None, copy=False,
                              n_jobs=None, verbose=1):
        """Add data frames to the coreset tree (a first call builds it).

        {{frame_params}}

        {{returns_service}}

        {{partial_build_raises}}
        """
        return self._build_from_df(datasets, target_datasets, copy=copy, seq=seq, n_jobs=n_jobs,
                                   verbose=verbose, partial=True)

    @_build_operation
    @_doc
    def build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                        reader_kwargs=None, reader_chunk_size_param_name=None,
                        local_copy_dir=None, seq=None, n_jobs=None, verbose=1):
        """Build the coreset tree from files, local or in a cloud store.

        Callable once per service; `partial_build_from_file` adds data later. Files are read one
        at a time, in chunks when the reader can.

        {{file_params}}

        {{returns_service}}

        {{build_raises}}
        FileNotFoundError
            When a path does not exist.
        """
        return self._file_build(file_path, target_file_path, reader_f=reader_f,
                                reader_kwargs=reader_kwargs,
                                reader_chunk_size_param_name=reader_chunk_size_param_name,
                                local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs,
                                verbose=verbose, partial=False)

    @_build_operation
    @_doc
    def partial_build_from_file(self, file_path, target_file_path=None, *, reader_f=pd.read_csv,
                                reader_kwargs=None, reader_chunk_size_param_name=None,
                                local_copy_dir=None, seq=None, n_jobs=None, verbose=1):
        """Add the data of files to the coreset tree (a first call builds it).

        {{file_params}}

        {{returns_service}}

        {{partial_build_raises}}
        FileNotFoundError
            When a path does not exist.
        """
        return self._file_build(file_path, target_file_path, reader_f=reader_f,
                                reader_kwargs=reader_kwargs,
                                reader_chunk_size_param_name=reader_chunk_size_param_name,
                                local_copy_dir=local_copy_dir, seq=seq, n_jobs=n_jobs,
                                verbose=verbose, partial=True)

    def _reader_chunking(self, reader_f, reader_chunk_size_param_name):
        """(name of the reader's chunk-size parameter, rows per chunk) of chunked reading:
        the name given, else "chunksize" when the reader takes it; none for "ignore"."""
        name = reader_chunk_size_param_name
        if name is None:
            try:
                params = inspect.signature(reader_f).parameters
            except (TypeError, ValueError):
                params = {}
            name = "chunksize" if "chunksize" in params else "ignore"
        size = self._tree_chunk_size()
        rows = int(size) if size and size < sys.maxsize // 8 else READ_CHUNK_ROWS
        return name, rows

    def _file_build(self, file_path, target_file_path, *, reader_f, reader_kwargs,
                    reader_chunk_size_param_name, local_copy_dir, seq, n_jobs, verbose, partial):
        name, rows = self._reader_chunking(reader_f, reader_chunk_size_param_name)
        with _attributes(self.data_manager, reader_chunk_size_param_name=name,
                         reader_chunk_size=rows):
            return self._build_from_file(file_path, target_file_path, reader_f=reader_f,
                                         reader_kwargs=reader_kwargs, local_copy_dir=local_copy_dir,
                                         seq=seq, n_jobs=n_jobs, verbose=verbose, partial=partial)

    @_build_operation
    @_doc
    def build_from_databricks(self, query, target_query=None, *, catalog=None, schema=None,
                              http_path=None, seq=None, local_copy_dir=None, n_jobs=None,
                              verbose=1):
        """Build the coreset tree from the results of Databricks SQL queries.

        Needs the Databricks SQL connector (`pip install databricks-sql-connector`) and the
        "databricks" section of the configuration. Callable once per service.

        {{databricks_params}}

        {{returns_service}}

        {{build_raises}}
        ImportError
            When the Databricks SQL connector is not installed.
        """
        return self._build_from_databricks(query, target_query, catalog=catalog, schema=schema,
                                           http_path=http_path, local_copy_dir=local_copy_dir,
                                           seq=seq, n_jobs=n_jobs, verbose=verbose, partial=False)

    @_build_operation
    @_doc
    def partial_build_from_databricks(self, query, target_query=None, *, catalog=None,
                                      schema=None, http_path=None, seq=None, local_copy_dir=None,
                                      n_jobs=None, verbose=1):
        """Add the results of Databricks SQL queries to the coreset tree (a first call builds it).

        {{databricks_params}}

        {{returns_service}}

        {{partial_build_raises}}
        ImportError
            When the Databricks SQL connector is not installed.
        """
        return self._build_from_databricks(query, target_query, catalog=catalog, schema=schema,
                                           http_path=http_path, local_copy_dir=local_copy_dir,
                                           seq=seq, n_jobs=n_jobs, verbose=verbose, partial=True)

    # ---- insights: what a build would make, without building

    @_doc
    def build_insights(self, X, y=None):
        """What a build from these arrays would produce, without storing or building anything.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features) or iterable of such arrays
            The features.
        y : array-like of shape (n_samples,) or iterable of such arrays, default=None
            The targets (used to count the classes).

        {{insights_returns}}
        """
        X_it = [X] if svc_helpers_is_dataset(X) else X
        y_it = [y] if y is None or svc_helpers_is_dataset(y) else y
        return self._insights(((np.asarray(x), None if t is None else np.asarray(t))
                               for x, t in _zip_longest(X_it, y_it)))

    @_doc
    def build_from_df_insights(self, datasets, target_datasets=None):
        """What a build from these data frames would produce, without storing or building anything.

        Parameters
        ----------
        datasets : pandas.DataFrame or iterable of DataFrame
            The data, as for `build_from_df`.
        target_datasets : pandas.DataFrame, Series or iterable of them, default=None
            The target alone, when it is kept apart.

        {{insights_returns}}
        """
        frames = [datasets] if isinstance(datasets, (pd.DataFrame, pd.Series)) else datasets
        targets = ([target_datasets] if target_datasets is None
                   or isinstance(target_datasets, (pd.DataFrame, pd.Series)) else target_datasets)
        return self._insights(self._frame_pairs(frames, targets))

    @_doc
    def build_from_file_insights(self, file_paths, target_file_path=None, reader_f=pd.read_csv,
                                 reader_kwargs=None, reader_chunk_size_param_name=None):
        """What a build from these files would produce, without storing or building anything.

        Parameters
        ----------
        file_paths : str, path or list of them
            Files or directories, local or in a cloud store.
        target_file_path : str, path or list of them, default=None
            Files with the target alone, when it is kept apart.
        reader_f : callable, default=pandas.read_csv
            The function that reads one file into a data frame.
        reader_kwargs : dict, default=None
            Keyword arguments of `reader_f`.
        reader_chunk_size_param_name : str, default=None
            The `reader_f` parameter for reading in chunks (see `build_from_file`).

        {{insights_returns}}
        """
        name, rows = self._reader_chunking(reader_f, reader_chunk_size_param_name)

        def read(paths, sort_by_name):
            return self.data_manager.read_file(
                paths, reader_f=reader_f, reader_kwargs=reader_kwargs, sort_by_name=sort_by_name,
                reader_chunk_size_param_name=name, reader_chunk_size=rows)

        sort_by_name = target_file_path is not None
        frames = read(file_paths, sort_by_name)
        targets = [None] if target_file_path is None else read(target_file_path, True)
        return self._insights(self._frame_pairs(frames, targets))

    def _frame_pairs(self, frames, targets):
        target_name = self.data_manager._target_name() if hasattr(self.data_manager, "_target_name") else None
        for df, t in _zip_longest(frames, targets):
            df = df.to_frame() if isinstance(df, pd.Series) else df
            y = None
            if t is not None:
                y = np.asarray(t).reshape(len(t), -1)[:, 0]
            elif target_name is not None and target_name in df.columns:
                y = df[target_name].to_numpy()
                df = df.drop(columns=[target_name])
            yield df, y

    def _insights(self, pairs):
        n, n_features, classes = 0, None, collections.Counter()
        for X, y in pairs:
            if X is None:
                continue
            n += len(X)
            n_features = X.shape[1] if np.ndim(X) > 1 else 1
            if y is not None and self.is_classification:
                classes.update(pd.Series(np.asarray(y)).value_counts(dropna=False).to_dict())
        from quilmarest.core.tree.utils import calc_chunks_params

        chunk_size, _, _ = calc_chunks_params(
            chunk_size=self._tree_chunk_size(), n_instances=self.n_instances or n or None,
            n_features=n_features, n_classes=self.n_classes or (len(classes) or None),
            max_memory_gb=self.max_memory_gb)
        trees = []
        for purpose in self.optimized_for:
            for sp in self.data_tuning.create_sample_params():
                _, sizes, _ = calc_chunks_params(
                    chunk_size=chunk_size, coreset_size=sp.coreset_size,
                    n_instances=self.n_instances or n or None, n_features=n_features,
                    n_classes=len(classes) or None, max_memory_gb=self.max_memory_gb,
                    class_size_exists=getattr(sp, "class_size", None) is not None)
                n_leaves = n // chunk_size if chunk_size else 0
                trees.append({"optimized_for": purpose, "sample_params": sp.to_dict(),
                              "coreset_size": sizes[purpose], "n_leaves": int(n_leaves),
                              "buffer_size": int(n - n_leaves * chunk_size) if chunk_size else n,
                              "n_levels": int(math.ceil(math.log2(n_leaves))) + 1
                              if n_leaves else 0})
        out = {"n_instances": int(n), "n_features": n_features, "chunk_size": int(chunk_size),
               "trees": trees}
        if self.is_classification:
            out["n_classes"] = len(classes)
            out["class_counts"] = {k: int(v) for k, v in classes.items()}
        return out

    # ------------------------------------------------------------ coresets

    def _get_coreset_internal(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                              inverse_class_weight=True, purpose=None, **params):
        tree_idx = self._check_tree_idx(tree_idx)
        self._check_query(tree_idx, seq_from, seq_to)
        kwargs = {"level": level, "seq_from": seq_from, "seq_to": seq_to, "purpose": purpose}
        if inverse_class_weight is not None:
            kwargs["inverse_class_weight"] = inverse_class_weight
        return self.trees[tree_idx].get_coreset(**kwargs)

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
            "user": the data as the data manager stores it, in the user's terms (categories as
            text); "auto": after automatic preprocessing (one-hot columns, gaps filled);
            "original": the rows as they were given (needs `save_orig` in the data parameters).
        sparse_threshold : float, default=0.01
            With "auto", the features become a sparse matrix when the share of non-zero cells is
            below this.
        as_df : bool, default=False
            Return the features as a data frame.
        with_index : bool, default=False
            With "auto", put the sample indices in the first column.
        inverse_class_weight : bool, default=True
            With "class_weight" in the coreset parameters: True divides the weights by the class
            weights, False returns them as they are.
        save_path : str or path, default=None
            Also write the coreset to this file or directory (local or cloud path; ".parquet"
            writes parquet, anything else comma-separated text).

        Returns
        -------
        coreset : dict
            "ind" (sample indices), "X" (features), "y" (targets), "w" (weights),
            "n_represents" (the input samples it stands for, per class for classification),
            "features_out" (the column names with "auto", else None) and "props" (the
            per-sample properties, or None).

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        ValueError
            When `tree_idx` names no tree, `preprocessing_stage` is unknown, or "original" is
            asked without `save_orig`.
        """
        self._requires_tree()
        coreset = self._get_tree_coreset(
            tree_idx=tree_idx, level=level, seq_from=seq_from, seq_to=seq_to,
            preprocessing_stage=preprocessing_stage, sparse_threshold=float(sparse_threshold),
            as_df=as_df, with_index=with_index, inverse_class_weight=inverse_class_weight)
        if save_path:
            self._save_coreset(save_path, tree_idx=tree_idx, level=level,
                               preprocessing_stage=preprocessing_stage, with_index=with_index,
                               coreset_data=coreset if as_df else None)
        return coreset

    def _get_tree_coreset(self, tree_idx=0, level=0, seq_from=None, seq_to=None,
                          preprocessing_stage="user", sparse_threshold=0.01, as_df=False,
                          with_index=False, inverse_class_weight=True,
                          return_preprocessing=False, purpose=None):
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
                X = X.to_numpy() if hasattr(X, "to_numpy") else np.asarray(X)
        elif stage == "user":
            if as_df:
                X = dm.transform_for_model(X, dm.model_layout("user"), encoded=True)
            else:
                X = dm.convert_encoded_data_to_user(X)
        else:
            layout = dm.model_layout("auto")
            X = dm.transform_for_model(X, layout, encoded=True)
            features_out = list(layout["feature_names_out"])
            if with_index:
                X = np.column_stack([ind, X])
                features_out = ["index"] + features_out
            if as_df:
                X = pd.DataFrame(X, columns=features_out)
            else:
                X = _maybe_sparse(X, sparse_threshold)
        out = {"ind": ind, "X": X, "y": coreset.get("y"), "w": np.asarray(coreset["w"]),
               "n_represents": coreset.get("n_represents"), "features_out": features_out,
               "props": coreset.get("props")}
        if return_preprocessing:
            out["preprocessing"] = dm.preprocessing_description(
                layout if layout is not None else dm.model_layout("auto"))
        return out

    def _original_rows(self, ind):
        dm = self.data_manager
        if not getattr(dm.data_params, "save_orig", False):
            raise ValueError("preprocessing_stage 'original' needs the raw rows: build the "
                             "service with data_params save_orig=True")
        rows = dm.get_orig_by_index(ind)
        if isinstance(rows, pd.DataFrame):
            # In the coreset's order, without the id column.
            index = dm.index_col if getattr(dm, "index_col", None) in rows.columns else None
            if index is not None:
                rows = rows.set_index(index).reindex(ind).reset_index(drop=True)
            rows = _recorded_dtypes(rows, getattr(getattr(dm.schema, "data_schema", None),
                                                  "columns", None))
        return rows

    def _save_coreset(self, save_path, tree_idx=0, level=0, preprocessing_stage="user",
                      with_index=False, coreset_data=None):
        """Writes the coreset as a comma-separated file (parquet for a ".parquet" path) to a
        local or cloud path; a directory gets a file named after the tree and level."""
        if coreset_data is None:
            coreset_data = self._get_tree_coreset(tree_idx=tree_idx, level=level,
                                                  preprocessing_stage=preprocessing_stage,
                                                  as_df=True, with_index=with_index)
        X = coreset_data["X"]
        df = X.copy() if isinstance(X, pd.DataFrame) else pd.DataFrame(
            X.toarray() if hasattr(X, "toarray") else X)
        if with_index and "index" not in df.columns:
            df.insert(0, "index", np.asarray(coreset_data["ind"]))
        if coreset_data.get("y") is not None:
            df["y"] = np.asarray(coreset_data["y"])
        df["w"] = np.asarray(coreset_data["w"])
        router = self.depot_router
        path = os.fspath(save_path)
        if router.exists(path) and router.is_dir(path) or path.endswith(("/", "\\")):
            path = router.joinpath(path.rstrip("/\\") or path, f"coreset_tree{tree_idx}_level{level}.csv")
        else:
            parent = router.parent(path)
            if parent:
                router.mkdir(parent, parents=True, exist_ok=True)
        if path.endswith(".parquet"):
            import io

            buf = io.BytesIO()
            df.to_parquet(buf, index=False)
            data = buf.getvalue()
        else:
            data = df.to_csv(index=False).encode("utf-8")
        router.dump_bytes(data, path)
        return path

    def _get_level_specific_n_samples_upper_bound(self, tree_idx, level):
        """Most samples one coreset of generalised `level` of tree `tree_idx` can hold: the
        coreset sizes of its nodes, with the whole buffer."""
        found = self.trees[tree_idx].get_all_nodes_at_some_generalised_level(level=level)
        nodes, buffer = list(found[0]), found[3]
        total = sum(0 if n.indexes is None else len(n.indexes) for n in nodes)
        if buffer is not None and buffer.build_indexes is not None:
            total += len(buffer.build_indexes)
        return int(total)

    # ------------------------------------------------------------ cleaning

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
            A function (indices, X, y, props) -> indices to choose from.
        ignore_seen_samples : bool, default=True
            Leave out samples returned before, and mark the returned ones as seen.

        Returns
        -------
        samples : dict
            "idx" (sample indices, most important first), "X" (their features in the user's
            terms), "y" (their targets), "props" and "importance" (1 for the most important
            sample of each class).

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

    def _get_cleaning_samples(self, size=None, class_size=None, ignore_indices=None,
                              select_from_indices=None, select_from_function=None,
                              ignore_seen_samples=True):
        size, class_size, classes, sample_all = self.validate_cleaning_samples_arguments(
            self.is_classification, size, class_size)
        idx = self._cleaning_tree_idx()
        result = self.trees[idx].get_cleaning_samples(
            size=size, class_size=class_size or None, classes=classes, sample_all=sample_all,
            ignore_indices=ignore_indices, select_from_indices=select_from_indices,
            select_from_function=select_from_function, ignore_seen_samples=ignore_seen_samples)
        if ignore_seen_samples and result is not None and len(result.get("idx", ())):
            for i, tree in enumerate(self.trees):
                if i != idx:
                    tree.set_seen_indication(True, indices=result["idx"])
        if result is not None and result.get("X") is not None:
            result["X"] = self.data_manager.convert_encoded_data_to_user(result["X"])
        return result

    def set_seen_indication(self, seen_flag=True, indices=None):
        """Mark samples as seen (or unseen) for later cleaning queries.

        Parameters
        ----------
        seen_flag : bool, default=True
            True marks the samples as seen, False as unseen.
        indices : array-like, default=None
            The sample indices; None marks every sample.

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        """
        self._requires_tree()
        for tree in self.trees:
            tree.set_seen_indication(seen_flag, indices=indices)

    # ------------------------------------------------------------ tree maintenance

    def _maintain(self, name, *args, **force):
        self._requires_tree()
        for tree in self.trees:
            getattr(tree, name)(*args, force.get("force_resample_all"),
                                force.get("force_sensitivity_recalc"),
                                bool(force.get("force_do_nothing")))
            self._settle_counts(tree, **force)

    def _settle_counts(self, tree, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """With recomputation from a chosen level, the parents below it are not recomputed:
        each still stands for what its children stand for now (its weights of a class
        follow its count of that class)."""
        if force_do_nothing or (force_resample_all is None and force_sensitivity_recalc is None):
            return
        levels = tree.tree or []
        f = tree.leaf_factor
        for lv in range(1, len(levels)):
            for i, node in enumerate(levels[lv]):
                kids = [c for c in levels[lv - 1][i * f:(i + 1) * f] if c is not None]
                if node is None or not kids:
                    continue
                want, orig = kids[0].n_represents, kids[0].sum_orig_weights
                for kid in kids[1:]:
                    want = _sum_counts(want, kid.n_represents)
                    orig = _sum_counts(orig, kid.sum_orig_weights)
                have = node.n_represents
                if _same_counts(want, have):
                    continue
                w = np.asarray(node.weights, dtype=float).copy()
                if len(w):
                    if isinstance(have, dict):
                        y = np.asarray(tree.get_by_index(np.asarray(node.indexes)).y, dtype=object)
                        if len(y) == len(w):
                            for cls, old in have.items():
                                if old:
                                    w[y == cls] *= _count_of(want, cls) / old
                    elif have:
                        w *= want / have
                node.weights = w
                node.n_represents = want
                node.sum_orig_weights = orig

    @_doc
    def remove_samples(self, indices, force_resample_all=None, force_sensitivity_recalc=None,
                       force_do_nothing=False):
        """Remove samples from the service; the nodes built from them are recomputed.

        Every represented count drops by exactly the removed samples, also for samples that
        no coreset selected (their features are not stored; the service keeps, for every
        chunk, the ids and classes of all its rows). Ids the service never took in, and ids
        removed before, are refused and nothing changes.

        Parameters
        ----------
        indices : array-like of int
            The sample indices to remove.
        {{maintenance_options}}

        Raises
        ------
        RuntimeError
            When the service has no built tree.
        """
        self._requires_tree()
        ids = self._checked_ids(indices, "remove")
        for tree in self.trees:
            self._shift_unheld_rows(tree, ids)
        self._maintain("remove_samples", ids, force_resample_all=force_resample_all,
                       force_sensitivity_recalc=force_sensitivity_recalc,
                       force_do_nothing=force_do_nothing)

    # ---- rows a tree took in but did not keep

    def _check_stored(self, ids):
        """Features can change only where they are stored: samples no tree kept are refused
        when the request holds nothing else, and reported when it holds stored ones too."""
        if not hasattr(self.data_manager, "chunk_rows") or not len(ids):
            return
        held = np.concatenate([self._held_ids(t) for t in self.trees])
        found = self.data_manager.get_by_index(ids).ind
        missing = ~np.isin(ids, held) & ~np.isin(ids, np.asarray(found if found is not None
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

    def _checked_ids(self, indices, what):
        """Sample ids of a maintenance request, refused (nothing changed) when they are not
        ids the service took in, or were removed before."""
        if indices is None or isinstance(indices, (str, bytes)) or np.ndim(indices) == 0:
            got = "a single value" if indices is not None and not isinstance(
                indices, (str, bytes)) else type(indices).__name__
            raise TypeError(f"Argument 'indices' must be a collection of sample ids, got {got}")
        ids = _ids(indices)
        dm = self.data_manager
        check_kind = getattr(dm, "_removal_ids", None)
        if check_kind is not None:
            ids = check_kind(ids)
        known = dm.known_ids(ids) if hasattr(dm, "known_ids") else None
        if known is None or not len(ids):
            return ids
        gone = dm.get_removed()
        removed = np.isin(ids, gone) if len(gone) else np.zeros(len(ids), dtype=bool)
        for mask, why in ((removed, "were removed before"),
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
        ancestors' (the tree itself counts the rows it keeps). With `y` (new targets) every
        row of a leaf moves to its new class: a leaf that keeps only its selected rows cannot
        know a row's class otherwise. The weights of the changed nodes follow their counts
        per class. Returns the ids of the rows the tree did not keep that were found."""
        dm = self.data_manager
        if not hasattr(dm, "chunk_rows") or not tree.tree or not len(ids):
            return ids[:0]
        held = self._held_ids(tree)
        unheld_mask = ~np.isin(ids, held)
        if y is None and not unheld_mask.any():
            return ids[:0]
        if y is not None:
            unheld_mask = np.ones(len(ids), dtype=bool)
        unheld = ids[unheld_mask]
        leaves = [(i, n) for i, n in enumerate(tree.tree[0]) if n is not None]
        ind, owner, labels, weights = dm.chunk_rows([n.chunk_node_id for _, n in leaves])
        hit = np.isin(ind, unheld)
        if not hit.any():
            return ids[:0]
        per_class = labels is not None and tree.is_classification
        found = np.setdiff1d(ind[hit], held) if y is not None else ind[hit]
        if y is not None and not per_class:
            return found  # a new target changes no count
        rows = pd.DataFrame({"leaf": owner[hit],
                             "cls": labels[hit] if per_class else 0,
                             "w": weights[hit] if weights is not None else 1.0})
        changes = [(rows, -1)]
        if y is not None and per_class:
            new_y = pd.Series(np.asarray(y, dtype=object)[unheld_mask],
                              index=pd.Index(unheld, dtype=object))
            moved = rows.assign(cls=new_y.reindex(pd.Index(ind[hit], dtype=object)).to_numpy())
            changes.append((moved, 1))
        class_of = None
        if per_class:
            class_of = pd.Series(labels, index=pd.Index(ind, dtype=object))
            class_of = class_of[~class_of.index.duplicated(keep="last")]
        leaf_index = [i for i, _ in leaves]
        for frame, sign in changes:
            grouped = frame.groupby(["leaf", "cls"], sort=True).agg(n=("w", "size"), w=("w", "sum"))
            for (leaf_pos, cls), delta in grouped.iterrows():
                self._shift_node_counts(tree, leaf_index[int(leaf_pos)], cls if per_class else None,
                                        sign * int(delta["n"]), sign * float(delta["w"]),
                                        weights is not None, class_of)
        return found

    @staticmethod
    def _shift_node_counts(tree, index, cls, dn, dw, weighted, class_of):
        """Adds `dn` rows (sample weight `dw`) of class `cls` to leaf `index` and every
        ancestor; each node's weights of that class are scaled with its count."""
        level = 0
        while level < len(tree.tree) and index < len(tree.tree[level]):
            node = tree.tree[level][index]
            if node is None:
                break
            old = _count_of(node.n_represents, cls)
            node.n_represents = _add_count(node.n_represents, cls, dn)
            new = _count_of(node.n_represents, cls)
            node.sum_orig_weights = _add_count(node.sum_orig_weights, cls,
                                               dw if weighted else dn)
            if old > 0 and new != old and node.indexes is not None and len(node.indexes):
                w = np.asarray(node.weights, dtype=float).copy()
                mask = np.ones(len(w), dtype=bool) if cls is None else \
                    (class_of.reindex(pd.Index(np.asarray(node.indexes), dtype=object))
                     .to_numpy() == cls)
                w[mask] *= new / old
                node.weights = w
            level += 1
            index //= tree.leaf_factor

    @_doc
    def filter_out_samples(self, filter_function, force_resample_all=None,
                           force_sensitivity_recalc=None, force_do_nothing=False):
        """Remove every sample a function picks; the nodes built from them are recomputed.

        Parameters
        ----------
        filter_function : callable
            (indices, X, y, props) -> the indices to remove; called on the stored samples.
        {{maintenance_options}}

        Raises
        ------
        TypeError
            When `filter_function` is not callable.
        RuntimeError
            When the service has no built tree.
        """
        if not callable(filter_function):
            raise TypeError("filter_function must be callable (indices, X, y, props) -> indices")
        self._requires_tree()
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

        def checked(ind, X, y, props):
            if len(removed) and ind is not None:
                # samples removed before are not shown again
                keep = ~np.isin(np.asarray(ind), removed)
                if not keep.all():
                    ind, X, y, props = (None if v is None else take_rows(v, keep)
                                        for v in (ind, X, y, props))
            picked = filter_function(ind, X, y, props)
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

        A sample that no coreset selected (its features are not stored) changes class in the
        represented counts of its leaf and the nodes above it; the coresets stay as they are.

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
            service's data or was removed, or a target is missing.
        RuntimeError
            When the service has no built tree.
        """
        self._requires_tree()
        ids = self._checked_ids(indices, "update the targets of")
        y = np.asarray(y)
        if y.ndim == 0:
            raise TypeError("Argument 'y' must hold one value per sample id, got a single value")
        if len(y) != len(ids):
            raise ValueError(f"Argument 'y' holds {len(y)} value{'' if len(y) == 1 else 's'} "
                             f"for {len(ids)} sample id{'' if len(ids) == 1 else 's'}")
        if len(pd.unique(pd.Series(ids, dtype=object))) != len(ids):
            raise ValueError("update_targets: the sample ids repeat")
        self._check_new_targets(y)
        for tree in self.trees:
            # Rows the tree did not keep move to their new classes here; the tree recomputes
            # the nodes of the rows it holds.
            moved = self._shift_unheld_rows(tree, ids, y=y)
            keep = ~np.isin(ids, moved)
            if keep.any():
                tree.update_targets(ids[keep], y[keep], force_resample_all,
                                    force_sensitivity_recalc, bool(force_do_nothing))
            self._settle_counts(tree, force_resample_all, force_sensitivity_recalc,
                                force_do_nothing)
        if hasattr(self.data_manager, "set_chunk_row_labels"):
            self.data_manager.set_chunk_row_labels(ids, y)

    def _check_new_targets(self, y):
        """New targets pass the checks of the build's targets."""
        dm = self.data_manager
        check = getattr(dm, "_check_target", None)
        if check is not None:
            check(pd.Series(y))

    @_doc
    def update_features(self, indices, X, feature_names=None, force_resample_all=None,
                        force_sensitivity_recalc=None, force_do_nothing=False):
        """Replace the features of samples; the nodes built from them are recomputed.

        Parameters
        ----------
        indices : array-like of int
            The sample indices.
        X : array-like or pandas.DataFrame
            The new features, one row per index: all features in the data's order, or those of
            `feature_names` (a frame's columns name them when `feature_names` is None).
        feature_names : list of str, default=None
            The features that `X` holds.
        {{maintenance_options}}

        Raises
        ------
        ValueError
            When a feature name is unknown or `X` does not hold one row per index.
        RuntimeError
            When the service has no built tree.
        """
        self._requires_tree()
        ids = self._checked_ids(indices, "update the features of")
        self._check_stored(ids)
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

    # ------------------------------------------------------------ explanation and views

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
        lines = tree.to_string().split("\n")
        for i, text in enumerate(lines):
            if text.startswith("idxs_buffer="):
                ids = None if buffer is None else buffer.build_indexes
                rows = "unknown" if ids is None else f"{len(ids):,}"
                lines[i] = f"buffer rows={rows} (fewer than a chunk; built with the next data)"
        return "\n".join(lines)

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

    # ------------------------------------------------------------ rows in the model's form

    def _to_stored(self, X):
        """Rows given by the user (a data frame with the feature columns, or an array in the
        feature order) in the form the data manager stores them."""
        return self.data_manager.encode_rows(X)

    def _user_rows_as_frame(self, X, feature_names):
        """An array of values in the user's form (text categories, dates) as a frame of the
        features it holds, so that it is encoded like a frame; numeric arrays stay."""
        if isinstance(X, pd.DataFrame) or not hasattr(self.data_manager, "features_cols"):
            return X
        arr = np.asarray(X)
        if arr.dtype.kind not in "OUSMm":
            return X
        arr = arr.reshape(len(arr), -1) if arr.ndim != 2 else arr
        names = list(feature_names) if feature_names is not None \
            else list(self.data_manager.features_cols)
        if arr.shape[1] != len(names):
            return X
        return pd.DataFrame(arr, columns=names).infer_objects()

    def _columns_to_stored(self, df, names):
        """Stored values of some feature columns of a frame: the other features are filled
        with gaps for the encoding and left out of the result."""
        dm = self.data_manager
        cols = list(dm.features_cols)
        unknown = [n for n in names if n not in cols]
        if unknown:
            raise ValueError(f"Unknown feature names: {unknown}")
        full = pd.DataFrame({c: (df[c].to_numpy() if c in names else np.full(len(df), np.nan))
                             for c in cols})
        # a category the data has not held yet is learned, as a partial build would
        encode = getattr(dm, "_encode_frame", dm.encode_rows)
        return encode(full)[:, [cols.index(n) for n in names]]

    def auto_preprocessing(self, X, sparse_threshold=0.01):
        """Rows in the form the service's model was trained on.

        The data manager encodes the rows (categories, booleans, dates), then the preprocessing of the
        last training is applied (one-hot columns, gaps filled, for the "auto" stage).

        Parameters
        ----------
        X : pandas.DataFrame or array-like
            Rows in the user's form, with the feature columns of the build.
        sparse_threshold : float, default=0.01
            The result becomes a sparse matrix when the share of non-zero cells is below this;
            None keeps it dense.

        Returns
        -------
        X : numpy.ndarray or scipy.sparse matrix
            The encoded rows.

        Raises
        ------
        ValueError
            When a feature column of the build is missing.
        """
        info = self.preprocessing_info or {}
        layout = info.get("layout")
        if layout is None:
            return self._to_stored(X)
        out = self.data_manager.transform_for_model(X, layout)
        return _maybe_sparse(out, sparse_threshold) if isinstance(out, np.ndarray) else out

    def _prepare_encoded_data(self, X, y, weights, params, calc_replacements=False, model=None,
                              model_params=None, **kwargs):
        """Encodes coreset rows for training with the data manager's layout of the
        preprocessing stage ("auto": one-hot columns and gaps filled; "user": the user's
        columns), or with the layout of `preprocessing_params` when that was fitted before, so
        later rows match. Without a stage the rows stay as stored.

        For a classifier the class labels become codes 0 .. k-1 (the model libraries want
        them so); the labels are kept in the result's "classes". Rows of a class the fitted
        labels do not hold are left out (the first item of "data" lists the rows kept)."""
        prep = kwargs.get("preprocessing_params")
        prep = prep if isinstance(prep, PreprocessingParams) else None
        if prep is not None and prep.is_fitted:
            stage, layout = prep.stage, prep.layout
        else:
            stage = (params or {}).get("preprocessing_stage")
            layout = None
        info = PreprocessingParams.from_dict(prep.to_dict() if prep is not None else None)
        rows = np.arange(X.shape[0] if hasattr(X, "shape") else len(X))
        if not len(rows):
            # every model class is refused empty data (some libraries would fit on nothing)
            raise ValueError(f"Can't fit on empty data! Check that the coreset contains data. "
                             f"Given X: {np.asarray(X)} with shape: {np.shape(X)}")
        if y is not None and self._encodes_labels(model):
            if info.classes is None:
                info.classes = _class_labels(y)
            y, keep = _label_codes(y, info.classes)
            if not keep.all():
                rows = np.flatnonzero(keep)
                X, y = take_rows(X, rows), y[rows]
                weights = take_rows(weights, rows)
        result = {"model_params": model_params}
        if stage not in ("auto", "user"):
            info.stage = stage
            result.update(data=(rows, X, y, weights), preprocessing_info=info.to_dict())
            return result
        dm = self.data_manager
        if layout is None:
            layout = dm.model_layout(stage, info)
        encoded = dm.transform_for_model(X, layout, encoded=True)
        if isinstance(encoded, np.ndarray):
            encoded = _maybe_sparse(encoded, kwargs.get("sparse_threshold"))
        info.stage, info.layout = stage, layout
        result.update(data=(rows, encoded, y, weights), preprocessing_info=info.to_dict())
        return result

    def _encodes_labels(self, model=None):
        """Whether targets reach the model as class codes: a classification service training
        a classifier."""
        if not self.is_classification:
            return False
        return _is_classifier(model if model is not None else getattr(self, "model_cls", None))

    @property
    def classes_(self):
        """The class labels of the trained classifier, in the order of the columns of
        `predict_proba` (None before `fit`, or for a model that is not a classifier)."""
        classes = (self.preprocessing_info or {}).get("classes")
        return None if classes is None else np.asarray(classes)

    def _decode_labels(self, codes):
        classes = self.classes_
        if classes is None:
            return codes
        codes = np.asarray(codes)
        if codes.dtype.kind == "f":
            codes = codes.astype(np.int64)
        return classes[codes]

    def _apply_auto_processing(self, ind, X, w=None, sparse_threshold=0, calc_replacements=False,
                               allow_drop_rows=False):
        """Missing cells filled with the column mean (0 for a column with no value), rows kept.

        Returns (result, replacements, removed_rows): result has "X_processed", "ind_processed"
        and "w_processed"; replacements are the per-column fill values; removed_rows is empty.
        """
        X = np.asarray(X, dtype=float)
        filled = X.copy()
        with np.errstate(all="ignore"):
            means = np.nanmean(X, axis=0) if X.size else np.zeros(X.shape[1:])
        means = np.where(np.isnan(means), 0.0, means)
        rows, cols = np.nonzero(np.isnan(filled))
        filled[rows, cols] = means[cols]
        result = {"X_processed": filled, "ind_processed": np.asarray(ind), "w_processed": w}
        return result, means, np.zeros(0, dtype=np.intp)

    # ------------------------------------------------------------ training and prediction

    @_doc
    def fit(self, tree_idx=0, level=0, seq_from=None, seq_to=None, model=None,
            preprocessing_stage=None, sparse_threshold=0.01, model_fit_params=None,
            **model_params):
        """Train a model on the coreset of one tree level.

        Parameters
        ----------
        tree_idx : int, default=0
            The tree whose coreset is used.
        level : int, default=0
            The tree level (see `get_coreset`).
        seq_from, seq_to : object, default=None
            A sequence range to train on.
        model : estimator, default=None
            An unfitted model with the scikit-learn interface; None makes one of the service's
            model class with `model_params`.
            Its `fit` must take `sample_weight` (TypeError otherwise).
        preprocessing_stage : {"auto", "user"}, default=None
            "auto": one-hot columns and gaps filled; "user": the data as stored. None takes
            "user" for CatBoost models and "auto" for the others.
        {{model_options}}

        Returns
        -------
        model : estimator
            The trained model; the service keeps it for `predict` and `save`.

        {{tree_raises}}
        """
        tree_idx = self._check_tree_idx(tree_idx)
        self._check_weighted_model(model)
        stage = self._get_default_preprocessing_stage(preprocessing_stage, model)
        self._print_model_warning(model)
        params = {"level": level, "preprocessing_stage": stage}
        if seq_from is not None:
            params["seq_from"] = seq_from
        if seq_to is not None:
            params["seq_to"] = seq_to
        return self._fit(tree_idx, model=model, model_params=model_params or None,
                         coreset_params=self._tree_coreset_params(tree_idx),
                         sparse_threshold=float(sparse_threshold),
                         model_fit_params=model_fit_params, **params)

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
        return self._decode_labels(self._predict(self.auto_preprocessing(X, sparse_threshold=None)))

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
        """
        self._require_model()
        return self._predict_proba(self.auto_preprocessing(X, sparse_threshold=None))

    def _get_default_preprocessing_stage(self, preprocessing_stage=None, model=None):
        """The stage given, else "user" for CatBoost models and "auto" for every other."""
        if preprocessing_stage is not None:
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

    # ---- validation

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
                    model_fit_params, params):
        """A model trained on `rows` of a coreset through the service's training step; the
        service's own model stays as it was."""
        from sklearn.base import clone

        X = take_rows(coreset["X"], rows)
        y = take_rows(coreset.get("y"), rows)
        w = take_rows(coreset["w"], rows)
        params = dict(params, preprocessing_stage=stage)
        enc = self._prepare_encoded_data(X, y, w, params, model=model)
        _, Xe, ye, we = enc["data"]
        trained = self._fit_internal(Xe, ye, we, model=None if model is None else clone(model),
                                     params=params, preprocessing_info=enc["preprocessing_info"],
                                     sparse_threshold=float(sparse_threshold),
                                     model_fit_params=model_fit_params, **(model_params or {}))
        return trained, enc["preprocessing_info"]

    def _score(self, model, info, X, y, scoring, w=None):
        """The score of `model` on coreset rows, each row counting with its coreset weight
        (so the score stands for the data the rows represent). Class labels are scored as
        the codes the model was trained on; a label it never saw counts as wrong."""
        from sklearn.metrics import check_scoring

        layout = (info or {}).get("layout")
        if layout is not None:
            X = self.data_manager.transform_for_model(X, layout, encoded=True)
        classes = (info or {}).get("classes")
        if classes is not None and y is not None:
            y, _ = _label_codes(y, classes)
        scorer = check_scoring(model, scoring=scoring)
        if w is None or not _takes_sample_weight(scorer):
            return float(scorer(model, X, y))
        return float(scorer(model, X, y, sample_weight=np.asarray(w, dtype=float)))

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
            Number of folds.

        Returns
        -------
        scores : list of float
            One score per fold.
        models : list of estimator
            With `return_model`: one trained model per fold (returned as a pair with `scores`).

        {{tree_raises}}
        """
        from sklearn.model_selection import KFold

        tree_idx, level, stage = self._validation_setup(tree_idx, level, model,
                                                        preprocessing_stage)
        coreset, params = self._validation_coreset(tree_idx, level, model, model_params)
        n = len(coreset["w"])
        scores, models = [], []
        splitter = KFold(n_splits=n_splits, shuffle=True, random_state=self._seed() or 0)
        for train, val in splitter.split(np.arange(n)):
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
            The share of the coreset held out.

        {{single_score_result}}
        """
        from sklearn.model_selection import train_test_split

        tree_idx, level, stage = self._validation_setup(tree_idx, level, model,
                                                        preprocessing_stage)
        coreset, params = self._validation_coreset(tree_idx, level, model, model_params)
        train, val = train_test_split(np.arange(len(coreset["w"])),
                                      test_size=float(validation_size),
                                      random_state=self._seed() or 0)
        trained, info = self._train_copy(tree_idx, coreset, train, model, model_params, stage,
                                         sparse_threshold, model_fit_params, params)
        score = self._score(trained, info, take_rows(coreset["X"], val),
                            take_rows(coreset.get("y"), val), scoring,
                            w=take_rows(coreset["w"], val))
        if verbose:
            print(f"hold-out score {score}")
        return ([score], [trained]) if return_model else [score]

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
            The tree level; None takes the best level.
        validation_method : str, default="cross validation"
            "cross validation", "hold-out validation" or "seq-dependent validation".
        model : estimator, default=None
            An unfitted model; None makes one of the service's model class.
        model_fit_params : dict, default=None
            Keyword arguments of the model's `fit`.
        scoring : str or callable, default=None
            A scikit-learn scorer name or a callable (model, X, y) -> float.
        refit : bool, default=True
            Train the service's model with the best setting on its tree's coreset and return it.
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
            Accepted for compatibility; the combinations run one after another.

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
            When `validation_method` is unknown.
        RuntimeError
            When the service has no built tree.
        """
        import warnings

        from sklearn.exceptions import FitFailedWarning
        from sklearn.model_selection import ParameterGrid

        self._requires_tree()
        self._check_weighted_model(model)
        if validation_method not in ("cross validation", "hold-out validation",
                                     "seq-dependent validation"):
            raise ValueError(f"Unknown validation_method: {validation_method}")
        trees = list(range(len(self.trees))) if tree_indices is None else list(tree_indices)
        common = dict(level=level, model=model, model_fit_params=model_fit_params,
                      scoring=scoring, preprocessing_stage=preprocessing_stage,
                      sparse_threshold=sparse_threshold)
        rows = []
        for tree_idx in trees:
            for combo in ParameterGrid(param_grid):
                try:
                    if validation_method == "cross validation":
                        scores = CoresetTreeService.cross_validate(
                            self, tree_idx=tree_idx, **common, **combo)
                    elif validation_method == "hold-out validation":
                        scores = CoresetTreeService.holdout_validate(
                            self, tree_idx=tree_idx, validation_size=validation_size, **common,
                            **combo)
                    else:
                        scores = CoresetTreeService.seq_dependent_validate(
                            self, tree_idx=tree_idx, seq_train_from=seq_train_from,
                            seq_train_to=seq_train_to, seq_validate_from=seq_validate_from,
                            seq_validate_to=seq_validate_to, **common, **combo)
                except Exception as exc:
                    if isinstance(error_score, str) and error_score == "raise":
                        raise
                    warnings.warn(f"Training failed for {combo}: {exc}", FitFailedWarning)
                    scores = [error_score]
                for fold, score in enumerate(scores):
                    rows.append({"tree_idx": tree_idx, "params": combo, "fold": fold,
                                 "score": score})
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
        # the outside fit: a subclass's own fit would record its settings again
        fitted = CoresetTreeService.fit(self, tree_idx=best_tree,
                                        level=self._level_or_best(best_tree, level), model=model,
                                        preprocessing_stage=preprocessing_stage,
                                        sparse_threshold=sparse_threshold,
                                        model_fit_params=model_fit_params, **best_params)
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
            See `get_coreset`.
        sparse_threshold : float, default=0.01
            See `get_coreset`.
        validation_size : float, default=0.2
            The held-out share for hold-out validation.
        seq_train_from, seq_train_to, seq_validate_from, seq_validate_to : object, default=None
            The sequence ranges of seq-dependent validation.
        inverse_class_weight : bool, default=True
            See `get_coreset`.
        as_df : bool, default=True
            Return the features as a data frame.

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
                  inverse_class_weight=inverse_class_weight)
        rng_seed = self._seed() or 0
        if validation_method == "seq-dependent validation":
            train = self._get_tree_coreset(seq_from=seq_train_from, seq_to=seq_train_to, **kw)
            val = self._get_tree_coreset(seq_from=seq_validate_from, seq_to=seq_validate_to, **kw)
            parts = [(train, np.arange(len(train["w"])), val, np.arange(len(val["w"])))]
        else:
            cs = self._get_tree_coreset(**kw)
            n = len(cs["w"])
            if validation_method == "cross validation":
                from sklearn.model_selection import KFold

                splits = KFold(n_splits=5, shuffle=True, random_state=rng_seed).split(np.arange(n))
            else:
                from sklearn.model_selection import train_test_split

                splits = [train_test_split(np.arange(n), test_size=validation_size,
                                           random_state=rng_seed)]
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

    # ------------------------------------------------------------ save and load

    def _service_state(self):
        functions = {}
        for name in ("node_train_function", "node_metadata_func", "chunk_by", "model_cls"):
            value = getattr(self, name, None)
            if name == "model_cls" and not self.user_set_model:
                continue
            if value is None or (name == "chunk_by" and not callable(value)):
                continue
            ref = svc_helpers.function_reference(value)
            if ref is None:
                user_warning(f"{name} ({value!r}) cannot be saved: only functions and classes "
                             "that can be imported by name can; give it again after loading.")
            functions[name] = ref
        return {"tree_purposes": list(self._tree_purposes), "save_all": self.save_all,
                "preprocessing_info": self.preprocessing_info,
                "build_w_estimation": bool(getattr(self, "build_w_estimation", False)),
                "functions": functions}

    def _trees_state(self, allow_pickle=False):
        # Kept here, not in the JSON parameters file, so per-class keys keep their types.
        return {"data_tuning": self.data_tuning.to_dict(), "trees": [{"tree_data": t.get_tree_data(allow_pickle=allow_pickle),
                           "chunk_size": t.chunk_size, "coreset_size": t.coreset_size,
                           "is_mutable_coreset_size": t.is_mutable_coreset_size,
                           "buffer_sample_weight": t.buffer_sample_weight,
                           "default_coreset_size": t.default_coreset_size,
                           "sample_params": t.sample_params.to_dict()}
                          for t in self.trees]}

    def save(self, dir_path=None, name=None, override=False):
        """Save the service into a directory, local or in a cloud store.

        The directory holds the parameters, the trees, the pickled model and the data manager's files
        (the SQLite database). The parameters file is written last, so an interrupted save is never
        taken for a service.

        Parameters
        ----------
        dir_path : str or path, default=None
            The parent directory; None takes the working directory, then the configured
            "dir_path".
        name : str, default=None
            The directory's name; None takes the class name in lower case. Without `override` the
            UTC time is appended.
        override : bool, default=False
            Save under `name` itself, replacing the files of an earlier save there (other files
            are left alone).

        Returns
        -------
        path : str
            The saved directory, for `load`.

        Raises
        ------
        TypeError
            When `name` is not text.
        ValueError
            When `name` is not a plain directory name, `dir_path` is a file, or no directory is
            given or configured.
        """
        if name is not None and not isinstance(name, str):
            raise TypeError(f"Argument 'name' has incorrect type (expected str, got "
                            f"{type(name).__name__})")
        name = name or self._get_save_name()
        if name in (".", "..") or any(c in name for c in "/\\\0"):
            raise ValueError(f"`name` must be a plain directory name, got {name!r}")
        router = self.depot_router
        parent = dir_path or self.working_directory
        if not parent:
            from quilmarest.configuration import QuilmarestConfiguration

            parent = QuilmarestConfiguration().get_param_str("dir_path")
        if not parent:
            raise ValueError("Cannot resolve where to save: give `dir_path` (the service has no "
                             "working directory and no configured dir_path)")
        parent = os.fspath(parent)
        if router.exists(parent) and not router.is_dir(parent):
            raise ValueError(f"Cannot save into {parent}: it is a file, not a directory")
        router.mkdir(parent, parents=True, exist_ok=True)
        if override:
            target = router.joinpath(parent, name)
        else:
            target = self._fresh_save_dir(router, parent, name)
        os.makedirs(str(self._cache_dir), exist_ok=True)
        stage_root = tempfile.mkdtemp(prefix="save_", dir=str(self._cache_dir))
        try:
            staged = self._stage_save(stage_root, os.path.basename(_strip(target)))
            written = _saved_files(staged)
            _publish(router, staged, target, written, override)
        finally:
            shutil.rmtree(stage_root, ignore_errors=True)
        return target

    @staticmethod
    def _fresh_save_dir(router, parent, name):
        now = datetime.now(timezone.utc)
        target = router.joinpath(parent, f"{name}_{now.strftime('%Y%m%d_%H%M%S')}")
        if router.exists(target):
            # A second save within the same second: the microseconds keep the names apart
            # and sort after the plain name, so loading picks the newest.
            target = router.joinpath(parent, f"{name}_{now.strftime('%Y%m%d_%H%M%S_%f')}")
            while router.exists(target):
                now = datetime.now(timezone.utc)
                target = router.joinpath(parent, f"{name}_{now.strftime('%Y%m%d_%H%M%S_%f')}")
        return target

    def _stage_save(self, stage_root, dir_name):
        """Writes the whole service into a local directory `stage_root/dir_name`."""
        import json

        service_params = {"tree_params": [t.get_params() for t in self.trees],
                          "service_state": self._service_state()}
        per_purpose = isinstance(self.params.get("coreset_params"), dict)
        staged = self._save(stage_root, name=dir_name, override=True,
                            service_params=service_params, is_tree=per_purpose)
        state = self._trees_state()
        # Node models (`node_train_function`) are pickled beside the trees' state.
        models = [(entry["tree_data"] or {}).pop("models", None) or []
                  for entry in state["trees"]]
        if any(models):
            import joblib

            joblib.dump(models, os.path.join(staged, NODE_MODELS_FILE))
        with open(os.path.join(staged, TREES_FILE), "wb") as f:
            f.write(svc_helpers.state_to_bytes(state))
        # The list of the files of this save, so a later save over it replaces exactly them.
        path = os.path.join(staged, PARAMS_FILE)
        with open(path) as f:
            saved = json.load(f)
        saved["saved_files"] = _saved_files(staged)
        with open(path, "w") as f:
            json.dump(saved, f, indent=2)
        return staged

    @classmethod
    def load(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        """Load a saved service.

        The saved model is unpickled: load only services you trust.

        Parameters
        ----------
        dir_path : str or path
            The directory `save` returned, or the directory it saved under (with `name`), local
            or in a cloud store.
        name : str, default=None
            The saved name; the newest save of that name under `dir_path` is taken.
        data_manager : DataManagerBase, default=None
            A data manager that holds the service's samples, used instead of loading the saved
            one.
        working_directory : str or path, default=None
            The loaded service's working directory; None takes the saved one when it exists, else
            the configured or current directory.

        Returns
        -------
        service : CoresetTreeService
            The service, with its trees, data and model.

        Raises
        ------
        FileNotFoundError
            When no saved service is found there.
        """
        from quilmarest.data.storage.depot_router import StorageManager

        router = StorageManager()
        dir_path = os.fspath(dir_path)
        if name is None and router.exists(router.joinpath(dir_path, PARAMS_FILE)):
            load_dir = dir_path
        else:
            load_dir = cls._resolve_load_dir(dir_path, name, router)
        params_path = router.joinpath(load_dir, PARAMS_FILE)
        if not router.exists(params_path):
            raise FileNotFoundError(f"No saved {cls.__name__} at {load_dir} "
                                    f"({PARAMS_FILE} not found)")
        local_root = None
        try:
            if router.is_local(load_dir):
                local_dir = load_dir
            else:
                # The data manager and the model read local files: bring the saved files here.
                import json

                listed = json.load(router.read_bytes(params_path)).get("saved_files")
                local_root = tempfile.mkdtemp(prefix="load_")
                local_dir = os.path.join(local_root, router.name(_strip(load_dir)))
                os.makedirs(local_dir)
                names = listed or [router.name(e) for e in router.iterdir(load_dir)]
                for fname in names:
                    router.storage_to_local(router.joinpath(load_dir, fname),
                                            os.path.join(local_dir, fname))
            token = _EXACT_LOAD_DIR.set(os.path.normpath(local_dir))
            try:
                parent, base = os.path.split(os.path.normpath(local_dir))
                return cls._load(parent, base, data_manager=data_manager,
                                 working_directory=working_directory)
            finally:
                _EXACT_LOAD_DIR.reset(token)
        finally:
            if local_root is not None:
                shutil.rmtree(local_root, ignore_errors=True)

    @classmethod
    def _load_params(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        params, load_dir = super()._load_params(dir_path, name, data_manager=data_manager,
                                                working_directory=working_directory)
        class_params = params["class_params"]
        manager = class_params.get("data_manager")
        if class_params.get("data_params") is None and \
                getattr(manager, "data_params", None) is not None:
            # The restored manager keeps its data parameters (sequence column, target): a
            # service that fills in defaults for missing ones would replace them.
            class_params["data_params"] = manager.data_params
        return params, load_dir

    @classmethod
    def _resolve_load_dir(cls, dir_path, name=None, depot_router=None):
        exact = _EXACT_LOAD_DIR.get()
        if exact is not None and name is not None and \
                os.path.normpath(os.path.join(os.fspath(dir_path), name)) == exact:
            return exact
        if depot_router is None:
            return super()._resolve_load_dir(dir_path, name)
        return super()._resolve_load_dir(dir_path, name, depot_router)

    def _post_load(self, load_dir):
        params = self.service_params or {}
        state = params.get("service_state") or {}
        self._save_all = bool(state.get("save_all", False))
        self.preprocessing_info = state.get("preprocessing_info")
        if state.get("build_w_estimation"):
            self.build_w_estimation = True
        from quilmarest.data.utils import deserialize_function

        for key, ref in (state.get("functions") or {}).items():
            if ref is None:
                continue
            value = deserialize_function(ref)
            setattr(self, key, value)
            if key == "model_cls":
                self.user_set_model = True
        path = os.path.join(str(load_dir), TREES_FILE)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            saved = svc_helpers.state_from_bytes(f.read())
        models_path = os.path.join(str(load_dir), NODE_MODELS_FILE)
        if os.path.isfile(models_path):
            import joblib

            # a pickle, like the service's model: load only services you trust
            for entry, models in zip(saved["trees"], joblib.load(models_path)):
                if entry.get("tree_data") is not None:
                    entry["tree_data"]["models"] = models
        if saved.get("data_tuning") is not None:
            self.data_tuning = type(self.data_tuning)(**saved["data_tuning"])
        purposes = state.get("tree_purposes") or ["training"] * len(saved["trees"])
        self._trees_from_state(saved, purposes, params.get("tree_params") or [])
        return None

    def _trees_from_state(self, saved, purposes, sample_params):
        """The service's trees made again from their saved state (`_trees_state`)."""
        trees = []
        for entry, purpose, sp in zip(saved["trees"], purposes, sample_params):
            sp = _restore_class_keys(sp, entry.get("sample_params"))
            tree = self._make_tree(sp, purpose, tree_data=entry["tree_data"])
            tree.chunk_size = entry.get("chunk_size")
            if entry.get("coreset_size") is not None:
                tree.coreset_size = entry["coreset_size"]
            if entry.get("is_mutable_coreset_size") is not None:
                tree.is_mutable_coreset_size = entry["is_mutable_coreset_size"]
            tree.buffer_sample_weight = entry.get("buffer_sample_weight")
            tree.default_coreset_size = bool(entry.get("default_coreset_size", False))
            trees.append(tree)
        self.trees, self._tree_purposes = trees, list(purposes[:len(trees)])


# ---------------------------------------------------------------- module helpers

def svc_helpers_is_dataset(value):
    from quilmarest.data import helpers as data_helpers

    return data_helpers.is_dataset(value)


def _zip_longest(a, b):
    import itertools

    return itertools.zip_longest(a, b if b is not None else [])


@contextlib.contextmanager
def _attributes(obj, **values):
    """Attributes of `obj` set for the time of a `with` block (only those it has)."""
    saved = {k: getattr(obj, k) for k in values if hasattr(obj, k)}
    for key in saved:
        setattr(obj, key, values[key])
    try:
        yield obj
    finally:
        for key, value in saved.items():
            setattr(obj, key, value)


def _maybe_sparse(X, sparse_threshold):
    """`X` as a sparse matrix when its share of non-zero cells is below `sparse_threshold`."""
    if sparse_threshold is None or not isinstance(X, np.ndarray) or not X.size:
        return X
    if np.count_nonzero(X) / X.size < float(sparse_threshold):
        from scipy import sparse

        return sparse.csr_matrix(X)
    return X


def _confidence_score(X, model):
    """The highest class probability the model gives the sample."""
    return float(np.max(model.predict_proba(X)))


def _likelihood_score(X, model):
    """The model's likelihood of the sample (its log-likelihood turned back), at most 1."""
    return float(min(1.0, np.exp(np.mean(model.score_samples(X)))))


def _recorded_dtypes(frame, columns):
    """The raw rows with the column types recorded when they were taken in (a store may
    keep booleans as numbers and date-times as text); a column that does not convert stays
    as it is."""
    if not columns:
        return frame
    frame = frame.copy()
    for col in columns:
        name, dtype = getattr(col, "name", None), getattr(col, "dtype", None)
        if name not in frame.columns or not dtype or str(frame[name].dtype) == dtype:
            continue
        values = frame[name]
        try:
            if dtype.startswith("datetime64"):
                converted = pd.to_datetime(values, utc="UTC" in dtype or "tz" in dtype)
                converted = converted.astype(dtype)
            elif dtype == "bool" and values.notna().all():
                converted = values.astype(int).astype(bool)
            elif dtype != "bool":
                converted = values.astype(dtype)
            else:
                continue
        except (TypeError, ValueError):
            continue
        frame[name] = converted
    return frame


def _sum_counts(a, b):
    """Two counts (numbers, or per class) added."""
    if isinstance(a, dict) or isinstance(b, dict):
        out = dict(a or {})
        for k, v in (b or {}).items():
            out[k] = out.get(k, 0) + v
        return out
    return (a or 0) + (b or 0)


def _same_counts(a, b):
    if isinstance(a, dict) or isinstance(b, dict):
        a, b = a or {}, b or {}
        return all(a.get(k, 0) == b.get(k, 0) for k in set(a) | set(b))
    return a == b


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


def _is_classifier(model):
    """Whether a model (an instance or a class) is a classifier."""
    if model is None:
        return False
    if isinstance(model, type):
        if getattr(model, "_estimator_type", None) == "classifier":
            return True
        return model.__name__.endswith("Classifier")
    from sklearn.base import is_classifier

    try:
        return bool(is_classifier(model))
    except Exception:
        return type(model).__name__.endswith("Classifier")


def _class_labels(y):
    """The distinct labels of `y` in ascending order, as plain scalars (labels of mixed types
    are ordered by their type name, then their value)."""
    values = pd.unique(pd.Series(np.asarray(y).ravel()))
    try:
        ordered = sorted(values)
    except TypeError:
        ordered = sorted(values, key=lambda v: (type(v).__name__, v))
    return [json_scalar(v) for v in ordered]


def _label_codes(y, classes):
    """(codes of `y` in `classes`, mask of the rows whose label is one of them)."""
    codes = pd.Index(classes, dtype=object).get_indexer(
        pd.Series(np.asarray(y).ravel(), dtype=object))
    codes = np.asarray(codes, dtype=np.int64)
    return codes, codes >= 0


def _takes_sample_weight(scorer):
    """Whether a scorer (a scikit-learn scorer or the caller's callable) takes
    `sample_weight`."""
    from sklearn.metrics._scorer import _BaseScorer

    if isinstance(scorer, _BaseScorer):
        return True
    try:
        inspect.signature(scorer)
    except (TypeError, ValueError):
        return False
    return _takes_keyword(scorer, "sample_weight")


def _takes_keyword(fn, name):
    """Whether `fn` takes the keyword `name` (by name or through **kwargs); a callable
    without a readable signature is taken to."""
    try:
        params = inspect.signature(fn).parameters
    except (TypeError, ValueError):
        return True
    return name in params or any(p.kind is p.VAR_KEYWORD for p in params.values())


def _ids(indices):
    ids = np.asarray(indices)
    return ids.ravel() if ids.ndim > 1 else ids


def _same_key(a, b):
    if a is b:
        return True
    try:
        if pd.isna(a) and pd.isna(b):
            return True
    except (TypeError, ValueError):
        pass
    try:
        return bool(a == b)
    except (TypeError, ValueError):
        return False


def _strip(path):
    return path.rstrip("/\\")


def _restore_class_keys(sample_params, saved):
    """Per-class sizes come back from JSON with text keys: take the keys of the exactly saved
    copy instead."""
    if saved is None or not hasattr(sample_params, "class_size"):
        return sample_params
    for field in ("class_size", "minimum_size", "sample_all"):
        if hasattr(sample_params, field) and saved.get(field) is not None:
            setattr(sample_params, field, saved[field])
    return sample_params


_SQLITE_SIDE_FILES = ("-wal", "-shm", "-journal")


def _saved_files(staged):
    """The files of a staged save, without the journal files of an SQLite database in it
    (the database is checkpointed into its own file)."""
    names = set(os.listdir(staged))
    return sorted(n for n in names
                  if not any(n.endswith(x) and n[:-len(x)] in names for x in _SQLITE_SIDE_FILES))


def _publish(router, staged, target, written, override):
    """Copies the staged files of a save to `target` through the storage router. The
    parameters file goes last, so a directory is a loadable service only once everything is
    in place; a failed copy into a new directory removes it again. Over an earlier save only
    the files that save listed are replaced or removed."""
    import json

    created = not router.exists(target)
    if override and not created:
        old_params = router.joinpath(target, PARAMS_FILE)
        previous = []
        if router.exists(old_params):
            try:
                previous = json.load(router.read_bytes(old_params)).get("saved_files") or []
            except ValueError:
                previous = []
            # Until the new parameters file is written the directory is no loadable service.
            _remove_file(router, old_params)
        for fname in previous:
            if fname not in written and fname != PARAMS_FILE:
                _remove_file(router, router.joinpath(target, fname))
        # Journal files an earlier load left beside a database would be read with the new one.
        for fname in written:
            for suffix in _SQLITE_SIDE_FILES:
                _remove_file(router, router.joinpath(target, fname + suffix))
    router.mkdir(target, parents=True, exist_ok=True)
    try:
        order = [f for f in written if f != PARAMS_FILE] + [PARAMS_FILE]
        for fname in order:
            router.local_to_storage(os.path.join(staged, fname), router.joinpath(target, fname))
    except BaseException:
        if created:
            try:
                router.remove_dir(target)
            except Exception:
                pass
        raise


def _remove_file(router, path):
    """Removes one file of an earlier save. Cloud stores offer no single-file removal through
    the router: there the parameters file is emptied (the load then refuses the directory)
    and other files stay; the load reads only the files the parameters file lists."""
    if router.is_local(path):
        if os.path.isfile(path):
            os.remove(path)
    elif path.endswith(PARAMS_FILE):
        router.dump_bytes(b"", path)
