"""Outside helpers that tree maintenance relies on."""

from types import SimpleNamespace

import numpy as np
import pytest

from quilmarest.core.tree.utils import process_features
from quilmarest.data.helpers import _update_n_represents


@pytest.mark.parametrize(
    "n_rep, diff, classification, expected",
    [
        (10, None, False, 10),
        (10, {0: 2, 1: 1}, False, 7),
        ({0: 6, 1: 3}, 3, True, {0: 4, 1: 2}),  # a plain count taken off in proportion
        ({0: 1, 1: 1}, 5, True, {0: 0, 1: 0}),  # never below 0
        ({0: 2, 1: 2}, 1, True, {0: 1, 1: 2}),
    ],
)
def test_update_n_represents_forms(n_rep, diff, classification, expected):
    assert _update_n_represents(n_rep, diff, classification) == expected


def test_plain_count_keeps_the_total_exact():
    out = _update_n_represents({"a": 7, "b": 5, "c": 1}, 4, True)
    assert sum(out.values()) == 9 and all(v >= 0 for v in out.values())


def test_process_features_for_a_data_manager():
    dm = SimpleNamespace(features_cols=["a", "b", "c"])
    X = np.array([[1.0, 2.0], [3.0, 4.0]])
    out = process_features(X, dm, ["c", "a"])
    np.testing.assert_array_equal(out[:, 0], [2.0, 4.0])
    np.testing.assert_array_equal(out[:, 2], [1.0, 3.0])
    assert np.isnan(out[:, 1]).all()
    full = np.arange(6.0).reshape(2, 3)
    np.testing.assert_array_equal(process_features(full, dm, None), full)
    for names, Xb in ((["a"], X), (["a", "a"], X), (["a", "z"], X)):
        with pytest.raises(ValueError):
            process_features(Xb, dm, names)
    # The column-selection form is unchanged.
    np.testing.assert_array_equal(process_features(full, ["a", "b", "c"], ["b"]), full[:, [1]])
