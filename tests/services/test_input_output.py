"""What goes into a service and what comes out, on real services (SQLite data manager): input
that would lose data is refused by name, cleaning says why it returns fewer samples than asked,
predictions carry the user's labels and shapes, print-outs and warnings speak to the caller, the
telemetry record stays bounded."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest import utils
from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

from .realdata import dtc_kwargs, frame, total

xgboost = pytest.importorskip("xgboost")


def heads(s):
    return [t._get_tree_heads() for t in s.trees]


def built(dtc, n=600, first=None, **kw):
    """A real classification service built from the test frame (or from `first`)."""
    s = dtc(**kw)
    s.build_from_df(frame(n) if first is None else first, verbose=0)
    return s


# ---------------------------------------------------------------- input refused by name

def _features_then(df):
    """A service built from `df` with its target given as a separate series."""
    def build(dtc):
        s = dtc(data_params={})
        s.build_from_df(df.drop(columns="y"), df["y"], verbose=0)
        return s
    return build


INPUTS = [
    ("a column the first batch lacked", lambda dtc: built(dtc, first=frame(600).drop(columns="b")),
     lambda s: s.partial_build_from_df(frame(200, 1), verbose=0),
     r"The data frame has the column\(s\) \['b'\], which the first batch did not have"),
    ("a feature column missing", built,
     lambda s: s.partial_build_from_df(frame(200, 1).drop(columns="colour"), verbose=0),
     r"lacks the feature column\(s\) \['colour'\]"),
    ("the declared target column missing",
     lambda dtc: built(dtc, first=frame(600).rename(columns={"y": "label"}),
                       data_params={"target": TargetField("label")}),
     lambda s: s.partial_build_from_df(frame(200, 1).drop(columns="y"), verbose=0),
     r"^Missing target \(y\)\. Please provide target data or use the class data_param input "
     r"parameter to specify the target column\. The data has no column 'label'"),
    ("three feature frames, two target frames", _features_then(frame(600)),
     lambda s: s.partial_build_from_df([frame(100, k).drop(columns="y") for k in range(3)],
                                       [frame(100, k)["y"] for k in range(2)], verbose=0),
     r"^The feature data has 3 batch\(es\) and the target data 2; give one target frame or "
     r"series per feature frame\.$"),
    ("two feature frames, three target frames (iterators)", _features_then(frame(600)),
     lambda s: s.partial_build_from_df(iter([frame(100, k).drop(columns="y") for k in range(2)]),
                                       iter([frame(100, k)["y"] for k in range(3)]), verbose=0),
     r"^The feature data ended after 2 batch\(es\) while the target data has more"),
    ("duplicate column names", built,
     lambda s: s.partial_build_from_df(pd.concat([frame(200, 1), frame(200, 1)[["a"]]], axis=1),
                                       verbose=0),
     r"duplicate column names \['a'\]"),
]


@pytest.mark.parametrize("name, build, call, message", INPUTS, ids=[c[0] for c in INPUTS])
def test_input_that_would_lose_data_is_refused_by_name(dtc, name, build, call, message):
    s = build(dtc)
    before = heads(s)
    with pytest.raises(ValueError, match=message):
        call(s)
    assert heads(s) == before
    assert total(s.trees[0]._get_tree_heads()) == 600


# ---------------------------------------------------------------- cleaning

CLEANING = [
    ("more than the tree keeps", dict(size=5000), r"returned \d+ of the 5,000 samples asked for: "
     r"the tree keeps \d+ of the 1,200 samples it represents"),
    ("outside select_from_indices", dict(size=5, select_from_indices=[10**6]),
     r"returned 0 of the 5 samples asked for: .*; \d+ of them are not in select_from_indices\.$"),
    ("all kept samples ignored", lambda s: dict(size=5, ignore_indices=s._held_ids(s.trees[0])),
     r"returned 0 of the 5 samples asked for: .*; \d+ of them are in ignore_indices\.$"),
    ("every sample seen before", lambda s: dict(
        size=5, select_from_indices=s.get_cleaning_samples(size=20)["idx"].tolist()),
     r"returned 0 of the 5 samples asked for: .*; 20 of them were returned before"),
]


@pytest.mark.parametrize("name, args, message", CLEANING, ids=[c[0] for c in CLEANING])
def test_cleaning_says_why_it_returns_fewer_samples(dtc, name, args, message):
    s = built(dtc, 1200)
    args = args(s) if callable(args) else args
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = s.get_cleaning_samples(**args)
    found = [w for w in caught if "get_cleaning_samples returned" in str(w.message)]
    assert len(found) == 1 and found[0].filename == __file__
    assert len(result["idx"]) < args["size"]
    assert re.search(message, str(found[0].message)), str(found[0].message)


@pytest.mark.parametrize("n", [1200, 1290])  # without and with a buffer node
def test_cleaning_short_of_the_size_says_the_count_it_returns(dtc, n):
    s = built(dtc, n)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = s.get_cleaning_samples(size=5000)
    text = [str(w.message) for w in caught if "get_cleaning_samples returned" in str(w.message)]
    got = len(result["idx"])
    assert len(np.unique(result["idx"])) == got
    assert len(text) == 1 and text[0].startswith(
        f"get_cleaning_samples returned {got:,} of the 5,000 samples asked for: "
        f"the tree keeps {got:,} of the {n:,} samples it represents")


def test_cleaning_that_gets_what_it_asks_does_not_warn(dtc):
    s = built(dtc, 1200)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(s.get_cleaning_samples(size=50)["idx"]) == 50


# ---------------------------------------------------------------- encoded feature names

def test_a_category_named_other_keeps_its_own_column(dtc):
    df = frame(1200)
    rng = np.random.default_rng(3)
    # "other" is a real, frequent category; the rare ones go to the lumped column
    df["colour"] = np.where(rng.random(1200) < 0.5, "other",
                            np.array([f"rare{i}" for i in range(1200)], dtype=object))
    s = dtc()
    s.build_from_df(df, verbose=0)
    names = s.get_coreset(preprocessing_stage="auto", as_df=True)["X"].columns.tolist()
    assert len(names) == len(set(names))
    assert "colour_other" in names and "colour___quilmarest_other__" in names
    X = s.get_coreset(preprocessing_stage="auto", as_df=True)["X"]
    users = s.get_coreset()["X"]
    # the real category's column marks exactly its rows
    np.testing.assert_array_equal(X["colour_other"].to_numpy() == 1, users[:, 2] == "other")
    s.fit()
    assert len(s.predict(df.drop(columns="y").iloc[:10])) == 10


# ---------------------------------------------------------------- predictions

def _bool_target(s):
    df = frame(1200).assign(y=lambda d: d["y"].astype(bool))
    s.build_from_df(df, verbose=0)
    s.fit()
    X = df.drop(columns="y")
    return [(s.predict(X.iloc[:30]), lambda p: p.dtype == bool and set(p) <= {True, False}),
            (s.get_coreset()["y"], lambda y: y.dtype == bool),
            (s.get_cleaning_samples(size=5)["y"], lambda y: y.dtype == bool),
            (s.classes_, lambda c: c.tolist() == [False, True])]


def _single_class(s):
    df = frame(600).assign(y=7)
    s.build_from_df(df, verbose=0)
    s.fit()
    proba = s.predict_proba(df.drop(columns="y").iloc[:5])
    return [(proba, lambda p: p.shape == (5, 1) and np.allclose(p, 1.0)),
            (s.classes_, lambda c: c.tolist() == [7]),
            (s.predict(df.drop(columns="y").iloc[:5]), lambda p: p.tolist() == [7] * 5)]


def _one_row_series(s):
    df = frame(1200)
    s.build_from_df(df, verbose=0)
    s.fit()
    X = df.drop(columns="y")
    row = X.iloc[3]
    return [(s.predict(row), lambda p: p.shape == (1,)),
            (s.predict(row), lambda p: p[0] == s.predict(X.iloc[3:4])[0]),
            (s.predict_proba(row), lambda p: np.allclose(p, s.predict_proba(X.iloc[3:4])))]


@pytest.mark.parametrize("case", [_bool_target, _single_class, _one_row_series],
                         ids=["boolean target", "single class", "one row as a series"])
def test_predictions_carry_the_users_labels_and_shapes(dtc, case):
    for value, holds in case(dtc()):
        assert holds(value), value


def test_a_series_that_is_not_a_row_is_refused_clearly(dtc):
    s = built(dtc, 1200)
    s.fit()
    with pytest.raises(ValueError, match=r"A series is taken as one row, indexed by the feature "
                                         r"names \['a', 'b', 'colour', 'day'\]; its index lacks"):
        s.predict(frame(50)["a"])


def test_a_regression_service_has_no_class_probabilities(tmp_path, config, made_services):
    s = CoresetTreeServiceDTR(**dtc_kwargs(tmp_path))
    made_services.append(s)
    df = frame(600).assign(y=lambda d: d["b"] * 2.0)
    s.build_from_df(df, verbose=0)
    s.fit()
    with pytest.raises(AttributeError, match=r"^CoresetTreeServiceDTR's model \(XGBRegressor\) "
                                             r"gives no class probabilities: it predicts values"):
        s.predict_proba(df.drop(columns="y").iloc[:3])
    assert s.predict(df.drop(columns="y").iloc[:3]).shape == (3,)


# ---------------------------------------------------------------- print-out and warnings

def test_the_print_out_gives_the_buffer_rows_not_their_ids(dtc, capsys):
    s = built(dtc, 1100)  # a buffer of 100 rows
    s.print()
    out = capsys.readouterr().out
    assert "buffer rows=100 (fewer than a chunk; built with the next data)" in out
    assert "idxs_buffer" not in out and "array(" not in out
    assert not re.search(r"^\s*\d+, \d+,", out, re.M)  # no lines of ids
    assert out.rstrip().endswith("=" * 20)


@pytest.mark.parametrize("call", ["build_from_df", "partial_build_from_df"])
def test_a_coreset_size_too_big_is_reported_once_at_the_callers_line(dtc, call):
    s = dtc(data_tuning_params={"coreset_size": [500]})
    if call == "partial_build_from_df":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s.build_from_df(frame(400), verbose=0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        getattr(s, call)(frame(1100, 1), verbose=0)
    found = [w for w in caught if "coreset_size is too big" in str(w.message)]
    assert [str(w.message) for w in found] == [
        "Provided coreset_size is too big: 500. It will be capped to 120"]
    assert found[0].filename == __file__


@pytest.mark.parametrize("size", [500, 0.9])
def test_gathered_caps_follow_the_trees_rule(dtc, size):
    s = built(dtc, 600)
    tree = s.trees[0]
    tree.gather_capped_sizes()
    try:
        assert tree._compose_coreset_size(size, 1) == 0
        assert tree._compose_coreset_size(size, 0) == 0
        assert tree._compose_coreset_size(size, 10) == 6
    finally:
        tree.report_capped_sizes(report=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert tree._compose_coreset_size(size, 1) == 0
    assert [str(w.message) for w in caught] == [
        f"Provided coreset_size is too big: {size}. It will be capped to {0.6 if size == 0.9 else 0}"]


def test_the_telemetry_record_stays_bounded(dtc):
    s = built(dtc, 600)
    size = len(utils.get_telemetry_attributes())
    for k in range(4):
        s.partial_build_from_df(frame(200, k + 1), verbose=0)
        assert len(utils.get_telemetry_attributes()) == size
    record = dict(utils.get_telemetry_attributes())
    assert "tree._build.number_of_leaf_nodes" in record
    for k in range(utils.MAX_TELEMETRY_KEYS + 10):
        utils.add_telemetry_attribute(f"test.key{k}", k)
    kept = utils.get_telemetry_attributes()
    assert len(kept) == utils.MAX_TELEMETRY_KEYS and kept[-1] == (f"test.key{k}", k)
