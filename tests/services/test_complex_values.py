"""Complex numbers are refused up front with one message naming the columns, on every input
road and with or without `save_orig`: nothing is stored, and the same data split into real
and imaginary columns builds and trains as usual. Updates of targets and features refuse them
the same way on every data manager, before anything is written."""

import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.data import DataManagerMemory
from quilmarest.data.data_auto_processor import DataAutoProcessor
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from .. import children

N = 1200

FEATURE_Z = (
    "Feature column 'z' holds complex numbers, which quilmarest does not take: features must "
    "be real, and a cast would drop the imaginary part. Split each complex column into two "
    "real columns, e.g. df['z_real'], df['z_imag'] = df['z'].to_numpy().real, "
    "df['z'].to_numpy().imag (for a NumPy array X: np.column_stack([X.real, X.imag])).")
FEATURES_Z_A = FEATURE_Z.replace("Feature column 'z' holds", "Feature columns 'z', 'a' hold")
TARGET = ("The target holds complex numbers, which quilmarest does not take: values must be "
          "real, and a cast would drop the imaginary part. Give real numbers (its .real or .imag "
          "part, or its magnitude np.abs(...)).")


def complex_frame(n=N, seed=0, start=0):
    """A complex feature whose imaginary part alone sets the label, and a noise feature."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=n) + 1j * rng.normal(size=n)
    return pd.DataFrame({"z": z, "a": rng.normal(size=n), "label": (z.imag > 0).astype(int),
                         "id": np.arange(start, start + n)})


def split(df):
    z = df["z"].to_numpy()
    return pd.DataFrame({"z_real": z.real, "z_imag": z.imag, "a": df["a"],
                         "label": df["label"], "id": df["id"]})


@pytest.fixture(params=["default", "memory"])
def service(request, config, tmp_path, made_services):
    """Makes services on the run's default data manager and on the in-memory one."""

    def make(save_orig=False, **dp):
        kw = {"data_manager": DataManagerMemory()} if request.param == "memory" else {}
        s = CoresetTreeServiceDTC(
            data_params={"target": "label", "index": "id", "save_orig": save_orig, **dp},
            chunk_size=300, data_tuning_params={"coreset_size": [150]},
            coreset_params={"random_state": 0}, working_directory=str(tmp_path / "work"), **kw)
        made_services.append(s)
        return s

    return make


def by_frame(s, df, tmp_path):
    s.build_from_df(df, verbose=0)


def by_frame_and_target(s, df, tmp_path):
    s.build_from_df(df.drop(columns="label"), df[["label"]], verbose=0)


def by_file(s, df, tmp_path):
    path = tmp_path / "rows.pkl"
    df.to_pickle(path)
    s.build_from_file(str(path), reader_f=pd.read_pickle, verbose=0)


def by_object_array(s, df, tmp_path):
    X = np.empty((len(df), 2), dtype=object)
    X[:, 0], X[:, 1] = df["z"].to_numpy(), df["a"].to_numpy()
    s.build(X, df["label"].to_numpy(), indices=df["id"].to_numpy(), verbose=0)


ROADS = [by_frame, by_frame_and_target, by_file, by_object_array]


@pytest.mark.parametrize("save_orig", [False, True])
@pytest.mark.parametrize("road", ROADS, ids=lambda f: f.__name__)
def test_a_complex_column_is_refused_by_name_on_every_road(service, tmp_path, road, save_orig):
    features = {"features": ["z", "a"]} if road is by_object_array else {}
    s = service(save_orig=save_orig, **features)
    with warnings.catch_warnings(record=True) as caught, pytest.raises(ValueError) as err:
        warnings.simplefilter("always")
        road(s, complex_frame(), tmp_path)
    assert str(err.value) == FEATURE_Z
    assert "ComplexWarning" not in [w.category.__name__ for w in caught]
    # nothing was kept: the same rows with real values build, and with the parts as two
    # columns the label is learned
    df = complex_frame()
    if road is by_object_array:
        s.build(np.column_stack([df["z"].to_numpy().real, df["a"]]), df["label"].to_numpy(),
                indices=df["id"].to_numpy(), verbose=0)
    else:
        s.build_from_df(split(df), verbose=0)
    assert sum(sum(v.values()) for v in s.trees[0]._get_tree_heads().values()) == N
    if road is by_object_array:
        return
    s.fit()
    held_out = split(complex_frame(400, seed=1, start=N))
    acc = (s.predict(held_out.drop(columns=["label", "id"])) == held_out["label"]).mean()
    assert acc > 0.9


def test_every_complex_column_of_an_array_is_named(service):
    s = service()
    X = np.ones((N, 3), dtype=np.complex64)
    with pytest.raises(ValueError, match=r"^Feature columns 'f0', 'f1', 'f2' hold complex "
                                         r"numbers"):
        s.build(X, np.arange(N) % 2, verbose=0)


def test_a_later_batch_a_prediction_and_an_update_with_complex_values_are_refused(service):
    s = service(save_orig=True)
    s.build_from_df(complex_frame().assign(z=lambda d: d["z"].to_numpy().real), verbose=0)
    s.fit()
    heads = s.trees[0]._get_tree_heads()
    with pytest.raises(ValueError) as err:
        s.partial_build_from_df(complex_frame(300, seed=2, start=N), verbose=0)
    assert str(err.value) == FEATURE_Z
    assert s.trees[0]._get_tree_heads() == heads
    with pytest.raises(ValueError) as err:
        s.predict(complex_frame(10, seed=3).drop(columns=["label", "id"]))
    assert str(err.value) == FEATURE_Z
    with pytest.raises(ValueError) as err:
        s.update_features([0, 1], complex_frame(2, seed=4)[["z"]])
    assert str(err.value) == FEATURE_Z
    assert s.trees[0]._get_tree_heads() == heads


@pytest.mark.parametrize("build, message", [
    (lambda s, df: s.build(df[["a"]].to_numpy(), df["label"].to_numpy() + 0j, verbose=0),
     "The target holds complex numbers"),
    (lambda s, df: s.build_from_df(df.drop(columns="z").astype({"label": object}).assign(
        label=lambda d: d["label"] + 1j), verbose=0),
     "The target holds complex numbers"),
    (lambda s, df: s.build_from_df(df.drop(columns="z").astype({"label": object}).assign(
        label=lambda d: d["label"].where(d.index > 0, 1j)), verbose=0),
     "The target holds complex numbers"),
    (lambda s, df: s.build(df[["a"]].to_numpy(), df["label"].to_numpy(),
                           sample_weight=np.ones(len(df)) + 0j, verbose=0),
     "The sample weights hold complex numbers"),
])
def test_complex_targets_and_weights_are_refused(service, build, message):
    s = service()
    with pytest.raises(ValueError, match=f"^{message}, which quilmarest does not take"):
        build(s, complex_frame().drop(columns="id"))


def test_the_auto_processor_refuses_complex_columns_by_name():
    df = complex_frame(20)
    with pytest.raises(ValueError) as err:
        DataAutoProcessor(df[["z", "a"]]).handle_missing_and_feature_encoding()
    assert str(err.value) == FEATURE_Z
    X = np.empty((len(df), 2), dtype=object)
    X[:, 0], X[:, 1] = df["a"].to_numpy(), df["z"].to_numpy()
    with pytest.raises(ValueError, match="^Feature column 'z' holds complex"):
        DataAutoProcessor(X, feature_names=["a", "z"]).handle_missing_and_feature_encoding()


# ---------------------------------------------------------------- the update roads

def _objects(*columns):
    out = np.empty((len(columns[0]), len(columns)), dtype=object)
    for j, column in enumerate(columns):
        out[:, j] = column
    return out


# Each update road with complex values for the rows `ids`, and the message that refuses it.
UPDATE_ROADS = {
    "frame": (lambda s, ids: s.update_features(ids, pd.DataFrame({"z": np.full(len(ids), 5 + 7j)})),
              FEATURE_Z),
    "frame of objects": (lambda s, ids: s.update_features(ids, pd.DataFrame(
        {"a": np.ones(len(ids)), "z": pd.Series([5 + 7j] * len(ids), dtype=object)})),
        FEATURE_Z),
    "named array": (lambda s, ids: s.update_features(ids, np.full((len(ids), 1), 5 + 7j), ["z"]),
                    FEATURE_Z),
    "one column": (lambda s, ids: s.update_features(ids, np.full(len(ids), 5 + 0j), ["z"]),
                   FEATURE_Z),
    "every feature": (lambda s, ids: s.update_features(
        ids, np.column_stack([np.full(len(ids), 5 + 7j), np.ones(len(ids))])), FEATURES_Z_A),
    "nested lists": (lambda s, ids: s.update_features(ids, [[5 + 7j, 1.0]] * len(ids)),
                     FEATURES_Z_A),
    "objects": (lambda s, ids: s.update_features(
        ids, _objects(np.full(len(ids), 5 + 7j), np.ones(len(ids)))), FEATURE_Z),
    "targets": (lambda s, ids: s.update_targets(ids, np.ones(len(ids)) + 1j), TARGET),
    "target objects": (lambda s, ids: s.update_targets(
        ids, np.array([1j] + [0] * (len(ids) - 1), dtype=object)), TARGET),
}
WHERE = ("leaf", "buffer")


def offered_complex_values(manager, save_orig, loaded, workdir):
    """In a child: a service on the data manager `manager` (saved and loaded again when
    `loaded`) is offered complex values on every update road, for rows of a leaf and rows of
    the buffer. Returns each road's message and the state of the service (stored and raw
    rows, buffer, coreset) before, after the refusals, and after a fit, a save and a load."""
    from quilmarest.data import DataManagerHDF5, DataManagerSqlite

    warnings.simplefilter("ignore")
    dm = {"sqlite": DataManagerSqlite, "hdf5": DataManagerHDF5, "memory": DataManagerMemory}
    s = CoresetTreeServiceDTC(
        data_params={"target": "label", "index": "id", "save_orig": save_orig}, chunk_size=300,
        data_tuning_params={"coreset_size": [100]}, coreset_params={"random_state": 0},
        working_directory=f"{workdir}/work", data_manager=dm[manager]())
    s.build_from_df(complex_frame(1100).assign(z=lambda d: d["z"].to_numpy().real), verbose=0)
    if loaded:
        s = CoresetTreeServiceDTC.load(s.save(f"{workdir}/first"),
                                       working_directory=f"{workdir}/loaded")
    tree = s.trees[0]
    ids = {"leaf": np.asarray(tree.tree[0][0].indexes[:3]),
           "buffer": np.asarray(tree.buffer_node.build_indexes[:3])}
    everything = np.concatenate(list(ids.values()))

    def state(svc):
        rows = svc.data_manager.get_by_index(everything)
        order = np.argsort(rows.ind)
        coreset = svc.get_coreset()
        out = {"rows": repr([np.asarray(f)[order].tolist() for f in rows[:3]]),
               "coreset": repr([np.asarray(coreset[k]).tolist() for k in ("ind", "X", "y", "w")])}
        if save_orig:
            raw = svc.data_manager.get_orig_by_index(everything)
            out["raw"] = repr(raw.sort_values(list(raw.columns)).to_numpy().tolist())
        layer = svc.trees[0].blockfeed
        if layer is not None and layer.has_buffer():
            out["buffer"] = repr([np.asarray(f).tolist() for f in layer.buffer[:3]])
        return out

    before = state(s)
    messages = {}
    for road, (update, _) in UPDATE_ROADS.items():
        for where in WHERE:
            try:
                update(s, ids[where])
                messages[f"{road} ({where})"] = None
            except ValueError as exc:
                messages[f"{road} ({where})"] = str(exc)
    after = state(s)
    s.fit()
    again = CoresetTreeServiceDTC.load(s.save(f"{workdir}/saves"),
                                       working_directory=f"{workdir}/again")
    again.fit()
    return {"messages": messages, "before": before, "after": after, "saved": state(again)}


@pytest.mark.parametrize("loaded", [False, True], ids=["fresh", "loaded"])
@pytest.mark.parametrize("save_orig", [False, True], ids=["rows", "raw rows too"])
@pytest.mark.parametrize("manager", ["sqlite", "hdf5", "memory"])
def test_complex_updates_are_refused_by_name_and_write_nothing(tmp_path, monkeypatch, manager,
                                                              save_orig, loaded):
    monkeypatch.setenv("QUILMAREST_CONFIG_FILE", str(tmp_path / "none.ini"))
    code, out = children.run(offered_complex_values, manager, save_orig, loaded, str(tmp_path),
                             result_path=tmp_path / "result.json")
    assert code == 0 and out is not None
    assert out["messages"] == {f"{road} ({where})": message
                               for road, (_, message) in UPDATE_ROADS.items() for where in WHERE}
    # nothing was written: the rows, the raw rows, the buffer and the coreset are the old
    # ones, after the refusals and in the service fitted, saved and loaded after them
    assert out["after"] == out["before"]
    saved = {k: v for k, v in out["before"].items() if k != "buffer"}
    assert out["saved"] == saved
