"""Numpydoc parts shared by the service's operations, filled into their docstrings where
they are defined, and the text step that adds parameter entries to a numpydoc text. Calls
nothing."""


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
    When a feature column of the build is missing, or a series given as one row is not
    indexed by the feature names.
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
    Parallel jobs of the build, at most one per processor (more are capped); a negative
    number counts back from the processors (-1: all of them). None keeps the data
    manager's setting (one job unless it says otherwise).
verbose : int, default=1
    0 prints nothing, 1 prints one progress line per chunk.
""",
    "array_params": """\
Parameters
----------
X : array-like of shape (n_samples, n_features) or iterable of such arrays
    The features, one array or an iterator of batches; also a tensor, a TensorFlow data
    set or a (data set, info) pair (see the summary above).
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
    "tensor_params": """\
Parameters
----------
tensor : torch.Tensor or array-like
    A PyTorch tensor (or any object with a `numpy()` method and `__array__`, such as an
    eager TensorFlow tensor; detached and moved to the CPU first), or anything
    `pandas.DataFrame` takes: a 2-d array, a list of rows, a dict of columns.
{{build_options}}
""",
    "tensorflow_params": """\
Parameters
----------
dataset : tf.data.Dataset
    The data set. Its elements are a dictionary of features, a tuple such as
    `(features, label)` or one tensor; a data set of batches (made by `batch`, or whose
    every component has an unknown leading dimension) is unbatched first. Tuple members
    are named by `ds_info.supervised_keys` when it names each of them (or by the fields of
    a named tuple), else "x", "label", then "item_2", "item_3", ...; a single tensor is
    named "x". A feature whose values are arrays of one shape becomes one column per value,
    "<name>_0", "<name>_1", ... (row-major), so `X` of shape (n, 4) gives "x_0" to "x_3".
    A supervised service names its target among these columns (for example "label").
ds_info : tfds.core.DatasetInfo, default=None
    The data set's information record, which `as_dataframe` uses to render features such as
    class labels, and whose `supervised_keys` name the members of tuple elements.
{{build_options}}
""",
    "tensorflow_raises": """\
ImportError
    When TensorFlow Datasets is not installed.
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
    service), when the data does not fit the data parameters (a missing target or
    feature column, rows of different lengths), or when `n_jobs` is 0 or counts back
    past the processors.
TypeError
    When `n_jobs` or `verbose` is not an integer.
RuntimeError
    In a process forked from the one that made the service: its data is that process's, so
    nothing is built (load a save of the service to build on it there).
""",
    "partial_build_raises": """\
Raises
------
ValueError
    When the data does not fit the data parameters or the service's earlier data (a missing
    target or feature column, rows of different lengths), or when `n_jobs` is 0 or counts
    back past the processors.
TypeError
    When `n_jobs` or `verbose` is not an integer.
RuntimeError
    In a process forked from the one that made the service: its data is that process's, so
    nothing is built (load a save of the service to build on it there).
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
force_resample_all : int, default=None
    A tree level, counted from the root (0 the root, 1 the level below it, -1 the lowest):
    every node the change touches, from that level up to the root, draws its coreset again
    from scratch. -1 is the leaves when the service keeps every row (`save_all`), else the
    level above them. None draws none from scratch.
force_sensitivity_recalc : int, default=None
    A tree level, counted the same way (-1 the leaves): every node the change touches, from
    that level up to the root, gets its sensitivities computed again and its coreset partly
    drawn again. None starts at the level above the leaves (at the leaves when the service
    keeps every row). A level that is not an int or None (True, 1.0) raises TypeError, and
    a level below the leaves RuntimeError, before anything changes.
force_do_nothing : bool, default=False
    True changes the stored data and marks the nodes it touches without recomputing them:
    their coresets and represented counts follow at the next change made without it.
""",
    "validation_params": """\
tree_idx : int, default=0
    The tree whose coreset is used (and whose rows leaf refinement and resampling draw
    from).
level : int, default=None
    The tree level of the coreset; None takes the best level: the deepest whose coreset
    fits in memory (`fit` defaults to the root, level 0: give it the same level to train
    as validated).
model : estimator, default=None
    An unfitted model with the scikit-learn interface; None makes one of the service's
    model class with `model_params`.
scoring : str or callable, default=None
    A scikit-learn scorer name or a callable (model, X, y) -> float; None uses the model's
    own `score`. Every validation row counts with its coreset weight, so the score stands
    for the data the coreset represents (a callable, or the model's own `score`, gets the
    weights as `sample_weight` when it takes that keyword).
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


def _with_params(doc, extra_params):
    """numpydoc text `doc` with the entries of `extra_params` added at the end of its
    Parameters section."""
    import re
    import textwrap

    if not extra_params:
        return doc
    extra = textwrap.dedent(extra_params).strip()
    start = doc.index("Parameters\n----------\n")
    # before a catch-all `**name` entry, else at the end of the section
    following = re.search(r"\n\*\*\w+\n|\n\n\w[\w ]*\n-{3,}\n", doc[start:])
    end = start + following.start() if following else len(doc.rstrip())
    return f"{doc[:end]}\n{extra}{doc[end:]}"
