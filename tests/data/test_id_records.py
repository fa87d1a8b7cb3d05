"""The compact records of sample ids: ids of a chunk kept as runs of consecutive values, and
the registry of every id taken in, against a plain set as the oracle."""

import numpy as np
import pytest

from quilmarest.data._prep import IdDeltas, IdRegistry, IdRuns, PackedCodes

rng = np.random.default_rng(0)

ORDERED = {
    "one run": np.arange(100, 5100),
    "runs with gaps": np.concatenate([np.arange(0, 50), np.arange(80, 200), [7, 3]]),
    "descending": np.arange(50, 0, -1),
    "random": rng.choice(10**9, 400, replace=False),
    "int32": np.arange(10, dtype=np.int32),
    "empty": np.zeros(0, dtype=np.int64),
    "text": np.array(["a", "c", "b"], dtype=object),
}


@pytest.mark.parametrize("name", list(ORDERED))
def test_runs_read_back_the_ids_in_order(name):
    ids = ORDERED[name]
    runs = IdRuns(ids)
    back = np.asarray(runs)
    assert len(runs) == len(ids) and back.dtype == ids.dtype
    np.testing.assert_array_equal(back, ids)
    np.testing.assert_array_equal(runs.hits(ids[::2]), np.isin(ids, ids[::2]))


def test_runs_of_generated_ids_take_a_few_bytes():
    assert IdRuns(np.arange(10**6)).nbytes <= 16
    assert IdRuns(ORDERED["random"]).nbytes == ORDERED["random"].nbytes


@pytest.mark.parametrize("ids, narrow", [
    (ORDERED["one run"], np.int8),
    (ORDERED["runs with gaps"], np.int16),
    (np.array([5, 40_000, 3, -90_000]), np.int32),
    (ORDERED["random"], np.int32),
    (np.array([0, 2**40, 5]), None),              # steps beyond int32: kept as given
    # steps that wrap around int64 read back exactly
    (np.array([2**63 - 1, -2**63, 2**63 - 2, 0]), None),
    (np.array([-2**63, 2**63 - 1, -2**63 + 3]), np.int8),
    (np.array([9]), None),
    (ORDERED["empty"], None),
    (ORDERED["int32"], None),
    (ORDERED["text"], None),
])
def test_id_steps_read_back_the_ids_in_order(ids, narrow):
    kept = IdDeltas(ids)
    back = np.asarray(kept)
    assert len(kept) == len(ids) and back.dtype == ids.dtype
    np.testing.assert_array_equal(back, ids)
    if narrow is None:
        assert kept.steps is None and kept.nbytes == ids.nbytes
    else:
        assert kept.steps.dtype == narrow and kept.nbytes < ids.nbytes


@pytest.mark.parametrize("top, dtype, bits", [
    (1, np.int8, 1), (3, np.int8, 2), (2, np.int8, 2), (9, np.int8, 4), (15, np.int16, 4),
    (16, np.int8, 0), (300, np.int16, 0)])
@pytest.mark.parametrize("n", [1, 7, 8, 9, 1001])
def test_class_codes_packed_read_back_as_given(top, dtype, bits, n):
    codes = rng.integers(0, top + 1, n).astype(dtype)
    codes[-1] = top
    packed = PackedCodes(codes)
    assert packed.bits == bits and len(packed) == n
    back = np.asarray(packed)
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, codes)
    if bits:
        assert packed.nbytes == -(-n * bits // 8)


def test_codes_of_unknown_labels_stay_unpacked():
    codes = np.array([0, -1, 1], dtype=np.int8)
    packed = PackedCodes(codes)
    assert packed.bits == 0
    np.testing.assert_array_equal(np.asarray(packed), codes)
    np.testing.assert_array_equal(np.asarray(PackedCodes(codes[:0])), codes[:0])


def _batches():
    yield np.arange(0, 1000)                     # generated ids
    yield np.arange(1000, 2000)                  # adjacent: one span
    yield rng.choice(np.arange(10**6, 2 * 10**6), 300, replace=False)  # scattered
    yield np.arange(5000, 4000, -1)              # a run given backwards
    yield np.array([2000, 2002, 2004, 2001, 2003])  # closes onto the first span
    yield np.arange(3000, 3003)                  # too short for a span


def test_registry_answers_like_a_set():
    reg, oracle = IdRegistry(), set()
    for batch in _batches():
        reg.add(batch)
        oracle.update(batch.tolist())
        probe = np.concatenate([batch, np.arange(-5, 6000, 7), rng.integers(0, 3 * 10**6, 500)])
        np.testing.assert_array_equal(reg.contains(probe), [v in oracle for v in probe.tolist()])
        assert len(reg) == len(oracle)
    np.testing.assert_array_equal(reg.to_array(), sorted(oracle))
    # generated and adjacent ids ended in few spans, the scattered ones stayed loose
    assert len(reg.span_starts) <= 3 and len(reg.loose()) == 303


def test_registry_of_generated_ids_is_small_and_copies_apart():
    reg = IdRegistry()
    for start in range(0, 10**6, 10**5):
        reg.add(np.arange(start, start + 10**5))
    assert len(reg.span_starts) == 1 and len(reg) == 10**6 and not reg.runs
    before = reg.copy()
    reg.add(np.arange(2 * 10**6, 2 * 10**6 + 10))
    assert len(before) == 10**6 and len(reg) == 10**6 + 10


def test_registry_from_saved_arrays():
    ids = np.concatenate([np.arange(100), [500, 700]])
    old = IdRegistry.from_array(ids, "int")             # the earlier saved form: all ids
    assert len(old.span_starts) == 1 and old.contains(np.array([99, 500, 600])).tolist() == [
        True, True, False]
    new = IdRegistry.from_array(old.loose(), "int", old.span_starts, old.span_ends)
    np.testing.assert_array_equal(new.to_array(), ids)
    text = IdRegistry.from_array(np.array(["a", "b"], dtype=object), "str")  # saved sorted
    assert text.contains(np.array(["a", "z"], dtype=object)).tolist() == [True, False]


@pytest.mark.parametrize("start, n", [(0, 1000), (1000, 5), (10**6, 4), (3000, 3), (7, 1)])
def test_a_run_of_generated_ids_registers_as_its_array_does(start, n):
    ids = np.arange(start, start + n)
    by_run, by_array = IdRegistry(), IdRegistry()
    for reg in (by_run, by_array):
        reg.add(np.arange(500, 520))
    by_run.add_run(start, n)
    by_array.add(ids)
    for part in ("span_starts", "span_ends", "kind"):
        np.testing.assert_array_equal(getattr(by_run, part), getattr(by_array, part))
    assert [r.tolist() for r in by_run.runs] == [r.tolist() for r in by_array.runs]
    probe = np.arange(start - 3, start + n + 3)
    np.testing.assert_array_equal(by_run.contains(probe), by_array.contains(probe))
