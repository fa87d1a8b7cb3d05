"""The package's import graph as the import system's locks see it, recorded while every module of
the package is imported in this process.

A thread importing a module holds that module's lock while it looks for the module, imports the
module's package if that is not in `sys.modules` yet, and runs the module's body. So the graph
has an edge from a module to every module its body (or anything the body calls) imports, and one
from every module to its package. Two threads can wait for each other only around a cycle of
this graph.

Run as a script, it prints the cycles (`python -m tests.package.import_graph`)."""

import builtins
import importlib
import importlib.abc
import importlib.util
import os
import sys
import threading

PACKAGE = "quilmarest"
# test-only probes of the native toolkit (one of them fails on purpose)
SKIPPED = ("quilmarest._toolkit_probe", "quilmarest._toolkit_probe_broken",
           "quilmarest._unwind_probe")


def _ours(name):
    return name == PACKAGE or name.startswith(PACKAGE + ".")


class Recorder(importlib.abc.MetaPathFinder):
    """Records, for every module of the package, the modules imported while its body runs in
    the same thread."""

    def __init__(self):
        self.edges = {}
        self.failed = {}
        self._running = threading.local()

    # -- the module whose body runs now in this thread
    def _stack(self):
        if not hasattr(self._running, "stack"):
            self._running.stack = []
        return self._running.stack

    def _add(self, target):
        stack = self._stack()
        if stack and _ours(target) and stack[-1] != target:
            self.edges.setdefault(stack[-1], set()).add(target)

    # -- finder: wraps the loader of each module of the package
    def find_spec(self, name, path, target=None):
        if not _ours(name):
            return None
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            found = finder.find_spec(name, path, target)
            if found is not None:
                if found.loader is not None:
                    found.loader = _Loader(found.loader, self)
                return found
        return None

    # -- the two ways in: __import__ (statements, and the native modules' imports) and
    #    importlib.import_module
    def install(self):
        real_import, real_import_module = builtins.__import__, importlib.import_module

        def recorded_import(name, globals=None, locals=None, fromlist=(), level=0):
            module = real_import(name, globals, locals, fromlist, level)
            if level:
                package = (globals or {}).get("__package__") or ""
                name = importlib.util.resolve_name("." * level + name, package)
            self._add(name)
            for item in fromlist or ():
                if item != "*" and f"{name}.{item}" in sys.modules:
                    self._add(f"{name}.{item}")
            return module

        def recorded_import_module(name, package=None):
            module = real_import_module(name, package)
            self._add(module.__name__)
            return module

        builtins.__import__ = recorded_import
        importlib.import_module = recorded_import_module
        sys.meta_path.insert(0, self)

    def graph(self):
        """Recorded edges and the edge from each module to its package."""
        graph = {n: set(t) for n, t in self.edges.items()}
        for name in list(graph) + [t for ts in self.edges.values() for t in ts]:
            if "." in name:
                graph.setdefault(name, set()).add(name.rpartition(".")[0])
        return graph


class _Loader(importlib.abc.Loader):
    def __init__(self, loader, recorder):
        self._loader, self._recorder = loader, recorder

    def __getattr__(self, name):
        return getattr(self._loader, name)

    def create_module(self, spec):
        return self._loader.create_module(spec)

    def exec_module(self, module):
        stack = self._recorder._stack()
        stack.append(module.__name__)
        try:
            self._loader.exec_module(module)
        finally:
            stack.pop()


def package_modules(root):
    """Import names of the modules (sources and extension modules) in the package folder."""
    names = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        rel = os.path.relpath(folder, os.path.dirname(root)).split(os.sep)
        for f in sorted(files):
            stem = f.split(".")[0]
            if not (f.endswith(".py") or f.endswith(".so")):
                continue
            name = ".".join(rel if stem == "__init__" else rel + [stem])
            if name not in SKIPPED:
                names.append(name)
    return names


def cycles(graph):
    """One group of modules for each strongly connected group of more than one module."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10000))
    try:
        for v in sorted(graph):
            if v not in index:
                visit(v)
    finally:
        sys.setrecursionlimit(limit)
    return found


def shortest_cycle(graph, group):
    """A shortest cycle inside one strongly connected group, as a list of modules."""
    members = set(group)
    best = None
    for start in sorted(members):
        prev, queue = {start: None}, [start]
        while queue:
            v = queue.pop(0)
            for w in sorted(graph.get(v, ())):
                if w == start:
                    path = [v]
                    while prev[path[-1]] is not None:
                        path.append(prev[path[-1]])
                    path = path[::-1] + [start]
                    if best is None or len(path) < len(best):
                        best = path
                    queue = []
                    break
                if w in members and w not in prev:
                    prev[w] = v
                    queue.append(w)
    return best


def record():
    """(graph, modules that failed to import with their errors) of the package, every module
    imported in this process."""
    recorder = Recorder()
    recorder.install()
    import quilmarest

    for name in package_modules(os.path.dirname(quilmarest.__file__)):
        try:
            importlib.import_module(name)
        except Exception as e:  # a module whose optional library is missing
            recorder.failed[name] = f"{type(e).__name__}: {e}"
    return recorder.graph(), recorder.failed


if __name__ == "__main__":
    graph, failed = record()
    for name, err in sorted(failed.items()):
        print("not imported:", name, err)
    found = cycles(graph)
    for group in found:
        print("cycle:", " -> ".join(shortest_cycle(graph, group)), f"({len(group)} modules)")
    print(len(found), "cycles")
