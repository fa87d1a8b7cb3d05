"""Names a package gives from its modules, loaded on first use.

A package whose `__init__` imports none of its own modules never waits for one of them (imported
first by another thread) while that module waits for the package. The outside libraries the
package's modules run on are still imported with the package, in the thread that imports it:
some set up process-wide native state in the thread that first loads them."""

import importlib
import sys


def lazy_names(scope, names=None, modules=(), outside=()):
    """The `__getattr__` and `__dir__` of the package whose globals are `scope`: `names` maps a
    name to the module of the package that defines it (`"module:name"` for one given there
    under another name), `modules` are modules of the package given as attributes. The
    `outside` modules (of other libraries) are imported here and now.

    An `AttributeError` raised while such a module loads, or a name the module does not
    define, comes out as an `ImportError` caused by it: `from package import name` and
    `hasattr` would take an `AttributeError` for a name the package does not have."""
    package = scope["__name__"]
    names = dict(names or {})
    for name in outside:
        importlib.import_module(name)

    def __getattr__(name):
        if name in names:
            where, _, attr = names[name].partition(":")
            attr = attr or name
        elif name in modules:
            where, attr = name, None
        else:
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        module_name = f"{package}.{where}"
        try:
            module = importlib.import_module(module_name)
        except AttributeError as e:
            raise ImportError(f"cannot load {name!r} from {package!r}: {module_name} failed to "
                              f"load ({type(e).__name__}: {e})", name=module_name) from e
        if attr is None:
            return module
        try:
            return getattr(module, attr)
        except AttributeError as e:
            raise ImportError(f"cannot load {name!r} from {package!r}: {module_name} does not "
                              f"define {attr!r} ({type(e).__name__}: {e})",
                              name=module_name) from e

    def __dir__():
        return sorted(set(scope) | set(names) | set(modules))

    return __getattr__, __dir__


# What the package's modules import as they run (inside their functions, Python and compiled
# modules alike), by the module whose code makes the import ("*": the toolkit every compiled
# module is built with). tests/package/run_time_imports.py reads it from the sources.
RUN_TIME_IMPORTS = {
    '*': ('quilmarest.data.common', 'quilmarest.utils'),
    'quilmarest.core.coreset.common': ('quilmarest.core.coreset._cleaning',),
    'quilmarest.core.coreset.coreset_dtc': ('quilmarest.common',),
    'quilmarest.core.coreset.quadset': ('quilmarest.core.coreset.coreset_pca',),
    'quilmarest.core.tree.tree': ('quilmarest.core.coreset._base', 'quilmarest.core.numpy_extra'),
    'quilmarest.core.tree.utils': ('quilmarest.data._prep',),
    'quilmarest.data._hdf5': (
        'quilmarest.core._native', 'quilmarest.data', 'quilmarest.data._owners',
    ),
    'quilmarest.data._owners': ('quilmarest.data', 'quilmarest.data._exitsweep'),
    'quilmarest.data._store': (
        'quilmarest.common', 'quilmarest.core._native', 'quilmarest.data._prep',
        'quilmarest.data._sqlite_waits', 'quilmarest.data.storage.depot_router',
    ),
    'quilmarest.data.common': ('quilmarest.data._prep',),
    'quilmarest.data.helpers': (
        'quilmarest.data', 'quilmarest.data._forked', 'quilmarest.data._owners',
    ),
    'quilmarest.data.manager': (
        'quilmarest.configuration', 'quilmarest.core._native',
        'quilmarest.data.storage.depot_router', 'quilmarest.services.common',
    ),
    'quilmarest.data.sql': ('quilmarest.data._sqlite_waits',),
    'quilmarest.data.storage.depot_router': ('quilmarest.data.common',),
    'quilmarest.data.utils': ('quilmarest.data.common',),
    'quilmarest.services.coreset_tree._building': (
        'quilmarest.common', 'quilmarest.core.coreset.common', 'quilmarest.core.tree.common',
        'quilmarest.core.tree.utils', 'quilmarest.data', 'quilmarest.data.common',
        'quilmarest.data.helpers', 'quilmarest.utils',
    ),
    'quilmarest.services.coreset_tree._mixin': (
        'quilmarest.configuration', 'quilmarest.services.coreset_tree._base',
    ),
    'quilmarest.services.coreset_tree._persistence': (
        'quilmarest.configuration', 'quilmarest.data.manager',
        'quilmarest.data.storage.depot_router', 'quilmarest.data.utils',
    ),
    'quilmarest.services.coreset_tree._queries': (
        'quilmarest.configuration', 'quilmarest.core.tree.tree', 'quilmarest.data._raw',
    ),
    'quilmarest.services.coreset_tree._treefit': (
        'quilmarest.common', 'quilmarest.core.training.refinement.sklearn',
        'quilmarest.services.coreset_tree._base',
    ),
    'quilmarest.services.coreset_tree._trees': (
        'quilmarest.core.coreset._base', 'quilmarest.core.coreset._dtcwork',
        'quilmarest.core.coreset.common', 'quilmarest.core.tree.tree',
        'quilmarest.core.tree.utils', 'quilmarest.data', 'quilmarest.data._forked',
    ),
    'quilmarest.services.coreset_tree._validation': ('quilmarest.core.tree.utils',),
    'quilmarest.services.coreset_tree.analytics': (
        'quilmarest.services.coreset_tree._base', 'quilmarest.utils',
    ),
    'quilmarest.services.coreset_tree.dtc': (
        'quilmarest.services.coreset_tree._base', 'quilmarest.services.coreset_tree._dtsetup',
    ),
    'quilmarest.services.coreset_tree.svd': ('quilmarest.services.coreset_tree._base',),
    'quilmarest.services.helpers': ('quilmarest.common', 'quilmarest.data.utils'),
    'quilmarest.utils': ('quilmarest', 'quilmarest._taskgate'),
}


# The importers of `RUN_TIME_IMPORTS` whose imports are loaded (a module stays loaded).
_handled = set()


def load_run_time_imports():
    """Imports, on the calling thread, what the package's loaded modules import as they run
    (`RUN_TIME_IMPORTS`), until nothing more comes. A thread of the package started after it
    finds each module it imports whole in `sys.modules` and loads none itself: a first import
    on such a thread can meet the interpreter's moment without the module's package in
    `sys.modules` (CPython 3.11) while another thread loads it. A module that fails to load
    is left for the code that needs it, which raises its error there."""
    while True:
        ready = [importer for importer in RUN_TIME_IMPORTS if importer not in _handled and
                 (importer == "*" or importer in sys.modules)]
        if not ready:
            return
        for importer in ready:
            for name in RUN_TIME_IMPORTS[importer]:
                if name not in sys.modules:
                    try:
                        importlib.import_module(name)
                    except Exception:
                        pass
            _handled.add(importer)
