"""What a new user meets first, on real services: sample ids and the frame's index, the sizes
the service chooses and says it chose, what `fit` says it trained on, the threads of a grid
search, coreset frames named by their sample ids, and the errors of the usual first mistakes
saying what to do."""

import os
import pydoc
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from quilmarest.data.common import DataParams, FeatureField, IndexField, TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.services.coreset_tree.dtr import CoresetTreeServiceDTR

from .realdata import dtc_kwargs, frame


@pytest.fixture
def make(tmp_path, made_services, monkeypatch):
    monkeypatch.chdir(tmp_path)

    def make_service(cls=CoresetTreeServiceDTC, **kw):
        s = cls(**dtc_kwargs(tmp_path, **kw))
        made_services.append(s)
        return s

    return make_service


def index_warnings(caught):
    return [w for w in caught if "is not used as the sample ids" in str(w.message)]


@pytest.mark.parametrize("batches, warned", [
    (lambda df: df, False),
    (lambda df: (df.iloc[i:i + 300] for i in range(0, len(df), 300)), False),
    (lambda df: df.sample(frac=1.0, random_state=0), True),
    (lambda df: [df.iloc[:600], df.iloc[600:].reset_index(drop=True)], True),
    (lambda df: df.set_index(df.index.astype(str)), True),
], ids=["one frame", "slices", "shuffled", "second batch restarts", "text index"])
def test_an_index_the_sample_ids_do_not_follow_is_warned_about_once(make, batches, warned):
    df = frame()
    s = make()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.build_from_df(batches(df), verbose=0)
    found = index_warnings(caught)
    assert len(found) == (1 if warned else 0)
    if warned:
        assert "IndexField(" in str(found[0].message)
        assert "df.reset_index()" in str(found[0].message)


def test_the_index_made_a_column_and_named_gives_the_sample_ids(make):
    df = frame().sample(frac=1.0, random_state=0)
    s = make(data_params={"target": TargetField("y"), "index": IndexField("index")})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s.build_from_df(df.reset_index(), verbose=0)
    assert not index_warnings(caught)
    coreset = s.get_coreset(level=0, as_df=True)
    # the ids pick the rows they stand for, and the frame is indexed by them
    assert (coreset["X"].index == coreset["ind"]).all()
    rows = df.loc[coreset["ind"]]
    np.testing.assert_allclose(coreset["X"]["b"].to_numpy(), rows["b"].to_numpy())
    assert (coreset["y"] == rows["y"].to_numpy()).all()


@pytest.mark.parametrize("stage", ["user", "auto"])
def test_coreset_frames_are_indexed_by_their_sample_ids(make, stage):
    s = make()
    s.build_from_df(frame(), verbose=0)
    coreset = s.get_coreset(level=1, as_df=True, preprocessing_stage=stage)
    assert list(coreset["X"].index) == list(coreset["ind"])
    assert coreset["X"].index.name == "ind"


def chosen_sizes(service):
    tree = service.trees[0]
    return tree.chunk_size, tree.coreset_size


def test_a_frame_and_a_list_of_its_batches_get_the_same_sizes_and_an_iterator_says_why_not(
        make, capsys):
    df = frame(24_000)
    sizes, printed = [], []
    for batches in (df, [df.iloc[i:i + 8_000] for i in range(0, 24_000, 8_000)],
                    (df.iloc[i:i + 8_000] for i in range(0, 24_000, 8_000))):
        s = make(chunk_size=None, data_tuning_params=None)
        s.build_from_df(batches, verbose=1)
        sizes.append(chosen_sizes(s))
        printed.append([line for line in capsys.readouterr().out.splitlines()
                        if "were chosen" in line])
    assert sizes[0] == sizes[1] != sizes[2]
    assert "for the 24,000 rows of the data" in printed[0][0] == printed[1][0]
    said = printed[2][0]
    assert f"chunk_size={sizes[2][0]:,} and coreset_size={sizes[2][1]:,} rows" in said
    assert "from the first batch (8,000 rows)" in said
    assert "CoresetTreeServiceDTC(chunk_size=..., data_tuning_params={'coreset_size': [...]})" \
        in said


def test_sizes_the_user_set_are_not_reported_and_quiet_builds_print_nothing(make, capsys):
    make().build_from_df(iter([frame()]), verbose=1)
    make(chunk_size=None, data_tuning_params=None).build_from_df(iter([frame()]), verbose=0)
    assert "were chosen" not in capsys.readouterr().out


@pytest.mark.parametrize("level, where", [(0, "the root level (level=0)"),
                                          (1, "level 1 (level=1)"),
                                          (2, "the leaves' level (level=2)")])
def test_fit_says_under_verbose_which_level_and_how_many_rows_it_trained_on(
        make, capsys, level, where):
    s = make()
    s.build_from_df(frame(1_000), verbose=0)  # 5 leaves: a tree of 4 and an orphan leaf
    n = len(s.get_coreset(level=level)["ind"])
    capsys.readouterr()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # XGBoost is not handed the verbose it would ignore
        s.fit(level=level, n_estimators=3, verbose=1)
    out = capsys.readouterr().out
    assert f"XGBClassifier trained on {where} of tree 0: {n:,} coreset rows standing for " \
           f"1,000 rows" in out
    assert ("orphan sub-trees" in out) == (level == 0)
    s.fit(level=level, n_estimators=3)
    assert "trained on" not in capsys.readouterr().out


def test_grid_search_jobs_leave_the_refit_model_its_own_threads_unless_the_grid_sets_them(make):
    # n_jobs counts the parallel jobs of the search: the refit trains alone
    s = make()
    s.build_from_df(frame(), verbose=0)
    best, scores, model = s.grid_search({"max_depth": [2, 3], "n_estimators": [3]}, n_jobs=2,
                                        level=0)
    assert model.get_params()["n_jobs"] is None and "n_jobs" not in best
    _, _, model = s.grid_search({"n_jobs": [1], "n_estimators": [3]}, n_jobs=2, level=0)
    assert model.get_params()["n_jobs"] == 1
    from xgboost import XGBClassifier

    given = XGBClassifier(n_estimators=3)
    _, _, model = s.grid_search({"max_depth": [2]}, model=given, n_jobs=2, level=0)
    assert model.get_params()["n_jobs"] is None and given.get_params()["n_jobs"] is None


@pytest.mark.parametrize("validate", [
    lambda s, **kw: s.cross_validate(level=0, return_model=True, **kw)[1],
    lambda s, **kw: s.holdout_validate(level=0, return_model=True, **kw)[1],
], ids=["cross", "hold-out"])
@pytest.mark.parametrize("given", [False, True], ids=["service model", "given model"])
def test_the_validation_operations_pass_n_jobs_to_the_model(make, validate, given):
    from xgboost import XGBClassifier

    s = make()
    s.build_from_df(frame(), verbose=0)
    kw = {"model": XGBClassifier(n_estimators=3)} if given else {"n_estimators": 3}
    models = validate(s, n_jobs=2, **kw)
    assert [m.get_params()["n_jobs"] for m in models] == [2] * len(models)


def test_grid_search_takes_n_jobs_for_a_model_without_threads(make):
    from sklearn.ensemble import GradientBoostingClassifier

    s = make()
    s.build_from_df(frame(), verbose=0)
    best, scores, model = s.grid_search({"max_depth": [1, 2]}, level=0, n_jobs=2,
                                        model=GradientBoostingClassifier(n_estimators=5,
                                                                         random_state=0))
    assert best["max_depth"] in (1, 2) and scores["score"].notna().all()
    assert type(model) is GradientBoostingClassifier


def notes(exc):
    return " ".join(getattr(exc, "__notes__", []))


@pytest.mark.parametrize("call, message, note", [
    (lambda s, df: s.partial_build_from_df(df.to_numpy(), df["y"], verbose=0),
     "All arrays must be pandas DataFrame or pandas Series. Found array of type ndarray",
     "For NumPy arrays use partial_build(X, y)"),
    (lambda s, df: s.build_from_df(df.drop(columns="y"), verbose=0),
     "Missing target (y). Please provide target data or use the class data_param input "
     "parameter to specify the target column.",
     "CoresetTreeServiceDTC(data_params={'target': TargetField('label')}, ...)"),
    (lambda s, df: s.build(df[["a", "b"]].to_numpy(), None, verbose=0),
     "Missing target (y). Please provide target data.", "or give the targets: build(X, y)"),
], ids=["arrays to the frame road", "no target named", "no targets given"])
def test_first_mistakes_keep_their_message_and_get_a_note_saying_what_to_do(
        tmp_path, made_services, call, message, note):
    s = CoresetTreeServiceDTC(working_directory=str(tmp_path), chunk_size=200)
    made_services.append(s)
    with pytest.raises(ValueError) as err:
        call(s, frame())
    assert str(err.value) == message
    assert note in notes(err.value)


def test_a_regression_service_refuses_a_text_target_saying_what_to_use(make):
    df = frame().assign(y=lambda d: np.where(d["y"] == 1, "traffic", "speed"))
    s = make(CoresetTreeServiceDTR, data_tuning_params=None)
    with pytest.raises(ValueError) as err:
        s.build_from_df(df, verbose=0)
    text = str(err.value)
    assert "regression service" in text and "'traffic'" in text
    assert "CoresetTreeServiceDTC" in text


SDK_MISSING = """
import sys
sys.modules["{module}"] = None
from quilmarest.data.storage.depot_router import StorageManager
try:
    StorageManager().exists("{path}")
except ImportError as exc:
    print("MESSAGE:", exc)
"""


@pytest.mark.parametrize("module, path, extra", [
    ("boto3", "s3://bucket/key", "quilmarest[aws]"),
    ("google.cloud.storage", "gs://bucket/key", "quilmarest[gcp]"),
    ("azure.storage.blob", "https://acct.blob.core.windows.net/c/key", "quilmarest[azure]"),
])
def test_a_missing_cloud_sdk_names_what_to_install(tmp_path, module, path, extra):
    env = dict(os.environ, QUILMAREST_CONFIG_FILE=str(tmp_path / "none.ini"))
    done = subprocess.run([sys.executable, "-c", SDK_MISSING.format(module=module, path=path)],
                          capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    message = next((line for line in done.stdout.splitlines() if line.startswith("MESSAGE:")),
                   done.stdout + done.stderr)
    assert "Install it with: pip install " in message and f"(or pip install '{extra}')" in message


def test_a_missing_optional_library_of_a_build_road_names_what_to_install(
        tmp_path, made_services, monkeypatch):
    monkeypatch.setitem(sys.modules, "tensorflow_datasets", None)
    s = CoresetTreeServiceDTC(data_params={"target": "label"}, working_directory=str(tmp_path))
    made_services.append(s)
    with pytest.raises(ImportError) as err:
        s.build_from_tensorflow_dataset(object(), verbose=0)
    assert "install it with: pip install tensorflow-datasets" in notes(err.value)


@pytest.mark.parametrize("record, described", [
    (DataParams, ["features :", "target :", "index :", "seq_column :", "save_orig :"]),
    (FeatureField, ["name :", "dtype :", "categorical :", "<name>_other"]),
    (TargetField, ["name :", "dtype :"]),
    (IndexField, ["name :", "df.reset_index()"]),
])
def test_help_on_the_data_records_describes_their_fields(record, described):
    text = pydoc.render_doc(record, renderer=pydoc.plaintext)
    for part in described:
        assert part in text
