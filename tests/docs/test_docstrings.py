"""Every public operation of the services is documented in the numpydoc form, and its
Parameters section names exactly the operation's parameters."""

import inspect
import re

import pytest

from quilmarest.services.coreset_tree._base import CoresetTreeService
from quilmarest.services.coreset_tree.analytics import CoresetTreeServiceAnalytics
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR
from quilmarest.services.coreset_tree.svd import CoresetTreeServiceSVD

SERVICES = [CoresetTreeService, CoresetTreeServiceDTC, CoresetTreeServiceDTR,
            CoresetTreeServiceSVD, CoresetTreeServiceAnalytics]


def section(doc, title):
    """The lines of a numpydoc section, or None when the section is missing."""
    lines = doc.splitlines()
    for i in range(len(lines) - 1):
        if lines[i] == title and re.fullmatch(r"-{3,}", lines[i + 1]):
            body = []
            for j in range(i + 2, len(lines)):
                if j + 1 < len(lines) and re.fullmatch(r"-{3,}", lines[j + 1]):
                    break
                body.append(lines[j])
            return body
    return None


def documented_names(doc):
    names = []
    for line in section(doc, "Parameters") or []:
        if line and not line[0].isspace():
            names += [n.strip().lstrip("*") for n in line.split(" : ")[0].split(",")]
    return names


def parameter_names(fn):
    return [p.name for p in inspect.signature(fn).parameters.values()
            if p.name not in ("self", "cls")]


def public_operations():
    for cls in SERVICES:
        for name in sorted(dir(cls)):
            if name.startswith("_"):
                continue
            static = inspect.getattr_static(cls, name)
            value = getattr(cls, name)
            if isinstance(static, property) or (callable(value) and not isinstance(value, type)):
                yield pytest.param(cls, name, id=f"{cls.__name__}.{name}")


@pytest.mark.parametrize("cls, name", list(public_operations()))
def test_public_operation_is_documented(cls, name):
    static = inspect.getattr_static(cls, name)
    target = static.fget if isinstance(static, property) else getattr(cls, name)
    doc = inspect.getdoc(target) or inspect.getdoc(static)
    assert doc and doc.splitlines()[0].strip(), "no summary line"
    assert "{{" not in doc, "a shared part left unfilled"
    if isinstance(static, property) or doc.startswith(("Not supported", "Deprecated")):
        return
    params = parameter_names(target)
    documented = set(documented_names(doc))
    assert set(params) <= documented, doc
    # a catch-all `**name` passes further documented keywords on
    catch_all = any(p.kind is p.VAR_KEYWORD for p in inspect.signature(target).parameters.values())
    assert catch_all or documented <= set(params), doc


@pytest.mark.parametrize("cls", SERVICES, ids=lambda c: c.__name__)
def test_constructor_parameters_are_documented_on_the_class(cls):
    doc = inspect.getdoc(cls)
    assert set(parameter_names(cls.__init__)) == set(documented_names(doc))
    assert section(doc, "Raises")
