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


TOP, BOTTOM = np.iinfo(np.int64).max, np.iinfo(np.int64).min


def _span(first, last):
    return np.arange(last - first + 1, dtype=np.int64) + np.int64(first)


@pytest.mark.parametrize("batches", [
    [_span(TOP - 9, TOP)[::-1].copy()],                  # a span up to the top, given backwards
    [_span(BOTTOM, BOTTOM + 9)],                         # one from the bottom
    [_span(TOP - 9, TOP), _span(TOP - 20, TOP - 10)],    # two that join below the top
], ids=["top", "bottom", "two spans joined at the top"])
@pytest.mark.parametrize("road", ["add", "add_run", "saved"])
def test_registry_holds_ids_at_the_edges_of_int64(batches, road):
    reg = IdRegistry()
    for ids in batches:
        if road == "add_run":
            reg.add_run(int(ids.min()), len(ids))
        else:
            reg.add(ids)
    if road == "saved":  # the saved form keeps the spans' exclusive ends (wrapped at the top)
        reg = IdRegistry.from_array(reg.loose(), "int", reg.span_starts, reg.span_ends)
    ids = np.concatenate(batches)
    outside = np.array([0, ids.min() - 1 if ids.min() > BOTTOM else 1], dtype=np.int64)
    assert reg.contains(np.r_[ids, outside]).tolist() == [True] * len(ids) + [False, False]
    assert len(reg) == len(ids) and len(reg.span_starts) == 1
    np.testing.assert_array_equal(reg.to_array(), np.sort(ids))


@pytest.mark.parametrize("kind", ["sqlite", "hdf5", "memory"])
def test_a_service_knows_ids_at_the_top_of_int64(tmp_path, kind):
    # the last chunk's ids end at the top of int64: they are the service's ids, fresh and
    # loaded, for removal and updates alike
    import pandas as pd

    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
    from quilmarest.data._hdf5 import DMSchemaHDF5
    from quilmarest.data.common import DMSchemaSqlite, IndexField, TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    dm = {"sqlite": lambda: DataManagerSqlite(DMSchemaSqlite()),
          "hdf5": lambda: DataManagerHDF5(DMSchemaHDF5()),
          "memory": DataManagerMemory}[kind]()
    n = 500
    df = pd.DataFrame({"a": np.random.default_rng(1).normal(size=n)})
    df["y"] = (df["a"] > 0).astype(int)
    df["id"] = _span(TOP - n + 1, TOP)
    s = CoresetTreeServiceDTC(data_manager=dm, chunk_size=200,
                              data_params={"target": TargetField("y"), "index": IndexField("id")},
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / "work"))
    try:
        s.build_from_df(df, verbose=0)
        s.remove_samples([TOP])
        s.update_targets([TOP - 1], [0])
        path = s.save(str(tmp_path / "saved"))
        loaded = CoresetTreeServiceDTC.load(path, working_directory=str(tmp_path / "work2"))
        try:
            with pytest.raises(ValueError, match="removed before"):
                loaded.remove_samples([TOP])
            loaded.remove_samples([TOP - 2])
            heads = loaded.trees[0]._get_tree_heads()
            assert sum(sum(v.values()) for v in heads.values()) == n - 2
        finally:
            loaded._cleanup()
    finally:
        s._cleanup()


def test_a_previous_save_of_ids_at_the_top_of_int64_knows_them(tmp_path):
    # that release kept the span's end wrapped to the bottom of int64, and lost the ids
    import shutil
    from pathlib import Path

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    saved = Path(__file__).parents[1] / "services" / "saved_previous_format" / "top_ids"
    shutil.copytree(saved, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "w"))
    try:
        s.remove_samples([TOP, TOP - 499])
        with pytest.raises(ValueError, match="not sample ids"):
            s.remove_samples([TOP - 500])
        heads = s.trees[0]._get_tree_heads()
        assert sum(sum(v.values()) for v in heads.values()) == 498
    finally:
        s._cleanup()


# ---------------------------------------------------------------- rows no coreset kept

EDGE_IDS = {
    # a run from the bottom of int64, then one that ends at its top
    "up to the top": np.concatenate([_span(BOTTOM, BOTTOM + 299), _span(TOP - 299, TOP)]),
    # a chunk of ids given in this order steps from the top of int64 to its bottom
    "across the top": np.concatenate([_span(TOP - 299, TOP), _span(BOTTOM, BOTTOM + 299)]),
}


def _edge_service(kind, trees, tmp_path, ids, made_services):
    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite
    from quilmarest.data._hdf5 import DMSchemaHDF5
    from quilmarest.data.common import DMSchemaSqlite, IndexField, TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    dm = {"sqlite": lambda: DataManagerSqlite(DMSchemaSqlite()),
          "hdf5": lambda: DataManagerHDF5(DMSchemaHDF5()),
          "memory": DataManagerMemory}[kind]()
    kw = {"optimized_for": ["training", "cleaning"]} if trees == 2 else {}
    s = CoresetTreeServiceDTC(data_manager=dm, chunk_size=200,
                              data_params={"target": TargetField("y"), "index": IndexField("id")},
                              data_tuning_params={"coreset_size": [40]},
                              coreset_params={"random_state": 0},
                              working_directory=str(tmp_path / f"work{len(made_services)}"), **kw)
    made_services.append(s)
    return s


def _edge_frame(ids):
    import pandas as pd

    df = pd.DataFrame({"a": np.random.default_rng(1).normal(size=len(ids))})
    df["y"] = (df["a"] > 0).astype(int)
    df["id"] = ids
    return df


def _unheld(s, ids):
    """`ids` the service's trees keep in none of their leaves or buffers, in their order."""
    held = np.concatenate([np.asarray(n.build_indexes) for t in s.trees
                           for n in [*(t.tree[0] if t.tree else []), t.buffer_node]
                           if n is not None and n.build_indexes is not None])
    return ids[~np.isin(ids, held)]


def _check_counts(s, truth):
    """Every tree's heads count the live rows per class exactly."""
    from collections import Counter

    want = {k: v for k, v in Counter(truth.values()).items()}
    for tree in s.trees:
        got = Counter()
        for counts in tree._get_tree_heads().values():
            got.update(counts)
        assert {k: v for k, v in got.items() if v} == want


@pytest.mark.parametrize("trees", [1, 2])
@pytest.mark.parametrize("layout", list(EDGE_IDS))
@pytest.mark.parametrize("kind", ["sqlite", "hdf5", "memory"])
def test_rows_no_coreset_kept_at_the_edges_of_int64_leave_the_counts(
        kind, layout, trees, tmp_path, made_services):
    ids = EDGE_IDS[layout]
    df = _edge_frame(ids)
    s = _edge_service(kind, trees, tmp_path, ids, made_services)
    s.build_from_df(df, verbose=0)
    truth = dict(zip(ids.tolist(), df["y"].tolist()))
    # the unheld rows nearest the top and the bottom of int64
    free = _unheld(s, np.sort(ids))
    gone = [int(free[-1]), int(free[0])]
    s.remove_samples(gone)
    for i in gone:
        del truth[i]
    _check_counts(s, truth)
    with pytest.raises(ValueError, match="removed before"):
        s.remove_samples(gone[:1])
    moved = [int(free[-2]), int(free[1])]
    s.update_targets(moved, [1 - truth[i] for i in moved])
    truth.update({i: 1 - truth[i] for i in moved})
    _check_counts(s, truth)
    loaded = type(s).load(s.save(str(tmp_path / "saved")),
                          working_directory=str(tmp_path / "loaded"))
    made_services.append(loaded)
    _check_counts(loaded, truth)
    more = [int(free[-3]), int(free[2])]
    loaded.remove_samples(more)
    for i in more:
        del truth[i]
    _check_counts(loaded, truth)
    with pytest.raises(ValueError, match="removed before"):
        loaded.remove_samples(gone[1:])
    # no id is left to generate past the top: a batch without ids is refused, nothing changed
    with pytest.raises(ValueError, match=r"taken in \(9223372036854775807\).*do not fit in "
                                         r"int64"), pytest.warns(UserWarning, match="index"):
        loaded.partial_build_from_df(_edge_frame(ids[:10]).drop(columns="id"), verbose=0)
    _check_counts(loaded, truth)


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_a_previous_save_of_a_chunk_across_the_top_of_int64_counts_its_rows(
        kind, tmp_path, made_services):
    # that release kept the chunk's ids (TOP-299 .. TOP, then BOTTOM .. BOTTOM+299) as one
    # run wrapping past the top, and found none of its rows from the bottom
    import shutil
    from pathlib import Path

    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    saved = Path(__file__).parents[1] / "services" / "saved_previous_format" / \
        "ids_across_the_top" / kind
    shutil.copytree(saved, tmp_path / "saved")
    s = CoresetTreeServiceDTC.load(str(tmp_path / "saved"), working_directory=str(tmp_path / "w"))
    made_services.append(s)
    ids = EDGE_IDS["across the top"]
    truth = dict(zip(ids.tolist(), _edge_frame(ids)["y"].tolist()))
    _check_counts(s, truth)
    free = _unheld(s, np.sort(ids))
    gone = [int(free[0]), int(free[1]), int(free[-1])]
    s.remove_samples(gone)
    for i in gone:
        del truth[i]
    _check_counts(s, truth)
    moved = [int(free[2])]
    s.update_targets(moved, [1 - truth[moved[0]]])
    truth[moved[0]] = 1 - truth[moved[0]]
    _check_counts(s, truth)
    with pytest.raises(ValueError, match="removed before"):
        s.remove_samples(gone[:1])
