"""No two modules of the package import each other, directly or around a circle: every import
(at module level or inside a function) of the Python sources and of the compiled modules'
sources is an edge, and the graph they make has no cycle."""

import ast
import re
from pathlib import Path

import pytest

from .import_graph import cycles

ROOT = Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
CMAKE_LIST = ROOT / "cpp" / "modules.cmake"

pytestmark = pytest.mark.skipif(not SRC.is_dir() or not CMAKE_LIST.is_file(),
                                reason="needs the source tree")


def python_modules():
    found = {}
    for path in (SRC / "quilmarest").rglob("*.py"):
        parts = list(path.relative_to(SRC).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def compiled_modules():
    """Module name -> source files, from the one-line-per-module CMake list."""
    found = {}
    for line in CMAKE_LIST.read_text().splitlines():
        m = re.match(r"\s*qm_module\((\S+)\s+(.+)\)", line)
        if m:
            found[m.group(1)] = [p for pat in m.group(2).split() for p in ROOT.glob(pat)]
    return found


def from_import(base, names, known):
    """`from base import names`: the submodules it names, and `base` itself for any other
    name (importing a submodule runs its package, but that is no edge of its own)."""
    for n in names:
        yield f"{base}.{n}" if f"{base}.{n}" in known else base


def python_imports(path, name, is_package, known):
    package = name if is_package else name.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            yield from (a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")
                anchor = anchor[:len(anchor) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            yield from from_import(base, [a.name for a in node.names], known)


def compiled_imports(sources, known):
    single = re.compile(r'(?:m\.import|module_::import)\(\s*"([\w.]+)"')
    several = re.compile(r'm\.from\(\s*"([\w.]+)",\s*\{([^}]*)\}')
    for src in sources:
        text = src.read_text()
        yield from single.findall(text)
        for base, names in several.findall(text):
            yield from from_import(base, re.findall(r'"(\w+)"', names), known)


def import_graph():
    py, cpp = python_modules(), compiled_modules()
    known = set(py) | set(cpp)
    graph = {}
    for name, path in py.items():
        targets = python_imports(path, name, path.name == "__init__.py", known)
        graph[name] = {t for t in targets if t in known and t != name}
    for name, sources in cpp.items():
        graph.setdefault(name, set()).update(t for t in compiled_imports(sources, known)
                                             if t in known and t != name)
    return graph


def test_the_graph_sees_both_kinds_of_import():
    graph = import_graph()
    # a function-level import and a compiled module's import are both edges
    assert "quilmarest.services.coreset_tree._base" in graph["quilmarest.services.coreset_tree._mixin"]
    assert "quilmarest.services._svcbase" in graph["quilmarest.services.coreset_tree._base"]


def test_no_import_circle():
    assert cycles(import_graph()) == []
