"""Further query cases: one-shot index iterables, explanation ties and failed internal nodes,
sequence selection of the buffer node, and verbose lines of zero counts."""

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.tree.common import ScoringFailCodes

from query_helpers import RankingCoreset, install_stand_ins, make_query_tree
from tree_helpers import FakeCoreset


@pytest.fixture
def stand_ins(monkeypatch, tree_module):
    install_stand_ins(monkeypatch, tree_module)


@pytest.fixture
def plain(tree_module, stand_ins):
    t, _ = make_query_tree(tree_module, n_leaves=4, chunk=10, buffer_rows=4)
    return t


# ---------------------------------------------------------------- cleaning filters


def test_select_from_indices_may_be_a_one_shot_iterable(plain):
    # 2 is a candidate of level 2 only (leaf 0 selects 0, 2, 4, ...; the root 0, 8, ...)
    wanted = [0, 2, 40]
    as_list = plain.get_cleaning_samples(size=100, select_from_indices=wanted,
                                         ignore_seen_samples=False)
    once = plain.get_cleaning_samples(size=100, select_from_indices=iter(wanted),
                                      ignore_seen_samples=False)
    np.testing.assert_array_equal(np.sort(as_list["idx"]), wanted)
    np.testing.assert_array_equal(once["idx"], as_list["idx"])


def test_class_filter_is_skipped_on_a_tree_without_targets(plain):
    without = plain.get_cleaning_samples(size=100, max_tree_level=0, ignore_seen_samples=False)
    with_classes = plain.get_cleaning_samples(size=100, max_tree_level=0, classes=[123],
                                              ignore_seen_samples=False)
    assert without["idx"].size == 9
    np.testing.assert_array_equal(with_classes["idx"], without["idx"])


@pytest.mark.parametrize("size", [0, None])
def test_size_zero_counts_as_no_size(plain, size):
    res = plain.get_cleaning_samples(size=size)
    # no quota asks for candidates: nothing is pooled, ranked or remembered
    assert RankingCoreset.calls == []
    assert all(np.asarray(v).size == 0 for v in res.values())
    assert plain.seen_cleaning_samples.size == 0
