"""Data access."""

import importlib

# name -> module of this package that defines it. Loaded on first use: a module of this package
# imported first (by one thread, while another imports the package) never waits for the package
# while the package waits for it.
_NAMES = {
    "DataManagerBase": "manager",
    "DataManagerMemory": "manager",
    "DataManagerT": "manager",
    "DataManagerHDF5": "manager",
    "get_working_directory": "manager",
    "DataParams": "common",
    "Dataset": "common",
    "TargetField": "common",
    "DMSchemaHDF5": "_hdf5",
    "FileInUseError": "_owners",
    "DataManagerSqlite": "sql",
    "DataManagerSql": "sql",
}
# modules of this package its attributes name
_MODULES = ("manager", "helpers", "common", "_hdf5", "_owners", "_forked", "_prep", "_store",
            "_tagged")

__all__ = ["DataManagerBase", "DataManagerMemory", "DataManagerT", "helpers", "DataParams",
           "Dataset", "TargetField", "DMSchemaHDF5", "DataManagerHDF5", "get_working_directory",
           "FileInUseError", "resolve_manager_cls", "manager", "common"]


def __getattr__(name):
    if name in _NAMES:
        return getattr(importlib.import_module(f"{__name__}.{_NAMES[name]}"), name)
    if name == "DefaultDataManager":
        return __getattr__("DataManagerSqlite")
    if name in _MODULES:
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_NAMES) | set(_MODULES))


def resolve_manager_cls(name):
    """The data-manager class saved under `name`, or None for an unknown name (classes are
    looked up among the package's own managers, nothing is imported by name)."""
    if name in ("DataManagerSqlite", "DataManagerSql", "DataManagerMemory", "DataManagerHDF5"):
        return __getattr__(name)
    return None
