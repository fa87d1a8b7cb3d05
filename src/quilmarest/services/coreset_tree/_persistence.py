"""Saving and loading a service: its state and the trees' state, staging a save locally,
publishing it through the storage router, and making the trees again on load. Calls the
service base's save and load and the storage router."""

import contextvars
import os
import shutil
import tempfile
from datetime import datetime, timezone

from quilmarest.services import helpers as svc_helpers
from quilmarest.utils import user_warning

TREES_FILE = "coreset_trees.json"
# The trees' numeric arrays, compressed; the trees file refers to them.
TREES_ARRAYS_FILE = "coreset_trees.arrays"
NODE_MODELS_FILE = "node_models.pickle"
PARAMS_FILE = "service_params.json"
# The saved directory a `load` asked for by its full path, so the search for the newest save
# of a name does not pick another one.
_EXACT_LOAD_DIR = contextvars.ContextVar("exact_load_dir", default=None)


class PersistenceMixin:
    """`save` and `load` of the whole service."""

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
        # The nodes' own arrays: the state codec stores them compressed.
        state = self._trees_state(allow_pickle=True)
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
        side = None
        side_path = os.path.join(str(load_dir), TREES_ARRAYS_FILE)
        if os.path.isfile(side_path):
            with open(side_path, "rb") as f:
                side = f.read()
        with open(path, "rb") as f:
            saved = svc_helpers.state_from_bytes(f.read(), side)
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
