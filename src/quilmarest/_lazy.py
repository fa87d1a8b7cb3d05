"""Names a package gives from its modules, loaded on first use.

A package whose `__init__` imports none of its own modules never waits for one of them (imported
first by another thread) while that module waits for the package. The outside libraries the
package's modules run on are still imported with the package, in the thread that imports it:
some set up process-wide native state in the thread that first loads them."""

import importlib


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
