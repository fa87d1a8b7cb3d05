import pickle
import warnings
from collections import OrderedDict

import numpy as np
import pytest
from scipy import sparse
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.exceptions import NotFittedError

from quilmarest.core.sklearn_extra import weightcode
from quilmarest.core.sklearn_extra.weightcode import WeightedArrayEncoder


def cells(*rows):
    """A 2-d object array whose cells are the given sequences (one tuple per row)."""
    out = np.empty((len(rows), len(rows[0])), dtype=object)
    for i, row in enumerate(rows):
        for j, cell in enumerate(row):
            out[i, j] = cell
    return out


@pytest.fixture
def tags():
    return cells(([1, 2],), ([2],), ([2, 3],))


# ---------------------------------------------------------------- construction


def test_bases_and_params():
    assert issubclass(WeightedArrayEncoder, TransformerMixin)
    assert issubclass(WeightedArrayEncoder, BaseEstimator)
    enc = WeightedArrayEncoder(0.1, 3, ["a"], {0: [1]}, True)
    assert enc.get_params() == {
        "min_frequency": 0.1,
        "max_categories": 3,
        "array_columns": ["a"],
        "feature_classes": {0: [1]},
        "sparse_output": True,
    }


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"min_frequency": 1}, "min_frequency"),
        ({"min_frequency": np.float64(0.5)}, "min_frequency"),
        ({"max_categories": True}, "max_categories"),
        ({"max_categories": np.int64(2)}, "max_categories"),
        ({"max_categories": 2.0}, "max_categories"),
        ({"array_columns": ("a",)}, "array_columns"),
        ({"feature_classes": OrderedDict()}, "feature_classes"),
        ({"feature_classes": [[1]]}, "feature_classes"),
    ],
)
def test_constructor_refuses_other_types(kwargs, name):
    with pytest.raises(TypeError, match=name):
        WeightedArrayEncoder(**kwargs)


def test_sparse_output_is_not_type_checked():
    assert WeightedArrayEncoder(sparse_output="yes").sparse_output == "yes"


def test_clone_and_pickle(tags):
    enc = WeightedArrayEncoder(max_categories=2, array_columns=["tags"]).fit(tags)
    twin = clone(enc)
    assert twin.get_params() == enc.get_params()
    assert not hasattr(twin, "feature_classes_")
    restored = pickle.loads(pickle.dumps(enc))
    assert type(restored) is WeightedArrayEncoder
    assert restored.feature_classes_ == enc.feature_classes_
    np.testing.assert_array_equal(restored.transform(tags), enc.transform(tags))
    assert restored.get_feature_names_out() == ["tags_0", "tags_1"]


# ---------------------------------------------------------------- fit and transform


def test_worked_example(tags):
    enc = WeightedArrayEncoder(array_columns=["tags"])
    assert enc.fit(tags) is enc
    assert enc.feature_classes_ == {0: [1, 2, 3]}
    np.testing.assert_array_equal(enc.transform(tags), [[1, 1, 0], [0, 1, 0], [0, 1, 1]])
    assert enc.get_feature_names_out() == ["tags_0", "tags_1", "tags_2"]


@pytest.mark.parametrize(
    "kwargs, weights, expected",
    [
        ({"max_categories": 2}, None, [1, 2]),
        ({"max_categories": 0}, None, []),
        ({"max_categories": 5}, None, [1, 2, 3]),
        ({"min_frequency": 0.3}, None, [2]),
        ({"min_frequency": 0.0}, None, [1, 2, 3]),
        ({"min_frequency": 0.3}, [2, 2, 2], [2]),
        ({"min_frequency": 0.2}, [1, 2, 1], [2]),
        ({"min_frequency": 0.15}, [1, 2, 1], [1, 2, 3]),
        ({"max_categories": 2}, [1, 1, 3], [2, 3]),
        ({"max_categories": 2, "min_frequency": 0.3}, [1, 1, 3], [2, 3]),
    ],
)
def test_constraints(tags, kwargs, weights, expected):
    enc = WeightedArrayEncoder(**kwargs).fit(tags, sample_weight=weights)
    assert enc.feature_classes_ == {0: expected}


def test_absolute_min_frequency_set_after_construction(tags):
    enc = WeightedArrayEncoder().set_params(min_frequency=2)
    assert enc.fit(tags).feature_classes_ == {0: [2]}
    enc.set_params(min_frequency=2)
    assert enc.fit(tags, sample_weight=[2, 1, 1]).feature_classes_ == {0: [1, 2]}


def test_counting_paths(tags):
    # Non-uniform weights: the general path with per-row weights.
    labels, counts = WeightedArrayEncoder._get_bucket_unique(tags[:, 0], np.array([1, 2, 1]))
    assert list(labels) == [2, 1, 3]
    np.testing.assert_array_equal(counts, [4, 1, 1])
    # Uniform weights on integer labels: one count pass, scaled by the common weight.
    joined = np.concatenate(tags[:, 0])
    labels, counts = WeightedArrayEncoder._get_bin_unique(joined, np.array([2, 2, 2]), True)
    assert list(labels) == [2, 1, 3]
    np.testing.assert_array_equal(counts, [6, 2, 2])
    labels, counts = WeightedArrayEncoder._get_bin_unique(joined)
    assert list(labels) == [1, 2, 3] and counts is None


@pytest.mark.parametrize(
    "column, weights, path",
    [
        ([[1, 2], [2]], None, "_get_bin_unique"),
        ([[1, 2], [2]], [3, 3], "_get_bin_unique"),
        ([[1, 2], [2]], [1, 2], "_get_bucket_unique"),
        ([["a"], ["b"]], None, "_get_bucket_unique"),
        ([[1.5], [2.5]], None, "_get_bucket_unique"),
    ],
)
def test_fit_chooses_counting_path(monkeypatch, column, weights, path):
    called = []
    for name in ("_get_bin_unique", "_get_bucket_unique"):
        original = getattr(WeightedArrayEncoder, name)

        def spy(*args, _name=name, _original=original, **kwargs):
            called.append(_name)
            return _original(*args, **kwargs)

        monkeypatch.setattr(WeightedArrayEncoder, name, staticmethod(spy))
    WeightedArrayEncoder().fit(cells(*[(c,) for c in column]), sample_weight=weights)
    assert called == [path]


def test_repeated_label_counts_twice_but_encodes_once():
    X = cells(([5, 5, 5],), ([6, 6],), ([7, 7],))
    labels, counts = WeightedArrayEncoder._get_bin_unique(np.concatenate(X[:, 0]), None, True)
    assert list(labels) == [5, 6, 7]
    np.testing.assert_array_equal(counts, [3, 2, 2])
    enc = WeightedArrayEncoder(max_categories=1).fit(X)
    assert enc.feature_classes_ == {0: [5]}
    np.testing.assert_array_equal(enc.transform(X), [[1], [0], [0]])


def test_general_path_skips_missing_values_but_keeps_positions():
    X = cells(([1, None, np.nan],), (None,), (np.array([np.nan, 2.0]),), (np.array([3, 3]),))
    labels, counts = WeightedArrayEncoder._get_bucket_unique(X[:, 0], np.array([1, 10, 2, 4]))
    assert list(labels) == [3, 2, 1]
    np.testing.assert_array_equal(counts, [8, 2, 1])
    enc = WeightedArrayEncoder().fit(X, sample_weight=[1, 10, 2, 4])
    assert enc.feature_classes_ == {0: [1, 2, 3]}


def test_text_labels_with_weights():
    X = cells((["b", "a"], ["x"]), (["a"], ["y", "x"]), ([], ["y"]))
    enc = WeightedArrayEncoder(max_categories=1, array_columns=["c1", "c2"])
    enc.fit(X, sample_weight=[1.0, 0.5, 3.0])
    assert enc.feature_classes_ == {0: ["a"], 1: ["y"]}
    np.testing.assert_array_equal(enc.transform(X), [[1, 0], [1, 1], [0, 1]])
    assert enc.get_feature_names_out() == ["c1_0", "c2_0"]
    assert enc.get_feature_names_out(["p", 7]) == ["p_0", "7_0"]


def test_unknown_labels_give_no_column_and_no_warning(tags):
    enc = WeightedArrayEncoder(max_categories=2).fit(tags)
    new = cells(([3, 9],), ([1],))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = enc.transform(new)
    np.testing.assert_array_equal(out, [[0, 0], [1, 0]])


def test_warning_filters_come_back_after_transform(tags):
    enc = WeightedArrayEncoder().fit(tags)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        before = list(warnings.filters)
        enc.transform(tags)
        assert warnings.filters == before
        with pytest.raises(KeyError):
            enc.transform(cells(([1], [1])))
        assert warnings.filters == before


def test_given_feature_classes_are_adopted(tags):
    given = {0: ["b", "a"]}
    enc = WeightedArrayEncoder(feature_classes=given, max_categories=1)
    assert enc.fit(tags).feature_classes_ is given
    np.testing.assert_array_equal(enc.transform(cells((["a"],), (["b", "c"],))), [[0, 1], [1, 0]])


def test_transform_column_count(tags):
    two = cells(([1], ["x"]), ([2], ["y"]))
    enc = WeightedArrayEncoder().fit(two)
    np.testing.assert_array_equal(enc.transform(two[:, :1]), [[1, 0], [0, 1]])
    with pytest.raises(KeyError):
        WeightedArrayEncoder().fit(tags).transform(two)


def test_sparse_output_matches_dense(tags):
    dense = WeightedArrayEncoder().fit(tags).transform(tags)
    out = WeightedArrayEncoder(sparse_output=True).fit(tags).transform(tags)
    assert isinstance(out, sparse.csr_matrix)
    np.testing.assert_array_equal(out.toarray(), dense)


def test_fit_transform_ignores_y(tags):
    enc = WeightedArrayEncoder(max_categories=1)
    out = enc.fit_transform(tags, np.arange(3), sample_weight=[5, 1, 1])
    assert enc.feature_classes_ == {0: [2]}
    np.testing.assert_array_equal(out, [[1], [1], [1]])


def test_refit_replaces_classes(tags):
    enc = WeightedArrayEncoder().fit(tags)
    enc.fit(cells((["z"],)))
    assert enc.feature_classes_ == {0: ["z"]}


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize(
    "X, exc, message",
    [
        ([[[1]]], TypeError, "X must be a numpy array"),
        (np.array([1, 2]), ValueError, "Expected a 2D array, but got 1D array instead."),
        (np.zeros((1, 1, 1)), ValueError, "Expected a 2D array, but got 3D array instead."),
        (np.empty((0, 2), dtype=object), ValueError, "Cannot fit an encoder with an empty dataset."),
    ],
)
def test_fit_refuses_bad_X(X, exc, message):
    with pytest.raises(exc) as info:
        WeightedArrayEncoder().fit(X)
    assert str(info.value) == message


def test_fit_refuses_weights_of_another_length(tags):
    with pytest.raises(ValueError):
        WeightedArrayEncoder().fit(tags, sample_weight=[1, 2])


def test_missing_cell_on_uniform_path_fails_in_concatenation():
    X = cells(([1],), (None,))
    with pytest.raises(ValueError):
        WeightedArrayEncoder().fit(X)
    with pytest.raises(ValueError):
        WeightedArrayEncoder().fit(X, sample_weight=[2, 2])


@pytest.mark.parametrize("method", ["transform", "get_feature_names_out"])
def test_unfitted(tags, method):
    enc = WeightedArrayEncoder(array_columns=["tags"])
    with pytest.raises(NotFittedError):
        getattr(enc, method)(*([tags] if method == "transform" else []))


def test_feature_names_errors(tags):
    enc = WeightedArrayEncoder().fit(tags)
    with pytest.raises(ValueError) as info:
        enc.get_feature_names_out(["a", "b"])
    assert str(info.value) == "input_features should have length equal to number of features (1), got 2"
    with pytest.raises(TypeError):
        enc.get_feature_names_out()


# ---------------------------------------------------------------- mended behaviour


def test_missing_cells_encode_as_empty_rows():
    # fit accepts missing cells on the weighted path; transform encodes them as no labels.
    X = cells(([1, 2],), (None,), ([2],))
    enc = WeightedArrayEncoder()
    out = enc.fit_transform(X, sample_weight=[1, 2, 3])
    assert enc.feature_classes_ == {0: [1, 2]}
    np.testing.assert_array_equal(out, [[1, 1], [0, 0], [0, 1]])


def test_negative_max_categories_is_refused(tags):
    enc = WeightedArrayEncoder().set_params(max_categories=-1)
    with pytest.raises(ValueError, match="max_categories"):
        enc.fit(tags)


@pytest.mark.parametrize("weights", [None, [1, 2]])
def test_column_without_labels(weights):
    X = cells(([], ["a"]), ([], ["b"]))
    enc = WeightedArrayEncoder(max_categories=3, array_columns=["e", "t"])
    out = enc.fit(X, sample_weight=weights).transform(X)
    assert enc.feature_classes_ == {0: [], 1: ["a", "b"]}
    np.testing.assert_array_equal(out, [[1, 0], [0, 1]])
    assert enc.get_feature_names_out() == ["t_0", "t_1"]


def test_module_imports_the_outside_helpers():
    from quilmarest.core import numpy_extra

    assert weightcode.unique_extra is numpy_extra.unique
    assert weightcode.check_same_length is numpy_extra.check_same_length
