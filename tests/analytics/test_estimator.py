"""Estimator table of the analytics service, driven through a stand-in service object."""

import hashlib
import types

import numpy as np
import pandas as pd
import pytest


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


class FakeService:
    """Serves a fixed analytics coreset and a daily sequence column."""

    def __init__(self, X, w, granularity="D"):
        self.coreset = {"ind": np.arange(len(w)), "X": X, "w": np.asarray(w, dtype=float),
                        "n_represents": 1, "props": None}
        self.calls = []
        self.tree = types.SimpleNamespace(_transform_seq_params=self._transform)
        self.data_manager = types.SimpleNamespace(
            data_params_internal=types.SimpleNamespace(seq_granularity_=granularity))

    @staticmethod
    def _transform(seq_from, seq_to):
        return (pd.Timestamp(seq_from) if seq_from else None,
                pd.Timestamp(seq_to) if seq_to else None)

    def get_coreset(self, **kw):
        self.calls.append(kw)
        return self.coreset


@pytest.fixture
def estimate(an):
    def run(service, **kw):
        return an.CoresetTreeServiceAnalytics.get_estimator(service, **kw)

    return run


def levels(table):
    return [int(t.split(".")[0]) for t in table[:, 1]]


def test_threshold_and_levels(estimate):
    w = [10000, 10000.5, 100000.5, 200000000, 5]
    X = np.arange(10, dtype=float).reshape(5, 2)
    svc = FakeService(X, w)
    table = estimate(svc)
    assert table.shape == (3, 2)
    assert levels(table) == [1, 2, 5]
    assert list(table[:, 0]) == [md5("2.0|3.0"), md5("4.0|5.0"), md5("6.0|7.0")]
    assert svc.calls == [{"level": 0, "seq_from": None, "seq_to": None}]


def test_nothing_above_threshold_gives_empty_table(estimate):
    table = estimate(FakeService(np.ones((3, 2)), [1, 10000, 9999.9]))
    assert table.shape == (0, 2)


@pytest.mark.parametrize("num_seq, kept", [(4, 1), (5, 0)])
def test_num_seq_divides_weights(estimate, num_seq, kept):
    assert estimate(FakeService(np.ones((1, 1)), [50000]), num_seq=num_seq).shape == (kept, 2)


def test_num_seq_zero_gives_top_level(estimate):
    with np.errstate(divide="ignore", invalid="ignore"):
        table = estimate(FakeService(np.ones((2, 1)), [3.0, 0.0]), num_seq=0)
    assert levels(table) == [5]


def test_range_overrides_num_seq(estimate):
    svc = FakeService(np.ones((2, 1)), [150000, 100000])
    table = estimate(svc, seq_from="2024-03-01", seq_to="2024-03-10", num_seq=1000, level=2)
    assert levels(table) == [1]
    assert svc.calls == [{"level": 2, "seq_from": "2024-03-01", "seq_to": "2024-03-10"}]


@pytest.mark.parametrize("X, text", [
    (np.array([[np.nan, 2.7, 1.5]]), "-1.0|2.0|1.0"),
    (np.array([[None, 2.7, "red"]], dtype=object), "-1|2|red"),
    (np.array([[np.nan, "12", "blue"]], dtype=object), "-1|12|blue"),
])
def test_missing_cells_and_integer_columns(estimate, X, text):
    table = estimate(FakeService(X, [20000]))
    assert table[0, 0] == md5(text)


def test_equal_rows_share_fingerprint_and_replacement_is_used(estimate):
    X = np.array([[np.nan, 1.0], [-7.0, 1.0], [3.0, 1.0]])
    table = estimate(FakeService(X, [20000, 20000, 20000]), missing_replacement=-7)
    assert table[0, 0] == table[1, 0] != table[2, 0]


def test_unknown_method_behaves_like_method_one(estimate):
    X = np.arange(6, dtype=float).reshape(3, 2)
    a = estimate(FakeService(X, [20000, 2e6, 1]), method=7)
    b = estimate(FakeService(X, [20000, 2e6, 1]), method=1)
    assert (a[:, 0] == b[:, 0]).all() and levels(a) == levels(b) == [1, 3]


def test_cap_keeps_heaviest_first(an, estimate, monkeypatch):
    monkeypatch.setattr(an, "MAX_SAMPLES", 2)
    X = np.arange(4, dtype=float).reshape(4, 1)
    table = estimate(FakeService(X, [20000, 5e8, 2e6, 3e5]))
    assert list(table[:, 0]) == [md5("1.0"), md5("2.0")]
    assert levels(table) == [5, 3]


@pytest.mark.parametrize("kw, name", [
    ({"level": True}, "level"), ({"level": None}, "level"),
    ({"method": 1.0}, "method"), ({"num_seq": np.int64(2)}, "num_seq"),
])
def test_int_arguments_are_exact(estimate, kw, name):
    svc = FakeService(np.ones((1, 1)), [20000])
    with pytest.raises(TypeError, match=rf"Argument '{name}' has incorrect type \(expected int, got "):
        estimate(svc, **kw)
    assert svc.calls == []
