"""Chunk processing: process, build statistics, progress lines, rebuild, the parallel road."""
import re

import numpy as np
import pytest

from quilmarest.common import ThreadPoolManager
from quilmarest.core.tree import blockfeed as bf
from quilmarest.data.common import Dataset
from quilmarest.utils import colored

from ..children import HANG_LIMIT
from .chunk_doubles import FailingCoreset, FakeCoreset, SpyDataManager, SpyParent, make_batch


def test_chunks_of_300_over_batches_of_1000_and_500(layer_factory):
    layer = layer_factory(chunk_size=300)
    seen = []
    nodes = list(layer.process([make_batch(0, 1000), make_batch(1000, 1500)],
                               after_create_leaf_node=lambda n, i: seen.append(i)))
    assert len(nodes) == 5 and all(isinstance(n, bf.ChunkNode) for n in nodes)
    assert not any(n.is_buffer() for n in nodes)
    assert [(n.dset.ind[0], n.dset.ind[-1]) for n in nodes] == [
        (0, 299), (300, 599), (600, 899), (900, 1199), (1200, 1499)]
    assert seen == [None] * 5
    assert layer.chunk_index == 5 and layer.get_buffer_size() == 0
    assert layer.parent.buffer_sizes == [1000, 600]


def test_chunks_are_views_of_the_batch(layer_factory):
    batch = make_batch(0, 600)
    layer = layer_factory(chunk_size=300)
    gen = layer._get_from_buffer()
    layer.set_buffer(batch)
    captured = []
    layer._create_node = lambda dset, node_id=None, leaf_node_index=None: captured.append(dset)
    list(gen)
    assert len(captured) == 2
    assert all(np.shares_memory(c.X, batch.X) for c in captured)


@pytest.mark.parametrize("rows", [600, 750], ids=["ends on a chunk", "a remainder"])
def test_rows_left_in_the_buffer_do_not_hold_the_batch(layer_factory, rows):
    batch = make_batch(0, rows)
    layer = layer_factory(chunk_size=300)
    gen = layer._get_from_buffer()
    layer.set_buffer(batch)
    layer._create_node = lambda dset, node_id=None, leaf_node_index=None: None
    list(gen)
    left = layer.buffer
    assert len(left.X) == rows - 600
    for field, whole in zip(left, batch):
        if field is not None:
            assert not np.shares_memory(field, whole) and field.base is None
    np.testing.assert_array_equal(left.X, batch.X[600:])
    np.testing.assert_array_equal(left.ind, batch.ind[600:])


def test_build_params_keys_and_values(layer_factory):
    layer = layer_factory(chunk_size=300)
    y1 = np.array([1.0, 2.0, np.nan, 1.0])
    b1 = Dataset(np.arange(4), np.zeros((4, 2)), y1, None, None, np.zeros((4, 5)))
    b2 = Dataset(np.arange(4, 6), np.zeros((2, 2)), np.array([2.0, 3.0]))
    list(layer.process([b1, b2], is_classification=True))
    bp = layer.build_params
    assert list(bp) == ["number_of_features", "number_of_features_orig", "number_of_samples",
                        "chunk_size", "targets_unique_count", "size_bytes", "size_MB"]
    size = (4 * 8 + 8 * 8 + 4 * 8 + 20 * 8) + (2 * 8 + 4 * 8 + 2 * 8)
    assert bp == {"number_of_features": 2, "number_of_features_orig": 5, "number_of_samples": 6,
                  "chunk_size": 300, "targets_unique_count": 3, "size_bytes": size,
                  "size_MB": str(size / 1048576)}


def test_build_params_fresh_per_call_and_whole_megabyte(layer_factory):
    layer = layer_factory(chunk_size=10**6)
    n = 1048576 // 8 // 2
    batch = Dataset(np.arange(n, dtype=np.int64), np.zeros((n, 1)))
    list(layer.process([batch], create_buffer=False))
    assert layer.build_params["size_MB"] == "1.0"
    assert layer.build_params["targets_unique_count"] == 0
    layer.set_buffer()
    list(layer.process([make_batch(0, 2)], create_buffer=False))
    assert layer.build_params["number_of_samples"] == 2


def test_new_chunk_size_from_parent_applies_to_that_batch(dm, flavour):
    layer = bf.ChunkLayer(dm, [flavour], chunk_size=None)
    layer.parent = SpyParent(layer, new_chunk_size=250)
    nodes = list(layer.process([make_batch(0, 1000)]))
    assert len(nodes) == 4 and layer.build_params["chunk_size"] == 250


def test_whole_buffer_mode(layer_factory):
    layer = layer_factory(chunk_size=0)
    layer._add_to_buffer(make_batch(0, 5))
    layer.parent.calls = 0
    nodes = list(layer.process([make_batch(5, 25), make_batch(25, 30)]))
    assert [n.dset.ind.shape[0] for n in nodes] == [25, 5]
    assert layer.buffer is None and layer.chunk_index == 2


@pytest.mark.parametrize("chunk_size", [None, -5])
def test_unusable_chunk_size_gives_one_buffer_node(layer_factory, chunk_size):
    layer = layer_factory(chunk_size=chunk_size)
    nodes = list(layer.process([make_batch(0, 10), make_batch(10, 20)]))
    assert len(nodes) == 1 and nodes[0].node_id == "buffer" and nodes[0].dset.ind.shape[0] == 20
    assert layer.chunk_index == 0 and layer.get_buffer_size() == 20


def test_remainder_becomes_buffer_node_only_with_create_buffer(layer_factory):
    layer = layer_factory(chunk_size=300)
    seen = []
    nodes = list(layer.process([make_batch(0, 700)], after_create_leaf_node=lambda n, i: seen.append(i)))
    assert [n.is_buffer() for n in nodes] == [False, False, True]
    assert nodes[-1].dset.ind.tolist() == list(range(600, 700))
    assert seen == [None, None, None] and layer.get_buffer_size() == 100
    layer2 = layer_factory(chunk_size=300)
    assert len(list(layer2.process([make_batch(0, 700)], create_buffer=False))) == 2
    assert layer2.get_buffer_size() == 100


def test_empty_stream(layer_factory):
    layer = layer_factory()
    assert list(layer.process([])) == [] and layer.build_params is None
    layer._add_to_buffer(make_batch(0, 3))
    nodes = list(layer.process([]))
    assert len(nodes) == 1 and nodes[0].is_buffer()
    assert list(layer.process([], create_buffer=False)) == []


def test_none_stream_fails_on_first_step(layer_factory):
    gen = layer_factory().process()
    with pytest.raises(TypeError):
        next(gen)


def test_process_is_lazy(layer_factory):
    pulled = []

    def batches():
        for i in range(3):
            pulled.append(i)
            yield make_batch(i * 600, (i + 1) * 600)

    layer = layer_factory(chunk_size=300)
    gen = layer.process(batches())
    assert pulled == [] and layer.build_params is None
    next(gen)
    assert pulled == [0] and layer.chunk_index == 1
    next(gen)
    assert pulled == [0]
    next(gen)
    assert pulled == [0, 1] and layer.build_params["number_of_samples"] == 1200
    gen.close()
    assert pulled == [0, 1] and layer.chunk_index == 3


class _Clock:
    """Stands in for the module's `time`: each reading advances half a second."""

    def __init__(self):
        import time as real

        self.real = real
        self.now = 1000.0

    def time(self):
        self.now += 0.5
        return self.now

    def localtime(self, *a):
        return self.real.localtime(*a)

    def strftime(self, *a):
        return self.real.strftime(*a)


STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


@pytest.mark.parametrize("n_instances,totals", [
    (1000, [" out of 3 chunks"] * 3 + [""]),
    (None, [""] * 4),
])
def test_progress_lines(monkeypatch, capsys, flavour, n_instances, totals):
    monkeypatch.setattr(bf, "time", _Clock())
    dm = SpyDataManager(verbose=1, n_instances=n_instances)
    layer = bf.ChunkLayer(dm, [flavour], chunk_size=300)
    layer.parent = SpyParent(layer)
    list(layer.process([make_batch(0, 1250)]))
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 4  # the buffer node is not announced
    duration = colored("(chunk was built in 0.500 seconds)", "yellow")
    for i, (line, total) in enumerate(zip(lines, totals)):
        assert re.fullmatch(STAMP + re.escape(f" Completed chunk #{i + 1}{total}, {duration}"), line)


def test_no_progress_when_not_verbose(capsys, layer_factory):
    list(layer_factory().process([make_batch(0, 700)]))
    assert capsys.readouterr().out == ""


def test_build_failure_keeps_rows_in_buffer(layer_factory, dm):
    bad = bf.ChunkSensitivitiesParams(coreset_cls=FailingCoreset)
    layer = layer_factory(chunk_size=300, params=[bad])
    with pytest.raises(RuntimeError, match="sensitivities failed"):
        list(layer.process([make_batch(0, 1000)]))
    assert layer.get_buffer_size() == 1000 and layer.chunk_index == 0
    np.testing.assert_array_equal(layer.buffer.ind, np.arange(1000))
    # The rows are still there for a later successful run.
    layer.chunk_coreset_params = [bf.ChunkSensitivitiesParams(coreset_cls=FailingCoreset.__base__)]
    assert len(list(layer.process([]))) == 1


def test_rebuild(layer_factory, dm):
    layer = layer_factory(chunk_size=300)
    nodes = list(layer.process([make_batch(0, 700)]))
    for n in nodes:
        n.save(dm, save_all=True)
    dm.remove(np.array([650]))
    state = (layer.chunk_index, layer.buffer, layer.build_params)
    gen = layer.rebuild([nodes[1].node_id, "buffer"])
    again = list(gen)
    assert [n.node_id for n in again] == [nodes[1].node_id, "buffer"]
    np.testing.assert_array_equal(again[0].dset.ind, np.arange(300, 600))
    assert 650 not in again[1].dset.ind and again[1].dset.ind.shape[0] == 99
    assert (layer.chunk_index, layer.buffer, layer.build_params) == state


@pytest.mark.parametrize("chunk_ids,type_name", [(("a",), "tuple"), (None, "NoneType")])
def test_rebuild_refuses_non_lists_at_the_call(layer_factory, chunk_ids, type_name):
    with pytest.raises(TypeError) as e:
        layer_factory().rebuild(chunk_ids)
    assert str(e.value) == (
        f"Argument 'chunk_ids' has incorrect type (expected list, got {type_name})")


class _FakePool:
    def __init__(self, running=False):
        self.queued = []
        self.running = running

    def __call__(self):
        return self

    def add_to_queue(self, *args):
        self.queued.append(args)

    def has_running_tasks(self):
        return self.running


def test_parallel_road_queues_chunks(monkeypatch, flavour):
    pool = _FakePool()
    monkeypatch.setattr(bf, "ThreadPoolManager", pool)
    dm = SpyDataManager(n_jobs=2)
    layer = bf.ChunkLayer(dm, [flavour], chunk_size=300, chunk_index=4)
    layer.parent = SpyParent(layer)
    gen = layer.process([make_batch(0, 900)])
    assert [next(gen) for _ in range(3)] == [None, None, None]
    assert layer.chunk_index == 7 and FakeCoreset.instances == []
    assert list(gen) == []
    assert [(q[2], q[4]) for q in pool.queued] == [(0, 4), (0, 5), (0, 6)]
    task, ready = pool.queued[0][0], pool.queued[0][1]
    assert task.__name__ == "_create_leaf_node" and ready.__name__ == "_check_memory_available"
    # Readiness: a chunk larger than the memory allows waits for running tasks.
    chunk = pool.queued[0][3]
    monkeypatch.setattr(bf, "evaluate_max_batch_size", lambda **kw: 10)
    assert ready(chunk, 4) is True
    pool.running = True
    assert ready(chunk, 4) is False
    monkeypatch.setattr(bf, "evaluate_max_batch_size", lambda **kw: 10**6)
    assert ready(chunk, 4) is True
    assert task(chunk, 4) is None and len(FakeCoreset.instances) == 1


def test_parallel_road_on_the_real_pool(flavour):
    dm = SpyDataManager(n_jobs=2)
    layer = bf.ChunkLayer(dm, [flavour], chunk_size=100)
    layer.parent = SpyParent(layer)
    got = {}
    items = list(layer.process([make_batch(0, 450), make_batch(450, 1000)],
                               after_create_leaf_node=lambda n, i: got.__setitem__(i, n)))
    assert ThreadPoolManager().wait_all(timeout=HANG_LIMIT)
    assert items == [None] * 10
    assert sorted(got) == list(range(10))
    for i, node in got.items():
        np.testing.assert_array_equal(node.dset.ind, np.arange(i * 100, (i + 1) * 100))


def test_parallel_build_failure_returns_rows_to_buffer(flavour):
    dm = SpyDataManager(n_jobs=2)
    bad = bf.ChunkSensitivitiesParams(coreset_cls=FailingCoreset)
    layer = bf.ChunkLayer(dm, [bad], chunk_size=100)
    layer.parent = SpyParent(layer)
    gen = layer.process([make_batch(0, 250)])
    assert [next(gen), next(gen)] == [None, None]
    assert layer.get_buffer_size() == 50
    with pytest.raises(RuntimeError, match="sensitivities failed"):
        ThreadPoolManager().wait_all(timeout=HANG_LIMIT)
    with pytest.raises(RuntimeError, match="sensitivities failed"):
        next(gen)
    np.testing.assert_array_equal(layer.buffer.ind, np.arange(250))


@pytest.mark.parametrize("params,dtype", [
    ("float64-flavour", "float64"),
    ("no-dtype", "float32"),
    ("params-none", "float32"),
    ("no-flavours", "float32"),
])
def test_memory_check_dtype_from_first_flavour(monkeypatch, params, dtype):
    flavours = {
        "float64-flavour": [bf.ChunkSensitivitiesParams({"dtype": "float64"}, FakeCoreset),
                            bf.ChunkSensitivitiesParams({"dtype": "float16"}, FakeCoreset)],
        "no-dtype": [bf.ChunkSensitivitiesParams({"algorithm": "x"}, FakeCoreset)],
        "params-none": [bf.ChunkSensitivitiesParams(None, FakeCoreset)],
        "no-flavours": [],
    }[params]
    pool = _FakePool()
    monkeypatch.setattr(bf, "ThreadPoolManager", pool)
    asked = []
    monkeypatch.setattr(bf, "evaluate_max_batch_size", lambda **kw: asked.append(kw) or 10**6)
    layer = bf.ChunkLayer(SpyDataManager(n_jobs=2), flavours, chunk_size=100)
    layer.parent = SpyParent(layer)
    assert list(layer.process([make_batch(0, 100, n_features=4)])) == [None]
    (task, ready, priority, chunk, index), = pool.queued
    assert ready(chunk, index) is True
    assert asked == [{"n_features": 4, "available": True, "dtype": dtype}]


def test_rebuilt_nodes_are_not_announced(capsys, flavour):
    dm = SpyDataManager(verbose=1, n_instances=1000)
    layer = bf.ChunkLayer(dm, [flavour], chunk_size=300)
    layer.parent = SpyParent(layer)
    nodes = list(layer.process([make_batch(0, 400)]))
    nodes[0].save(dm, save_all=True)
    assert len(capsys.readouterr().out.splitlines()) == 1
    assert len(list(layer.rebuild([nodes[0].node_id, "buffer"]))) == 2
    assert capsys.readouterr().out == ""


def test_targets_are_counted_only_for_classification(layer_factory):
    batches = [Dataset(np.arange(3), np.zeros((3, 2)), np.array([1.0, 2.0, np.nan])),
               Dataset(np.arange(3, 5), np.zeros((2, 2)), np.array([2.0, 3.0]))]
    layer = layer_factory()
    list(layer.process(batches))
    assert layer.build_params["targets_unique_count"] == 0
    list(layer.process(batches, is_classification=True))
    assert layer.build_params["targets_unique_count"] == 3
