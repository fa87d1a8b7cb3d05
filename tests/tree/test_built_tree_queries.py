"""Queries on trees made by a real build: sequence ranges over a sequence column, buffer-only
cleaning, the default seen set and explanation by node models."""

from datetime import datetime, timedelta

import numpy as np
import pandas as pd
import pytest

import quilmarest.core.tree.tree as tree_module
from quilmarest.core.coreset.kcentroid import CoresetKMeans
from quilmarest.core.types import CoresetSampleParams
from quilmarest.data.common import DataParams, Dataset, FeatureField
from quilmarest.data.manager import DataManagerMemory

BASE = datetime(2024, 1, 1)
N_FEATURES = 3
ADVICE = ("Use `chunk_by=True` for the `seq_column` or adjust the `seq_column` granularity or "
          "adjust the `data_mix_threshold` parameter in the config file to control this "
          "behavior.")


class DailyManager(DataManagerMemory):
    """Node statistics counted by the day held in the properties of the rows."""

    def get_node_statistics(self, X, props=None):
        counts = pd.Series(np.asarray(props).ravel()).value_counts().sort_index()
        return pd.DataFrame({"seq": counts.index, "count": counts.to_numpy()})


def build(n, chunk_size=100, seq=False, **kw):
    """Sample i carries day i // 10 when `seq` is set (ten samples a day)."""
    X = np.random.default_rng(0).normal(size=(n, N_FEATURES))
    params = DataParams(features=[FeatureField(f"f{i}") for i in range(N_FEATURES)],
                        seq_column={"name": "day"} if seq else None)
    dm = (DailyManager if seq else DataManagerMemory)(data_params=params, n_features=N_FEATURES)
    props = None
    if seq:
        dm.data_params_internal.seq_datetime_format = "%Y-%m-%d"
        props = np.array([BASE + timedelta(days=int(i // 10)) for i in range(n)],
                         dtype="datetime64[ns]")
    t = tree_module.CoresetTree(
        coreset_cls=CoresetKMeans, chunk_size=chunk_size, data_manager=dm,
        sample_params=CoresetSampleParams(coreset_size=20),
        coreset_params={"algorithm": "lightweight", "k": 3, "random_state": 0}, **kw)
    t.build(iter([Dataset(ind=np.arange(n), X=X, props=props)]))
    return t, X


def day(i):
    return (BASE + timedelta(days=i)).strftime("%Y-%m-%d")


@pytest.fixture(scope="module")
def daily():
    # ten leaves of ten days each, and a buffer node of days 100..104
    t, X = build(1050, seq=True)
    assert len(t.tree[0]) == 10 and t.buffer_node.n_represents == 50
    return t


@pytest.fixture
def threshold(tmp_path, monkeypatch):
    def use(value):
        cfg = tmp_path / "config.ini"
        if value is None:
            cfg = tmp_path / "missing.ini"
        else:
            cfg.write_text(f"[main]\ndata_mix_threshold = {value}\n")
        monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(cfg))

    use(None)
    return use


def test_range_of_whole_leaves_with_text_or_datetime_bounds(daily, threshold, recwarn):
    res = daily.get_coreset(seq_from=day(0), seq_to=day(19), purpose="fit")
    assert res["n_represents"] == 200
    assert res["ind"].size > 0 and res["ind"].max() < 200
    assert not recwarn.list
    again = daily.get_coreset(seq_from=BASE, seq_to=BASE + timedelta(days=19))
    np.testing.assert_array_equal(again["ind"], res["ind"])
    whole = daily.get_coreset(seq_from=day(0))
    assert whole["n_represents"] == 1050


@pytest.mark.parametrize(
    "value, n_represents, text",
    [(None, 100, "Performing fit on a Coreset representing 100 data instances. 0.00% of the "
                 "included data falls outside of the defined sequences. 50.00% of the data was "
                 "excluded since it was part of chunks including other data. "),
     ("0.5", 200, "Performing fit on a Coreset representing 200 data instances. 25.00% of the "
                  "included data falls outside of the defined sequences. 0.00% of the data was "
                  "excluded since it was part of chunks including other data. ")],
)
def test_half_covered_leaf_by_threshold(daily, threshold, value, n_represents, text):
    threshold(value)
    # days 0..14: leaf 0 whole, half of leaf 1
    with pytest.warns(UserWarning) as warned:
        res = daily.get_coreset(seq_from=day(0), seq_to=day(14), purpose="fit")
    assert res["n_represents"] == n_represents
    assert [str(w.message) for w in warned] == [text + ADVICE]


@pytest.mark.parametrize("value, n_represents", [(None, 0), ("0.5", 50)])
def test_partly_covered_buffer_node_by_threshold(daily, threshold, capsys, value,
                                                 n_represents):
    threshold(value)
    # days 100..102: 30 of the buffer node's 50 samples
    with pytest.warns(UserWarning) as warned:
        res = daily.get_coreset(seq_from=day(100), seq_to=day(102), purpose="fit")
    assert res["n_represents"] == n_represents
    if n_represents:
        assert set(res["ind"]) <= set(daily.buffer_node.indexes)
        assert str(warned[0].message).startswith(
            "Performing fit on a Coreset representing 50 data instances. 40.00% ")
    else:
        # nothing chosen: the shares are reported as zero, not divided by zero
        assert capsys.readouterr().out == "Returning empty coreset\n"
        assert res["X"].shape == (0, N_FEATURES)
        assert str(warned[0].message) == (
            "Performing fit on a Coreset representing 0 data instances. 0.00% of the included "
            "data falls outside of the defined sequences. 0.00% of the data was excluded since "
            "it was part of chunks including other data. " + ADVICE)


@pytest.mark.parametrize(
    "seq_from, seq_to, message",
    [(day(5), day(2), "`seq_to` value must be greater than or equal to `seq_from`."),
     ("05/01/2024", None, "When `seq_column` is datetime, `seq_from` and `seq_to` must both be "
                          "either datetime or string in the provided datetime format."),
     (BASE, day(3), "")],
)
def test_bound_errors_on_a_built_tree(daily, seq_from, seq_to, message):
    with pytest.raises(ValueError) as err:
        daily.get_coreset(seq_from=seq_from, seq_to=seq_to)
    assert str(err.value) == message


def test_level_clamp_warns_with_the_leaf_level(daily):
    max_level = daily.get_max_level()
    leaf = daily.get_coreset(level=max_level)
    with pytest.warns(UserWarning) as warned:
        res = daily.get_coreset(level=max_level + 2)
    assert [str(w.message) for w in warned] == [
        "The requested level does not exist. get_coreset returned samples for the maximal "
        f"available level {max_level}"]
    np.testing.assert_array_equal(res["ind"], leaf["ind"])
    assert res["n_represents"] == 1050


# ---------------------------------------------------------------- cleaning and seen samples


def test_buffer_only_cleaning_of_a_tree_without_targets():
    t, X = build(60)
    assert t.tree == [[]] and t.buffer_node is not None
    first = t.get_cleaning_samples(size=5)
    second = t.get_cleaning_samples(size=5)
    assert len(first["idx"]) == len(second["idx"]) == 5
    assert not set(first["idx"]) & set(second["idx"])
    np.testing.assert_allclose(first["X"], X[first["idx"]])
    assert first["y"].size == 0 and first["props"] is None
    assert first["importance"][0] == pytest.approx(1.0)
    chosen = t.get_cleaning_samples(size=5, select_from_function=lambda ind, X, y, p: ind[:3])
    assert len(chosen["idx"]) == 3
    np.testing.assert_allclose(chosen["X"], X[chosen["idx"]])


def test_default_seen_set_of_a_built_tree():
    t, _ = build(350)
    expected = np.concatenate([leaf.build_indexes for leaf in t.tree[0]]
                              + [t.buffer_node.build_indexes])
    t.set_seen_indication()
    np.testing.assert_array_equal(t.seen_cleaning_samples, np.unique(expected))
    assert t.get_cleaning_samples(size=5, max_tree_level=9)["idx"].size == 0
    t.set_seen_indication(False)
    assert t.seen_cleaning_samples.size == 0
    only_buffer, _ = build(60)
    only_buffer.set_seen_indication()
    np.testing.assert_array_equal(only_buffer.seen_cleaning_samples, np.arange(60))


# ---------------------------------------------------------------- explanation


def test_explain_a_built_tree():
    t, _ = build(350, model_train_function=lambda X, y, w: float(np.mean(X[:, 0])))
    calls = []

    def score(x, model):
        calls.append(model)
        return 1.0 / (1.0 + abs(float(x[0, 0]) - model))

    metadata, text, leaf_id = t.explain([[0.0, 0.0, 0.0]], score)
    lines = text.splitlines()
    assert lines[0] == "---------- Explanation Start ----------"
    assert [ln for ln in lines if ln.startswith("==>")] == [
        "==> Explaining head [0.0]:", "==> Explaining head [1.2]:",
        "==> Explaining head [1.buffer]:"]
    # root, its two children, the chosen leaf again, the orphan leaf, the buffer node
    assert len(calls) == 6
    level, index = leaf_id.split(".")
    node = t.buffer_node if index == "buffer" else t.tree[0][int(index)]
    assert f"Selected leaf: [{leaf_id}]" in lines
    assert lines[-2] == f"Best score: {1.0 / (1.0 + abs(node.model))}"
    assert metadata is node.metadata


# ---------------------------------------------------------------- a classification tree


@pytest.fixture(scope="module")
def labelled():
    from quilmarest.core.coreset.quadset import CoresetQDA
    from quilmarest.core.types import CoresetSampleParamsClassification

    rng = np.random.default_rng(0)
    y = rng.integers(0, 3, 750)
    X = rng.normal(size=(750, N_FEATURES)) + 3 * y[:, None]
    dm = DataManagerMemory(data_params=DataParams(
        features=[FeatureField(f"f{i}") for i in range(N_FEATURES)]), n_features=N_FEATURES)
    t = tree_module.CoresetTree(coreset_cls=CoresetQDA, chunk_size=100, data_manager=dm,
                                sample_params=CoresetSampleParamsClassification(coreset_size=30))
    t.build(iter([Dataset(ind=np.arange(750), X=X, y=y)]))
    return t, X, y


def test_classification_coreset_counts_every_class_at_every_level(labelled):
    t, X, y = labelled
    expected = {c: int(n) for c, n in zip(*np.unique(y, return_counts=True))}
    for level in range(t.get_max_level() + 1):
        res = t.get_coreset(level=level)
        assert res["n_represents"] == expected
        np.testing.assert_array_equal(res["y"], y[res["ind"]])


@pytest.mark.parametrize(
    "kwargs, counts",
    [({"class_size": {1: 4, 2: 3}}, {1: 4, 2: 3}),
     ({"size": 10, "classes": [2]}, {2: 10})],
)
def test_classification_cleaning_quotas(labelled, kwargs, counts):
    t, X, y = labelled
    t.seen_cleaning_samples = np.array([], dtype=int)
    res = t.get_cleaning_samples(**kwargs)
    np.testing.assert_array_equal(res["y"], y[res["idx"]])
    np.testing.assert_allclose(res["X"], X[res["idx"]])
    got = {int(c): int(n) for c, n in zip(*np.unique(res["y"], return_counts=True))}
    assert got == counts
    for c in counts:
        assert res["importance"][res["y"] == c].max() == pytest.approx(1.0)


def test_restored_buffer_only_tree_has_nothing_to_clean_or_mark():
    t, _ = build(60)
    restored = tree_module.CoresetTree(tree_data=t.get_tree_data(), data_manager=t.data_manager,
                                       coreset_cls=CoresetKMeans, chunk_size=100)
    assert restored.blockfeed is None and restored.buffer_node is not None
    res = restored.get_cleaning_samples(size=3)
    assert list(res) == ["idx", "X", "y", "props", "importance"]
    assert all(v.size == 0 for v in res.values())
    restored.set_seen_indication()
    assert restored.seen_cleaning_samples.size == 0
    # the coreset query still reads the restored buffer node
    assert restored.get_coreset()["n_represents"] == 60
