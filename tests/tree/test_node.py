"""The Node record: construction step, node dict, clear, text form."""

import pickle
import uuid
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from .tree_helpers import FakeCoreset

import quilmarest.core.tree.tree as tree
Node = tree.Node

NODE_DICT_KEYS = [
    "indexes", "weights", "metadata", "coreset", "dirty", "weighted_leaf", "build_indexes",
    "preprocessed_indexes", "random_sample_indexes", "node_id", "chunk_node_id",
    "coreset_size", "n_represents", "sum_orig_weights", "statistics",
]


def stats_frame():
    return pd.DataFrame({"seq": [1, 2], "count": [3, 4]})


def test_pair_list_counts_become_one_shared_dict():
    node = Node(np.array([1]), np.array([1.0]), [(0, 3), (1, 2)])
    assert node.n_represents == {0: 3, 1: 2}
    assert node.sum_orig_weights is node.n_represents
    assert node.n_represents_total == 5


@pytest.mark.parametrize("n_rep, total", [(7, 7), ({}, 0), ({"a": 1.5, "b": 2}, 3.5)])
def test_n_represents_total(n_rep, total):
    assert Node([], [], n_rep).n_represents_total == total


def test_tuple_counts_are_not_converted():
    node = Node([], [], ((0, 1),), sum_orig_weights=[(0, 2.5)])
    assert node.n_represents == ((0, 1),)
    assert node.sum_orig_weights == {0: 2.5}


@pytest.mark.parametrize("given", [None, "", 0])
def test_falsy_node_id_gets_fresh_hex_id(given):
    a = Node([], [], 0, node_id=given)
    b = Node([], [], 0, node_id=given)
    # the hex form of a random version-4 UUID, as uuid4().hex gives it
    for node_id in (a.node_id, b.node_id):
        assert uuid.UUID(hex=node_id).hex == node_id
        assert uuid.UUID(hex=node_id).version == 4 and uuid.UUID(hex=node_id).variant == uuid.RFC_4122
    assert a.node_id != b.node_id


def test_given_node_id_is_kept():
    assert Node([], [], 0, node_id="buffer").node_id == "buffer"


def test_record_behaviour():
    node = Node(np.array([1, 2]), np.array([0.5, 0.5]), 2)
    assert node.dirty is False and node.weighted_leaf is False and node.coreset is None
    with pytest.raises(TypeError):
        {node}
    with pytest.raises(TypeError):
        {node: 1}
    assert "Node(indexes=array([1, 2])" in repr(node)
    same = Node(1, 2, 3, node_id="x")
    assert same == Node(1, 2, 3, node_id="x")


def test_node_dict_as_lists():
    node = Node(
        np.array([4, 5]), np.array([0.5, 1.5]), {0: 3, 1: 2},
        build_indexes=np.array([4, 5, 6]), preprocessed_indexes=None,
        random_sample_indexes=[9], coreset=FakeCoreset(), statistics=stats_frame(),
        metadata={"k": 1}, coreset_size=2, chunk_node_id="c1", model="m", model_id="id",
    )
    d = node.to_dict_lists(False)
    assert list(d) == NODE_DICT_KEYS
    assert d["indexes"] == [4, 5] and type(d["indexes"]) is list
    assert d["weights"] == [0.5, 1.5] and d["build_indexes"] == [4, 5, 6]
    assert d["preprocessed_indexes"] is None and d["random_sample_indexes"] == [9]
    assert d["n_represents"] == [(0, 3), (1, 2)] and d["sum_orig_weights"] == [(0, 3), (1, 2)]
    assert d["coreset"]["to_list"] is True
    assert d["metadata"] == {"k": 1} and d["chunk_node_id"] == "c1" and d["coreset_size"] == 2
    assert pickle.loads(d["statistics"]).equals(stats_frame())


def test_node_dict_keeps_arrays_when_pickling_is_allowed():
    ind = np.array([1, 2])
    node = Node(ind, np.ones(2), 2, coreset=FakeCoreset(), statistics=stats_frame())
    d = node.to_dict_lists()
    assert d["indexes"] is ind
    assert d["coreset"]["to_list"] is False
    assert isinstance(d["statistics"], bytes)
    assert d["n_represents"] == 2 and d["statistics"] is not None


def test_pair_list_kinds():
    node = Node([], [], {np.int64(1): np.int64(3), "a": 2}, coreset=FakeCoreset())
    pairs = node.to_dict_lists(False)["n_represents"]
    assert pairs == [("1", 3), ("a", 2)]
    assert all(type(v) is int for _, v in pairs)
    assert Node([], [], {}, coreset=FakeCoreset()).to_dict_lists()["n_represents"] == []


def test_pair_list_refuses_dict_subclass():
    node = Node([], [], OrderedDict([(0, 1)]), coreset=FakeCoreset())
    with pytest.raises(TypeError) as err:
        node.to_dict_lists()
    assert str(err.value) == (
        "Argument 'data' has incorrect type (expected dict, got collections.OrderedDict)")


def test_node_dict_counts_round_trip():
    node = Node([1], [1.0], {0: 3, 1: 2}, sum_orig_weights={0: 1.5, 1: 2.0}, coreset=FakeCoreset())
    d = node.to_dict_lists(False)
    back = Node(d["indexes"], d["weights"], d["n_represents"], d["sum_orig_weights"])
    assert back.n_represents == {0: 3, 1: 2} and back.sum_orig_weights == {0: 1.5, 1: 2.0}
    assert Node([], [], []).n_represents == {}


def test_clear_classification_node():
    core = FakeCoreset()
    node = Node(
        np.array([1, 2]), np.array([1.0, 2.0]), {0: 3, 1: 2}, build_indexes=np.arange(5),
        random_sample_indexes=np.arange(2), preprocessed_indexes=np.arange(1), coreset=core,
        dirty=True, node_id="n1", coreset_size=10, statistics=stats_frame(), model="m",
        metadata=[1],
    )
    counts = node.n_represents
    assert node.clear() is None
    assert node.n_represents == {0: 0, 1: 0} and node.n_represents is counts
    assert node.sum_orig_weights is counts
    assert node.is_empty() and node.dirty is False
    for name in ("indexes", "build_indexes", "random_sample_indexes", "preprocessed_indexes"):
        assert getattr(node, name).dtype == np.int64 and len(getattr(node, name)) == 0
    assert node.weights.dtype == np.float64 and len(node.weights) == 0
    assert list(node.statistics["count"]) == [0, 0] and list(node.statistics["seq"]) == [1, 2]
    assert core.cleared and node.coreset is core
    assert (node.node_id, node.coreset_size, node.model, node.metadata) == ("n1", 10, "m", [1])


def test_clear_number_counts_and_no_coreset():
    node = Node(np.array([1]), np.array([1.0]), 4, sum_orig_weights=2.5)
    node.clear()
    assert node.n_represents == 0 and node.sum_orig_weights == 0 and node.is_empty()


@pytest.mark.parametrize(
    "build, expected",
    [(np.arange(5), "Node(len(indexes)=2, len(build_indexes)=5) self.n_represents={0: 1}"),
     (None, "Node(len(indexes)=2, len(build_indexes)=0) self.n_represents={0: 1}")],
)
def test_text_form(build, expected):
    assert str(Node(np.arange(2), np.ones(2), {0: 1}, build_indexes=build)) == expected
