"""Sample ids given as texts: every maintenance operation of a real service finds them by
hashing, with the same outcome integer ids give (counts, stored rows, coresets), on every data
manager, fresh or loaded from a save; the membership helpers answer as NumPy's would."""

import os
import re

import numpy as np
import pandas as pd
import pytest

from quilmarest.core.numpy_extra import distinct, id_mask, match_ids
from quilmarest.data._prep import _arrow_string_rows
from quilmarest.data.common import IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .realdata import dtc_kwargs, frame


def _as_ids(num, kind):
    return num if kind == "int" else np.array([f"r{v:07d}" for v in num], dtype=object)


def _counts(tree):
    out = {}
    for v in tree._get_tree_heads().values():
        for k, c in v.items():
            out[k] = out.get(k, 0) + c
    return {k: c for k, c in out.items() if c}


@pytest.fixture
def services(config, tmp_path):
    made = []

    def make(kind, state, manager):
        from quilmarest.data import DataManagerMemory

        df = frame(1300, seed=4)
        df["id"] = _as_ids(np.arange(1300) * 3 + 5, kind)
        kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
        s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path / kind, data_params={
            "target": TargetField("y"), "index": IndexField("id")}, **kw))
        made.append(s)
        s.build_from_df(df, verbose=0)
        if state == "loaded":
            s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / kind / "saves")),
                                           working_directory=str(tmp_path / kind / "again"))
            made.append(s)
        return s, df.set_index("id")

    yield make
    for s in made:
        s._cleanup()


@pytest.mark.parametrize("kind", ["text", "int"])
@pytest.mark.parametrize("manager", ["default", "memory"])
@pytest.mark.parametrize("state", ["built", "loaded"])
def test_text_ids_are_maintained_exactly(services, state, manager, kind):
    """Removals, new targets and features, and a filter of ids of rows kept, rows no coreset
    kept and rows waiting in the buffer: the counts come out as a recount of the frame gives
    them, removed ids never come back, stored rows hold their new targets."""
    s, df = services(kind, state, manager)
    tree = s.trees[0]
    kept = np.asarray(tree.tree[0][1].indexes)
    stored = np.r_[kept[:3], np.asarray(tree.buffer_node.build_indexes)[:2]]
    # rows no coreset kept (their counts only), beside kept and buffered rows
    not_kept = df.index[~df.index.isin(s._held_ids(tree))][:6].to_numpy()
    gone = np.r_[not_kept[:3], stored[:2]]
    s.remove_samples(gone)
    changed = np.r_[not_kept[3:], stored[2:]]
    s.update_targets(changed, 1 - df.loc[changed, "y"].to_numpy())
    s.update_features(stored[2:], df.loc[stored[2:]].drop(columns="y").assign(b=9.0))
    wanted, picked = df.index[df["a"] > 1.5].to_numpy(), []

    def pick(ind, X, y, props):  # the stored samples only are shown
        picked.extend(ind[np.isin(ind, wanted)].tolist())
        return ind[np.isin(ind, wanted)]

    s.filter_out_samples(pick)
    assert picked
    removed = set(gone.tolist()) | set(picked)
    assert set(np.asarray(s.data_manager.get_removed()).tolist()) >= removed
    coreset = s.get_coreset(level=0)
    assert not set(np.asarray(coreset["ind"]).tolist()) & removed
    rows = s.data_manager.get_by_index(stored[2:])
    np.testing.assert_array_equal(rows.y, 1 - df.loc[stored[2:], "y"].to_numpy())
    with pytest.raises(ValueError, match="removed before"):
        s.remove_samples(gone[:1])
    expected = df.drop(index=list(removed & set(df.index)))["y"].copy()
    expected[changed[~np.isin(changed, list(removed))]] = \
        1 - expected[changed[~np.isin(changed, list(removed))]]
    assert _counts(tree) == expected.value_counts().to_dict()


TEXTS = ["", "a", "é", "日本", "a\x00", "\x00", "ab", "r0001234", "r00012340", "x" * 40]


@pytest.mark.parametrize("a, keys", [
    (TEXTS, TEXTS[::3] + TEXTS[::3]),                     # repeated keys
    (TEXTS * 3, ["é", "missing"]),                        # the long side searched
    (["é", "a\x00"], TEXTS * 5),                          # the short side hashed
    (np.array(TEXTS, dtype="U"), np.array(["ab", "é"])),  # fixed-width texts
    ([np.str_("ab"), "a"], ["ab"]),                       # NumPy's str
    ([1, 2.0, True, "1", b"2", None], [1, "2", b"2"]),    # mixed values: pandas hashes them
    (np.array([["a", "b"], ["c", "a"]], dtype=object), ["a"]),
    (["a", "b"], []),
    (np.array([], dtype=object), ["a"]),
    (np.arange(5), np.array(["1"], dtype=object)),
])
def test_membership_of_texts_answers_as_numpy_does(a, keys):
    # ids come as object arrays (a list would become fixed-width text, losing trailing NULs)
    a = a if isinstance(a, np.ndarray) else np.asarray(a, dtype=object)
    keys = np.asarray(keys, dtype=object)
    # NumPy compares every pair: the reference
    np.testing.assert_array_equal(id_mask(a, keys), np.isin(a, keys))
    if a.ndim == 1:
        found, pos = match_ids(a, keys)
        first = [next((j for j, k in enumerate(keys) if k == x), -1) for x in a]
        np.testing.assert_array_equal(found, np.array(first, dtype=int) >= 0)
        np.testing.assert_array_equal(pos, [p for p in first if p >= 0])


@pytest.mark.parametrize("values", [TEXTS * 2 + TEXTS[::-1], ["b", "a", "b"], ["z"], []])
def test_distinct_texts_come_sorted_as_python_sorts_them(values):
    got = distinct(np.array(values, dtype=object))
    assert got.dtype == object and got.tolist() == sorted(set(values))
    assert all(type(v) is str for v in got.tolist())
    pd.testing.assert_index_equal(pd.Index(got), pd.Index(np.unique(np.array(values, dtype=object))))


def _former_slot_mates(n, unhash):
    """n distinct ids of 8 printable characters that a former unseeded hash (one 8-byte word
    in, a bijection, run backwards by `unhash`) sent to slot 0 of every table of up to 2^16
    slots."""
    rng = np.random.default_rng(3)
    found = []
    with np.errstate(over="ignore"):
        while sum(map(len, found)) < n:
            h = rng.integers(0, 2 ** 48, 1 << 22, dtype=np.uint64) << np.uint64(16)
            w = unhash(h)
            b = w.view(np.uint8).reshape(-1, 8)
            found.append(w[((b >= 0x21) & (b <= 0x7E)).all(axis=1)])
    w = np.unique(np.concatenate(found))[:n]
    return w.view("S8").astype(str).astype(object)


def _undo_mix(h, mul, shifts):
    # h = x ^ x >> s (s >= 32) and odd multipliers undone, last step first
    inverse = {m: np.uint64(pow(m, -1, 2 ** 64)) for m in mul}
    h = h ^ (h >> np.uint64(shifts))
    for m in mul[::-1]:
        h = h * inverse[m]
        h = h ^ (h >> np.uint64(shifts))
    return h


GOLD = 0x9E3779B97F4A7C15
FORMER_HASHES = {
    # text tables: murmur's finaliser of the seed, the length and the word
    "text tables": lambda h: _undo_mix(h, [0xFF51AFD7ED558CCD, 0xC4CEB9FE1A85EC53], 33)
    ^ np.uint64(GOLD ^ 8),
    # Arrow text codes: one multiply-shift round of word * GOLD + length
    "text codes": lambda h: (_undo_mix(h, [0xD6E8FEB86659FD93], 32) - np.uint64(8))
    * np.uint64(pow(GOLD, -1, 2 ** 64)),
}


@pytest.mark.parametrize("former", list(FORMER_HASHES))
def test_ids_crafted_to_share_a_slot_are_told_apart(former):
    """Ids made to collide under a former fixed hash, half of them stored and half only
    sought, among ordinary ids: membership, first positions, sorted distinct texts and Arrow
    text codes come out exact."""
    crafted = _former_slot_mates(3000, FORMER_HASHES[former])
    plain = _as_ids(np.arange(500), "text")
    keys = np.r_[crafted[:1500], plain, crafted[:10]].astype(object)
    a = np.r_[crafted[::-1], plain[::7], ["missing"]].astype(object)
    at = {}
    for j, k in enumerate(keys.tolist()):
        at.setdefault(k, j)
    np.testing.assert_array_equal(id_mask(a, keys), [x in at for x in a.tolist()])
    found, pos = match_ids(a, keys)
    np.testing.assert_array_equal(found, [x in at for x in a.tolist()])
    np.testing.assert_array_equal(pos, [at[x] for x in a.tolist() if x in at])
    assert distinct(keys).tolist() == sorted(at)
    s = pd.Series(keys, dtype="string[pyarrow]")
    rows, values = _arrow_string_rows(s)
    code = {k: i for i, k in enumerate(at)}
    np.testing.assert_array_equal(rows, [code[k] for k in keys.tolist()])
    assert list(values) == list(at)


# text ids a store must give back as they were: empty, non-ASCII, numbers as text, a NUL
# inside, prefixes of one another
ODD_IDS = ["", "é", "日本", "10", "9", "007", "1e3", "-5", "a\x00b", "a", "ab"]


@pytest.mark.parametrize("state", ["built", "loaded"])
def test_sqlite_reads_text_ids_natively_as_through_pandas(tmp_path, monkeypatch, state):
    """The SQLite manager's own reader and pandas' read the same rows of text ids (kept rows,
    rows waiting in the buffer, odd texts, unknown ids), in the same order and types, and a
    removal and new targets on top of them give the same coresets."""
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data import sql as sql_mod

    if not sql_mod.native_rows_available():
        pytest.skip("the SQLite library is not reachable here")
    df = frame(1300, seed=4)
    rng = np.random.default_rng(5)
    ids = np.array([f"r{v:07d}" for v in rng.permutation(1300)], dtype=object)
    ids[1300 - 100 + rng.choice(100, len(ODD_IDS), replace=False)] = ODD_IDS  # in the buffer
    df["id"] = ids
    outcomes = []
    for native in (True, False):
        monkeypatch.setattr(DataManagerSqlite, "native_rows", native)
        work = tmp_path / str(native)
        s = CoresetTreeServiceDTC(**dtc_kwargs(work, data_params={
            "target": TargetField("y"), "index": IndexField("id")},
            data_manager=DataManagerSqlite(working_directory=str(work / "work"))))
        made = [s]
        try:
            s.build_from_df(df, verbose=0)
            if state == "loaded":
                s = CoresetTreeServiceDTC.load(s.save(str(work / "saves")),
                                               working_directory=str(work / "again"))
                made.append(s)
            tree = s.trees[0]
            buffered = np.asarray(tree.buffer_node.build_indexes)
            kept = np.asarray(tree.tree[0][1].indexes)
            assert len(buffered) and len(kept)
            assert set(ODD_IDS) <= set(buffered)
            ids = np.r_[kept[::2], buffered[:7], ODD_IDS, ["missing", "r"]].astype(object)
            reads = []
            real = pd.read_sql
            monkeypatch.setattr(pd, "read_sql", lambda *a, **k: reads.append(1) or real(*a, **k))
            frame_read = s.data_manager._get_by_index(ids, as_df=True)
            rows = s.data_manager.get_by_index(ids)
            monkeypatch.setattr(pd, "read_sql", real)
            assert bool(reads) != native
            plain = buffered[~np.isin(buffered, ODD_IDS)]
            s.remove_samples(np.r_[kept[:3], plain[:2], ["é", "10"]].astype(object))
            changed = np.r_[kept[3:6], plain[2:4], ["007", ""]].astype(object)
            s.update_targets(changed, 1 - df.set_index("id").loc[changed, "y"].to_numpy())
            coresets = [s.get_coreset(level=level) for level in range(s.get_max_level() + 1)]
            outcomes.append((frame_read, rows, coresets))
        finally:
            for m in made:
                m._cleanup()
    (f_native, r_native, c_native), (f_pandas, r_pandas, c_pandas) = outcomes
    pd.testing.assert_frame_equal(f_native, f_pandas)
    assert set(ODD_IDS) <= set(f_native.index)
    for a, b in zip(r_native, r_pandas):
        assert (a is None) == (b is None)
        if a is not None:
            np.testing.assert_array_equal(a, b)
            assert a.dtype == b.dtype
    for a, b in zip(c_native, c_pandas):
        np.testing.assert_array_equal(np.asarray(a["ind"]), np.asarray(b["ind"]))
        np.testing.assert_array_equal(np.asarray(a["w"]), np.asarray(b["w"]))


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_text_id_builds_take_the_stream_pilot_as_integer_ids_do(config, tmp_path, n_jobs):
    """Text ids feed the tree's stream pilot through a fixed hash of their bytes: a build on
    text ids gives the coresets of a build on those hashes as integer ids, at every level."""
    from quilmarest.core.coreset._dtcwork import pilot_text_keys

    df = frame(3000, seed=4)
    texts = np.array([f"r{v:07d}" for v in np.random.default_rng(3).permutation(3000)],
                     dtype=object)
    levels = []
    for name, ids in (("text", texts), ("keys", pilot_text_keys(texts))):
        s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path / name, chunk_size=500, data_params={
            "target": TargetField("y"), "index": IndexField("id")},
            data_tuning_params={"coreset_size": [100]}))
        try:
            s.build_from_df(df.assign(id=ids), n_jobs=n_jobs, verbose=0)
            got = []
            for level in range(s.get_max_level() + 1):
                c = s.get_coreset(level=level)
                ind = np.asarray(c["ind"])
                got.append((pilot_text_keys(ind) if ind.dtype == object else ind,
                            np.asarray(c["w"])))
            levels.append(got)
        finally:
            s._cleanup()
    assert len(levels[0]) > 1
    for (ind, w), (ind_k, w_k) in zip(*levels):
        np.testing.assert_array_equal(ind, ind_k)
        np.testing.assert_array_equal(w, w_k)


# a file name's bytes that are not UTF-8, as os.fsdecode gives them: a lone surrogate
NO_UTF8 = os.fsdecode(b"bad\xff")


@pytest.mark.parametrize("manager", ["default", "memory"])
@pytest.mark.parametrize("road", ["frame", "batches", "array", "file", "partial", "loaded"])
def test_ids_without_utf8_are_refused_at_build_by_name(config, tmp_path, manager, road):
    """A text id with no UTF-8 form is refused on every road and data manager, by a ValueError
    naming it and its column; a service refused on a later batch keeps its rows, and takes such
    an id elsewhere as one it never stored."""
    from quilmarest.data import DataManagerMemory

    df = frame(1300, seed=4)
    df["id"] = pd.Series(_as_ids(np.arange(1300), "text"), dtype=object)
    bad = df.copy()
    bad["id"] = pd.Series(_as_ids(np.arange(1300, 2600), "text"), dtype=object)
    bad.loc[7, "id"] = NO_UTF8
    kw = {"data_manager": DataManagerMemory()} if manager == "memory" else {}
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path, data_params={
        "target": TargetField("y"), "index": IndexField("id")}, **kw))
    made = [s]
    named = re.escape(repr(NO_UTF8))
    try:
        if road in ("partial", "loaded"):
            s.build_from_df(df, verbose=0)
            if road == "loaded":
                s = CoresetTreeServiceDTC.load(s.save(str(tmp_path / "saves")),
                                               working_directory=str(tmp_path / "again"))
                made.append(s)
            before = _counts(s.trees[0])
            with pytest.raises(ValueError, match=f"column 'id' holds {named}"):
                s.partial_build_from_df(bad, verbose=0)
            assert _counts(s.trees[0]) == before
            buffered = np.asarray(s.trees[0].buffer_node.build_indexes)[:3]
            assert len(buffered)
            query = np.r_[buffered, [NO_UTF8]].astype(object)
            assert sorted(s.data_manager.get_by_index(query).ind.tolist()) == sorted(buffered)
            for change in (lambda: s.remove_samples([NO_UTF8]),
                           lambda: s.update_targets([NO_UTF8], [1]),
                           lambda: s.filter_out_samples(
                               lambda ind, X, y, props: np.array([NO_UTF8], dtype=object))):
                with pytest.raises(ValueError, match="not sample ids"):
                    change()
            return
        if road == "frame":
            build, where = (lambda: s.build_from_df(bad, verbose=0)), "column 'id' holds"
        elif road == "batches":
            build, where = (lambda: s.build_from_df([df, bad], verbose=0)), "column 'id' holds"
        elif road == "array":
            X = bad[["a", "b"]].to_numpy()
            build = lambda: s.build(X, bad["y"].to_numpy(), indices=bad["id"].to_numpy())  # noqa
            where = "sample ids hold"
        else:
            path = tmp_path / "rows.csv"
            path.write_bytes(bad.to_csv(index=False).encode("utf-8", "surrogateescape"))
            build, where = (lambda: s.build_from_file(
                path, reader_kwargs={"encoding_errors": "surrogateescape",
                                     "dtype": {"id": object}}, verbose=0)), "column 'id' holds"
        with pytest.raises(ValueError, match=f"{where} {named} \\(row 7\\)"):
            build()
    finally:
        for m in made:
            m._cleanup()
