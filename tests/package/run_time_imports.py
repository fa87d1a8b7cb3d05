"""What the package's modules import as they run (not as they load), read from the sources: the
imports inside the functions of its Python modules, and the imports by name that its compiled
modules make (`py::module_::import("quilmarest...")`), each under the module whose code makes
it (the compiled modules' shared toolkit, cpp/qm, under "*": every compiled module).

`python -m tests.package.run_time_imports` prints the table as `quilmarest._lazy` keeps it."""

import ast
import glob
import importlib
import importlib.util
import inspect
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SRC = os.path.join(ROOT, "src")
CPP = os.path.join(ROOT, "cpp")
PACKAGE = "quilmarest"


def _module_of(path):
    rel = os.path.relpath(path, SRC)[:-len(".py")].split(os.sep)
    return ".".join(rel[:-1] if rel[-1] == "__init__" else rel)


def _target(base, name):
    """The module `from base import name` loads: the submodule `name`, the module a name the
    package gives on first use comes from, else `base` itself."""
    module = importlib.import_module(base)
    if hasattr(module, "__path__") and importlib.util.find_spec(f"{base}.{name}") is not None:
        return f"{base}.{name}"
    value = getattr(module, name)
    if inspect.ismodule(value):
        return value.__name__
    owner = getattr(value, "__module__", None)
    if isinstance(owner, str) and (owner == PACKAGE or owner.startswith(PACKAGE + ".")):
        return owner
    return base


def python_imports():
    """{module: {modules its functions import}} of the package's Python modules."""
    out = {}
    for path in sorted(glob.glob(os.path.join(SRC, PACKAGE, "**", "*.py"), recursive=True)):
        module = _module_of(path)
        package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
        tree = ast.parse(open(path, encoding="utf-8").read())
        for fn in ast.walk(tree):
            if not isinstance(fn, (ast.FunctionDef, ast.AsyncFunctionDef)):
                continue
            for node in ast.walk(fn):
                found = set()
                if isinstance(node, ast.Import):
                    found = {a.name for a in node.names}
                elif isinstance(node, ast.ImportFrom):
                    base = node.module or ""
                    if node.level:
                        parts = package.split(".")[:len(package.split(".")) - node.level + 1]
                        base = ".".join(parts + ([node.module] if node.module else []))
                    if base == PACKAGE or base.startswith(PACKAGE + "."):
                        found = {base} | {_target(base, a.name) for a in node.names}
                found = {n for n in found if n == PACKAGE or n.startswith(PACKAGE + ".")}
                found.discard(module)
                if found:
                    out.setdefault(module, set()).update(found)
    return out


def _compiled_modules():
    """{source file: module} of the compiled modules (cpp/modules.cmake)."""
    out = {}
    text = open(os.path.join(CPP, "modules.cmake"), encoding="utf-8").read()
    for name, sources in re.findall(r"qm_module\((\S+) ([^)]*)\)", text):
        for pattern in sources.split():
            for path in glob.glob(os.path.join(ROOT, pattern)):
                out[os.path.normpath(path)] = name
    return out


def compiled_imports():
    """{module: {modules it imports by name as it runs}} of the compiled modules ("*": those
    of the toolkit every compiled module is built with)."""
    sources = _compiled_modules()
    files = glob.glob(os.path.join(CPP, "**", "*.[ch]pp"), recursive=True)
    texts = {os.path.normpath(p): open(p, encoding="utf-8").read() for p in files}
    out = {}
    for path, text in texts.items():
        names = set(re.findall(r'py::module_::import\("(quilmarest[\w.]*)"\)', text))
        if not names:
            continue
        if os.sep + "qm" + os.sep in path:
            importers = {"*"}
        elif path in sources:
            importers = {sources[path]}
        else:  # a header: the modules of the sources that include it
            header = os.path.basename(path)
            importers = {sources[p] for p, t in texts.items()
                         if p in sources and re.search(r'#include\s+"[^"]*' + re.escape(header), t)}
        for importer in importers:
            out.setdefault(importer, set()).update(names - {importer})
    return out


def table():
    """{module: sorted modules} of both."""
    merged = python_imports()
    for module, names in compiled_imports().items():
        merged.setdefault(module, set()).update(names)
    return {m: tuple(sorted(n)) for m, n in sorted(merged.items()) if n}


if __name__ == "__main__":
    for module, names in table().items():
        print(f"    {module!r}: {names!r},")
