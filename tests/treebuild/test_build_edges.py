"""Edge cases of the build road: the buffer node, reading the stored data, node making,
sample fetch and parents over empty children."""

import numpy as np
import pandas as pd
import pytest

from .build_doubles import FakeChunk, RecordingClassificationCoreset, RecordingCoreset
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import Dataset
from quilmarest.data.manager import DataManagerMemory

# ---------------------------------------------------------------- the buffer node


@pytest.fixture
def buffer_tree(make_tree, tree_module, monkeypatch):
    """A tree whose size refresh and leaf creation only record their calls."""
    calls = []
    t = make_tree()
    monkeypatch.setattr(type(t), "update_build_params", lambda self: calls.append("sizes"))

    def leaf(self, **kw):
        calls.append(kw)
        return tree_module.Node(np.asarray(kw["dataset"][0][:2]), np.ones(2), 2, node_id=kw["node_id"])

    monkeypatch.setattr(type(t), "_create_leaf_node", leaf)
    return t, calls


def test_add_buffer_node_without_chunk_refreshes_sizes_then_clears(buffer_tree, make_node):
    t, calls = buffer_tree
    t.buffer_node = make_node()
    t.add_buffer_node(None)
    assert calls == ["sizes"] and t.buffer_node is None


@pytest.mark.parametrize("coreset, used", [(None, "state0"), ({}, "state0"), ("given", "given")])
def test_add_buffer_node_makes_and_saves_the_buffer(buffer_tree, coreset, used):
    t, calls = buffer_tree
    chunk = FakeChunk(n=3, start=40, node_id="buffer")
    t.add_buffer_node(chunk, coreset, random_sample_indexes=[41])
    assert calls[0] == "sizes"
    kw = calls[1]
    assert sorted(kw) == ["chunk_node_id", "coreset", "dataset", "node_id", "random_sample_indexes"]
    assert kw["coreset"] == used and kw["node_id"] == "buffer" and kw["chunk_node_id"] == "buffer"
    assert kw["dataset"] is chunk.dset and kw["random_sample_indexes"] == [41]
    np.testing.assert_array_equal(chunk.indices, [40, 41])
    assert chunk.saved == [(t.data_manager, False)]
    assert t.buffer_node.node_id == "buffer"


def test_multitree_buffer_is_not_saved_but_kept(buffer_tree):
    t, _ = buffer_tree
    t.is_multitree = True
    chunk = FakeChunk(node_id="buffer")
    t.add_buffer_node(chunk)
    assert chunk.saved == [] and chunk.indices is not None and t.buffer_node is not None


def test_failed_buffer_save_keeps_the_earlier_buffer_node(buffer_tree, make_node):
    t, _ = buffer_tree
    earlier = make_node()
    t.buffer_node = earlier

    class Unsaveable(FakeChunk):
        def save(self, data_manager, save_all=False):
            raise OSError("disk full")

    with pytest.raises(OSError):
        t.add_buffer_node(Unsaveable(node_id="buffer"))
    assert t.buffer_node is earlier


# ---------------------------------------------------------------- reading the stored data


class StoredBatchesDM(DataManagerMemory):
    def __init__(self, batches, **kw):
        super().__init__(**kw)
        self.batches = batches
        self.read_with = []

    def read_data(self, chunk_size=None):
        self.read_with.append(chunk_size)
        return iter(self.batches)


@pytest.mark.parametrize("method", ["build", "partial_build"])
@pytest.mark.parametrize("datasets", [None, []])
def test_build_without_datasets_reads_the_stored_data(tree_module, telemetry, method, datasets):
    X = np.random.default_rng(0).random((2500, 3))
    dm = StoredBatchesDM([Dataset(np.arange(2500), X)])
    t = tree_module.CoresetTree(coreset_cls=CoresetKMeans,
                                coreset_params={"algorithm": "lightweight", "random_state": 0},
                                chunk_size=1000, data_manager=dm)
    getattr(t, method)(datasets)
    assert dm.read_with == [1000]
    assert [len(level) for level in t.tree] == [2, 1]
    assert len(t.buffer_node.build_indexes) == 500
    # completion left the coreset size in the chunk layer's statistics
    assert t.blockfeed.build_params["coreset_size"] == t.coreset_size


# ---------------------------------------------------------------- node coreset computation


class RecordingProcessor:
    """Wraps the tree module's preprocessor and records its keywords."""

    def __init__(self, tree_module, monkeypatch, n_represents_diff=None):
        self.kwargs = []
        base = tree_module.DataAutoProcessor
        owner = self

        class Proc(base):
            def __init__(self, **kw):
                owner.kwargs.append(kw)
                super().__init__(**kw)

            def handle_missing_and_feature_encoding(self, *a, **k):
                out = super().handle_missing_and_feature_encoding(*a, **k)
                if n_represents_diff is not None:
                    self.n_represents_diff = n_represents_diff
                return out

        monkeypatch.setattr(tree_module, "DataAutoProcessor", Proc)


def test_cleaning_tree_preprocesses_without_weights(make_tree, tree_module, monkeypatch):
    rec = RecordingProcessor(tree_module, monkeypatch)
    w = np.array([1.0, 2.0, 3.0])
    make_tree(optimized_for="cleaning")._build_coreset(np.ones((3, 2)), None, w)
    make_tree()._build_coreset(np.ones((3, 2)), None, w)
    assert rec.kwargs[0]["weight"] is None and rec.kwargs[1]["weight"] is w
    assert rec.kwargs[0]["is_classification"] is False


@pytest.mark.parametrize(
    "y, given, expected",
    [(None, None, {}), (None, {}, {}), (np.array([1, 0, 1]), {}, {0: 1, 1: 2}),
     (np.array([1, 0, 1]), {0: 7}, {0: 7})],
)
def test_classification_n_represents(make_tree, y, given, expected):
    t = make_tree(coreset_cls=RecordingClassificationCoreset)
    assert t._build_coreset(np.ones((3, 2)), y, n_represents=given)[1] == expected


def test_rebuild_hands_a_missing_count_to_the_correction(make_tree, tree_module, monkeypatch):
    RecordingProcessor(tree_module, monkeypatch, n_represents_diff=2)
    seen = []
    monkeypatch.setattr(tree_module, "_update_n_represents",
                        lambda n_rep, diff, is_cls: seen.append((n_rep, diff, is_cls)) or "fixed")

    class Rebuildable(RecordingCoreset):
        def rebuild(self, X, y=None, w=None, **kw):
            return self.build(X, y, w, **kw)

    t = make_tree()
    n_rep, _ = t._rebuild_coreset(Rebuildable(), np.ones((3, 2)), None, idxs_removed=[])
    assert seen == [(None, 2, False)] and n_rep == "fixed"


def test_build_keywords_come_before_the_sample_keywords(make_tree):
    order = []

    class OrderCoreset(RecordingCoreset):
        def build(self, **kw):
            order.append(list(kw))
            return super().build(**kw)

        def rebuild(self, **kw):
            order.append(list(kw))

    t = make_tree(coreset_cls=OrderCoreset)
    coreset = t._build_coreset(np.ones((3, 2)), None)[0]
    t._rebuild_coreset(coreset, np.ones((3, 2)), None, idxs_removed=[])
    assert order[0][:5] == ["X", "y", "w", "new_state", "from_coresets"]
    assert order[1][:6] == ["X", "y", "w", "new_state", "idxs_removed", "random_state"]
    assert {"coreset_size", "fair"} <= set(order[0][5:]) and {"coreset_size", "fair"} <= set(order[1][6:])


def test_build_over_no_rows_keeps_the_empty_selection(make_tree):
    coreset = make_tree()._build_coreset(np.zeros((0, 2)), None, coreset=RecordingCoreset(select=0))[0]
    assert len(coreset.idxs) == 0 and len(coreset.weights) == 0


# ---------------------------------------------------------------- node making


def test_node_without_input_rows_still_gets_statistics(make_tree, monkeypatch):
    t = make_tree()
    seen = []
    monkeypatch.setattr(t.data_manager, "get_node_statistics",
                        lambda X, props: seen.append((X, props)) or "stats")
    node = t._coreset_it(np.zeros(0, int), None, None, is_leaf=True)
    assert node.statistics == "stats" and seen == [(None, None)]
    assert node.n_represents == 0 and node.sum_orig_weights == 0 and node.coreset is None


def test_unweighted_leaf(make_tree):
    t = make_tree()
    node = t._coreset_it(np.arange(4), np.ones((4, 2)), None, is_leaf=True, chunk_node_id="c")
    assert node.sum_orig_weights == node.n_represents == 4 and node.weighted_leaf is False


def test_cleaning_tree_trains_the_node_model_on_unit_weights(make_tree):
    seen = []
    t = make_tree(optimized_for="cleaning",
                  model_train_function=lambda X, y, w: seen.append(np.asarray(w).tolist()) or "model")
    node = t._coreset_it(np.arange(4), np.ones((4, 2)), None, w=np.full(4, 3.0))
    assert seen == [[1.0, 1.0]] and node.model == "model" and node.model_err is None
    assert node.sum_orig_weights == 12.0


def test_leaf_metadata_and_statistics_see_the_whole_chunk(make_tree, monkeypatch):
    t = make_tree(save_all=True, sample_params=CoresetSampleParams(coreset_size=2))
    meta, stats = [], []
    monkeypatch.setattr(t.data_manager, "get_node_metadata",
                        lambda data, indexes, children=None: meta.append((data, indexes)) or "m")
    monkeypatch.setattr(t.data_manager, "get_node_statistics",
                        lambda X, props: stats.append(len(X)) or None)
    leaf = t._create_leaf_node(Dataset(np.arange(10, 16), np.ones((6, 2))), chunk_node_id="c")
    assert len(leaf.build_indexes) == 6 and len(leaf.indexes) == 2
    (data, indexes), = meta
    assert isinstance(data, Dataset) and indexes is leaf.indexes and leaf.metadata == "m"
    assert stats == [6]


def test_every_leaf_gets_its_own_id(make_tree):
    t = make_tree()
    ids = {t._create_leaf_node(Dataset(np.arange(4), np.ones((4, 2)))).node_id for _ in range(3)}
    assert len(ids) == 3


# ---------------------------------------------------------------- sample fetch and parents


class RecordingDM(DataManagerMemory):
    def __init__(self, **kw):
        super().__init__(**kw)
        self.requests = []

    def get_by_index(self, indices, with_props=False, with_removed=False):
        self.requests.append((np.asarray(indices).tolist(), with_props, with_removed))
        return super().get_by_index(indices, with_props=with_props, with_removed=with_removed)


@pytest.fixture
def recording_dm():
    dm = RecordingDM()
    ind = np.arange(10)
    props = pd.DataFrame({"p": ind * 2})
    dm.save_selected_samples_async(Dataset(ind, np.c_[ind * 10.0, ind], None, None, props), None, "all")
    return dm


@pytest.mark.parametrize("with_props, with_removed", [(False, False), (True, False), (False, True)])
def test_get_by_index_passes_the_flags_on(make_tree, recording_dm, with_props, with_removed):
    t = make_tree(data_manager=recording_dm)
    ds = t.get_by_index([4, 1], with_props=with_props, with_removed=with_removed)
    assert recording_dm.requests == [([4, 1], with_props, with_removed)]
    np.testing.assert_array_equal(ds.ind, [4, 1])
    if with_props:
        assert list(ds.props["p"]) == [8, 2]
    else:
        assert ds.props is None


def test_parent_over_a_child_without_rows(make_tree, tree_module, recording_dm):
    t = make_tree(data_manager=recording_dm)
    empty = t._coreset_it(np.zeros(0, int), np.zeros((0, 2)), None, is_leaf=True, chunk_node_id="e")
    full = t._coreset_it(np.array([3, 4, 5]), np.c_[[30.0, 40, 50], [3, 4, 5]], None, is_leaf=True,
                         chunk_node_id="f")
    assert empty.node_id not in t._nodes_cache and full.node_id in t._nodes_cache
    t.tree = [[empty, full], []]
    parent = t._create_father_node(1, 0)
    # the empty child's (empty) selection is asked of the data manager
    assert [r[0] for r in recording_dm.requests] == [[]]
    np.testing.assert_array_equal(RecordingCoreset.builds[-1]["X"][:, 1], [3, 4])
    assert parent.n_represents == 3
