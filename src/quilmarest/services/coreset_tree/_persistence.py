"""Saving and loading a service: its state and the trees' state, staging a save locally,
publishing it through the storage router, and making the trees again on load. Calls the
service base's save and load and the storage router."""

import contextvars
import math
import os
from datetime import datetime, timezone

from quilmarest.common import model_work
from quilmarest.core.coreset.common import is_percent
from quilmarest.data import _owners
from quilmarest.services import _savedir
from quilmarest.services import helpers as svc_helpers
from quilmarest.services.coreset_tree import _treepack
from quilmarest.utils import user_warning

TREES_FILE = "coreset_trees.json"
# The trees' numeric arrays, compressed; the trees file refers to them.
TREES_ARRAYS_FILE = "coreset_trees.arrays"
NODE_MODELS_FILE = "node_models.pickle"
PARAMS_FILE = _savedir.PARAMS_FILE
# The attributes whose functions (and model class) a service saves by name.
SAVED_FUNCTIONS = ("node_train_function", "node_metadata_func", "chunk_by", "model_cls")
# The parameters' key naming the service class that wrote a save.
SERVICE_CLASS_KEY = "service_class"
# The service state's key of what a save records of the rows of a manager on a file of the
# user's (`_rows_check`); saves of earlier versions hold there the digest of `_rows_digest`.
ROWS_DIGEST_KEY = "rows_digest"
# The form of that record.
_ROWS_CHECK = 1
# Rows read at a time for the digest of earlier versions.
_DIGEST_BLOCK = 200_000
# The saved directory a `load` asked for by its full path, so the search for the newest save
# of a name does not pick another one.
_EXACT_LOAD_DIR = contextvars.ContextVar("exact_load_dir", default=None)


class PersistenceMixin:
    """`save` and `load` of the whole service."""

    def _service_state(self):
        functions = {}
        for name in SAVED_FUNCTIONS:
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
                # tagged, so its category values keep their types (bytes, periods, intervals)
                # and its keys theirs
                "preprocessing_info": svc_helpers.encode_value(self.preprocessing_info),
                "build_w_estimation": bool(getattr(self, "build_w_estimation", False)),
                "functions": functions, ROWS_DIGEST_KEY: self._saved_rows_check()}

    def _saved_rows_check(self):
        """What the save records of the manager's rows, when it keeps them in a file that
        outlives the service (a file of the user's): a later load given that manager serves
        from it only while it holds what was saved (`_rows_check`)."""
        dm = self.data_manager
        path = _manager_file(dm)
        if path is None:
            return None
        cache = getattr(self, "_cache_dir", None)
        if cache and os.path.abspath(path).startswith(os.path.abspath(os.fspath(cache)) + os.sep):
            return None
        return _rows_check(dm)

    def _trees_state(self, allow_pickle=False):
        # Kept here, not in the JSON parameters file, so per-class keys keep their types.
        return {"data_tuning": self.data_tuning.to_dict(), "trees": [{"tree_data": t.get_tree_data(allow_pickle=allow_pickle),
                           "chunk_size": t.chunk_size, "coreset_size": t.coreset_size,
                           "is_mutable_coreset_size": t.is_mutable_coreset_size,
                           "buffer_sample_weight": t.buffer_sample_weight,
                           "default_coreset_size": t.default_coreset_size,
                           "sample_params": t.sample_params.to_dict()}
                          for t in self.trees]}

    @model_work
    def save(self, dir_path=None, name=None, override=False):
        """Save the service into a directory, local or in a cloud store.

        The directory holds the parameters, the trees, the pickled model, the data manager's files
        (the SQLite database) and a record of every file with its SHA-256 digest. A save is
        written whole before it appears: on a local disk the new directory takes the place of
        the old one in one step, so a reader, or a process killed in the middle, finds either the
        earlier save or the new one, never a mix. A cloud store cannot swap a directory: there
        the earlier save is marked incomplete first and the record is written last, so an
        interrupted save is refused by `load` rather than taken for a service.

        Parameters
        ----------
        dir_path : str or path, default=None
            The parent directory; None takes the working directory, then the configured
            "dir_path".
        name : str, default=None
            The directory's name; None takes the class name in lower case. Without `override` the
            UTC time is appended.
        override : bool, default=False
            Save under `name` itself, replacing an earlier save there (other files in that
            directory are kept; links in it are replaced, never written through).

        Returns
        -------
        path : str
            The saved directory, for `load`.

        Raises
        ------
        TypeError
            When `name` is not text.
        ValueError
            When `name` is not a plain directory name, `dir_path` is a file, no directory is
            given or configured, or the save would lie in a cache directory removed with its
            service, or, with `override`, lie in a live service's cache directory (whoever
            named it) or replace a directory holding a running service's cache directory or a
            database a data manager holds.
        """
        if name is not None and not isinstance(name, str):
            raise TypeError(f"Argument 'name' has incorrect type (expected str, got "
                            f"{type(name).__name__})")
        name = _savedir.check_name(name or self._get_save_name())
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
        local = router.is_local(parent)
        if local:
            _savedir.check_target(os.path.join(parent, name) if override else parent, override)
        if not _is_root(router, parent):
            # the root of a bucket, container or share is there already: it cannot be made
            try:
                router.mkdir(parent, parents=True, exist_ok=True)
            except PermissionError as e:
                if not local:
                    raise
                # named as the caller gave it, with the folder that refused the new one
                raise _owners.unwritable(parent, e, "the save is written there",
                                         "a dir_path this process can write") from e
        stage = _savedir.make_stage(router, parent, self._cache_dir)
        try:
            target = (router.joinpath(parent, name) if override
                      else self._fresh_save_dir(router, parent, name))
            staged, files = self._stage_save(stage, router.name(_strip(target)))
            while True:
                try:
                    if local:
                        _savedir.publish_local(stage, staged, target, override)
                    else:
                        _savedir.publish_remote(router, staged, target, override, files)
                    break
                except FileExistsError:
                    if override:
                        raise
                    # Another save took the name meanwhile: a later one is free.
                    target = self._fresh_save_dir(router, parent, name)
                    moved = os.path.join(stage, router.name(_strip(target)))
                    os.rename(staged, moved)
                    staged = moved
        finally:
            _owners.drop_working_dir(stage)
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
        """Writes the whole service into a local directory `stage_root/dir_name`, its record
        last; returns the directory and its files."""
        service_params = {"tree_params": [t.get_params() for t in self.trees],
                          "service_state": self._service_state(),
                          SERVICE_CLASS_KEY: service_class_name(type(self)),
                          _savedir.FORMAT_KEY: _savedir.FORMAT}
        per_purpose = isinstance(self.params.get("coreset_params"), dict)
        staged = self._save(stage_root, name=dir_name, override=True,
                            service_params=service_params, is_tree=per_purpose)
        # The nodes' own arrays: the state codec stores them compressed.
        state = self._trees_state(allow_pickle=True)
        # A parent's arrays that repeat its children's are saved as notes of how to make them.
        for entry, tree in zip(state["trees"], self.trees):
            entry["leaf_factor"] = int(tree.leaf_factor)
            _treepack.pack(entry["tree_data"], entry["leaf_factor"])
        # Node models (`node_train_function`) are pickled beside the trees' state.
        models = [(entry["tree_data"] or {}).pop("models", None) or []
                  for entry in state["trees"]]
        if any(models):
            import joblib

            joblib.dump(models, os.path.join(staged, NODE_MODELS_FILE))
        side = bytearray()
        doc = svc_helpers.state_to_bytes(state, side)
        with open(os.path.join(staged, TREES_ARRAYS_FILE), "wb") as f:
            f.write(side)
        with open(os.path.join(staged, TREES_FILE), "wb") as f:
            f.write(doc)
        return staged, _savedir.write_record(staged)

    @classmethod
    @model_work
    def load(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        """Load a saved service.

        Every file is checked against the digest its save recorded, and a damaged, missing or
        linked file is refused by name before anything is unpickled; an interrupted save is
        refused too. Services saved by earlier versions, without a record, load with a warning
        that they cannot be checked. Functions and classes the service saved by name are bound
        again only when they are the package's own, a model library's public estimator class,
        or a function of a module the program imported itself: nothing of the program's is
        imported on behalf of the saved files. The saved model (model.pickle) and node models
        (node_models.pickle), though, are pickles, and unpickling runs code: load only services
        you trust. A save records its service class: another class refuses to load it.

        Parameters
        ----------
        dir_path : str or path
            The directory `save` returned, or the directory it saved under (with `name`), local
            or in a cloud store.
        name : str, default=None
            The saved name; the newest complete save of that name under `dir_path` is taken.
        data_manager : DataManagerBase, default=None
            A data manager that holds the service's samples as they were saved, used instead of
            loading the saved one: the manager the service was saved with, once that service
            is gone (its rows kept in a database or HDF5 file you named), or, in another
            process, a new SQLite or HDF5 manager on that file, which takes up its rows. One
            that does not hold the saved samples (a new manager, one of another service), one
            that took in or removed samples after the save, one whose file gained, lost or
            changed rows after the save (also by another program), and a `DataManagerMemory`
            (its rows go with its service) are refused, saying which change was found.
        working_directory : str or path, default=None
            The loaded service's working directory, where its cache directory is made; None
            takes the configured or the current directory (never one named in the saved
            files).

        Returns
        -------
        service : CoresetTreeService
            The service, with its trees, data and model.

        Raises
        ------
        FileNotFoundError
            When no saved service is found there.
        ValueError
            When `name` is not a plain directory name, the save is damaged or incomplete
            (`DamagedSaveError`), another service class wrote it (`WrongServiceClassError`), it
            names a function or class a save may not bind (`SavedReferenceError`), or the given
            `data_manager` does not hold the saved samples as saved.
        RuntimeError
            When something the saved files led to (an import) raised past `Exception`
            (`LoadFailedError`).
        """
        from quilmarest.data.storage.depot_router import StorageManager

        if name is not None and not isinstance(name, str):
            raise TypeError(f"Argument 'name' has incorrect type (expected str, got "
                            f"{type(name).__name__})")
        if name:
            _savedir.check_name(name)
        router = StorageManager()
        dir_path = os.fspath(dir_path)
        if router.is_local(dir_path):
            # A save that a killed process had moved aside goes back first.
            for folder in (os.path.dirname(os.path.abspath(dir_path)), dir_path):
                _savedir.sweep_stages(folder)
        if not name and _savedir.has_save(router, dir_path):
            load_dir = _strip(dir_path) or dir_path
        else:
            load_dir = cls._resolve_load_dir(dir_path, name, router)
            if not _savedir.has_save(router, load_dir):
                wanted = name or cls._get_save_name()
                raise FileNotFoundError(
                    f"No saved {cls.__name__} in {dir_path}: no directory named {wanted!r}, or "
                    f"{wanted!r} followed by a save time, holds a complete save "
                    f"({PARAMS_FILE} not found)")
        # refused before any work when the save names another service class
        saved = _savedir.read_params(router, load_dir)
        if saved is not None:
            _check_service_class(cls, saved, load_dir)
        parent, base = router.parent(load_dir), router.name(load_dir)
        token = _EXACT_LOAD_DIR.set((_same_dir_key(router, parent, base), load_dir))
        try:
            return cls._load(parent, base, data_manager=data_manager,
                             working_directory=working_directory)
        except (KeyboardInterrupt, SystemExit, GeneratorExit):
            raise
        except Exception:
            raise
        except BaseException as e:
            # what an import the saved files led to raised past `except Exception` (a test
            # module's skip signal): the load's own error
            raise _savedir.LoadFailedError(
                f"Loading the saved service at {load_dir} failed: {type(e).__name__} was raised "
                f"({e}).") from e
        finally:
            _EXACT_LOAD_DIR.reset(token)

    @classmethod
    def _load_params(cls, dir_path, name=None, *, data_manager=None, working_directory=None):
        undo = None
        if data_manager is not None:
            _refuse_memory_manager(data_manager, _shown_dir(dir_path, name))
            undo = _take_up_saved_rows(cls, data_manager, dir_path, name)
        try:
            params, load_dir = super()._load_params(dir_path, name, data_manager=data_manager,
                                                    working_directory=working_directory)
        except BaseException:
            if undo is not None:
                undo()
            raise
        if data_manager is not None:
            why = _changed_since_save(data_manager, params, load_dir, undo is not None)
            if why is not None:
                if undo is not None:
                    undo()
                _drop_failed_load(params, load_dir)
                raise ValueError(
                    f"The given data_manager does not hold the samples of the service saved in "
                    f"{_shown_dir(dir_path, name)}: {why}. Load without data_manager (the saved samples "
                    f"are loaded with the service), or give the data manager the service was "
                    f"saved with, unchanged since the save.")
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
                _same_dir_key(depot_router, os.fspath(dir_path), name) == exact[0]:
            return exact[1]
        if depot_router is None:
            return super()._resolve_load_dir(dir_path, name)
        return super()._resolve_load_dir(dir_path, name, depot_router)

    def _post_load(self, load_dir):
        params = self.service_params or {}
        _check_service_class(type(self), params, load_dir)
        state = params.get("service_state") or {}
        self._save_all = bool(state.get("save_all", False))
        try:
            self.preprocessing_info = svc_helpers.decode_value(state.get("preprocessing_info"))
        except (ValueError, TypeError, KeyError) as e:
            raise _savedir.DamagedSaveError(f"{PARAMS_FILE}: the saved preprocessing cannot be "
                                            f"read ({e}).") from e
        if state.get("build_w_estimation"):
            self.build_w_estimation = True
        self._restore_functions(state.get("functions") or {})
        path = os.path.join(str(load_dir), TREES_FILE)
        if not os.path.isfile(path):
            if params.get(_savedir.FORMAT_KEY) is not None:
                raise _savedir.DamagedSaveError(f"The saved service is incomplete: it lists no "
                                                f"{TREES_FILE}.")
            return None
        side = None
        side_path = os.path.join(str(load_dir), TREES_ARRAYS_FILE)
        if os.path.lexists(side_path):
            side = _owners.read_regular(side_path, what="saved file")
        try:
            saved = svc_helpers.state_from_bytes(
                _owners.read_regular(path, what="saved file"), side)
            if not isinstance(saved, dict) or not isinstance(saved.get("trees"), list):
                raise ValueError("it holds no trees")
        except _savedir.DamagedSaveError:
            raise
        except (ValueError, TypeError, KeyError, IndexError) as e:
            raise _savedir.DamagedSaveError(f"The saved service is damaged: {TREES_FILE} cannot "
                                            f"be read ({e}).") from e
        models_path = os.path.join(str(load_dir), NODE_MODELS_FILE)
        if os.path.isfile(models_path):
            import joblib

            # a pickle, like the service's model: load only services you trust
            for entry, models in zip(saved["trees"], joblib.load(models_path)):
                if entry.get("tree_data") is not None:
                    entry["tree_data"]["models"] = models
        for entry in saved["trees"]:
            if entry.get("leaf_factor") is not None:
                _treepack.unpack(entry.get("tree_data"), int(entry["leaf_factor"]))
        if saved.get("data_tuning") is not None:
            self.data_tuning = type(self.data_tuning)(**saved["data_tuning"])
        purposes = state.get("tree_purposes") or ["training"] * len(saved["trees"])
        self._trees_from_state(saved, purposes, params.get("tree_params") or [])
        # rows of earlier buffers that saves of before kept go
        self._keep_held_buffer_rows()
        return None

    def _restore_functions(self, functions):
        """Binds again the functions and the model class the service saved by name: only the
        attributes it saves them for, and only what `deserialize_function` binds (the package's
        own, a model library's public estimator classes, the program's own imported modules,
        or, for the model class, the module of the loaded model's class)."""
        from quilmarest.data.utils import deserialize_function

        if not isinstance(functions, dict):
            raise _savedir.DamagedSaveError(f"{PARAMS_FILE}: the saved functions are not a "
                                            f"mapping.")
        for key, ref in functions.items():
            if key not in SAVED_FUNCTIONS:
                raise _savedir.DamagedSaveError(
                    f"{PARAMS_FILE} names a function for {key!r}, which a service never saves "
                    f"(only {', '.join(SAVED_FUNCTIONS)}).")
            if ref is None:
                continue
            if key == "model_cls":
                own = (type(self.model).__module__,) if self.model is not None else ()
                value = deserialize_function(ref, kind="class", modules=own)
            else:
                value = deserialize_function(ref, kind="function")
            setattr(self, key, value)
            if key == "model_cls":
                self.user_set_model = True

    def _trees_from_state(self, saved, purposes, sample_params):
        """The service's trees made again from their saved state (`_trees_state`)."""
        trees = []
        for entry, purpose, sp in zip(saved["trees"], purposes, sample_params):
            sp = _restore_class_keys(sp, entry.get("sample_params"))
            tree = self._make_tree(sp, purpose, tree_data=entry["tree_data"])
            tree.chunk_size = entry.get("chunk_size")
            # a ratio of a node's rows stays the ratio `sp` gave the tree: the size setter
            # takes a number of rows (it would turn 0.2 into 0)
            if entry.get("coreset_size") is not None and not is_percent(entry["coreset_size"]):
                tree.coreset_size = entry["coreset_size"]
            if entry.get("is_mutable_coreset_size") is not None:
                tree.is_mutable_coreset_size = entry["is_mutable_coreset_size"]
            tree.buffer_sample_weight = entry.get("buffer_sample_weight")
            tree.default_coreset_size = bool(entry.get("default_coreset_size", False))
            _boolean_class_keys(tree, self.data_manager)
            _integer_class_keys(tree, self.data_manager)
            trees.append(tree)
        self.trees, self._tree_purposes = trees, list(purposes[:len(trees)])


def _class_counts(tree):
    """(node, attribute, counts) of every per-class count map of the tree's nodes and buffer
    node."""
    nodes = [n for level in (tree.tree or []) for n in level if n is not None]
    if tree.buffer_node is not None:
        nodes.append(tree.buffer_node)
    for node in nodes:
        for name in ("n_represents", "sum_orig_weights"):
            yield node, name, getattr(node, name)


def _boolean_class_keys(tree, data_manager):
    """Boolean classes are counted under False and True at every node: saves of earlier
    versions may hold 0 and 1 at nodes built from rows read back from the store."""
    target = getattr(getattr(data_manager, "_prep", None), "target", None) or {}
    kind = target.get("kind") or ("booleans" if str(target.get("dtype") or "").startswith("bool")
                                  else None)
    if kind != "booleans" or target.get("mixed") or not tree.is_classification:
        return
    for node, name, counts in _class_counts(tree):
        if isinstance(counts, dict) and any(type(k) is not bool for k in counts):
            setattr(node, name, {bool(k) if type(k) is not bool and k in (0, 1) else k: v
                                 for k, v in counts.items()})


def _integer_class_keys(tree, data_manager):
    """Integer classes are counted under integers at every node: saves of earlier versions
    may hold floats (1.0 beside 1) at nodes built from rows whose classes NumPy widened to
    floats. A float that stands for one integer (whole, within +-2**53) becomes it, its count
    joining that integer's."""
    classes_type = getattr(data_manager, "_classes_type", None)
    if classes_type is None or classes_type() is None or not tree.is_classification:
        return
    for node, name, counts in _class_counts(tree):
        if not isinstance(counts, dict) or not any(_whole_float(k) for k in counts):
            continue
        out = {}
        for k, v in counts.items():
            k = int(k) if _whole_float(k) else k
            out[k] = out[k] + v if k in out else v
        setattr(node, name, out)


def _whole_float(key):
    """Whether a class key is a float that stands for one integer."""
    return isinstance(key, float) and math.isfinite(key) and key == int(key) \
        and abs(key) <= 2.0 ** 53


def service_class_name(cls):
    """The package's service class that `cls` is, or that a user's subclass derives from."""
    for k in cls.__mro__:
        if k.__module__.split(".", 1)[0] == "quilmarest":
            return k.__name__
    return cls.__name__


def _check_service_class(cls, params, where):
    """Refuses to load, as `cls`, a save that another service class wrote (saves made before
    the class was recorded load as before)."""
    saved = params.get(SERVICE_CLASS_KEY) if isinstance(params, dict) else None
    if saved is None:
        return
    own = service_class_name(cls)
    if saved != own:
        raise _savedir.WrongServiceClassError(
            f"The save at {where} was written by {saved}; it cannot be loaded as {own}. Load it "
            f"with {saved}.load.")


def _strip(path):
    return path.rstrip("/\\")


def _is_root(router, path):
    """Whether `path` is the root of its store (its parent is itself)."""
    return _strip(router.parent(path)) == _strip(path)


def _restore_class_keys(sample_params, saved):
    """Per-class sizes come back from JSON with text keys: take the keys of the exactly saved
    copy instead."""
    if saved is None or not hasattr(sample_params, "class_size"):
        return sample_params
    for field in ("class_size", "minimum_size", "sample_all"):
        if hasattr(sample_params, field) and saved.get(field) is not None:
            setattr(sample_params, field, saved[field])
    return sample_params


def _same_dir_key(router, parent, name):
    """One text for a directory given as a parent and a name, however the parent was written."""
    if router is None or router.is_local(parent):
        return os.path.normpath(os.path.abspath(os.path.join(parent, name)))
    return router.joinpath(_strip(parent), name)


def _shown_dir(dir_path, name):
    """The saved directory a load reads, as messages name it."""
    exact = _EXACT_LOAD_DIR.get()
    if exact is not None:
        return exact[1]
    return os.path.join(os.fspath(dir_path), name) if name else os.fspath(dir_path)


def _manager_file(dm):
    """The file a data manager keeps its rows in, or None (rows in memory)."""
    schema = getattr(dm, "schema", None)
    if schema is None or getattr(schema, "in_memory", False):
        return None
    path = getattr(schema, "db_file", None) or getattr(schema, "h5_file", None)
    return os.fspath(path) if isinstance(path, (str, os.PathLike)) and path else None


def _digest_part(values):
    """uint64 hashes of one column of rows: numbers as float64, anything else by its text."""
    import numpy as np
    import pandas as pd

    values = np.asarray(values).ravel()
    if values.dtype.kind in "biuf":
        return pd.util.hash_array(values.astype(np.float64))
    return pd.util.hash_array(values.astype(str).astype(object))


def _rows_digest(dm):
    """A digest of the rows `dm` serves for the sample ids its nodes stored (ids, features,
    targets), read in blocks of ascending ids; None when it stored none."""
    import hashlib

    import numpy as np

    from quilmarest.core.numpy_extra import unique

    wait = getattr(dm, "_wait_for_rows", None)
    if wait is not None:
        wait()  # rows still being written in the background
    index = getattr(dm, "_node_index", None) or {}
    parts = [np.asarray(ids).ravel() for ids in index.values()]
    parts = [p for p in parts if len(p)]
    if not parts:
        return None
    ids = unique(np.concatenate(parts))
    digest = hashlib.sha256()
    for start in range(0, len(ids), _DIGEST_BLOCK):
        rows = dm.get_by_index(ids[start:start + _DIGEST_BLOCK])
        ind = np.asarray(rows.ind).ravel()
        order = np.argsort(ind, kind="stable")
        digest.update(np.int64(len(ind)).tobytes())
        digest.update(_digest_part(ind[order]).tobytes())
        if rows.X is not None:
            X = np.asarray(rows.X)
            X = X.reshape(len(ind), -1)[order]
            for j in range(X.shape[1]):
                digest.update(_digest_part(X[:, j]).tobytes())
        if rows.y is not None:
            digest.update(_digest_part(np.asarray(rows.y).ravel()[order]).tobytes())
    return digest.hexdigest()


def _rows_check(dm):
    """What a save records of a manager whose rows lie in a file of the user's, for a later
    load given that manager: the digests of what it keeps in memory that the save holds
    (`state_digest`: removals, nodes, chunk rows, sample ids, preprocessing), of every row its
    file holds (`_stored_digest`, read natively), and, where the file's own state can prove it
    unchanged later (`_file_mark`), that state. The digest of earlier versions (the rows of
    its nodes) where the file cannot be read natively."""
    if not hasattr(dm, "state_digest"):
        return _rows_digest(dm)
    wait = getattr(dm, "_wait_for_rows", None)
    if wait is not None:
        wait()
    settle = getattr(dm, "_settle_file", None)
    if settle is not None:
        settle()
    path = _manager_file(dm)
    # taken before the rows are read, and again after: the mark stands for what was read
    mark = _settled_mark(dm, path)
    try:
        stored = _stored(dm, path)
    except (OSError, RuntimeError):
        stored = None  # a file the library cannot open here (read-only): read as before
    if stored is None:
        return _rows_digest(dm)
    if mark is not None and _file_mark(dm, path) != mark:
        mark = None
    return {"check": _ROWS_CHECK, "state": dm.state_digest(), "stored": stored, "mark": mark}


def _stored(dm, path):
    """`_stored_digest` of the manager's file ({} when there is no file: nothing stored);
    None where the manager cannot read it natively."""
    if not os.path.isfile(path):
        return {}
    read = getattr(dm, "_stored_digest", None)
    return None if read is None else read()


# Files beside an SQLite database that hold writes not yet in it.
_SQLITE_LOGS = ("-wal", "-journal")


def _file_mark(dm, path):
    """The state of an SQLite database file that every write into it changes, as the system
    keeps it (device, inode, size, modification and change times), while no log beside it
    holds writes that are not in the file; None when one does, or for other managers (an HDF5
    file is written whenever it is opened to write)."""
    from quilmarest.data import DataManagerSqlite

    if not isinstance(dm, DataManagerSqlite):
        return None
    try:
        st = os.stat(path)
        for side in _SQLITE_LOGS:
            try:
                if os.stat(path + side).st_size:
                    return None
            except FileNotFoundError:
                pass
    except OSError:
        return None
    return [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns]


def _file_clock():
    """The time the system stamps files with (on Linux its coarse clock, a little behind)."""
    import time

    clock = getattr(time, "CLOCK_REALTIME_COARSE", None)
    return time.clock_gettime_ns(clock) if clock is not None else time.time_ns()


def _settled_mark(dm, path):
    """`_file_mark` of a file whose last write lies at least a millisecond in the past of the
    file clock, read before the mark: a later write stamps a later time, so the mark changes
    with any write after it. None when that cannot be had (within a short wait), or when the
    file system keeps times no finer than milliseconds."""
    import time

    for _ in range(50):
        now = _file_clock()
        mark = _file_mark(dm, path)
        if mark is None or not (mark[3] % 1_000_000 and mark[4] % 1_000_000):
            return None
        if now >= max(mark[3], mark[4]) + 1_000_000:
            return mark
        time.sleep(0.002)
    return None


def _changed_since_save(dm, params, load_dir, taken_up):
    """Why what `dm` holds is not what the service was saved with (samples added, removed, or
    their features or targets changed since), or None when it is (or the save recorded
    nothing to compare). `taken_up`: the manager took up the saved state just now."""
    state = (params or {}).get("service_state") or {}
    saved = state.get(ROWS_DIGEST_KEY) if isinstance(state, dict) else None
    if saved is None:
        return None
    try:
        if isinstance(saved, str):
            return _changed_since_earlier_save(dm, saved, load_dir, taken_up)
        if not isinstance(saved, dict) or saved.get("check") != _ROWS_CHECK:
            return "the save records its rows in a form this version does not read"
        if not hasattr(dm, "state_digest"):
            return "it cannot tell which samples it holds"
        if not taken_up:
            now = dm.state_digest()
            if now != saved.get("state"):
                return _state_changes(dm, _saved_manager_state(load_dir), saved.get("state"),
                                      now)
        path = _manager_file(dm)
        if path is None:
            return "it keeps its rows in memory, not in the file the service kept them in"
        mark = saved.get("mark")
        if mark is not None and _file_mark(dm, path) == mark:
            return None  # not written since the save
        stored = _stored(dm, path)
        if stored is None:
            return "its rows cannot be read here to compare them with the saved ones"
        if stored != saved.get("stored"):
            return _file_changes(dm, _saved_manager_state(load_dir), saved.get("stored") or {},
                                 stored)
    except Exception as e:
        return f"reading its rows failed ({type(e).__name__}: {e})"
    return None


def _changed_since_earlier_save(dm, digest, load_dir, taken_up):
    """`_changed_since_save` for a save of an earlier version, which recorded the digest of
    the rows of its nodes only: the sample ids it took in and removed (in memory) and those its
    file holds, against the saved state file, then that digest."""
    saved = _saved_manager_state(load_dir)
    why = None
    if saved is not None:
        why = None if taken_up else _memory_changes(dm, saved)
        if why is None and _manager_file(dm) is not None:
            why = _file_id_changes(_file_ids(dm), saved)
    if why is None and _rows_digest(dm) != digest:
        why = ("its rows are not those saved with the service (samples were added, removed, "
               "or their features or targets updated after the save)")
    return why


def _saved_manager_state(load_dir):
    """What the saved manager's state file holds of sample ids: its removed ones, the ids of
    its nodes, and the registry of every id it took in; None without a readable one."""
    import json

    import numpy as np

    from quilmarest.data._prep import IdRegistry
    from quilmarest.data._store import STATE_FILE, _saved_nodes, unpack_array

    path = os.path.join(os.fspath(load_dir), STATE_FILE)
    try:
        with np.load(path, allow_pickle=False) as z:
            kinds = json.loads(str(z["kinds"])) if "kinds" in z else {}
            _, node_ids, _ = _saved_nodes(z, kinds)
            removed = unpack_array(z["removed"], kinds.get("removed"))
            registry = None
            if "seen_ids" in z:
                seen = json.loads(str(z["seen_kind"]))
                spans = ((z["seen_span_starts"], z["seen_span_ends"])
                         if "seen_span_starts" in z else (None, None))
                registry = IdRegistry.from_array(unpack_array(z["seen_ids"], seen["object"]),
                                                 seen["kind"], *spans)
    except (OSError, KeyError, ValueError, TypeError):
        return None
    return {"removed": removed, "node_ids": node_ids, "registry": registry}


def _shown_ids(ids):
    """A few of `ids`, the least first, for a message."""
    import numpy as np

    ids = np.asarray(ids)
    try:
        ids = np.sort(ids)
    except TypeError:
        pass
    shown = ", ".join(repr(v) for v in ids[:3].tolist())
    return f"sample ids {shown}, ..." if len(ids) > 3 else f"sample ids {shown}"


def _not_in(ids, others):
    """The entries of `ids` that are not among `others` (arrays of sample ids)."""
    from quilmarest.core.numpy_extra import id_mask

    if not len(ids) or not len(others):
        return ids
    return ids[~id_mask(ids, others)]


def _memory_changes(dm, saved):
    """Why the sample ids `dm` took in and removed are not the saved ones, or None."""
    import numpy as np

    registry = saved.get("registry")
    if registry is not None and getattr(dm, "_ids", None) is not None:
        taken = dm._ids.to_array()
        known = registry.contains(taken) if len(taken) else np.zeros(0, bool)
        new = taken[~known]
        if len(new):
            return f"{len(new)} samples were added after the save ({_shown_ids(new)})"
        if len(taken) < len(registry):
            return (f"{len(registry) - len(taken)} sample ids of the save are unknown to it "
                    f"(it lost samples it took in before the save)")
    removed = _not_in(np.asarray(dm._removed_ids), np.asarray(saved["removed"]))
    if len(removed):
        return f"{len(removed)} samples were removed after the save ({_shown_ids(removed)})"
    back = _not_in(np.asarray(saved["removed"]), np.asarray(dm._removed_ids))
    if len(back):
        return f"{len(back)} samples removed before the save are not removed in it"
    return None


def _state_changes(dm, saved, then, now):
    """Why the manager's state in memory is not the saved one: the parts whose digests
    differ, with the sample ids concerned where the saved state file tells them."""
    then = then if isinstance(then, dict) else {}
    why = _memory_changes(dm, saved) if saved is not None else None
    if why:
        return why
    if then.get("ids") != now.get("ids"):
        return "the sample ids it took in changed after the save"
    if then.get("removed") != now.get("removed"):
        return "its record of removed samples changed after the save"
    if then.get("chunks") != now.get("chunks"):
        return "the targets of samples it holds were updated after the save"
    if then.get("nodes") != now.get("nodes"):
        return "the rows it keeps for the service's nodes changed after the save"
    if then.get("prep") != now.get("prep"):
        return "what it learned of the data (categories, column types) changed after the save"
    return "its state changed after the save"


def _file_ids(dm):
    """The sample ids of every row the manager's file holds (rows it removed in memory
    too)."""
    import numpy as np

    path = _manager_file(dm)
    if not os.path.isfile(path):
        return np.zeros(0, dtype=np.int64)
    store = getattr(dm, "_store", None)
    if store is not None and hasattr(store, "digest"):
        ids = store.read(np.arange(store._n), ("ind",))["ind"]
        return np.zeros(0, dtype=np.int64) if ids is None else np.asarray(ids)
    import sqlite3
    from pathlib import Path

    import pandas as pd

    from quilmarest.data.common import quote_sql_name

    table, key = dm.dataset_schema.table_name, dm.index_col
    con = sqlite3.connect(Path(path).absolute().as_uri() + "?mode=ro", uri=True)
    try:
        exists = con.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                             (table,)).fetchone()
        if not exists:
            return np.zeros(0, dtype=np.int64)
        frame = pd.read_sql(f"SELECT {quote_sql_name(key)} FROM {quote_sql_name(table)}", con)
    finally:
        con.close()
    return frame.iloc[:, 0].to_numpy()


def _file_id_changes(ids, saved):
    """Why a file holding rows of the sample ids `ids` does not hold the saved ones: ids the
    save never knew (rows added), or saved samples without a row (rows removed); None when
    neither."""
    import numpy as np

    registry = saved.get("registry")
    if registry is not None and len(ids):
        new = ids[~registry.contains(ids)]
        if len(new):
            return (f"rows of {len(new)} samples the save does not know were added to its file "
                    f"after the save ({_shown_ids(new)})")
    node_ids = np.asarray(saved["node_ids"])
    if len(node_ids):
        live = _not_in(node_ids, np.asarray(saved["removed"]))
        gone = _not_in(live, ids)
        if len(gone):
            return (f"the rows of {len(gone)} saved samples were removed from its file after "
                    f"the save ({_shown_ids(gone)})")
    return None


def _file_changes(dm, saved, then, now):
    """Why the manager's file does not hold what was saved: per table (or rows group) whose
    digests differ, what the difference is. The first one of the manager's is that of its
    samples."""
    main = next(iter(then or now), None)
    for name in sorted(set(then) | set(now), key=lambda n: (n != main, n)):
        a, b = then.get(name), now.get(name)
        if a == b:
            continue
        what = "its stored rows" if name == main else f"its raw rows (table {name!r})"
        if a is None:
            return f"its file holds a table {name!r} it did not hold at the save"
        if b is None:
            return f"{what} are gone from its file"
        if a.get("sql") != b.get("sql"):
            return f"the columns of {what} changed after the save"
        if a.get("ids") == b.get("ids") and a.get("rows") == b.get("rows"):
            return f"the features or targets of {what} changed after the save"
        if name == main:
            why = _file_id_changes(_file_ids(dm), saved) if saved is not None else None
            if why:
                return why
        diff = int(b.get("rows") or 0) - int(a.get("rows") or 0)
        if diff > 0:
            return f"{diff} rows were added to {what} after the save"
        if diff < 0:
            return f"{-diff} rows were removed from {what} after the save"
        return f"the sample ids of {what} changed after the save"
    return "its file changed after the save"


def _refuse_memory_manager(dm, dir_path):
    """A manager of rows in memory never outlives its service: nothing to load from."""
    from quilmarest.data.manager import DataManagerMemory

    if isinstance(dm, DataManagerMemory):
        raise ValueError(
            f"The given data_manager does not hold the samples of the service saved in "
            f"{dir_path}: a DataManagerMemory keeps its rows only while its service "
            f"lives, and the save holds them. Load without data_manager (the saved samples are "
            f"loaded with the service), or give a DataManagerSqlite or DataManagerHDF5 on the "
            f"file the service kept its rows in.")


def _takes_nothing_yet(dm):
    """Whether `dm` is a file manager that has taken in no rows in this process."""
    return (_manager_file(dm) is not None and not getattr(dm, "_node_index", None)
            and not getattr(dm, "_schema_ready", True)
            and not len(getattr(dm, "_ids", None) or ()))


def _take_up_saved_rows(cls, dm, dir_path, name):
    """A new manager on the file a saved service kept its rows in (a file of the user's, in a
    new process) takes up that file's rows with the saved manager's state, as a load of the
    saved manager does; returns how to undo that, or None when there was nothing to take up."""
    import tempfile

    from quilmarest.data._store import STATE_FILE
    from quilmarest.data.storage.depot_router import StorageManager

    if not _takes_nothing_yet(dm) or not os.path.isfile(_manager_file(dm)):
        return None
    router = StorageManager()
    try:
        load_dir = cls._resolve_load_dir(dir_path, name, router)
    except (OSError, ValueError):
        return None
    params = _savedir.read_params(router, load_dir)
    schema = (params or {}).get("data_manager_schema")
    if not isinstance(schema, dict) or params.get("data_manager_cls") != type(dm).__name__:
        return None
    # the state's containers are filled in place: kept as copies
    before = {k: v.copy() if isinstance(v, (dict, list, set)) else v
              for k, v in dm.__dict__.items()}
    fields = ("dataset_schema", "data_schema", "save_orig")
    schema_before = {f: getattr(dm.schema, f) for f in fields if hasattr(dm.schema, f)}

    def undo():
        store = getattr(dm, "_store", None)
        if store is not None and hasattr(store, "_forget"):
            store._forget()
        for f, v in schema_before.items():
            setattr(dm.schema, f, v)
        dm.__dict__.clear()
        dm.__dict__.update(before)

    try:
        with tempfile.TemporaryDirectory() as staging:
            state = router.joinpath(load_dir, STATE_FILE)
            if not router.exists(state):
                return None
            with open(os.path.join(staging, STATE_FILE), "wb") as f:
                f.write(router.read_bytes(state).getvalue())
            _adopt_saved_state(dm, schema, staging)
    except BaseException:
        undo()
        raise
    return undo


def _adopt_saved_state(dm, schema, state_dir):
    """`dm` takes the saved manager's layout, data parameters and node state, and the rows of
    its own file as they are (a loaded manager keeps its file's rows)."""
    from quilmarest.data.common import (DataParams, DataParamsInternal, FeatureField,
                                        TargetField)

    record = type(dm).schema_cls(**schema)
    for field in ("dataset_schema", "data_schema", "save_orig"):
        if hasattr(record, field) and hasattr(dm.schema, field):
            setattr(dm.schema, field, getattr(record, field))
    given = dict(schema.get("data_params") or {})
    given["features"] = [FeatureField(**f) if isinstance(f, dict) else f
                         for f in given.get("features") or []]
    if isinstance(given.get("target"), dict):
        given["target"] = TargetField(**given["target"])
    dm.data_params = DataParams(**{k: v for k, v in given.items()
                                   if k in DataParams.__dataclass_fields__})
    internal = schema.get("data_params_internal") or {}
    dm.data_params_internal = DataParamsInternal(
        **{k: v for k, v in internal.items() if k in DataParamsInternal.__dataclass_fields__})
    dm._loaded = True
    store = getattr(dm, "_store", None)
    if store is not None and hasattr(store, "open_existing"):
        store.open_existing()
    dm._schema_ready = True
    dm._load_state(state_dir)
    if dm._prep.typed:
        dm.n_features = len(dm._prep.specs)


def _drop_failed_load(params, load_dir):
    """What a load refused after its parameters were read leaves: its copy of the save and
    its cache directory."""
    cache_dir = ((params or {}).get("class_params") or {}).get("cache_dir")
    _savedir.remove_snapshot(load_dir)
    if cache_dir:
        _owners.remove_tree(cache_dir)
        _owners.release_cache(cache_dir)
