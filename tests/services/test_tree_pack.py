"""Saved tree data leaves out a parent's arrays that repeat its children's and makes them
again on load, exactly; a note without the children it refers to is refused."""

import copy

import numpy as np
import pytest

from quilmarest.services.coreset_tree import _treepack
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, frame


@pytest.fixture
def tree_data(config, tmp_path):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, chunk_size=150,
                                           data_tuning_params={"coreset_size": [40]}))
    s.build_from_df(frame(1300, seed=3), verbose=0)
    tree = s.trees[0]
    yield tree.get_tree_data(allow_pickle=True), tree.leaf_factor
    s._cleanup()


def _arrays(node, path=()):
    if isinstance(node, dict):
        for k, v in node.items():
            yield from _arrays(v, path + (k,))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from _arrays(v, path + (i,))
    elif isinstance(node, np.ndarray):
        yield path, node


def test_packed_tree_data_is_made_again_exactly(tree_data):
    data, factor = tree_data
    before = dict(_arrays(copy.deepcopy(data)))
    packed = _treepack.pack(copy.deepcopy(data), factor)
    kept = dict(_arrays(packed))
    # every parent left out its build set and its rows' weights, every node its selection's
    # pilot values
    parents = sum(len(nodes) for level, nodes in data["data"].items() if level > 0)
    left_out = [p for p in before if p not in kept]
    assert sum(p[-1] == "build_indexes" for p in left_out) == parents
    assert sum(p[-1] == "data_weights" for p in left_out) == parents
    assert sum(p[-1] == "pilot_selected" for p in left_out) >= parents
    after = dict(_arrays(_treepack.unpack(packed, factor)))
    assert after.keys() == before.keys()
    for path, arr in before.items():
        assert after[path].dtype == arr.dtype
        np.testing.assert_array_equal(after[path], arr)


def test_a_note_without_its_children_is_refused(tree_data):
    data, factor = tree_data
    packed = _treepack.pack(copy.deepcopy(data), factor)
    packed["data"][0] = packed["data"][0][:1]
    with pytest.raises(ValueError, match="damaged"):
        _treepack.unpack(packed, factor)
