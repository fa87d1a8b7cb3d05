"""A program that ends while a daemon thread of its own runs Python that a tree, a service or
an encoder runs about a caught error (the text of a failed node training or scoring, the
printed note of a failed plot, a type test of a sequence bound, the missing-library error of a
saved model, the clean-up after a failed drawing, saving, queueing or encoding).
The interpreter ends that thread as it takes the GIL back, and the unwind goes through the
native code that caught the error: the program still exits with status 0, nothing aborts, and
the thread's code after that spot never runs. The thread waits inside that Python until the
interpreter has finished finalising."""

import subprocess
import sys

import pytest

from ..late_end import HEAD, PROBES, ROOT, SERVICE, TAIL, run_spot

PROGRAM = HEAD + "FRAME_DAYS = True\n" + SERVICE + """
import numpy as np
import pandas as pd
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC
from quilmarest.data.common import DataParams, TargetField


def slow(*args, **kwargs):
    raise Slow()

def node_training():
    service(node_train_function=slow).build_from_df(frame(), verbose=0)

def scoring():
    s = built(node_train_function=lambda X, y, w: "model")
    s.explain(frame().drop(columns="y").iloc[:1], slow)

def failed_plot():
    s = built()
    open("file.txt", "w").close()
    class Stderr:
        def write(self, text):
            wait_for_the_end()
        def flush(self):
            pass
    sys.stderr = Stderr()
    s.trees[0].safe_plot(os.path.abspath("file.txt"), "tree")

def sequence_bound():
    seq = {{"name": "day", "granularity": "D", "datetime_format": "%Y-%m-%d"}}
    s = built(data_params=DataParams(target=TargetField("y"), seq_column=seq))
    class Bound:
        @property
        def __class__(self):
            wait_for_the_end()
            return Bound
    s.get_coreset(level=0, seq_from=Bound())

def saved_model():
    import quilmarest.data.common as common
    path = {saved!r}
    for name in [m for m in sys.modules if m == "xgboost" or m.startswith("xgboost.")]:
        del sys.modules[name]
    sys.modules["xgboost"] = None
    common.missing_library = wait_for_the_end
    CoresetTreeServiceDTC.load(path, working_directory=os.path.abspath("work"))

def drawing_failed():
    import pyparsing
    import quilmarest.core.tree.tree as tree_module
    s = built()
    pyparsing.ParserElement.reset_cache = staticmethod(wait_for_the_end)
    tree_module.graphviz_layout = slow
    s.trees[0].plot()

def saving_failed():
    import matplotlib.pyplot as plt
    s = built()
    open("file.txt", "w").close()
    plt.close = wait_for_the_end
    s.trees[0].plot(os.path.abspath("file.txt"), "tree")

def queueing_failed():
    from quilmarest.common import TaskGroup, ThreadPoolManager
    s = built()
    s.data_manager.n_jobs = 2
    def add_to_queue(self, *args):
        raise RuntimeError("can't start new thread")
    ThreadPoolManager.add_to_queue = add_to_queue
    TaskGroup.wait = wait_for_the_end
    s.remove_samples(list(range(0, 400, 50)))

def encoding_failed():
    import quilmarest.core.sklearn_extra.weightcode as weightcode
    X = np.empty((3, 1), dtype=object)
    X[0, 0], X[1, 0], X[2, 0] = ["a", "b"], ["a"], ["c"]
    encoder = weightcode.WeightedArrayEncoder().fit(X)
    class Filters:
        def __enter__(self):
            return self
        def __exit__(self, *exc):
            wait_for_the_end()
    weightcode.warnings = types.SimpleNamespace(catch_warnings=Filters,
                                                simplefilter=lambda *args: None)
    weightcode.MultiLabelBinarizer = slow
    encoder.transform(X)

SPOTS = {{
    "node training error's text": node_training,
    "scoring error's text": scoring,
    "failed plot's note": failed_plot,
    "sequence bound's type": sequence_bound,
    "saved model's missing library": saved_model,
    "failed drawing's parse memo": drawing_failed,
    "failed saving's figure closed": saving_failed,
    "failed queueing's task group": queueing_failed,
    "failed encoding's warning filters": encoding_failed,
}}
""" + TAIL

SPOTS = [
    "node training error's text",
    "scoring error's text",
    "failed plot's note",
    "sequence bound's type",
    "saved model's missing library",
    "failed drawing's parse memo",
    "failed saving's figure closed",
    "failed queueing's task group",
    "failed encoding's warning filters",
]


def save_a_service(where, timeout=120):
    """Saves a service with an XGBoost model under the folder `where`, in a program of its
    own; returns the save's path."""
    program = PROGRAM.split("SPOTS = {")[0] + (
        "s = built()\n"
        "import xgboost\n"
        "s.fit(model=xgboost.XGBClassifier(n_estimators=2, max_depth=2, n_jobs=1,"
        " random_state=0))\n"
        "print(s.save(os.path.abspath('save'), 'svc'))\n")
    p = subprocess.run([sys.executable, "-c", program.format(root=ROOT, probes=PROBES, saved=""), "save"],
                       cwd=where, capture_output=True, text=True, timeout=timeout)
    assert p.returncode == 0, p.stderr[-3000:]
    return p.stdout.strip().splitlines()[-1]


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A service saved with an XGBoost model, made in a program of its own."""
    return save_a_service(tmp_path_factory.mktemp("saved"))


@pytest.mark.parametrize("spot", SPOTS)
def test_a_thread_ended_inside_python_run_about_a_caught_error_ends_cleanly(tmp_path, spot,
                                                                           request):
    path = request.getfixturevalue("saved") if "saved" in spot else ""
    out = run_spot(PROGRAM, spot, tmp_path, saved=path)
    # What the build printed comes first; nothing of the thread's after the spot.
    assert out[-1:] == ["ending"]
    assert "thread went on" not in out
