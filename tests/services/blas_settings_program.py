"""BLAS settings of a host's own (threadpoolctl's) made before or around the package's build of
a service and its training with `n_jobs=1`; prints what the BLAS threads (the process's
setting) were, as JSON on the last line, among them what the training saw:

    python blas_settings_program.py WHEN

Who set BLAS first, then the build on one thread and the training on another:
"build" (the package's build on the main thread), "user" (the main thread, with
threadpoolctl's bare call, which keeps the pool's control there), "live worker" (the build,
on a worker thread that stays alive; the training then runs on the main thread).

A host's limit, `threadpool_limits(2)` on the main thread, while the package builds and trains
on a worker: "around" (the limit holds all along), "left during" (entered before the build,
left while the training runs), "kmeans" (around; scikit-learn's MiniBatchKMeans, which nests a
limit of its own, trains on the main thread while the package trains), "same thread" (around;
the package builds and trains on the main thread), "set during" (no limit: a thread of the
host's sets BLAS to 3 with the bare call and ends while the package trains). A thread samples
BLAS while the limit holds; the training waits until the main thread has done its part; before
the limit ends, another thread tries a limit of one.

A host's limit that begins while the package trains on a worker (holding BLAS at one) and
ends after that training: scikit-learn's "KMeans" or "MiniBatchKMeans" (its limit of one around
its iterations) on the main thread, "wrap" (a function of the main thread's decorated with
`threadpool_limits.wrap(limits=1)`), "another thread" (`threadpool_limits(2)` entered and left
on a thread of the host's); the package's training ends inside the host's limit. THEN says what
follows: "fit" (the package fits again with `n_jobs=1`), "fit without threads" (it fits with no
thread setting), "inside the host's limits" (it fits on a worker inside a `threadpool_limits(2)`
of the main thread's, then inside one of as many threads as BLAS had at the start, then again
after them), "host sets 3" (a thread of the host's sets BLAS to 3 with the bare call and ends,
the package fits, then all of the above happens again and the package fits once more):

    python blas_settings_program.py WHEN THEN

After all, a thread of its own holds a limit of one.
"""

import contextlib
import json
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd
import scipy.linalg  # noqa: F401  (both BLAS libraries loaded)
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.cluster import KMeans, MiniBatchKMeans
from threadpoolctl import threadpool_info, threadpool_limits

from quilmarest.data.common import TargetField
from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from tests.children import failing_whole, joined, program_fails, waited  # noqa: E402


def blas():
    return sorted({d["num_threads"] for d in threadpool_info() if d["user_api"] == "blas"})


class Recording(ClassifierMixin, BaseEstimator):
    """Records the BLAS its training saw; with `stops` set, a training on another thread than
    the main one waits there for `go_on`."""
    seen = []
    stops, in_training, go_on = False, threading.Event(), threading.Event()

    def __init__(self, n_jobs=None):
        self.n_jobs = n_jobs

    def fit(self, X, y, sample_weight=None):
        Recording.seen.append(blas())
        if Recording.stops and threading.current_thread() is not threading.main_thread():
            Recording.in_training.set()
            waited(Recording.go_on, "the main thread's word for the training to go on")
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.full(len(X), self.classes_[0])


class Sampler:
    """Samples BLAS on a thread of its own from `start` to `stop`."""

    def __init__(self):
        self.seen, self._stop = [], threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while True:
            self.seen.append(blas())
            if self._stop.wait(0.002):
                return

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.seen


def on_a_thread(fn, *args):
    thread = threading.Thread(target=failing_whole(fn), args=args)
    thread.start()
    joined(thread, f"{fn.__name__} on a thread")


def limit_of_one(seen, key):
    with threadpool_limits(limits=1, user_api="blas"):
        seen[key] = blas()


def set_first(first, s, df, seen):
    if first == "user":
        threadpool_limits(limits=2, user_api="blas")
    seen["found"] = blas()
    if first == "live worker":
        pool = ThreadPoolExecutor(1)
        pool.submit(s.build_from_df, df, verbose=0).result()
        s.fit(level=0, n_jobs=1)
    else:
        s.build_from_df(df, verbose=0)
        on_a_thread(lambda: s.fit(level=0, n_jobs=1))


def hosts_limit(when, s, df, seen):
    def package():
        s.build_from_df(df, verbose=0)
        s.fit(level=0, n_jobs=1)

    Recording.stops = True
    if when != "set during":
        host = threadpool_limits(limits=2, user_api="blas").__enter__()
        sampler = Sampler().start()
    if when == "same thread":
        package()
    else:
        worker = threading.Thread(target=failing_whole(package))
        worker.start()
        try:
            waited(Recording.in_training, "the package's training")
            seen["host's thread in the training"] = blas()
            if when == "kmeans":
                rng = np.random.default_rng(0)
                MiniBatchKMeans(n_clusters=3, n_init=1, random_state=0).fit(
                    rng.normal(size=(20000, 20)))
            elif when == "left during":
                seen["sampled"] = sampler.stop()
                host.__exit__(None, None, None)
            elif when == "set during":
                on_a_thread(threadpool_limits, 3, "blas")
        finally:
            Recording.go_on.set()
        joined(worker, "the package's build and training")
    if when in ("around", "kmeans", "same thread"):
        seen["host's limit at its end"] = blas()
        on_a_thread(limit_of_one, seen, "another thread's limit in the host's")
        seen["sampled"] = sampler.stop()
        host.__exit__(None, None, None)


class Lines:
    """Stands for stdout: calls `fn` once, at the first text written that holds `word`."""

    def __init__(self, word, fn):
        self.word, self.fn = word, fn

    def write(self, text):
        if self.fn is not None and self.word in text:
            fn, self.fn = self.fn, None
            fn()
        return len(text)

    def flush(self):
        pass


# scikit-learn's clusterings with what their verbose output writes inside their BLAS limit
CLUSTERINGS = {"KMeans": (KMeans, "Iteration "),
               "MiniBatchKMeans": (MiniBatchKMeans, "Minibatch step ")}


def outlasted(when, s, seen, key):
    """The package fits on a worker, holding BLAS at one; a limit of the host's begins while it
    trains, the training ends inside that limit, then the limit ends. `seen[key]`: BLAS then."""
    Recording.stops, Recording.in_training, Recording.go_on = \
        True, threading.Event(), threading.Event()
    worker = threading.Thread(target=failing_whole(s.fit), kwargs={"level": 0, "n_jobs": 1})
    worker.start()
    waited(Recording.in_training, "the package's training")

    told = []

    def training_ends():
        told.append(True)
        Recording.go_on.set()
        joined(worker, "the package's training")

    try:
        if when in CLUSTERINGS:
            cls, word = CLUSTERINGS[when]
            X = np.random.default_rng(0).normal(size=(3000, 6))
            with contextlib.redirect_stdout(Lines(word, training_ends)):
                cls(n_clusters=3, n_init=1, random_state=0, verbose=1).fit(X)
        elif when == "wrap":
            threadpool_limits.wrap(limits=1)(training_ends)()
        else:
            entered, leave = threading.Event(), threading.Event()

            def host():
                with threadpool_limits(limits=2, user_api="blas"):
                    entered.set()
                    waited(leave, "the word for the host's limit to end")

            thread = threading.Thread(target=failing_whole(host))
            thread.start()
            try:
                waited(entered, "the host's limit")
                training_ends()
            finally:
                leave.set()
            joined(thread, "the host's limit")
    finally:
        Recording.go_on.set()  # after an error here too: that error shows, not a hang
    if not told:
        program_fails(f"{when}: the package's training was never let go on inside the "
                      "host's limit")
    Recording.stops = False
    assert not worker.is_alive()
    seen[key] = blas()


def outlasting(when, then, s, df, seen):
    s.build_from_df(df, verbose=0)
    outlasted(when, s, seen, "both ended")
    if then == "host sets 3":
        on_a_thread(threadpool_limits, 3, "blas")
        s.fit(level=0, n_jobs=1)
        seen["the host's setting after a fit"] = blas()
        outlasted(when, s, seen, "both ended again")
    if then == "inside the host's limits":
        seen["the host's limits after a fit"], seen["after the host's limits"] = [], []
        for n in (2, max(seen["start"])):
            with threadpool_limits(limits=n, user_api="blas"):
                on_a_thread(lambda: s.fit(level=0, n_jobs=1))
                seen["the host's limits after a fit"].append(blas())
            seen["after the host's limits"].append(blas())
    if then == "fit without threads":
        s.fit(level=0)
    else:
        s.fit(level=0, n_jobs=1)
    seen["after the package's next fit"] = blas()


def main(when, then=None):
    seen = {"start": blas()}
    rng = np.random.default_rng(0)
    df = pd.DataFrame(rng.normal(size=(3000, 4)), columns=list("abcd"))
    df["y"] = (df["a"] + df["b"] > 0).astype(int)
    with tempfile.TemporaryDirectory() as tmp:
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")}, chunk_size=1000,
                                  coreset_params={"random_state": 0}, model_cls=Recording,
                                  data_tuning_params={"coreset_size": [200]},
                                  working_directory=tmp)
        if then is not None:
            outlasting(when, then, s, df, seen)
        elif when in ("build", "user", "live worker"):
            set_first(when, s, df, seen)
        else:
            hosts_limit(when, s, df, seen)
        seen["in the training"] = Recording.seen
        seen["after"] = blas()
        on_a_thread(limit_of_one, seen, "user's limit")
        seen["after the user's"] = blas()
        s._cleanup()
    print(json.dumps(seen))


if __name__ == "__main__":
    main(*sys.argv[1:])
