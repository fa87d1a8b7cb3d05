"""Build completion telemetry, the sequence checks and the build-parameter refresh."""

import numpy as np
import pandas as pd
import pytest

from .build_doubles import RecordingClassificationCoreset
from quilmarest.core.types import CoresetSampleParamsClassification
from quilmarest.data.common import DataParams


def node(tree_module, n_rep=1, seq=None, node_id=None):
    stats = None if seq is None else pd.DataFrame({"seq": list(seq), "count": [1] * len(seq)})
    return tree_module.Node(np.arange(2), np.ones(2), n_rep, statistics=stats, node_id=node_id)


def test_finish_build_telemetry(make_tree, tree_module, telemetry):
    t = make_tree()
    t.tree = [[node(tree_module, 4) for _ in range(3)], [node(tree_module, 8)]]
    t._removed_features = {f"n{i}": (["a", "a"] if i == 0 else ["a"] if i < 7 else ["b"])
                           for i in range(8)}
    params = {"number_of_features": 12, "size_MB": "0.5"}
    t.finish_build(params)
    assert [k for k, _ in telemetry] == [
        "tree._build.number_of_leaf_nodes", "tree._build.heads_representation",
        "tree._build.missing_removed_features_prints", "tree._build.tree_build_params",
        "tree._build.data_params", "tree._build.missing_removed_rows",
        "tree._build.missing_cols_stats"]
    got = dict(telemetry)
    assert got["tree._build.number_of_leaf_nodes"] == 3
    # the orphan leaf 2 is a head; the main tree's lines are not collected
    assert got["tree._build.heads_representation"] == "1_2 n=4 (head)\n"
    assert got["tree._build.missing_removed_features_prints"] == (
        "Feature removal stats:\n"
        "Feature 'a' has been dropped in 100.00% of nodes\n"
        "Feature 'b' has been dropped in 12.50% of nodes\n")
    assert params["coreset_size"] is None
    assert got["tree._build.tree_build_params"] == (
        "{'number_of_features': 12, 'size_MB': '0.5', 'coreset_size': None}")
    assert got["tree._build.missing_removed_rows"] == "0%"
    assert got["tree._build.missing_cols_stats"] == ""


def test_finish_build_class_shares(make_tree, tree_module, telemetry):
    t = make_tree(coreset_cls=RecordingClassificationCoreset)
    t.tree = [[node(tree_module, {0: 20, 1: 5}), node(tree_module, {0: 10})]]
    t.buffer_node = node(tree_module, {1: 5, 2: 0})
    t._removed_features = {}
    t.finish_build({})
    got = dict(telemetry)
    assert got["tree._build.n_represents_percent"] == "{'0': 0.7500, '1': 0.2500, '2': 0.0000}"
    assert got["tree._build.missing_removed_features_prints"] == "Feature removal stats:\n"
    assert got["tree._build.heads_representation"].endswith("(head)\n")


@pytest.mark.parametrize(
    "args",
    [({"tree_build_params": []}), ({"missing_removed_stats": None}), ({"missing_cols_stats": 1})],
)
def test_finish_build_argument_types(make_tree, telemetry, args):
    with pytest.raises(TypeError, match="incorrect type"):
        make_tree().finish_build(**args)
    assert telemetry == []


@pytest.mark.parametrize(
    "seqs, root_zero, message",
    [
        ([[1, 2], [2, 3], [4]], False, None),
        ([], True, None),
        ([[1, 2], [3, 5], [4, 6]], True,
         "Provided data is not sequential between head node 1 on level 0 and head node 2 on level 0"),
        ([[1, 2], [3, 5], [4, 6]], False,
         "Provided data is not sequential for father node 1 on 0 level(s) above the leaf level "
         "Coresets."),
        ([[1, 2], None, [3, 5], [4]], False,
         "Provided data is not sequential for father node 2 on 0 level(s) above the leaf level "
         "Coresets."),
    ],
)
def test_check_data_is_sequential(make_tree, tree_module, seqs, root_zero, message):
    t = make_tree()
    t.tree = [[node(tree_module, seq=s) for s in seqs]]
    if message is None:
        assert t._check_data_is_sequential(t.tree[0], root_zero=root_zero) is True
    else:
        with pytest.raises(ValueError) as err:
            t._check_data_is_sequential(t.tree[0], root_zero=root_zero)
        assert str(err.value) == message


def test_tree_check_names_the_buffer(make_tree, tree_module, telemetry, memory_dm):
    memory_dm.data_params = DataParams(seq_column="day")
    t = make_tree()
    t.tree = [[node(tree_module, seq=[1, 2]), node(tree_module, seq=[3, 9])],
              [node(tree_module, 2, seq=[1, 9])]]
    t.buffer_node = node(tree_module, seq=[5], node_id="buffer")
    with pytest.raises(ValueError) as err:
        t.finish_build({})
    assert str(err.value) == ("Provided data is not sequential between head node 0 on level 0 "
                              "and head node 0 on level -1")
    assert "tree._build.tree_build_params" not in dict(telemetry)
    t.buffer_node = None
    t.finish_build({})


@pytest.fixture
def size_policy(tree_module, monkeypatch):
    calls = []

    def policy(**kw):
        calls.append(kw)
        return policy.result

    policy.result = (500, {"training": 50, "cleaning": 60}, None)
    monkeypatch.setattr(tree_module.utils, "calc_chunks_params", policy)
    policy.calls = calls
    return policy


def test_update_build_params(make_tree, memory_dm, size_policy):
    t = make_tree(coreset_params={"x": 1})
    t.update_build_params()
    assert size_policy.calls == []  # no expected total and an empty buffer
    memory_dm.n_instances = 10_000
    t.update_build_params()
    assert size_policy.calls[0]["dtype"] == "float32" and size_policy.calls[0]["class_size_exists"] is False
    assert list(size_policy.calls[0]) == ["chunk_size", "coreset_size", "n_instances", "buffer_size",
                                          "n_features", "n_classes", "max_memory_gb", "dtype",
                                          "class_size_exists"]
    assert t.chunk_size == 500 and t.coreset_size == 50 and not t.is_mutable_coreset_size
    size_policy.result = (1, {})
    with pytest.raises(ValueError):
        t.update_build_params()


def test_update_build_params_with_class_sizes_only(make_tree, memory_dm, size_policy):
    memory_dm.n_instances = 100
    t = make_tree(coreset_cls=RecordingClassificationCoreset,
                  sample_params=CoresetSampleParamsClassification(class_size={0: 5}))
    t.tree_params.coreset_size = None
    t.sample_params.coreset_size = None
    t.update_build_params()
    assert size_policy.calls == []


@pytest.mark.parametrize(
    "coreset_params, dtype",
    [(None, "float32"), ({}, "float32"), ({"x": 1}, "float32"), ({"dtype": "float64"}, "float64")],
)
def test_size_policy_value_type(make_tree, memory_dm, size_policy, coreset_params, dtype):
    memory_dm.n_instances = 100
    make_tree(coreset_params=coreset_params).update_build_params()
    assert size_policy.calls[-1]["dtype"] == dtype


def test_heads_text_of_a_complete_tree_is_empty(make_tree, tree_module, telemetry):
    t = make_tree()
    t.tree = [[node(tree_module, 2), node(tree_module, 2)], [node(tree_module, 4)]]
    t.finish_build({})
    assert dict(telemetry)["tree._build.heads_representation"] == ""


def test_one_node_passes_without_reading_its_statistics(make_tree, tree_module):
    t = make_tree()
    lone = node(tree_module, seq=[3])
    lone.statistics = pd.DataFrame({"count": [1]})  # no "seq" column to read
    assert t._check_data_is_sequential([lone]) is True
