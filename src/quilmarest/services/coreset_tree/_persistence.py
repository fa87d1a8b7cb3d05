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
# user's (the manager's `holdings_record`; saves of earlier versions hold there the digest of
# the rows of its nodes).
ROWS_DIGEST_KEY = "rows_digest"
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
        from it only while it holds what was saved (`holdings_record`)."""
        dm = self.data_manager
        path = _manager_file(dm)
        if path is None:
            return None
        cache = getattr(self, "_cache_dir", None)
        if cache and os.path.abspath(path).startswith(os.path.abspath(os.fspath(cache)) + os.sep):
            return None
        return dm.holdings_record()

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
        # A given manager only reads its file while the load checks it holds the saved rows:
        # a refusal leaves the file as found (its journal mode too).
        look = getattr(data_manager, "_look_only", None)
        if look is None:
            return cls._checked_load_params(dir_path, name, data_manager=data_manager,
                                            working_directory=working_directory)
        look(True)
        try:
            out = cls._checked_load_params(dir_path, name, data_manager=data_manager,
                                           working_directory=working_directory)
        except BaseException:
            look(False)
            raise
        look(False, accepted=True)
        return out

    @classmethod
    def _checked_load_params(cls, dir_path, name=None, *, data_manager=None,
                             working_directory=None):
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
    rows_file = getattr(dm, "rows_file", None)
    return None if rows_file is None else rows_file()


def _changed_since_save(dm, params, load_dir, taken_up):
    """Why what `dm` holds is not what the service was saved with (samples added, removed, or
    their features or targets changed since), or None when it is (or the save recorded
    nothing to compare): the manager's own answer to the record the save keeps of it.
    `taken_up`: the manager took up the saved state just now."""
    state = (params or {}).get("service_state") or {}
    saved = state.get(ROWS_DIGEST_KEY) if isinstance(state, dict) else None
    if saved is None:
        return None
    changed = getattr(dm, "holdings_changed_since", None)
    if changed is None:
        return "it cannot tell which samples it holds"
    return changed(saved, load_dir, taken_up=taken_up)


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


def _take_up_saved_rows(cls, dm, dir_path, name):
    """A new manager on the file a saved service kept its rows in (a file of the user's, in a
    new process) takes up that file's rows with the saved manager's state, as a load of the
    saved manager does; returns how to undo that, or None when there was nothing to take up."""
    from quilmarest.data.storage.depot_router import StorageManager

    take_up = getattr(dm, "take_up_saved_state", None)
    if take_up is None or _manager_file(dm) is None:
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
    return take_up(schema, load_dir)


def _drop_failed_load(params, load_dir):
    """What a load refused after its parameters were read leaves: its copy of the save and
    its cache directory."""
    cache_dir = ((params or {}).get("class_params") or {}).get("cache_dir")
    _savedir.remove_snapshot(load_dir)
    if cache_dir:
        _owners.remove_tree(cache_dir)
        _owners.release_cache(cache_dir)
