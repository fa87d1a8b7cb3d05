"""CoresetTree construction, settings, properties and small queries."""

import re
from collections import OrderedDict

import numpy as np
import pytest

from quilmarest.core import CoresetDTC
from quilmarest.core.coreset.coreset_lg import CoresetLG
from quilmarest.core.types import CoresetSampleParams, CoresetSampleParamsClassification
from .tree_helpers import FakeClassificationCoreset, FakeCoreset, FakeDataManager, FakeLayer

import quilmarest.core.tree.tree as tree
CoresetTree = tree.CoresetTree


def test_defaults():
    t = CoresetTree(coreset_cls=FakeCoreset)
    assert (t.leaf_factor, t.num_cores, t.optimized_for, t.save_all) == (2, 1, "training", False)
    assert t.is_mutable_coreset_size is True and t.tree_params.is_mutable_coreset_size is True
    assert t.tree == [[]] and t.is_empty() and t.blockfeed is None and t.buffer_node is None
    assert re.fullmatch(r"[0-9a-f]{32}", t.tree_id)
    assert isinstance(t.sample_params, CoresetSampleParams)
    assert not isinstance(t.sample_params, CoresetSampleParamsClassification)
    assert t.seen_cleaning_samples.dtype == np.float64 and t.seen_cleaning_samples.size == 0
    assert (t.size, t._nodes_cache, t._removed_features, t._calculated_coreset_size) == (0, {}, {}, None)
    assert t.is_optimized_for_training and not t.is_optimized_for_cleaning
    assert list(vars(t))[:3] == ["coreset_cls", "tree_params", "sample_params"]
    assert list(vars(t))[-1] == "_is_multi_coreset_size"
    assert CoresetTree(coreset_cls=FakeCoreset).tree_id != t.tree_id


def test_classification_tree_gets_classification_sample_params():
    t = CoresetTree(coreset_cls=FakeClassificationCoreset)
    assert t.is_classification and isinstance(t.sample_params, CoresetSampleParamsClassification)
    assert t.class_size is None and t.fair == t.sample_params.fair


def test_positional_and_missing_arguments():
    with pytest.raises(TypeError) as err:
        CoresetTree(FakeCoreset)
    assert str(err.value) == "__init__() takes exactly 1 positional argument (2 given)"
    with pytest.raises(TypeError) as err:
        CoresetTree()
    assert str(err.value) == "__init__() needs keyword-only argument coreset_cls"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"chunk_size": 1000.0}, "Argument 'chunk_size' has incorrect type (expected int, got float)"),
        ({"leaf_factor": True}, "Argument 'leaf_factor' has incorrect type (expected int, got bool)"),
        ({"num_cores": np.int64(2)}, "Argument 'num_cores' has incorrect type (expected int, got numpy.int64)"),
        ({"coreset_params": []}, "Argument 'coreset_params' has incorrect type (expected dict, got list)"),
        ({"model_train_function_params": 1}, "Argument 'model_train_function_params' has incorrect type (expected dict, got int)"),
        ({"optimized_for": None}, "Argument 'optimized_for' has incorrect type (expected str, got NoneType)"),
        ({"max_memory_gb": 1.5}, "Argument 'max_memory_gb' has incorrect type (expected int, got float)"),
        # only the first failing argument is reported
        ({"max_memory_gb": 1.5, "chunk_size": "x"}, "Argument 'chunk_size' has incorrect type (expected int, got str)"),
    ],
)
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError) as err:
        CoresetTree(coreset_cls=FakeCoreset, **kwargs)
    assert str(err.value) == message


def test_dict_subclass_is_refused():
    with pytest.raises(TypeError, match="expected dict"):
        CoresetTree(coreset_cls=FakeCoreset, coreset_params=OrderedDict())


@pytest.mark.parametrize("leaf_factor", [1, 0, -2])
def test_leaf_factor_below_two_is_refused(leaf_factor):
    with pytest.raises(ValueError, match="leaf_factor"):
        CoresetTree(coreset_cls=FakeCoreset, leaf_factor=leaf_factor)


def test_cleaning_purpose_with_unified_algorithm():
    sp = CoresetSampleParamsClassification()
    params = {"algorithm": "unified"}
    t = CoresetTree(coreset_cls=CoresetDTC, sample_params=sp, coreset_params=params,
                    optimized_for="cleaning")
    assert sp.deterministic_size == 1.0 and t.sample_params is sp
    assert params == {"algorithm": "unified", "solver": "cleaning"} and t.coreset_params is params
    assert t.is_optimized_for_cleaning and not t.is_optimized_for_training


@pytest.mark.parametrize(
    "cls, params",
    [(CoresetDTC, {"algorithm": "lightweight"}), (FakeClassificationCoreset, {"algorithm": "unified"}),
     (CoresetLG, None), (CoresetDTC, None)],
)
def test_cleaning_purpose_leaves_other_parameters(cls, params):
    before = None if params is None else dict(params)
    t = CoresetTree(coreset_cls=cls, coreset_params=params, optimized_for="cleaning")
    assert t.coreset_params == before
    assert t.sample_params.deterministic_size == 1.0


def test_any_other_purpose_counts_as_training():
    t = CoresetTree(coreset_cls=FakeCoreset, optimized_for="analytics")
    assert t.is_optimized_for_training and t.optimized_for == "analytics"


@pytest.mark.parametrize(
    "size, given, expected",
    [(None, None, True), (100, None, False), (0, None, True), (100, True, True),
     (None, False, False), (None, "yes", True)],
)
def test_mutable_coreset_size(size, given, expected):
    sp = CoresetSampleParams(coreset_size=size)
    t = CoresetTree(coreset_cls=FakeCoreset, sample_params=sp, is_mutable_coreset_size=given)
    assert t.is_mutable_coreset_size is expected
    t.is_mutable_coreset_size = None
    assert t.tree_params.is_mutable_coreset_size is None and t.is_mutable_coreset_size is True


def test_settings_reach_the_properties():
    fn = lambda X, y, w: None  # noqa: E731
    dm = FakeDataManager()
    t = CoresetTree(coreset_cls=FakeCoreset, chunk_size=500, leaf_factor=3, num_cores=2,
                    model_train_function=fn, model_train_function_params={"a": 1},
                    max_memory_gb=4, save_all=True, data_manager=dm, is_multitree=True,
                    build_w_estimation=True, _QM_DEBUG_MODE=True)
    assert (t.chunk_size, t.leaf_factor, t.num_cores, t.max_memory_gb, t.save_all) == (500, 3, 2, 4, True)
    assert t.model_train_function is fn and t.model_train_function_params == {"a": 1}
    assert (t.n_features, t.n_instances, t.n_classes) == (4, 100, 2)
    assert t.is_multitree and t.build_w_estimation and t._QM_DEBUG_MODE


def test_read_only_properties_refuse_assignment():
    t = CoresetTree(coreset_cls=FakeCoreset)
    for name in ("leaf_factor", "optimized_for", "buffer", "is_classification", "fair"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)


@pytest.mark.parametrize("value, stored", [(1000.0, 1000), (None, None), ("7", 7), (np.int64(3), 3)])
def test_chunk_size_setter(value, stored):
    t = CoresetTree(coreset_cls=FakeCoreset)
    t.chunk_size = value
    assert t.tree_params.chunk_size == stored and type(t.chunk_size) is type(stored)


@pytest.mark.parametrize("value, stored", [(50, 70), (100, 100), (None, None)])
def test_coreset_size_setter_with_class_sizes(value, stored):
    sp = CoresetSampleParamsClassification(class_size={0: 40, 1: 30})
    t = CoresetTree(coreset_cls=FakeClassificationCoreset, sample_params=sp)
    t.coreset_size = value
    assert t.tree_params.coreset_size == stored and sp.coreset_size == stored
    assert t.coreset_size == stored


def test_coreset_size_setter_truncates():
    t = CoresetTree(coreset_cls=FakeCoreset)
    t.coreset_size = 0.5
    assert t.coreset_size == 0 and t.tree_params.coreset_size == 0


def test_multi_coreset_size_needs_classification():
    sp = CoresetSampleParamsClassification(class_size={0: 10})
    with pytest.raises(ValueError) as err:
        CoresetTree(coreset_cls=FakeCoreset, sample_params=sp)
    assert str(err.value) == "Multi coreset size is allowed for classification tasks only"
    assert CoresetTree(coreset_cls=FakeCoreset,
                       sample_params=CoresetSampleParamsClassification())._is_multi_coreset_size is False
    t = CoresetTree(coreset_cls=FakeClassificationCoreset, sample_params=sp)
    assert t._is_multi_coreset_size is True and t.class_size == {0: 10}


def test_get_params_order():
    t = CoresetTree(coreset_cls=FakeCoreset, chunk_size=10)
    params = t.get_params()
    assert list(params)[0] == "sample_params"
    assert params["sample_params"] == t.sample_params.to_dict()
    assert list(params)[1:] == list(t.tree_params.to_dict())
    assert params["chunk_size"] == 10


def test_tree_data_empty_dict_is_not_loaded(monkeypatch):
    calls = []
    monkeypatch.setattr(CoresetTree, "_load_tree_data", lambda self, data: calls.append(data))
    CoresetTree(coreset_cls=FakeCoreset, tree_data={})
    CoresetTree(coreset_cls=FakeCoreset, tree_data=None)
    assert calls == []
    CoresetTree(coreset_cls=FakeCoreset, tree_data={"x": 1})
    assert calls == [{"x": 1}]


def test_sample_params_without_optional_attributes():
    class Plain:
        coreset_size = 5

        def to_dict(self):
            return {"coreset_size": 5}

    t = CoresetTree(coreset_cls=FakeCoreset, sample_params=Plain())
    assert t.class_size is None and t.fair is None and t.coreset_size == 5


def test_buffer_without_chunk_layer():
    t = CoresetTree(coreset_cls=FakeCoreset)
    assert t.buffer is None and t.get_buffer_size() == 0


def test_buffer_through_chunk_layer():
    t = CoresetTree(coreset_cls=FakeCoreset)
    t.blockfeed = FakeLayer(np.array([3, 4]))
    assert t.get_buffer_size() == 2
    assert list(t.buffer[0]) == [3, 4]


def test_buffer_size_must_be_int():
    t = CoresetTree(coreset_cls=FakeCoreset)
    layer = FakeLayer()
    layer.get_buffer_size = lambda: "3"
    t.blockfeed = layer
    with pytest.raises(TypeError) as err:
        t.get_buffer_size()
    assert str(err.value) == "Expected int, got str"
    layer.get_buffer_size = lambda: None
    assert t.get_buffer_size() is None


@pytest.mark.parametrize("levels, expected", [(None, True), ([], True), ([[]], True), ([[1]], False)])
def test_is_empty(levels, expected):
    t = CoresetTree(coreset_cls=FakeCoreset)
    t.tree = levels
    assert t.is_empty() is expected


def test_remove_forwards_to_data_manager():
    dm = FakeDataManager()
    t = CoresetTree(coreset_cls=FakeCoreset, data_manager=dm)
    assert t._remove([1, 2]) is None
    assert dm.removed == [[1, 2]]


def test_is_simple_chunk_size_asks_tree_utils(monkeypatch):
    seen = []
    monkeypatch.setattr(tree.utils, "is_simple_chunk_size", lambda size: seen.append(size) or "answer")
    t = CoresetTree(coreset_cls=FakeCoreset, chunk_size=64)
    assert t.is_simple_chunk_size() == "answer" and seen == [64]


def test_init_chunks_layer():
    dm = FakeDataManager()
    sp = CoresetSampleParams(coreset_size=20)
    t = CoresetTree(coreset_cls=FakeCoreset, chunk_size=100, coreset_params={"k": 1},
                    data_manager=dm, sample_params=sp)
    layer = t._init_chunks_layer()
    assert isinstance(layer, tree.ChunkLayer) and t.blockfeed is None
    assert layer.parent is t and layer.chunk_size == 100 and layer.data_manager is dm
    assert layer.chunk_index == 0
    (flavour,) = layer.chunk_coreset_params
    assert flavour == tree.ChunkSensitivitiesParams(
        coreset_params={"k": 1}, coreset_cls=FakeCoreset, coreset_size=20)
