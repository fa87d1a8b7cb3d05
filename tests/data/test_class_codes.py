"""Class labels of the chunks' records as small codes: labels join in the order they first
come, integer labels take a road of their own (each distinct label looked up once) that gives
the codes of the general road."""

import numpy as np
import pytest


def general_road(dm, y, learn):
    """The codes as the road of any labels gives them (integer labels passed as objects)."""
    return dm._class_codes(np.asarray(y).astype(object), learn=learn)


@pytest.mark.parametrize("labels", [
    [np.array([3, 1, 3, 7]), np.array([7, 1, 2, 2, 9]), np.array([9, 3])],
    [np.array([0, 1, 1, 0], dtype=np.uint8), np.array([1, 1, 5], dtype=np.uint8)],
    [np.array([10**12, -4, 10**12]), np.array([-4, 6])],
])
def test_integer_labels_get_the_general_roads_codes(make_dm, labels):
    fast, slow = make_dm(), make_dm()
    for y in labels:
        got = fast._class_codes(y, learn=True)
        want = general_road(slow, y, learn=True)
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype
    assert fast._class_labels == slow._class_labels
    # first come, first coded
    seen = list(dict.fromkeys(np.concatenate(labels).tolist()))
    assert fast._class_labels == seen
    # labels not known are -1 when not learning, and stay unknown
    probe = np.array([seen[-1], 12345, seen[0]])
    np.testing.assert_array_equal(fast._class_codes(probe), [len(seen) - 1, -1, 0])
    assert fast._class_labels == seen


def test_text_and_integer_labels_share_the_codes(make_dm):
    dm = make_dm()
    np.testing.assert_array_equal(dm._class_codes(np.array(["a", "b"], dtype=object),
                                                  learn=True), [0, 1])
    np.testing.assert_array_equal(dm._class_codes(np.array([2, 2]), learn=True), [2, 2])
    np.testing.assert_array_equal(dm._class_codes(np.array(["b", 2, "a"], dtype=object)),
                                  [1, 2, 0])
    # a float label known already takes the integers equal to it
    np.testing.assert_array_equal(dm._class_codes(np.array([1.5, 1.0]), learn=True), [3, 4])
    np.testing.assert_array_equal(dm._class_codes(np.array([1, 2, 1]), learn=True), [4, 2, 4])
    assert dm._class_labels == ["a", "b", 2, 1.5, 1.0]
