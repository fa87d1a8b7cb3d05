"""Tree data: get_tree_data and loading through the constructor's tree_data."""

import os
import pickle

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.data.common import Dataset
from .tree_helpers import FakeClassificationCoreset, FakeCoreset, SensitivityCoreset

import quilmarest.core.tree.tree as tree
CoresetTree = tree.CoresetTree
Node = tree.Node


def only_plain_values(obj):
    """True when obj holds no NumPy array anywhere."""
    if isinstance(obj, np.ndarray):
        return False
    if isinstance(obj, dict):
        return all(only_plain_values(v) for v in obj.values())
    if isinstance(obj, (list, tuple)):
        return all(only_plain_values(v) for v in obj)
    return True


def load(data, cls=FakeCoreset, **kw):
    return CoresetTree(coreset_cls=cls, tree_data=data, **kw)


def test_empty_tree_gives_none(make_tree):
    assert make_tree([0]).get_tree_data() is None
    t = make_tree([])
    assert t.get_tree_data() is None


def test_empty_leaf_level_with_buffer(make_tree, make_node):
    buffer = make_node(node_id="buffer")
    buffer.indexes = buffer.indexes.astype(np.int32)
    t = make_tree([0], buffer=buffer)
    data = t.get_tree_data()
    assert list(data) == ["data", "meta", "buffer_node", "models", "seen_cleaning_samples"]
    assert data["data"] == {0: []}
    assert data["meta"] == {"indexes_dtype": "<i4", "weights_dtype": "<f8"}
    assert data["buffer_node"]["node_id"] == "buffer" and data["models"] == []
    t.tree = []
    assert t.get_tree_data()["data"] == {0: []}


def test_round_trip_as_lists(make_tree, make_node):
    t = make_tree([5, 2, 1], buffer=make_node(node_id="buffer", random_sample_indexes=np.arange(2)),
                  coreset_params={"alpha": 1})
    t.tree[0][1].preprocessed_indexes = np.array([7, 8])
    t.tree[0][1].statistics = pd.DataFrame({"seq": [1, 2], "count": [5, 6]})
    t.tree[0][2].dirty = True
    t.tree[0][3].coreset.state = {"n": 3}
    t.seen_cleaning_samples = np.array([4, 9])
    data = t.get_tree_data(allow_pickle=False)
    assert only_plain_values(data)
    assert data["seen_cleaning_samples"] == [4, 9]

    back = load(data, coreset_params={"alpha": 1})
    assert back.tree_id != t.tree_id and back.blockfeed is None
    assert [len(level) for level in back.tree] == [5, 2, 1]
    for old_level, new_level in zip(t.tree, back.tree):
        for old, new in zip(old_level, new_level):
            assert new.indexes.dtype == np.int64 and new.weights.dtype == np.float64
            assert new.build_indexes.dtype == np.int64
            assert np.array_equal(new.indexes, old.indexes)
            assert (new.node_id, new.n_represents, new.dirty) == (old.node_id, old.n_represents, old.dirty)
            assert new.sum_orig_weights == old.sum_orig_weights
            assert isinstance(new.coreset, FakeCoreset) and new.coreset.params == {"alpha": 1}
            assert new.coreset.state == old.coreset.state
    restored = back.tree[0][1]
    # index arrays come back as arrays: later draws index them by position
    assert restored.preprocessed_indexes.dtype == np.int64
    assert list(restored.preprocessed_indexes) == [7, 8]
    assert list(back.buffer_node.random_sample_indexes) == [0, 1]
    assert restored.statistics.equals(t.tree[0][1].statistics)
    assert back.tree[0][0].statistics is None
    assert back.buffer_node.node_id == "buffer"
    assert back.seen_cleaning_samples.dtype == np.int64 and list(back.seen_cleaning_samples) == [4, 9]


@pytest.mark.parametrize("level", [0, 1, 5])
def test_level_does_not_restrict_the_tree_data(make_tree, level):
    assert list(make_tree([2, 1]).get_tree_data(level=level)["data"]) == [0, 1]


def test_arrays_are_shared_when_pickling_is_allowed(make_tree):
    t = make_tree([1])
    data = t.get_tree_data()
    node_dict = data["data"][0][0]
    assert node_dict["indexes"] is t.tree[0][0].indexes
    back = load(data)
    assert back.tree[0][0].indexes is not t.tree[0][0].indexes


def test_models(make_tree):
    t = make_tree([3])
    model_a, model_b = object(), object()
    t.tree[0][0].model, t.tree[0][0].model_id = model_a, "mid"
    t.tree[0][2].model = model_b
    data = t.get_tree_data()
    (id_a, got_a), (id_b, got_b) = data["models"]
    assert (id_a, got_a) == ("mid", model_a) and got_b is model_b and len(id_b) == 32
    assert data["data"][0][0]["model_id"] == "mid" and data["data"][0][2]["model_id"] == id_b
    assert "model_id" not in data["data"][0][1] and "model" not in data["data"][0][0]
    assert t.tree[0][2].model_id is None
    assert t.get_tree_data()["models"][1][0] != id_b

    back = load(data)
    assert back.tree[0][0].model is model_a and back.tree[0][0].model_id == "mid"
    assert back.tree[0][2].model is model_b
    assert back.tree[0][1].model is None and back.tree[0][1].model_id is None


def test_model_id_not_in_models_leaves_no_model(make_tree):
    data = make_tree([1]).get_tree_data()
    data["data"][0][0]["model_id"] = "gone"
    assert load(data).tree[0][0].model is None


def test_classification_counts(make_tree, make_node):
    t = make_tree([1], coreset_cls=FakeClassificationCoreset)
    t.tree[0][0] = make_node(n_represents={"a": 3, "b": 1})
    data = t.get_tree_data(allow_pickle=False)
    assert data["data"][0][0]["n_represents"] == [("a", 3), ("b", 1)]
    node = load(data, FakeClassificationCoreset).tree[0][0]
    assert node.n_represents == {"a": 3, "b": 1} and node.sum_orig_weights == {"a": 3, "b": 1}


def test_level_gaps_close_up(make_tree):
    data = make_tree([2, 1, 1]).get_tree_data()
    data["data"] = {2: data["data"][2], 0: data["data"][0]}
    back = load(data)
    assert [len(level) for level in back.tree] == [2, 1]


def test_missing_optional_entries(make_tree):
    data = make_tree([1]).get_tree_data()
    for key in ("buffer_node", "models", "seen_cleaning_samples"):
        del data[key]
    back = load(data)
    assert back.buffer_node is None
    assert back.seen_cleaning_samples.dtype == np.int64 and back.seen_cleaning_samples.size == 0


def test_missing_array_stays_missing(make_tree):
    t = make_tree([1])
    t.tree[0][0].build_indexes = None
    assert load(t.get_tree_data()).tree[0][0].build_indexes is None


def test_placeholders_cannot_be_written(make_tree):
    t = make_tree([2])
    t.tree[0].append(None)
    with pytest.raises(RuntimeError):
        t.get_tree_data()


@pytest.mark.parametrize(
    "mutate, error",
    [(lambda d: d.pop("meta"), KeyError), (lambda d: d.pop("data"), KeyError),
     (lambda d: d["data"][0][0].update(colour="red"), TypeError)],
)
def test_bad_tree_data(make_tree, mutate, error):
    data = make_tree([1]).get_tree_data()
    mutate(data)
    with pytest.raises(error):
        load(data)


@pytest.mark.parametrize("entry, kind", [(None, "NoneType"), ([("indexes", [1])], "list")])
def test_node_entry_must_be_a_dict(make_tree, entry, kind):
    data = make_tree([2]).get_tree_data()
    data["data"][0][1] = entry
    with pytest.raises(TypeError) as err:
        load(data)
    assert str(err.value).endswith(f"argument after ** must be a mapping, not {kind}")


def test_load_refuses_dict_subclass(make_tree):
    from collections import OrderedDict

    t = make_tree([1])
    with pytest.raises(TypeError, match="expected dict"):
        t._load_tree_data(OrderedDict(t.get_tree_data()))


class _Exploit:
    def __reduce__(self):
        return (os.system, ("echo should-not-run",))


@pytest.mark.parametrize(
    "payload",
    [pickle.dumps(_Exploit()), pickle.dumps(pd.DataFrame({"seq": [print], "count": [1]}))],
)
def test_statistics_from_untrusted_data_cannot_run_code(make_tree, payload, capfd):
    data = make_tree([1]).get_tree_data()
    data["data"][0][0]["statistics"] = payload
    with pytest.raises(pickle.UnpicklingError, match="not allowed"):
        load(data)
    assert "should-not-run" not in capfd.readouterr().out


@pytest.mark.parametrize(
    "seq",
    [[1, 2], ["a", "b"], pd.to_datetime(["2024-01-01", "2024-01-02"]),
     pd.to_datetime(["2024-01-01", "2024-01-02"]).tz_localize("UTC"), pd.Categorical(["x", "y"]),
     pd.array([1, None], dtype="Int64"), pd.period_range("2024-01", periods=2, freq="M")],
)
def test_statistics_frames_load(make_tree, seq):
    t = make_tree([1])
    stats = pd.DataFrame({"seq": seq, "count": [3, 4]})
    t.tree[0][0].statistics = stats
    restored = load(t.get_tree_data(allow_pickle=False)).tree[0][0].statistics
    pd.testing.assert_frame_equal(restored, stats)


@pytest.mark.parametrize(
    "cls, params",
    [(SensitivityCoreset, None), (CoresetKMeans, {"algorithm": "lightweight", "random_state": 0})],
    ids=["double", "kmeans"],
)
def test_tree_of_real_chunk_nodes_round_trips(monkeypatch, spies, cls, params):
    """Leaves made from the chunk layer's own chunk nodes survive writing and loading."""
    from quilmarest.data.manager import DataManagerMemory

    monkeypatch.setattr(CoresetTree, "update_build_params", lambda self: None)
    t = CoresetTree(coreset_cls=cls, chunk_size=10, data_manager=DataManagerMemory(),
                    coreset_params=params)
    t.blockfeed = t._init_chunks_layer()
    rng = np.random.default_rng(0)
    batches = [Dataset(np.arange(a, b), rng.normal(size=(b - a, 3)), None, None, None)
               for a, b in ((0, 32), (32, 57))]
    for chunk in t.blockfeed.process(batches, create_buffer=True):
        ids = chunk.dset.ind
        node = Node(ids[:4], np.full(4, len(ids) / 4), len(ids), build_indexes=ids,
                    chunk_node_id=chunk.node_id, node_id="buffer" if chunk.is_buffer() else None,
                    coreset=cls.from_dict(chunk.coresets[0].coreset, **(params or {})))
        if chunk.is_buffer():
            t.buffer_node = node
        else:
            t.tree[0].append(node)
    leaves = t.tree[0]
    assert len(leaves) == 5 and t.buffer_node.chunk_node_id == "buffer"
    parents = [Node(np.concatenate([a.indexes, b.indexes]), np.concatenate([a.weights, b.weights]),
                    a.n_represents + b.n_represents,
                    build_indexes=np.concatenate([a.build_indexes, b.build_indexes]),
                    coreset=cls.from_dict(a.coreset.to_dict(), **(params or {})))
               for a, b in (leaves[0:2], leaves[2:4])]
    t.tree.append(parents)
    heads = t._get_tree_heads()
    assert heads == {(0, 0): 20, (0, 1): 20, (1, 4): 10, (1, -1): 7}

    back = CoresetTree(coreset_cls=cls, coreset_params=params,
                       tree_data=t.get_tree_data(allow_pickle=False))
    assert back._get_tree_heads() == heads
    assert [n.chunk_node_id for n in back.tree[0]] == [n.chunk_node_id for n in leaves]
    for old, new in zip(leaves, back.tree[0]):
        assert isinstance(new.coreset, cls) and old.coreset.sensitivities is not None
        assert np.allclose(new.coreset.sensitivities, old.coreset.sensitivities)
    assert back.buffer_node.chunk_node_id == "buffer"
    assert back.get_buffer_size() == 0 and back.buffer is None and back.is_dirty() is False
