"""Builds that fail, on both roads: the tree stays whole and usable, refused input changes
nothing."""

import threading

import numpy as np
import pytest

from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.data.common import Dataset

from ..children import HANG_LIMIT
from .test_build_end_to_end import CountingDM, batches, heads_total, kmeans_tree


def failing_kmeans(stage):
    """k-means coreset class failing, at `stage`, on chunks holding a negative first feature."""

    class Failing(CoresetKMeans):
        def compute_sensitivities(self, X, y=None, w=None, estimate=False):
            if stage == "sensitivities" and (np.asarray(X)[:, 0] < 0).any():
                raise ValueError("bad chunk")
            return super().compute_sensitivities(X, y=y, w=w)

        def build(self, X, *args, **kwargs):
            if stage == "sampling" and (np.asarray(X)[:, 0] < 0).any():
                raise ValueError("bad chunk")
            return super().build(X, *args, **kwargs)

    return Failing


def run_with_time_limit(fn, seconds=HANG_LIMIT):
    """Runs `fn` on a thread; a hang fails the test instead of stalling the run."""
    outcome = {}

    def target():
        try:
            outcome["result"] = fn()
        except BaseException as e:  # handed to the test below
            outcome["error"] = e

    th = threading.Thread(target=target, daemon=True)
    th.start()
    th.join(seconds)
    assert not th.is_alive(), "did not finish in time"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


def assert_whole(tree):
    """No empty slot, and no level holds more parents than complete groups below it."""
    assert all(node is not None for level in tree.tree for node in level)
    for below, level in zip(tree.tree, tree.tree[1:]):
        assert len(level) <= len(below) // tree.leaf_factor


def leaf_chunks(tree):
    """The chunk of 1000 sample ids each leaf was made from."""
    return [int(n.build_indexes.min()) // 1000 for n in tree.tree[0]]


@pytest.mark.parametrize("stage", ["sensitivities", "sampling"])
@pytest.mark.parametrize("n_jobs", [None, 2, 4])
def test_failed_build_leaves_a_tree_that_answers_and_grows(tree_module, telemetry, stage, n_jobs):
    data = batches(9000)
    data[1].X[500, 0] = -1.0  # sample 3500: the fourth chunk fails
    dm = CountingDM(n_jobs=n_jobs)
    t = tree_module.CoresetTree(coreset_cls=failing_kmeans(stage),
                                coreset_params={"algorithm": "lightweight", "random_state": 0},
                                chunk_size=1000, data_manager=dm)
    with pytest.raises(ValueError, match="bad chunk"):
        run_with_time_limit(lambda: t.build(data))
    assert_whole(t)
    assert not hasattr(t, "_parallel_build")
    placed = leaf_chunks(t)
    # the leaves before the failed chunk are in place, in input order; its rows wait in the
    # chunk layer's buffer
    assert placed[:3] == [0, 1, 2] and 3 not in placed and placed == sorted(placed)
    buffered = np.asarray(t.blockfeed.buffer.ind)
    assert 3500 in buffered and not set((buffered // 1000).tolist()) & set(placed)
    assert dm.commits == 0

    coreset = t.get_coreset()
    assert len(coreset["ind"]) > 0 and set((coreset["ind"] // 1000).tolist()) <= set(placed)
    assert heads_total(t) == 1000 * len(placed)

    run_with_time_limit(lambda: t.partial_build(batches(2000, start=20_000, seed=5)))
    assert_whole(t)
    assert heads_total(t) == 1000 * len(placed) + 2000 and dm.commits == 1
    assert len(t.get_coreset()["ind"]) > 0


@pytest.mark.parametrize("stage", ["sensitivities", "sampling"])
def test_chunks_taken_back_after_a_failed_chunk_are_not_built_as_well(tree_module, telemetry,
                                                                     monkeypatch, stage):
    """A chunk fails while the chunks queued after it wait for a worker, and the build takes
    them all back into the buffer before its next batch: those chunks are not built when their
    turn comes, so no row is both in a leaf and in the buffer."""
    from quilmarest.common import ThreadPoolManager as pool

    # Every step waits for the event it needs, however slow the machine: `asked` (the build
    # asked for the batch after the failing chunk's), `failed` (the pool has the chunk's
    # error), a new leaf in the tree. `done` lets go of whatever the test still holds once
    # the build has ended, also when it failed some other way.
    asked, failed, done = threading.Event(), threading.Event(), threading.Event()
    leaves = threading.Condition()
    real_failed, real_queue = pool._failed, pool.add_to_queue
    real_add_leaf = tree_module.CoresetTree.add_leaf

    def noted_failure(self, item, error):
        real_failed(self, item, error)
        failed.set()

    def queue(self, task, ready_test, priority, *args):
        if "_create_leaf_node" in getattr(task, "__qualname__", "") and args[1] >= 4:
            # the chunks after the failing one are not ready while the build holds them
            def ready(chunk, index, real=ready_test):
                if index in vars(t.blockfeed).get("_inflight", {}) and not done.is_set():
                    return False
                return real(chunk, index)
            ready_test = ready
        return real_queue(self, task, ready_test, priority, *args)

    def noted_leaf(self, *args, **kwargs):
        try:
            return real_add_leaf(self, *args, **kwargs)
        finally:
            with leaves:
                leaves.notify_all()

    monkeypatch.setattr(pool, "_failed", noted_failure)
    monkeypatch.setattr(pool, "add_to_queue", queue)
    monkeypatch.setattr(tree_module.CoresetTree, "add_leaf", noted_leaf)

    class Failing(failing_kmeans(stage)):
        # the bad chunk fails once the build has queued the chunks after it
        def compute_sensitivities(self, X, *args, **kwargs):
            if (np.asarray(X)[:, 0] < 0).any():
                assert asked.wait(HANG_LIMIT), "the build never asked for its next batch"
            return super().compute_sensitivities(X, *args, **kwargs)

    def stream():
        data = batches(6000)
        data[1].X[500, 0] = -1.0  # sample 3500: the fourth chunk fails
        yield data[0]
        # the first three chunks are leaves before more come, so the build does not wait for
        # the tasks it queues next
        with leaves:
            assert leaves.wait_for(lambda: sum(n is not None for n in (t.tree or [[]])[0]) >= 3,
                                   HANG_LIMIT), "the first three chunks never became leaves"
        yield data[1]
        asked.set()
        assert failed.wait(HANG_LIMIT), "the fourth chunk never failed"
        # a batch short of a chunk: the build's next step takes the chunks in flight back
        yield batches(10, start=6000)[0]

    t = tree_module.CoresetTree(coreset_cls=Failing,
                                coreset_params={"algorithm": "lightweight", "random_state": 0},
                                chunk_size=1000, data_manager=CountingDM(n_jobs=2))
    try:
        with pytest.raises(ValueError, match="bad chunk"):
            run_with_time_limit(lambda: t.build(stream()))
    finally:
        asked.set()
        done.set()
    assert_whole(t)
    assert leaf_chunks(t) == [0, 1, 2] and heads_total(t) == 3000
    assert sorted(np.asarray(t.blockfeed.buffer.ind).tolist()) == list(range(3000, 6010))

    monkeypatch.undo()
    run_with_time_limit(lambda: t.partial_build(batches(2000, start=20_000, seed=5)))
    assert_whole(t)
    assert heads_total(t) == 5000


@pytest.mark.parametrize("n_jobs", [None, 2])
@pytest.mark.parametrize("bad,message", [
    ("short_ind", "`ind` holds 2 entries for the 3 rows of `X`"),
    ("long_y", "`y` holds 4 entries for the 3 rows of `X`"),
    ("inf", "`X` holds an infinite value (row 1, column 0, sample id 11 of the batch)"),
    ("minus_inf_float32", "`X` holds an infinite value (row 2, column 1, sample id 12 of the batch)"),
])
def test_refused_batch_changes_nothing(tree_module, telemetry, n_jobs, bad, message):
    dm = CountingDM(n_jobs=n_jobs)
    t = kmeans_tree(tree_module, dm)
    t.build(batches(2500))
    before = ([list(level) for level in t.tree], t.buffer_node, t.blockfeed, dict(dm._chunks))
    X = np.ones((3, 2))
    batch = {
        "short_ind": Dataset(np.arange(10, 12), X),
        "long_y": Dataset(np.arange(10, 13), X, np.zeros(4)),
        "inf": Dataset(np.arange(10, 13), np.array([[0.0, 1], [np.inf, 1], [np.nan, 1]])),
        "minus_inf_float32": Dataset(np.arange(10, 13),
                                     np.array([[0, 1], [1, 1], [1, -np.inf]], dtype=np.float32)),
    }[bad]
    for operation in (t.partial_build, t.build):
        with pytest.raises(ValueError) as info:
            operation([batch])
        assert str(info.value).startswith(message)
        after = ([list(level) for level in t.tree], t.buffer_node, t.blockfeed, dict(dm._chunks))
        assert after == before
    assert dm.commits == 1


def test_missing_feature_values_are_not_refused(tree_module, telemetry):
    t = kmeans_tree(tree_module, CountingDM())
    X = np.random.default_rng(0).random((1000, 2))
    X[5, 1] = np.nan
    t.build([Dataset(np.arange(1000), X)])
    assert heads_total(t) == 1000
