"""Building the trees: the public build operations (arrays, frames, files, Databricks), the
batches they become (chunking by key), the rollback of a failed build, and build insights.
Calls the service base's input roads and the tree build; reads the tree settings."""

import collections
import contextlib
import copy as _copy
import inspect
import math
import os
import sys

import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import concat_rows, take_rows
from quilmarest.data import _owners
from quilmarest.data._prep import refuse_array_texts, refuse_sequence_texts
from quilmarest.data.common import Dataset
from quilmarest.services.coreset_tree._docs import _doc
from quilmarest.services.coreset_tree._tfdata import tensorflow_frame, tensorflow_input


# Rows read per chunk from files whose reader can read in chunks, when the service has no
# chunk size of its own.
READ_CHUNK_ROWS = 100_000


class _Spool:
    """Batches of one build kept on disk, so trees after the first read the same stream
    without holding it in memory."""

    def __init__(self, cache_dir):
        # A folder of its own whose name carries this process: services that share the
        # cache directory, here or in other processes, never take or remove each other's.
        self.dir = _owners.make_working_dir(cache_dir, _owners.SPOOL_DIR)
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
        try:
            _owners.drop_working_dir(self.dir)
        except OSError:
            pass


def _dataset(ds):
    ds = ds if isinstance(ds, Dataset) else Dataset(*ds)
    return ds


def _targets_as_taken_in(data_manager, y):
    """Stored targets as a build's batches carry them: booleans, which a store may keep as
    0/1, are booleans again; labels of mixed types stay the text they are taken in as."""
    restore = getattr(data_manager, "targets_to_user", None)
    target = getattr(getattr(data_manager, "_prep", None), "target", None)
    if y is None or restore is None or not target or target.get("mixed"):
        return y
    return restore(y)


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
            fields.append(concat_rows([np.asarray(v) for v in values]))
    return Dataset(*fields)


def _rows(ds, sel):
    return Dataset(*(take_rows(f, sel) for f in ds))


def _build_operation(method):
    """A public build operation that leaves the service as it was when it fails: the trees
    and the data manager go back to their state before the call (a failed first build leaves
    no tree). Refused in a process forked from the one that made the service's data manager
    (the data is that process's)."""
    import functools

    @functools.wraps(method)
    def run(self, *args, **kwargs):
        self._refuse_in_forked_child(method.__name__)
        if getattr(self, "_build_running", False):
            return method(self, *args, **kwargs)
        snapshot = self._build_snapshot()
        self._build_running = True
        try:
            return method(self, *args, **kwargs)
        except BaseException as exc:
            self._build_restore(snapshot)
            _add_build_hint(exc, self, method.__name__)
            raise
        finally:
            self._build_running = False

    return run


def _known_rows(datasets):
    """{"known_rows": n} when the frames of a build are all at hand (one frame, or a list or
    tuple of them), else nothing."""
    if isinstance(datasets, pd.DataFrame):
        return {"known_rows": len(datasets)}
    if isinstance(datasets, (list, tuple)) and datasets \
            and all(isinstance(d, pd.DataFrame) for d in datasets):
        return {"known_rows": sum(len(d) for d in datasets)}
    return {}


def _first_rows(units, seen):
    """The batches, with the first one's row count put in `seen`."""
    for unit in units:
        if not seen:
            seen.append(_n_rows(unit))
        yield unit


def _add_build_hint(exc, service, operation):
    """A note on what to do, added to the fixed texts of the input checks and to a missing
    optional library (the message itself stays as it is)."""
    from quilmarest.data.common import add_install_hint

    if isinstance(exc, ImportError):
        add_install_hint(exc)
        return
    if not isinstance(exc, ValueError) or not hasattr(exc, "add_note") or not exc.args:
        return
    text, cls = str(exc.args[0]), type(service).__name__
    frames = "_df" in operation
    if text.startswith("All arrays must be pandas DataFrame") and frames:
        note = (f"{operation} takes pandas data frames (one, or an iterable of them). For "
                f"NumPy arrays use {operation.replace('_from_df', '')}(X, y), or wrap them: "
                f"pd.DataFrame(X).")
    elif text.startswith("All arrays must be numpy arrays"):
        note = (f"{operation} takes NumPy arrays; for pandas data frames use "
                f"{operation}_from_df(frames).")
    elif text.startswith("Missing target (y)"):
        taken = (f"{operation}(X_frames, y_frames)" if frames else
                 f"{operation}(file_path, target_file_path)" if "file" in operation else
                 f"{operation}(X, y)")
        note = (f"Name the target column when making the service: {cls}(data_params="
                f"{{'target': TargetField('label')}}, ...) with "
                f"`from quilmarest.data.common import TargetField` (a plain 'label' works "
                f"too), or give the targets: {taken}.")
    else:
        return
    if note not in getattr(exc, "__notes__", ()):
        exc.add_note(note)


class _Failed:
    """A batch whose reading raised, in its place among the batches read ahead."""

    __slots__ = ("error",)

    def __init__(self, error):
        self.error = error


class _ReadAhead:
    """The batches of a parallel build, read a few ahead of the tree on the calling thread,
    so that the tree's stream pilot (`stream_pilot` of its coreset class) takes every batch in
    early and fits its models while the chunks before are built, rather than when the tree
    reaches the batch. The stream (the user's iterator, the data manager's checks) is read
    where it always was; a batch whose reading failed raises when the tree reaches it."""

    # batches held ahead: at most this many, and at most about this many bytes
    DEPTH, BYTES = 6, 128 * 2**20

    def __init__(self, stream, ahead):
        self._it = iter(stream)
        self._ahead = ahead  # called with every batch as it is read (in order)
        self._queue = collections.deque()
        self._held = 0  # bytes of the batches held
        self._depth = self.DEPTH
        self._done = False
        self._taken = None  # the hook's token of the batch taken last

    @classmethod
    def for_tree(cls, tree, stream):
        """`stream` read ahead for a parallel build of `tree` whose coreset class has a stream
        pilot; else `stream` as it is."""
        dm = tree.data_manager
        jobs = getattr(dm, "n_jobs", None)
        hook = getattr(tree.coreset_cls, "stream_pilot", None)
        if hook is None or not isinstance(jobs, int) or jobs < 2:
            return stream
        params = tree.coreset_params
        state = {"pilot": None}

        def ahead(ds):
            # what the hook hands back is kept until the tree takes the batch
            got = hook(state["pilot"], ds, params, dm, ahead=True)
            state["pilot"] = getattr(got, "pilot", got)
            return got

        return cls(stream, ahead)

    def __iter__(self):
        return self

    def __next__(self):
        # the queue is filled before a batch is taken: the first call reads `depth` batches
        # ahead (while the pilot's first fit runs, the chunks wait for it anyway)
        while not self._done and len(self._queue) <= self._depth:
            self._read()
        self._taken = None
        if not self._queue:
            raise StopIteration
        item, self._taken = self._queue.popleft()
        if isinstance(item, _Failed):
            raise item.error
        self._held -= _nbytes(item)
        return item

    def _read(self):
        try:
            item = next(self._it)
        except StopIteration:
            self._done = True
            return
        except BaseException as exc:
            self._done = True
            self._queue.append((_Failed(exc), None))
            return
        token = None
        if self._ahead is not None:
            try:
                token = self._ahead(_dataset(item))
            except Exception:
                # the same hook raises again when the tree reaches the batch
                self._ahead = None
        size = _nbytes(item)
        self._held += size
        self._queue.append((item, token))
        if size and self._held > self.BYTES:
            self._depth = max(len(self._queue) - 1, 1)

    def close(self):
        self._queue.clear()
        self._taken = None
        close = getattr(self._it, "close", None)
        if close is not None:
            close()


def _nbytes(item):
    return sum(getattr(f, "nbytes", 0) for f in item) if isinstance(item, tuple) else 0


class BuildMixin:
    """The public build operations and the batch stream behind them."""

    # The TensorFlow road's reshaping, before and after `as_dataframe`.
    _tensorflow_input = staticmethod(tensorflow_input)
    _tensorflow_frame = staticmethod(tensorflow_frame)

    def _build_internal(self, datasets, **build_params):
        partial = bool(build_params.get("partial"))
        if not partial and self._has_data():
            raise ValueError(f"{type(self).__name__} already holds a built tree; build "
                             "operations may be called once per service. Use the partial_build "
                             "operations to add data.")
        first = not self._has_data()
        if not self.trees:
            self.trees, self._tree_purposes = self._new_trees()
        chunk_by = build_params.get("chunk_by")
        spool = None
        leaves_before = len(self.trees[0].tree[0]) if self.trees[0].tree else 0
        seen = []
        try:
            with self._build_settings(build_params, first), _numeric_threads_limited():
                units = _first_rows(self._units(datasets, chunk_by), seen)
                if len(self.trees) > 1:
                    spool = _Spool(str(self._cache_dir))
                    units = spool.keep(units)
                for i, tree in enumerate(self.trees):
                    stream = units if i == 0 else spool.replay()
                    tree.gather_capped_sizes()
                    try:
                        self._build_tree(tree, stream, grouped=chunk_by is not None)
                    except BaseException:
                        tree.report_capped_sizes(report=False)
                        raise
                    tree.report_capped_sizes()
                self._keep_held_buffer_rows()
            if chunk_by is not None:
                self._warn_small_groups(leaves_before)
            elif first and build_params.get("verbose"):
                self._print_chosen_sizes(build_params.get("known_rows"), seen)
        finally:
            self._chunk_keys.clear()
            if spool is not None:
                spool.close()

    def _keep_held_buffer_rows(self):
        """Once every tree has saved its buffer under the one buffer chunk id, a data manager
        that keeps the rows of a chunk's earlier saves (the in-memory one) keeps of them only
        those some tree's buffer still holds."""
        keep = getattr(self.data_manager, "keep_held_rows", None)
        if keep is None:
            return
        from quilmarest.core.tree.common import BUFFER_NODE_ID

        keep(BUFFER_NODE_ID, [t.buffer_node.build_indexes for t in self.trees
                              if t.buffer_node is not None])

    def _warn_small_groups(self, leaves_before):
        """One warning per build when chunking by key made chunks so small that a node's
        coreset keeps far fewer samples than the coreset size the user asked for: a parent
        keeps about as many as its children, so every level of the tree stays that small."""
        from quilmarest.core.coreset.common import is_int

        leaves = self.trees[0].tree[0][leaves_before:] if self.trees[0].tree else []
        kept = [len(n.indexes) for n in leaves if n.indexes is not None]
        asked = [t.coreset_size for t in self.trees
                 if not t.default_coreset_size and is_int(t.coreset_size, positive=True)]
        if not kept or not asked:
            return
        size, median = max(asked), int(np.median(kept))
        if 2 * median >= size:
            return
        from quilmarest.utils import user_warning

        user_warning(
            f"chunk_by cut this build into {len(kept):,} chunks whose coresets keep about "
            f"{median:,} samples (the median), far fewer than coreset_size={size:,}: the chunks "
            f"are too small, and as a parent keeps about as many samples as its children, the "
            f"coresets of every level stay that small. Chunk the data into larger groups: a "
            f"coarser chunk_by key or seq_column granularity (with 'every_build', more rows "
            f"per build call), or build without chunk_by so that every chunk holds chunk_size "
            f"rows.")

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

    def _print_chosen_sizes(self, known_rows, seen):
        """After a first build, the chunk and coreset sizes the service chose (those the user
        did not set), what they were chosen from and how to set them."""
        tree = self.trees[0]
        chosen = []
        if self.chunk_size is None and tree.chunk_size:
            chosen.append(f"chunk_size={int(tree.chunk_size):,}")
        if tree.default_coreset_size and tree.coreset_size is not None:
            chosen.append(f"coreset_size={tree.coreset_size:,}")
        if not chosen:
            return
        n = self.n_instances or known_rows
        basis = (f"for the {int(n):,} rows of the data" if n else
                 f"from the first batch ({seen[0]:,} rows); batches of another size, or one "
                 f"frame, give other sizes" if seen else "from the data")
        print(f"{type(self).__name__}: {' and '.join(chosen)} rows were chosen {basis}. Set "
              f"them with {type(self).__name__}(chunk_size=..., data_tuning_params="
              f"{{'coreset_size': [...]}}), or give n_instances=<rows in all>.")

    def _build_settings(self, build_params, first=False):
        """The build keywords `n_jobs` and `verbose` on the data manager for one build, and
        its chunking (the data manager's sequence checks depend on it). A first build whose
        total rows are known has the data manager size its chunks for them, as one frame of
        those rows would be."""
        given = {}
        known = build_params.get("known_rows")
        if first and known and self.data_manager.n_instances is None:
            given["n_instances"] = int(known)
        chunk_by = build_params.get("chunk_by")
        if isinstance(chunk_by, str):
            given["build_chunk_by"] = chunk_by
        for key in ("n_jobs", "verbose"):
            value = build_params.get(key)
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
                raise TypeError(f"Argument '{key}' has incorrect type (expected int, got "
                                f"{type(value).__name__})")
            if value is not None:
                given[key] = _build_jobs(value) if key == "n_jobs" else value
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
        stream = _ReadAhead.for_tree(tree, feed())
        try:
            tree.partial_build(stream)
        finally:
            if isinstance(stream, _ReadAhead):
                stream.close()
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
        # the targets as the batches brought them, so the class keys of the counts stay the
        # user's labels
        ds = ds._replace(y=_targets_as_taken_in(self.data_manager, ds.y))
        weights = tree.buffer_sample_weight
        if weights is not None:
            w_ind, w = weights
            order = np.argsort(w_ind, kind="stable")
            pos = np.searchsorted(w_ind, ds.ind, sorter=order)
            pos = order[np.minimum(pos, len(order) - 1)]
            hit = w_ind[pos] == np.asarray(ds.ind)
            ds = ds._replace(sample_weight=np.where(hit, w[pos], 1.0))
        ds = Dataset(ind=ds.ind, X=ds.X, y=ds.y, sample_weight=ds.sample_weight, props=ds.props)
        if self.data_manager._save_orig():
            ds = self._with_raw_rows(ds)
        return ds

    def _with_raw_rows(self, ds):
        """The buffer's rows with their raw rows, as the batches carry them, so that the
        chunks they go into keep them. Rows without raw rows (a save of a release that kept
        none) keep none: their raw values stay missing, with a warning."""
        dm = self.data_manager
        orig, orig_target, found = dm.raw_rows_of(ds.ind, with_target=ds.y is not None)
        if not found.all():
            from quilmarest.utils import user_warning

            user_warning(
                f"{int((~found).sum()):,} of the {len(found):,} rows waiting in the buffer "
                f"have no raw rows kept (save_orig); their rows of "
                f"preprocessing_stage='original' stay missing values.")
        return ds._replace(orig=orig, orig_target=orig_target)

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
        column = self._column_of(raw, label)
        refuse_sequence_texts(column, label)  # pandas would fail on them naming nothing
        values = pd.Series(column)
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

        Callable once per service; `partial_build` adds data later. A tensor given alone as
        `X` goes down the tensor road (`build_from_tensor`), a TensorFlow data set or a
        (data set, info) pair down the TensorFlow road (`build_from_tensorflow_dataset`);
        tensors given with targets or other arrays are taken as arrays.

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
        rows. Tensors and TensorFlow data sets are taken as by `build`
        (`partial_build_from_tensor`, `partial_build_from_tensorflow_dataset`).

        {{array_params}}

        {{returns_service}}

        {{partial_build_raises}}
        """
        return self._array_build(X, y, sample_weight, indices, props, seq=seq, copy=copy,
                                 n_jobs=n_jobs, verbose=verbose, partial=True)

    def _array_build(self, X, y, sample_weight, indices, props, *, seq, copy, n_jobs, verbose,
                     partial):
        given = (y, sample_weight, indices, props)
        pair = _tensorflow_pair(X)
        if pair is not None:
            if any(v is not None for v in given):
                raise ValueError("A TensorFlow data set holds its own targets and properties: "
                                 "give y, sample_weight, indices and props as None and name "
                                 "the target column in the data parameters.")
            road = (self._partial_build_from_tensorflow_dataset if partial
                    else self._build_from_tensorflow_dataset)
            return road(pair, seq=seq, n_jobs=n_jobs, verbose=verbose)
        if is_tensor(X) and all(v is None for v in given):
            return self._tensor_road(X, seq=seq, n_jobs=n_jobs, verbose=verbose, partial=partial)
        X, y, sample_weight, indices, props = (tensor_values(v) if is_tensor(v) else v
                                               for v in (X,) + given)
        refuse_array_texts(X)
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

    def _tensor_road(self, tensor, *, seq, n_jobs, verbose, partial):
        if is_tensor(tensor):
            tensor = tensor_values(tensor)
        if partial:
            return self._partial_build_from_tensor(tensor, seq=seq, n_jobs=n_jobs,
                                                   verbose=verbose)
        return self._build_from_tensor(tensor, seq=seq, n_jobs=n_jobs, verbose=verbose)

    @_build_operation
    @_doc
    def build_from_tensor(self, tensor, *, seq=None, n_jobs=None, verbose=1):
        """Build the coreset tree from a tensor.

        The whole tensor becomes one data frame, with the columns numbered from 0 (a dict of
        columns keeps its keys), and is built as one batch. A supervised service takes its
        target from the column that the data parameters name as target (for example
        `data_params={"target": {"name": 4}}`). Callable once per service;
        `partial_build_from_tensor` adds data later. `build` sends a tensor given alone the
        same way.

        {{tensor_params}}

        {{returns_service}}

        {{build_raises}}
        """
        return self._tensor_road(tensor, seq=seq, n_jobs=n_jobs, verbose=verbose, partial=False)

    @_build_operation
    @_doc
    def partial_build_from_tensor(self, tensor, *, seq=None, n_jobs=None, verbose=1):
        """Add a tensor to the coreset tree (a first call builds it).

        The whole tensor becomes one data frame (see `build_from_tensor`).

        {{tensor_params}}

        {{returns_service}}

        {{partial_build_raises}}
        """
        return self._tensor_road(tensor, seq=seq, n_jobs=n_jobs, verbose=verbose, partial=True)

    @_build_operation
    @_doc
    def build_from_tensorflow_dataset(self, dataset, ds_info=None, *, seq=None, n_jobs=None,
                                      verbose=1):
        """Build the coreset tree from a TensorFlow data set.

        Needs TensorFlow Datasets (`pip install tensorflow-datasets`), imported at the call:
        its `as_dataframe` turns the whole data set into one data frame, built as one batch.
        Batches are unbatched, tuple elements named and array features split into scalar
        columns first (see `dataset`). A supervised service takes its target from the column
        that the data parameters name as target (for example "label"). Callable once per
        service; `partial_build_from_tensorflow_dataset` adds data later. `build` sends a
        (data set, info) pair the same way.

        {{tensorflow_params}}

        {{returns_service}}

        {{build_raises}}
        {{tensorflow_raises}}
        """
        return self._build_from_tensorflow_dataset((dataset, ds_info), seq=seq, n_jobs=n_jobs,
                                                   verbose=verbose)

    @_build_operation
    @_doc
    def partial_build_from_tensorflow_dataset(self, dataset, ds_info=None, *, seq=None,
                                              n_jobs=None, verbose=1):
        """Add a TensorFlow data set to the coreset tree (a first call builds it).

        The whole data set becomes one data frame (see `build_from_tensorflow_dataset`).

        {{tensorflow_params}}

        {{returns_service}}

        {{partial_build_raises}}
        {{tensorflow_raises}}
        """
        return self._partial_build_from_tensorflow_dataset((dataset, ds_info), seq=seq,
                                                           n_jobs=n_jobs, verbose=verbose)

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
        with _attributes(self.data_manager, warn_frame_index=True):
            return self._build_from_df(datasets, target_datasets, copy=copy, seq=seq,
                                       n_jobs=n_jobs, verbose=verbose, partial=False,
                                       **_known_rows(datasets))

    @_build_operation
    @_doc
    def partial_build_from_df(self, datasets, target_datasets=None, *, seq=None, copy=False,
                              n_jobs=None, verbose=1):
        """Add data frames to the coreset tree (a first call builds it).

        {{frame_params}}

        {{returns_service}}

        {{partial_build_raises}}
        """
        with _attributes(self.data_manager, warn_frame_index=True):
            return self._build_from_df(datasets, target_datasets, copy=copy, seq=seq,
                                       n_jobs=n_jobs, verbose=verbose, partial=True,
                                       **_known_rows(datasets))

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


def is_tensor(value):
    """A tensor of a deep-learning library (PyTorch, eager TensorFlow): an object with a
    `numpy()` method and `__array__` that is no NumPy array or pandas object. Nothing is
    imported to tell."""
    if isinstance(value, (np.ndarray, np.generic, pd.DataFrame, pd.Series, pd.Index, list, tuple,
                          dict, str, bytes)) or value is None:
        return False
    return callable(getattr(value, "numpy", None)) and hasattr(value, "__array__")


def tensor_values(tensor):
    """A tensor's values as a NumPy array (a PyTorch tensor is detached from its graph and
    moved to the CPU first)."""
    if callable(getattr(tensor, "detach", None)):
        tensor = tensor.detach()
        if callable(getattr(tensor, "cpu", None)):
            tensor = tensor.cpu()
    return np.asarray(tensor.numpy())


def _tensorflow_pair(value):
    """(data set, info) when `value` is a TensorFlow data set or such a pair, else None."""
    def is_dataset(d):
        return hasattr(d, "element_spec") and callable(getattr(d, "as_numpy_iterator", None))

    if isinstance(value, tuple) and len(value) == 2 and is_dataset(value[0]):
        return value
    if is_dataset(value):
        return value, None
    return None


def svc_helpers_is_dataset(value):
    from quilmarest.data import helpers as data_helpers

    return data_helpers.is_dataset(value)


def _zip_longest(a, b):
    import itertools

    return itertools.zip_longest(a, b if b is not None else [])


def _numeric_threads_limited():
    """One thread for the numeric libraries' own pools (BLAS, OpenMP) while a build runs: the
    build's `n_jobs` workers are its only parallelism, so its CPU time stays within n_jobs
    times its wall time."""
    from quilmarest.common import thread_limits

    return thread_limits(1)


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


def _build_jobs(n_jobs):
    """The parallel jobs of a build: 1 or more (more than the processors are taken as the
    processors, with a warning, there being at most one chunk per processor to work on), or
    counted back from them (-1: all of them)."""
    n_cpu = os.cpu_count() or 1
    jobs = n_jobs if n_jobs > 0 else n_cpu + 1 + n_jobs
    if n_jobs == 0 or jobs < 1:
        raise ValueError(f"n_jobs must be 1 or more (above the {n_cpu} processors of this "
                         f"machine it is taken as {n_cpu}), or -1 to -{n_cpu} to count back from "
                         f"them (-1: all), got {n_jobs}")
    if jobs > n_cpu:
        from quilmarest.utils import user_warning

        user_warning(f"n_jobs={n_jobs} is more than the {n_cpu} processors of this machine: the "
                     f"build runs {n_cpu} jobs.")
    return min(jobs, n_cpu)
