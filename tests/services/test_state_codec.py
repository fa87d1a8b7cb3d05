"""The codec of the saved service state: every value comes back as it was, numeric arrays are
stored compressed, each stored array is its own object again, and a document of an unknown
format is refused by name."""

import json

import numpy as np
import pytest

from quilmarest.services.helpers import state_from_bytes, state_to_bytes


def _same(a, b):
    if isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)
    elif isinstance(a, dict):
        assert type(b) is dict and list(a) == list(b)
        for k in a:
            _same(a[k], b[k])
    elif isinstance(a, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            _same(x, y)
    elif isinstance(a, float) and np.isnan(a):
        assert np.isnan(b)
    else:
        assert a == b and type(a) is type(b)


ARRAYS = {
    "sorted ids": np.arange(10, 5000, 3, dtype=np.int64),
    "extreme ints": np.array([np.iinfo(np.int64).max, np.iinfo(np.int64).min, 0, -1], np.int64),
    "unsigned": np.array([0, 255, 3, 200], dtype=np.uint8),
    "int32 2-d": np.arange(12, dtype=np.int32).reshape(3, 4)[::-1],
    "floats": np.array([0.1, -2.5e300, np.nan, np.inf, -np.inf, 5e-324]),
    "float32": np.linspace(0, 1, 7, dtype=np.float32),
    "complex": np.array([1 + 2j, -3.5j]),
    "bool": np.array([True, False, True]),
    "one": np.array([7], dtype=np.int16),
    "empty": np.zeros((0, 3)),
    "text": np.array(["a", "bc"]),
    "objects": np.array([1, "x", None], dtype=object),
    "times": np.array(["2024-01-01T00:00:01"], dtype="datetime64[s]"),
}


@pytest.mark.parametrize("beside", [False, True])
@pytest.mark.parametrize("name", list(ARRAYS))
def test_arrays_come_back_exactly(name, beside):
    arr = ARRAYS[name]
    side = bytearray() if beside else None
    doc = state_to_bytes({"a": arr, "b": [arr[:1]]}, side)
    back = state_from_bytes(doc, None if side is None else bytes(side))
    _same(arr, back["a"])
    _same(arr[:1], back["b"][0])


def test_arrays_kept_beside_need_their_bytes():
    side = bytearray()
    doc = state_to_bytes({"a": np.arange(100.0)}, side)
    assert len(side) and len(doc) < 200
    with pytest.raises(ValueError, match="separate file"):
        state_from_bytes(doc)
    with pytest.raises(ValueError, match="cut short"):
        state_from_bytes(doc, bytes(side[:-3]))


def test_structure_comes_back_exactly():
    state = {"levels": {0: [{"w": np.ones(3), "n": [("a", 3), (1, 2)]}], 2: []},
             "t": (1, None, float("nan"), float("inf")), "b": b"\x00\xff", "s": "text",
             "nested": [[np.arange(3)], {(1, "k"): 2.5}], "flag": True}
    _same(state, state_from_bytes(state_to_bytes(state)))


def test_arrays_stored_once_come_back_as_separate_objects():
    w = np.random.default_rng(0).random(1000)
    doc = state_to_bytes({"a": w, "b": w.copy(), "c": w})
    assert len(json.loads(doc)["arrays"]) == 1
    back = state_from_bytes(doc)
    back["a"][0] = -1.0
    assert back["b"][0] == w[0] and back["c"][0] == w[0]


def test_sorted_ids_cost_little_space():
    ids = np.sort(np.random.default_rng(1).choice(10**7, 100_000, replace=False)).astype(np.int64)
    assert len(state_to_bytes({"ids": ids})) < 1.8 * len(ids)


def test_earlier_form_still_reads():
    old = {"w": {"__nd__": ["<f8", [2], "AAAAAAAA8D8AAAAAAAAAQA=="]}, "ids": [1, 2],
           "m": {"__map__": [[0, {"__tuple__": [1, 2]}]]}}
    back = state_from_bytes(json.dumps(old).encode())
    np.testing.assert_array_equal(back["w"], [1.0, 2.0])
    assert back["ids"] == [1, 2] and back["m"] == {0: (1, 2)}


def test_unknown_format_is_refused_by_name():
    doc = json.loads(state_to_bytes({"a": np.arange(3)}))
    key = next(k for k in doc if k.endswith("format__"))
    doc[key] = 99
    with pytest.raises(ValueError, match="format 99"):
        state_from_bytes(json.dumps(doc).encode())
