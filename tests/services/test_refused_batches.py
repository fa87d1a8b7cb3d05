"""Batches holding text no store keeps as it is (text with no UTF-8 form, labels and ids ending
in a NUL character, bytes labels that are no UTF-8 text) are refused by name before anything is stored, on every data manager and
road, and leave the service as it was: the corrected batch then gives the service a build
without the refusal gives."""

import os
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children

# a file name's bytes that are not UTF-8, as os.fsdecode gives them: a lone surrogate
NO_UTF8 = os.fsdecode(b"bad\xff")
BAD_ROW = 321

# case: (column, bad value (None: the id before it with a NUL after), the start of the message)
CASES = {
    "label without UTF-8": ("y", NO_UTF8, "The target column 'y' holds"),
    "label ending in NUL": ("y", "a\x00", "The target column 'y' holds"),
    "bytes label ending in NUL": ("y", b"a\x00", "The target column 'y' holds"),
    "bytes label of one NUL": ("y", b"\x00", "The target column 'y' holds"),
    "bytes label not UTF-8": ("y", b"\xff", "The target column 'y' holds"),
    "feature without UTF-8": ("colour", NO_UTF8, "Feature 'colour' holds"),
    "id ending in NUL": ("id", None, "The sample id column 'id' holds"),
}
# where the array roads (arrays, frames as arrays) name the column
ARRAY_WHERE = {"array": {"y": "The targets hold", "colour": "Column 2 of the features holds",
                         "id": "The sample ids hold"},
               "frames as arrays": {"y": "The targets hold", "id": "The sample ids hold"}}
def batch(start, n):
    rng = np.random.default_rng(start)
    df = pd.DataFrame({
        "id": pd.Series([f"r{v:05d}" for v in range(start, start + n)], dtype=object),
        "a": rng.normal(size=n), "b": rng.normal(size=n),
        "colour": pd.Series(rng.choice(["red", "green", "blue"], size=n), dtype=object)})
    df["y"] = pd.Series(np.where((df["b"] > 0) ^ (df["colour"] == "red"), "a", "b"), dtype=object)
    return df


def spoilt(df, column, value):
    df = df.copy()
    # an id that differs from the one before only by a trailing NUL
    df.loc[BAD_ROW, column] = df.loc[BAD_ROW - 1, "id"] + "\x00" if value is None else value
    return df


def in_child(tmp_path, monkeypatch, fn, *args):
    """What `fn(*args, workdir)` returns, run in a child without a configuration file, the
    workdir being `tmp_path`; the child must end well."""
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    code, out = children.run(fn, *args, str(tmp_path), result_path=tmp_path / "result.json")
    assert code == 0 and out is not None
    return out


def service(workdir, manager, array):
    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite

    dm = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
    params = {"target": "y"} if array else {"target": "y", "index": "id"}
    return CoresetTreeServiceDTC(data_params=params, chunk_size=200,
                                 data_tuning_params={"coreset_size": [60]},
                                 coreset_params={"random_state": 0}, working_directory=workdir,
                                 data_manager=dm[manager]())


def feed(s, frames, road, first):
    if road in ARRAY_WHERE:
        parts = [(f[["a", "b", "colour"]], f["y"], f["id"]) for f in frames]
        if road == "array":
            parts = [tuple(v.to_numpy() for v in part) for part in parts]
        for X, y, ids in parts:
            (s.build if first else s.partial_build)(X, y, indices=ids)
            first = False
        return
    (s.build_from_df if first else s.partial_build_from_df)(frames, verbose=0)


def state(s):
    """Counts, buffered ids, every stored row and the coreset of a service (as text)."""
    if not s.trees:
        return "no tree"
    tree = s.trees[0]
    buffered = [] if tree.buffer_node is None else tree.buffer_node.build_indexes
    heads = {}
    for v in tree._get_tree_heads().values():
        for k, c in v.items():
            heads[repr(k)] = heads.get(repr(k), 0) + c
    every = np.array([f"r{v:05d}" for v in range(2000)], dtype=object)
    rows = s.data_manager.get_by_index(every)
    order = np.argsort(np.asarray(rows.ind, dtype=str))
    coreset = s.get_coreset(level=0)
    return repr({"heads": heads,
                 "buffer": sorted(map(str, np.asarray(buffered))),
                 "rows": [np.asarray(f)[order].tolist() for f in (rows.ind, rows.X, rows.y)],
                 "coreset": [np.asarray(coreset[k]).tolist() for k in ("ind", "y", "w")]})


def offered_bad_batches(manager, st, road, workdir):
    """In a child: a service on the data manager `manager` (in state `st`: fresh, built, or
    built, saved and loaded) is offered, by `road`, the batch spoilt by each case's value at
    row BAD_ROW in turn, then the batch corrected; a twin takes the corrected batch alone.
    Returns each case's message and the state before and after its refusal, and the states
    of both services after the corrected batch, and after a save and a load."""
    warnings.simplefilter("ignore")
    array = road in ARRAY_WHERE
    first, second = batch(0, 500), batch(500, 450)
    made = []
    for twin in ("refused", "straight"):
        s = service(f"{workdir}/{twin}", manager, array)
        if st != "fresh":
            feed(s, [first], road, True)
        if st == "loaded":
            s = CoresetTreeServiceDTC.load(s.save(f"{workdir}/{twin}/first"),
                                           working_directory=f"{workdir}/{twin}/loaded")
        made.append(s)
    s, twin = made
    out = {"cases": {}}
    for case, (column, value, _) in CASES.items():
        bad = spoilt(second, column, value)
        # batches: the rows of a good batch in the same build are stored when the spoilt one
        # comes
        offered = [bad] if road != "batches" else [first, bad] if st == "fresh" else \
            [bad[:250], bad[250:]]
        got = {"before": state(s)}
        try:
            feed(s, offered, road, st == "fresh")
            got["message"] = None
        except ValueError as exc:
            got["message"] = str(exc)
        got["after"] = state(s)
        out["cases"][case] = got
        if got["message"] is None:
            return out
    fixed = [first, second] if st == "fresh" else [second]
    for svc in (s, twin):
        feed(svc, fixed, road, st == "fresh")
    out["corrected"], out["twin"] = state(s), state(twin)
    again = CoresetTreeServiceDTC.load(s.save(f"{workdir}/saves"),
                                       working_directory=f"{workdir}/again")
    out["saved"] = state(again)
    for svc in (s, twin, again):
        svc._cleanup()
    return out


@pytest.mark.parametrize("st, road", [("fresh", "batches"), ("built", "array"),
                                      ("fresh", "frames as arrays"), ("loaded", "batches")])
@pytest.mark.parametrize("manager", ["sqlite", "hdf5", "memory"])
def test_batches_of_unstorable_text_are_refused_by_name_and_store_nothing(tmp_path, monkeypatch,
                                                                         manager, st, road):
    out = in_child(tmp_path, monkeypatch, offered_bad_batches, manager, st, road)
    # the row within the batch that holds it
    row = BAD_ROW - 250 if road == "batches" and st != "fresh" else BAD_ROW
    for case, (column, value, where) in CASES.items():
        got = out["cases"][case]
        where = ARRAY_WHERE.get(road, {}).get(column, where)
        shown = repr(value) if value is not None else repr(f"r{BAD_ROW + 499:05d}\x00")
        assert re.match(f"{re.escape(where)} {re.escape(shown)} \\(row {row}\\)",
                        got["message"] or ""), (case, got["message"])
        assert got["after"] == got["before"], case
    # the refusals left nothing behind: the corrected batch gives what it gives alone, also
    # once saved and loaded
    assert out["corrected"] == out["twin"]
    assert out["saved"] == out["twin"]


def asked_for_ids_with_nul(manager, workdir):
    """In a child: a built service on the data manager `manager` is asked for, and to remove
    and relabel, stored ids with a NUL after them. Returns what each answered and the stored
    rows of those ids after."""
    warnings.simplefilter("ignore")
    s = service(workdir, manager, False)
    s.build_from_df(batch(0, 500), verbose=0)
    stored = np.array(["r00010", "r00480"], dtype=object)  # in a leaf, in the buffer
    asked = np.array([v + "\x00" for v in stored], dtype=object)
    out = {"found": np.asarray(s.data_manager.get_by_index(asked).ind).tolist()}
    for name, change in (("remove", lambda: s.remove_samples(asked)),
                         ("relabel", lambda: s.update_targets(asked, ["b", "b"]))):
        try:
            change()
            out[name] = None
        except ValueError as exc:
            out[name] = str(exc)
    out["kept"] = np.asarray(s.data_manager.get_by_index(stored).ind).tolist()
    s._cleanup()
    return out


@pytest.mark.parametrize("manager", ["sqlite", "hdf5", "memory"])
def test_stored_ids_with_a_nul_after_them_are_no_sample_ids(tmp_path, monkeypatch, manager):
    out = in_child(tmp_path, monkeypatch, asked_for_ids_with_nul, manager)
    assert out["found"] == []
    for name in ("remove", "relabel"):
        assert "are not sample ids of the service's data: ['r00010\\x00', 'r00480\\x00']" \
            in (out[name] or ""), (name, out[name])
    assert out["kept"] == ["r00010", "r00480"]


# sequence values the stores cannot keep, at the batch's last row (which keeps the order)
SEQ_CASES = {"without UTF-8": "d9" + NO_UTF8, "ending in NUL": "d9\x00"}


def dated(df, start):
    df = df.copy()
    df["day"] = pd.Series([f"d{start + 4 * k // len(df)}" for k in range(len(df))], dtype=object)
    return df


def offered_bad_sequence_values(manager, chunk_by, workdir):
    """In a child: a built service with a text sequence column (chunks by the sequence or
    not) is offered a batch holding each case's sequence value in turn, then the batch
    corrected; a twin takes the corrected batch alone. Returns each case's message and the
    state before and after its refusal, and the states of both after the corrected batch."""
    warnings.simplefilter("ignore")
    from quilmarest.data import DataManagerHDF5, DataManagerMemory, DataManagerSqlite

    dm = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
    first, second = dated(batch(0, 500), 1), dated(batch(500, 450), 5)
    made = []
    for twin in ("refused", "straight"):
        s = CoresetTreeServiceDTC(
            data_params={"target": "y", "index": "id",
                         "seq_column": {"name": "day", "chunk_by": chunk_by}},
            chunk_size=None if chunk_by else 200, data_tuning_params={"coreset_size": [60]},
            coreset_params={"random_state": 0}, working_directory=f"{workdir}/{twin}",
            data_manager=dm[manager]())
        s.build_from_df(first, verbose=0)
        made.append(s)
    s, twin = made
    out = {"cases": {}}
    for case, value in SEQ_CASES.items():
        bad = second.copy()
        bad["day"] = pd.Series(bad["day"].tolist()[:-1] + [value], dtype=object)
        got = {"before": state(s)}
        try:
            s.partial_build_from_df(bad, verbose=0)
            got["message"] = None
        except ValueError as exc:
            got["message"] = str(exc)
        got["after"] = state(s)
        out["cases"][case] = got
    for svc in (s, twin):
        svc.partial_build_from_df(second, verbose=0)
    out["corrected"], out["twin"] = state(s), state(twin)
    for svc in (s, twin):
        svc._cleanup()
    return out


@pytest.mark.parametrize("chunk_by", [False, True])
@pytest.mark.parametrize("manager", ["sqlite", "hdf5", "memory"])
def test_sequence_values_no_store_keeps_are_refused_by_name(tmp_path, monkeypatch, manager,
                                                            chunk_by):
    out = in_child(tmp_path, monkeypatch, offered_bad_sequence_values, manager, chunk_by)
    for case, value in SEQ_CASES.items():
        got = out["cases"][case]
        assert (got["message"] or "").startswith(
            f"The sequence column 'day' holds {value!r} (row 449)"), (case, got["message"])
        assert got["after"] == got["before"], case
    assert out["corrected"] == out["twin"]


def props_of(rows, shape):
    """Props of the batch's rows (text, one or two columns)."""
    values = np.array([f"p{v % 7}" for v in range(rows.start, rows.stop)], dtype=object)
    return values if shape == "one column, 1-d" else np.column_stack([values, values + "b"])


def offered_props(manager, shape, workdir):
    """In a child: a service built by the array road with props is given a further batch of
    rows with props (which joins rows waiting in the buffer), then batches whose props hold
    text no store keeps. Returns the props the coreset gives per id against those given, each
    refusal's message and the state before and after it."""
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(950, 3))
    y = np.where(X[:, 0] > 0, "a", "b").astype(object)
    ids = np.array([f"r{v:05d}" for v in range(950)], dtype=object)
    s = service(workdir, manager, True)
    s.build(X[:500], y[:500], indices=ids[:500], props=props_of(range(0, 500), shape))
    s.partial_build(X[500:700], y[500:700], indices=ids[500:700],
                    props=props_of(range(500, 700), shape))
    coreset = s.get_coreset(level=0)
    given = props_of(range(0, 700), shape).reshape(700, -1)
    got = np.asarray(coreset["props"]).reshape(len(coreset["ind"]), -1)
    out = {"shape": list(np.asarray(coreset["props"]).shape[1:]),
           "props match": all(got[k].tolist() == given[int(str(i)[1:])].tolist()
                              for k, i in enumerate(coreset["ind"])),
           "cases": {}}
    for case, value in SEQ_CASES.items():
        props = props_of(range(700, 950), shape)
        (props if props.ndim == 1 else props[:, 1])[BAD_ROW - 200] = value
        got = {"before": state(s)}
        try:
            s.partial_build(X[700:], y[700:], indices=ids[700:], props=props)
            got["message"] = None
        except ValueError as exc:
            got["message"] = str(exc)
        got["after"] = state(s)
        out["cases"][case] = got
    s._cleanup()
    return out


@pytest.mark.parametrize("shape", ["one column, 1-d", "two columns"])
@pytest.mark.parametrize("manager", ["sqlite", "hdf5", "memory"])
def test_props_join_the_buffer_and_unstorable_ones_are_refused(tmp_path, monkeypatch, manager,
                                                               shape):
    out = in_child(tmp_path, monkeypatch, offered_props, manager, shape)
    assert out["props match"]
    # the shape given, or columns on SQLite, which stores them so
    assert out["shape"] == ([2] if shape == "two columns" else [1] if manager == "sqlite" else [])
    where = "Column 1 of the props holds" if shape == "two columns" else "The props hold"
    for case, value in SEQ_CASES.items():
        got = out["cases"][case]
        assert (got["message"] or "").startswith(f"{where} {value!r} (row {BAD_ROW - 200})"), \
            (case, got["message"])
        assert got["after"] == got["before"], case
