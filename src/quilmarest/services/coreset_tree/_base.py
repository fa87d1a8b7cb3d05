"""The public coreset-tree service: owns the trees, builds and queries them, trains models on
their coresets, maintains them as data changes, and saves and loads the whole service.

This module holds the class itself: its constructor, which sets every piece of state the
concerns share, and the composition of the concern modules beside it:

- `_trees`: the tree class and the settings every concern reads (`TreeStateMixin`)
- `_building`: the build operations and their batches (`BuildMixin`)
- `_queries`: coresets and cleaning samples (`QueryMixin`)
- `_maintenance`: removing, filtering and updating samples, seen marks (`MaintenanceMixin`)
- `_views`: `explain`, `print`, `plot` (`ViewMixin`)
- `_encoding`: rows in the model's form (`EncodingMixin`)
- `_training`: `fit`, `predict`, `predict_proba` (`TrainingMixin`)
- `_validation`: validation, grid search, hyper-parameter tuning data (`ValidationMixin`)
- `_persistence`: `save` and `load` (`PersistenceMixin`)

Below the class, `service_class_doc` and `operation_doc` derive the documentation of the
concrete services and of the mixin operations that hand their calls on to this class.

The concern mixins keep no state and call each other only through the instance, so a concrete
service's own operations (its mixins come before this class) take effect everywhere."""

import collections
import copy as _copy
import inspect
import os
import re

from quilmarest.data import DataManagerT  # noqa: F401
from quilmarest.services._svcbase import CoresetServiceBase
from quilmarest.services.coreset_tree._building import READ_CHUNK_ROWS, BuildMixin  # noqa: F401
from quilmarest.services.coreset_tree._docs import _with_params
from quilmarest.services.coreset_tree._encoding import EncodingMixin
from quilmarest.services.coreset_tree._maintenance import MaintenanceMixin
from quilmarest.services.coreset_tree._persistence import (  # noqa: F401
    NODE_MODELS_FILE, PARAMS_FILE, TREES_FILE, PersistenceMixin)
from quilmarest.services.coreset_tree._queries import QueryMixin
from quilmarest.services.coreset_tree._training import TrainingMixin
from quilmarest.services.coreset_tree._trees import (  # noqa: F401
    PURPOSES, WHOLE_DATA_CHUNK_SIZE, TreeStateMixin, _is_per_purpose, _purposes,
    _service_tree_cls)
from quilmarest.services.coreset_tree._validation import ValidationMixin
from quilmarest.services.coreset_tree._views import ViewMixin

# Share of every chunk kept as a random sample when the service trains models with leaf
# refinement and the caller gives no `chunk_sample_ratio`.
DEFAULT_CHUNK_SAMPLE_RATIO = 0.05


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


class CoresetTreeService(TreeStateMixin, BuildMixin, QueryMixin, MaintenanceMixin, ViewMixin,
                         EncodingMixin, TrainingMixin, ValidationMixin, PersistenceMixin,
                         CoresetServiceBase):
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
        current directory. A relative directory is taken from the current directory once, here.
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
        # The trees and what the concerns keep beside them (the data manager, `params` and the
        # settings above are set by the service base and this constructor).
        self._save_all = False
        self.trees = []
        self._tree_purposes = []
        self.preprocessing_info = None
        self._chunk_keys = collections.deque()

    def __reduce_ex__(self, protocol):
        """A service is not pickled: it works on files, locks and threads of its own process.
        Another process (a spawn, forkserver or loky worker) loads a save of it instead."""
        name = type(self).__name__
        raise TypeError(
            f"a {name} cannot be pickled: it works on files, locks and threads of the process "
            f"that made it. To use it in another process (a multiprocessing 'spawn' or "
            f"'forkserver' worker, a joblib worker), save it and load the save in the worker: "
            f"path = service.save(folder) here, {name}.load(path) there.")


# ---------------------------------------------------------------- documentation of the services
# built on this class


def service_class_doc(summary, extra_params="", omit=()):
    """The documentation of a concrete service class: `summary`, then the constructor
    parameters of `CoresetTreeService` without those named in `omit` and with the numpydoc
    entries of `extra_params` added."""
    base = inspect.cleandoc(CoresetTreeService.__doc__)
    params = base[base.index("Parameters\n----------"):]
    for name in omit:
        # the entry line and its indented description
        params = re.sub(rf"^{re.escape(name)} :.*\n(?:    .*\n)*", "", params, flags=re.M)
    return f"{inspect.cleandoc(summary)}\n\n{_with_params(params, extra_params)}"


def operation_doc(name, extra_params="", renamed=None):
    """The documentation of the operation `name` of `CoresetTreeService`, for an operation of
    a service mixin that hands its call on to it: the numpydoc entries of `extra_params` are
    added to its parameters, and parameters are renamed as `renamed` maps them."""
    doc = inspect.cleandoc(getattr(CoresetTreeService, name).__doc__)
    for old, new in (renamed or {}).items():
        doc = re.sub(rf"^{re.escape(old)} :", f"{new} :", doc, flags=re.M)
    return _with_params(doc, extra_params)
