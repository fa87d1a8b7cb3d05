"""Every public operation of the services is documented in the numpydoc form, its Parameters
section names exactly the operation's parameters, and the maintenance options take the types
it gives them."""

import inspect
import re

import numpy as np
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


def documented_types(doc):
    """{parameter: the type its Parameters entry gives} ("name : type, default=...")."""
    found = {}
    for line in section(doc, "Parameters") or []:
        if line and not line[0].isspace() and " : " in line:
            name, kind = line.split(" : ", 1)
            found[name.strip()] = kind.split(",")[0].strip()
    return found


@pytest.fixture
def built_dtc(tmp_path, monkeypatch, made_services):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1100, 3))
    s = CoresetTreeServiceDTC(chunk_size=200, data_tuning_params={"coreset_size": [40]},
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / "work"))
    made_services.append(s)
    s.build(X, (X[:, 0] > 0).astype(int), verbose=0)
    return s, X


# a value of each type a maintenance option may be documented as
SAMPLES = {"int": -1, "bool": True}


@pytest.mark.parametrize("name", ["remove_samples", "update_targets", "update_features",
                                  "filter_out_samples"])
def test_maintenance_options_take_the_types_they_are_documented_as(built_dtc, name):
    s, X = built_dtc
    types = documented_types(inspect.getdoc(getattr(CoresetTreeServiceDTC, name)))
    stored = np.asarray(s.trees[0].tree[0][0].indexes)
    for k, option in enumerate(("force_resample_all", "force_sensitivity_recalc",
                                "force_do_nothing")):
        ids = stored[2 * k:2 * k + 2]
        given = {option: SAMPLES[types[option]]}
        if name == "remove_samples":
            s.remove_samples(ids, **given)
        elif name == "update_targets":
            s.update_targets(ids, np.ones(2, dtype=int), **given)
        elif name == "update_features":
            s.update_features(ids, X[ids] + 1, **given)
        else:
            s.filter_out_samples(lambda ind, X_, y, props: ind[np.isin(ind, ids)], **given)
    # a level given as a flag is refused by name
    with pytest.raises(TypeError, match="'force_resample_all'.*expected int, got bool"):
        getattr(s, name)(*{"remove_samples": (stored[-1:],),
                           "update_targets": (stored[-1:], [1]),
                           "update_features": (stored[-1:], X[stored[-1:]]),
                           "filter_out_samples": (lambda *a: [],)}[name],
                         force_resample_all=True)
