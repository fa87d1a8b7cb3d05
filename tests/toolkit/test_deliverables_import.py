"""Every native module of the package imports in the project's own environment."""
import importlib

import pytest

MODULES = [
    "quilmarest.core.tree.tree",
    "quilmarest.core.tree.blockfeed",
    "quilmarest.core.coreset.kcentroid",
    "quilmarest.core.coreset.factorset",
    "quilmarest.core.coreset.quadset",
    "quilmarest.core.coreset.flatset",
    "quilmarest.core.sklearn_extra.weightcode",
    "quilmarest.core.sklearn_extra.wsvd",
    "quilmarest.core.training.refinement.xgb",
    "quilmarest.core.training.refinement.lgb",
    "quilmarest.services._svcbase",
    "quilmarest.services.coreset_tree._mixin",
    "quilmarest.services.coreset_tree._treefit",
    "quilmarest.services.coreset_tree.dtc",
    "quilmarest.services.coreset_tree.svd",
    "quilmarest.services.coreset_tree.analytics",
    "quilmarest.data.sql",
    "quilmarest.data.databricks.connection",
    "quilmarest.data.storage.storage",
    "quilmarest.data.storage.depot_disk",
    "quilmarest.data.storage.depot_router",
    "quilmarest.data.storage.depot_s3",
    "quilmarest.data.storage.depot_azobject",
    "quilmarest.data.storage.depot_azshare",
    "quilmarest.data.storage.depot_gcs",
]


@pytest.mark.parametrize("name", MODULES)
def test_module_imports_as_a_compiled_extension(name):
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert module.__file__.endswith(".so")
