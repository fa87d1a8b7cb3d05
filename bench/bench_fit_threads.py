"""Threads of training: processor time over wall time of fit(n_jobs=1, enhancement=2) (1.00
when the training keeps to one thread), and the wall time of a grid search in one job over
four jobs. Then a model whose training is BLAS work, fit(n_jobs=1) after a build on the main
thread: on the main thread, on a worker thread, and on four worker threads at once (four
services), with the BLAS threads the training saw. Last, what a `thread_limits` context costs
per use: on the main thread, on a worker, and on a worker while a limit of the host's that
outlasted a hold of the package's is live (its putting back is yet to be made)."""
import os
import tempfile
import threading
import time
import warnings

import numpy as np
import pandas as pd


def data(n=200_000, seed=0):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame(rng.normal(size=(n, 8)), columns=[f"f{i}" for i in range(8)])
    df["colour"] = rng.choice(["red", "green", "blue"], size=n)
    df["y"] = ((df["f0"] + df["f1"] * df["f2"] > 0) ^ (df["colour"] == "red")).astype(int)
    return df


def timed(fn):
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def main():
    boosting()
    blas_in_workers()
    limits_per_call()


def boosting():
    try:
        from xgboost import XGBClassifier
    except ImportError as e:
        print(f"fit threads: skipped ({e})")
        return
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")},
                                  data_tuning_params={"coreset_size": [8_000]},
                                  chunk_size=20_000, chunk_sample_ratio=0.05,
                                  coreset_params={"random_state": 0},
                                  working_directory=os.path.join(tmp, "work"),
                                  model_cls=XGBClassifier)
        s.build_from_df(data(), verbose=0)
        print(f"level 0: {len(s.get_coreset(level=0)['w']):,} coreset rows")
        s.fit(level=0, n_jobs=1, n_estimators=5)  # libraries loaded
        for enhancement in (0, 2):
            # the median of three fits: the build's idle workers may still be leaving
            runs = sorted((timed(lambda: s.fit(level=0, enhancement=enhancement, n_jobs=1,
                                               n_estimators=100, max_depth=4))
                           for _ in range(3)), key=lambda r: r[1] / r[0])
            wall, cpu = runs[1]
            print(f"fit(n_jobs=1, enhancement={enhancement}): cpu/wall = {cpu / wall:.2f} "
                  f"(wall {wall:.2f}s)")
        grid = {"max_depth": [3, 5], "n_estimators": [50, 100]}
        for enhancement in (0, 2):
            walls = {}
            for n_jobs in (1, 4):
                walls[n_jobs], cpu = timed(lambda: s.grid_search(
                    grid, level=0, n_jobs=n_jobs, enhancement=enhancement, refit=False))
                print(f"grid_search(n_jobs={n_jobs}, enhancement={enhancement}), 4 settings x 5 "
                      f"folds: wall {walls[n_jobs]:.2f}s, cpu/wall {cpu / walls[n_jobs]:.2f}")
            print(f"grid_search(enhancement={enhancement}) wall, n_jobs=1 / n_jobs=4 = "
                  f"{walls[1] / walls[4]:.2f}")
        s._cleanup()



def blas_model():
    """A classifier whose training is BLAS work: ridge regression on random features of the
    rows (512 of them), for five penalties."""
    from sklearn.base import BaseEstimator, ClassifierMixin
    from threadpoolctl import threadpool_info

    class RandomFeatureRidge(ClassifierMixin, BaseEstimator):
        seen = []

        def __init__(self, n_jobs=None):
            self.n_jobs = n_jobs

        def fit(self, X, y, sample_weight=None):
            type(self).seen.append(max(d["num_threads"] for d in threadpool_info()
                                       if d["user_api"] == "blas"))
            X = np.asarray(X, dtype=np.float64)
            w = np.ones(len(X)) if sample_weight is None else np.asarray(sample_weight)
            self.classes_, t = np.unique(y, return_inverse=True)
            self.proj_ = np.random.default_rng(0).normal(size=(X.shape[1], 512))
            Z = np.cos(X @ self.proj_)
            gram, rhs = Z.T @ (Z * w[:, None]), Z.T @ (w * (2.0 * t - 1))
            for penalty in (0.1, 1.0, 10.0, 100.0, 1000.0):
                self.coef_ = np.linalg.solve(gram + penalty * np.eye(len(gram)), rhs)
            return self

        def predict(self, X):
            Z = np.cos(np.asarray(X, dtype=np.float64) @ self.proj_)
            return self.classes_[(Z @ self.coef_ > 0).astype(int)]

    return RandomFeatureRidge


def blas_in_workers():
    from quilmarest.data.common import TargetField
    from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

    model = blas_model()
    frame = data(120_000, seed=1).drop(columns="colour")
    with tempfile.TemporaryDirectory() as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        services = []
        for i in range(4):
            s = CoresetTreeServiceDTC(data_params={"target": TargetField("y")},
                                      data_tuning_params={"coreset_size": [24_000]},
                                      chunk_size=60_000, coreset_params={"random_state": 0},
                                      working_directory=os.path.join(tmp, f"work{i}"),
                                      model_cls=model)
            s.build_from_df(frame, verbose=0)  # the main thread sets BLAS for the build
            services.append(s)
        fit = [lambda s=s: s.fit(level=0, n_jobs=1) for s in services]
        fit[0]()  # libraries loaded

        def on_workers(n):
            threads = [threading.Thread(target=f) for f in fit[:n]]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        roads = {"main thread": fit[0], "a worker thread": lambda: on_workers(1),
                 "4 worker threads at once": lambda: on_workers(4)}
        print(f"level 0: {len(services[0].get_coreset(level=0)['w']):,} coreset rows, "
              f"{os.cpu_count()} processors")
        for road, run in roads.items():
            model.seen = []
            runs = sorted((timed(run) for _ in range(3)), key=lambda r: r[0])
            wall, cpu = runs[1]
            print(f"fit(n_jobs=1) on {road}: BLAS threads seen {sorted(set(model.seen))}, "
                  f"wall {wall:.2f}s, cpu/wall {cpu / wall:.2f}")
        for s in services:
            s._cleanup()


def limits_per_call(n=300):
    import scipy.linalg  # noqa: F401  (both BLAS libraries loaded)
    from threadpoolctl import threadpool_info, threadpool_limits

    from quilmarest.common import thread_limits

    def blas():
        return sorted({d["num_threads"] for d in threadpool_info() if d["user_api"] == "blas"})

    def per_use(n_threads):
        start = time.perf_counter()
        for _ in range(n):
            with thread_limits(n_threads):
                pass
        return (time.perf_counter() - start) / n * 1e6

    def on_a_worker(n_threads):
        out = []
        worker = threading.Thread(target=lambda: out.append(per_use(n_threads)))
        worker.start()
        worker.join()
        return out[0]

    found = blas()
    print(f"thread_limits(1) per use: {per_use(1):.0f} us on the main thread, "
          f"{on_a_worker(1):.0f} us on a worker (BLAS {found})")
    inside, ended = threading.Event(), threading.Event()

    def package():
        with thread_limits(1):
            inside.set()
            ended.wait()

    worker = threading.Thread(target=package)
    worker.start()
    inside.wait()
    with threadpool_limits(limits=1, user_api="blas"):  # begins inside the package's hold
        ended.set()
        worker.join()
        print(f"under a host's limit that outlasted the package's hold: thread_limits(1) "
              f"{on_a_worker(1):.0f} us, thread_limits(None) {on_a_worker(None):.0f} us per use")
    print(f"BLAS after the host's limit {blas()}; after the package's next hold "
          f"{(per_use(1), blas())[1]} (found {found})")


if __name__ == "__main__":
    main()
