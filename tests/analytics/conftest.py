"""Loads the analytics module. While the service mixins are not built yet, a stand-in mixin
lets the module load so its functions can be tested; service-level tests then skip."""

import importlib
import sys
import types

import pytest

MIXIN = "quilmarest.services.coreset_tree._mixin"


def _load():
    try:
        importlib.import_module(MIXIN)
        return importlib.import_module("quilmarest.services.coreset_tree.analytics"), True
    except ModuleNotFoundError as e:
        if e.name != MIXIN:
            raise
    import quilmarest.services.coreset_tree as pkg

    stub = types.ModuleType(MIXIN)

    class CoresetTreeServiceUnsupervisedMixin:
        _is_supervised = False
        _is_classification = False

    stub.CoresetTreeServiceUnsupervisedMixin = CoresetTreeServiceUnsupervisedMixin
    sys.modules[MIXIN] = stub
    try:
        mod = importlib.import_module("quilmarest.services.coreset_tree.analytics")
    finally:
        del sys.modules[MIXIN]
        if getattr(pkg, "_mixin", None) is stub:
            del pkg._mixin
    return mod, False


ANALYTICS, HAS_MIXIN = _load()


@pytest.fixture
def an():
    return ANALYTICS


@pytest.fixture
def service_cls():
    if not HAS_MIXIN:
        pytest.skip(f"{MIXIN} cannot be imported yet; the service class needs its real mixin")
    return ANALYTICS.CoresetTreeServiceAnalytics
