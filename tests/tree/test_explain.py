"""Tree explanation by node models, and random samples of the data under a node."""

import numpy as np
import pytest

from quilmarest.core.tree.common import ScoringFailCodes
from quilmarest.data.common import Dataset

from .query_helpers import CountingScores, install_stand_ins, make_query_tree, train_model
from .tree_helpers import FakeCoreset

EXAMPLE = """---------- Explanation Start ----------
==> Explaining head [0.0]:
chosen node [0.0]: score=0.61
          evaluating node [1.0]: score=0.42
          evaluating node [1.1]: score=0.77
          chosen node [1.1]: score=0.77
                    evaluating node [2.2]: score=0.9
                    evaluating node [2.3]: score=0.35
                    chosen node [2.2]: score=0.9 (leaf)

==> Explaining head [2.buffer]:
                    chosen node [2.buffer]: score=0.5 (buffer)

Selected head: [0.0]
Selected leaf: [2.2]
Best score: 0.9
---------- Explanation End ----------"""


@pytest.fixture
def three_levels(tree_module, make_node):
    def make(scores_by_label, buffer=True):
        t = tree_module.CoresetTree(coreset_cls=FakeCoreset,
                                    model_train_function=train_model)
        levels = [[make_node() for _ in range(4)], [make_node() for _ in range(2)], [make_node()]]
        t.tree = levels
        root_first = levels[::-1]
        for lv, nodes in enumerate(root_first):
            for i, node in enumerate(nodes):
                node.model = f"{lv}.{i}"
                node.metadata = {"leaf": f"{lv}.{i}"}
        if buffer:
            t.buffer_node = make_node()
            t.buffer_node.model = "buffer"
            t.buffer_node.metadata = ["buffer meta"]
        return t

    return make


SCORES = {"0.0": 0.61, "1.0": 0.42, "1.1": 0.77, "2.0": 0.1, "2.1": 0.1, "2.2": 0.9,
          "2.3": 0.35, "buffer": 0.5}


def test_explain_reproduces_the_example(three_levels):
    t = three_levels(SCORES)
    fn = CountingScores(SCORES)
    metadata, text, leaf_id = t.explain([[1.0, 2.0]], fn)
    assert text == EXAMPLE
    assert metadata == {"leaf": "2.2"} and leaf_id == "2.2"
    # root once, its two children, the chosen child's two children, the leaf again, the buffer
    assert fn.calls == ["0.0", "1.0", "1.1", "2.2", "2.3", "2.2", "buffer"]
    assert t._explain(np.array([[1.0]]), fn)[:2] == (0.9, (2, 2))


def test_buffer_wins_and_failures_are_reported(three_levels):
    scores = dict(SCORES, **{"2.2": -0.1, "2.3": ValueError("bad model")})
    t = three_levels(scores)
    metadata, text, leaf_id = t.explain(np.array([[1.0]]), CountingScores(scores))
    low = ScoringFailCodes.code_to_message[ScoringFailCodes.function_score_too_low.code]
    failed = ScoringFailCodes.code_to_message[ScoringFailCodes.function_call_failed.code]
    assert f"evaluating node [2.2]: {low}: -0.1" in text
    assert f"evaluating node [2.3]: {failed}: bad model" in text
    assert f"chosen node [2.2]: {low}: -0.1 (leaf)" in text
    assert leaf_id == "2.buffer" and metadata == ["buffer meta"]
    assert "Best score: 0.5" in text


def test_all_heads_failing_report_best_score_zero(three_levels):
    scores = {k: 1.5 for k in SCORES}
    t = three_levels(scores)
    best, leaf, text = t._explain(np.array([[1.0]]), CountingScores(scores))
    assert best == 0 and isinstance(best, int)
    assert text.splitlines()[-2] == "Best score: 0"


def test_nan_score_never_wins(three_levels):
    scores = dict(SCORES, **{"2.2": float("nan"), "2.3": 0.2, "buffer": 0.1})
    t = three_levels(scores)
    _, text, leaf_id = t.explain(np.array([[1.0]]), CountingScores(scores))
    assert leaf_id == "2.3"


def test_single_leaf_and_buffer_only_trees(tree_module, make_node):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset,
                                model_train_function=train_model)
    leaf = make_node()
    leaf.model, leaf.metadata = "leaf", {"m": 1}
    t.tree = [[leaf]]
    fn = CountingScores({"leaf": 1})
    metadata, text, leaf_id = t.explain(np.array([[0.0]]), fn)
    assert (metadata, leaf_id, fn.calls) == ({"m": 1}, "0.0", ["leaf"])
    assert "chosen node [0.0]: score=1.0 (leaf)\n" in text
    t.tree = [[]]
    t.buffer_node = leaf
    metadata, text, leaf_id = t.explain(np.array([[0.0]]), fn)
    assert leaf_id == "0.buffer" and "==> Explaining head [0.buffer]:" in text


@pytest.mark.parametrize(
    "train_fn, scoring, X, message",
    [(None, None, [[1]], "Tree is not supporting explainability feature"),
     (train_model, None, [[1]], "Model scoring function is not provided"),
     (train_model, lambda X, m: 1, [[1], [2]], "X is expected to contain only one sample")],
)
def test_explain_errors(tree_module, make_node, train_fn, scoring, X, message):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset,
                                model_train_function=train_fn)
    t.tree = [[make_node()]]
    with pytest.raises(ValueError) as err:
        t.explain(X, scoring)
    assert str(err.value) == message


def test_tree_without_heads_cannot_be_explained(tree_module):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset,
                                model_train_function=train_model)
    with pytest.raises(ValueError):
        t.explain([[1.0]], lambda X, m: 1)


def test_buffer_descent_without_buffer_node(tree_module):
    t = tree_module.CoresetTree(coreset_cls=FakeCoreset)
    with pytest.raises(ValueError, match="^Buffer present but buffer node could not be provided$"):
        t._explain_node(0, -1, np.zeros((1, 1)), lambda X, m: 1)
    with pytest.raises(TypeError):
        t._explain_node(0.0, 0, np.zeros((1, 1)), lambda X, m: 1)


@pytest.mark.parametrize(
    "model, model_err, result, kind, text",
    [(None, "boom", None, "train_model_absent", "boom"),
     ("m", None, 0, None, None),
     ("m", None, 1, None, None),
     ("m", None, -0.1, "function_score_too_low", "-0.1"),
     ("m", None, 1.1, "function_score_too_high", "1.1"),
     ("m", None, ValueError("nope"), "function_call_failed", "nope"),
     ("m", None, "high", "function_call_failed", None),
     ("m", None, float("nan"), "function_call_failed", "nan")],
)
def test_score_model(tree_module, model, model_err, result, kind, text):
    node = tree_module.Node([1], [1.0], 1, model=model, model_err=model_err)

    def fn(X, m):
        if isinstance(result, Exception):
            raise result
        return result

    score, err = tree_module.CoresetTree._score_model(None, node, fn)
    if kind is None:
        assert (score, err) == (result, None)
    else:
        assert score == getattr(ScoringFailCodes, kind).code
        if text is not None:
            assert err == text


def test_score_model_lets_interrupts_through(tree_module):
    node = tree_module.Node([1], [1.0], 1, model="m")

    def fn(X, m):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        tree_module.CoresetTree._score_model(None, node, fn)


@pytest.mark.parametrize(
    "score, e_str, text",
    [(1, None, "score=1.0"), (0.9, None, "score=0.9"), (1e-05, None, "score=1e-05"),
     (float("nan"), None, "score=nan"),
     (ScoringFailCodes.function_call_failed.code, "x", "Scoring function call failed: x"),
     (ScoringFailCodes.train_model_absent.code, None, "Node model is absent")],
)
def test_score_str(tree_module, score, e_str, text):
    assert tree_module.CoresetTree._score_str(score, e_str) == text


def test_score_codes_are_distinct_negative_and_described():
    codes = [getattr(ScoringFailCodes, k).code for k in (
        "train_model_absent", "function_score_too_low", "function_score_too_high",
        "function_call_failed")]
    assert len(set(codes)) == 4 and all(c < 0 for c in codes)
    assert all(c in ScoringFailCodes.code_to_message for c in codes)


# ---------------------------------------------------------------- random samples of node data


@pytest.fixture
def sampled(tree_module, monkeypatch):
    install_stand_ins(monkeypatch, tree_module)
    t, N = make_query_tree(tree_module, n_leaves=7, chunk=10, buffer_rows=5)
    return t


def test_node_corresponding_leaves(sampled):
    leaves = sampled.tree[0]
    assert sampled.get_node_corresponding_leaves(0, 0) == leaves[0:4]
    assert sampled.get_node_corresponding_leaves(1, 1) == leaves[2:4]
    assert sampled.get_node_corresponding_leaves(1, 2) == leaves[4:6]
    assert sampled.get_node_corresponding_leaves(2, 5) == [leaves[5]]
    with pytest.raises(IndexError):
        sampled.get_node_corresponding_leaves(-1, 0)


def test_truncated_share_per_leaf(tree_module, sampled, make_node):
    leaves = [make_node(random_sample_indexes=np.arange(n) + 100 * i)
              for i, n in enumerate((3, 4, 10))]
    fetched = []
    sampled._get_by_index = lambda ind: fetched.append(np.asarray(ind)) or Dataset(ind=ind)
    sampled._get_random_sample(leaves, 0.25)
    (ind,) = fetched
    assert len(ind) == 3
    assert np.sum(ind >= 200) == 2 and np.sum((ind >= 100) & (ind < 200)) == 1


@pytest.mark.parametrize("pct", [1.0, 0.0, -0.5, 1.5])
def test_random_sample_refuses_shares_outside_zero_one(sampled, pct):
    with pytest.raises(ValueError) as err:
        sampled._get_random_sample(sampled.tree[0], pct)
    assert str(err.value) == (
        "leaf_sample_percentage must be a float between 0 and 1 (0 and 1 are excluded). "
        f"The provided value was {pct}.")


def test_empty_draw_gives_empty_dataset_of_the_data_width(sampled):
    ds = sampled._get_random_sample(sampled.tree[0][:1], 0.01)
    assert isinstance(ds, Dataset) and ds.X.shape == (0, 3) and len(ds.ind) == 0


def test_chunk_data_with_full_percentage_takes_every_row_in_leaf_order(sampled):
    ds = sampled.get_chunk_data_for_nodes(1, 1, random_sample_percentage=1.0)
    expected = np.concatenate([leaf.random_sample_indexes for leaf in sampled.tree[0][2:4]])
    np.testing.assert_array_equal(ds.ind, expected)
    np.testing.assert_array_equal(ds.X[:, 0], expected)


def test_chunk_data_with_a_share_draws_from_every_leaf(sampled):
    ds = sampled.get_chunk_data_for_nodes(0, 0, random_sample_percentage=0.5)
    # four leaves keeping 4 random-sample indexes each: 2 drawn from each
    assert len(ds.ind) == 8
    for leaf in sampled.tree[0][:4]:
        assert np.isin(ds.ind, leaf.random_sample_indexes).sum() == 2


def test_chunk_data_of_the_buffer_comes_whole(sampled):
    ds = sampled.get_chunk_data_for_nodes(-1, 0, random_sample_percentage=0.1)
    np.testing.assert_array_equal(np.sort(ds.ind), sampled.buffer_node.random_sample_indexes)
    sampled.buffer_node = None
    with pytest.raises(ValueError):
        sampled.get_chunk_data_for_nodes(-1, 0)


@pytest.mark.parametrize(
    "kwargs, error",
    [({"random_sample_percentage": 1}, TypeError),
     ({"random_sample_percentage": np.float64(0.5)}, TypeError),
     ({"random_sample_percentage": float("nan")}, ValueError),
     ({"random_sample_percentage": 0.0}, ValueError),
     ({"n_features_out": True}, TypeError)],
)
def test_chunk_data_argument_errors(sampled, kwargs, error):
    with pytest.raises(error):
        sampled.get_chunk_data_for_nodes(1, 0, **kwargs)


@pytest.mark.parametrize("fit", [1000, 4, 0])
def test_computed_percentage_from_memory_estimate(tree_module, sampled, monkeypatch, fit):
    monkeypatch.setattr(tree_module, "evaluate_max_batch_size", lambda n, **kw: fit)
    # root's leaves 0..3 keep 4 indexes each, the buffer 2
    assert sampled.get_random_sample_percentage(3, [1, -1], [0, 0]) == pytest.approx(
        fit / 10)
    assert sampled.get_random_sample_percentage(3, [1], [1]) == pytest.approx(fit / 8)
    if fit == 0:
        with pytest.raises(ValueError):
            sampled.get_chunk_data_for_nodes(1, 0)
    else:
        assert isinstance(sampled.get_chunk_data_for_nodes(1, 0), Dataset)


def test_percentage_without_random_samples_is_one(tree_module, sampled):
    for leaf in sampled.tree[0]:
        leaf.random_sample_indexes = None
    assert sampled.get_random_sample_percentage(0, [0], [0]) == 1.0
    ds = sampled.get_chunk_data_for_nodes(0, 0)
    assert len(ds.ind) == 0
