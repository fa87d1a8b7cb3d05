"""Enhancement levels of the decision-tree services on NYC flights: held-out AUC and log-loss
(arr_delay > 15, the classification service) and R^2 (the arrival delay in minutes, a float
target: the regression service) of XGBoost trained at levels 0 to 3, next to a uniform sample
of as many rows as the coreset and to the full training data; medians over a few seeds (the
tree's and the models' seeds, the uniform sample's draw). Not a timed test: run by hand,
python bench/bench_enhancement.py [training rows] [seeds]."""

import sys
import time
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))

from flights_data import FEATURES, flights, fmt, scores, tree_service, uniform_scores, xgb_model  # noqa: E402


def levels_once(train, test, regression, coreset_size, seed):
    """(coreset rows, scores of levels 0 to 3, seconds of each training) for one seed."""
    n_train = len(train)
    s = tree_service(train, regression, coreset_size=coreset_size,
                     chunk_size=max(n_train // 10, 1000), chunk_sample_ratio=0.05, seed=seed)
    try:
        rows = len(s.get_coreset(level=0)["w"])
        Xt = s.auto_preprocessing(test[FEATURES])
        out, took = [], []
        for level in range(4):
            t0 = time.perf_counter()
            model = s.fit(model=xgb_model(regression, seed), enhancement=level)
            took.append(time.perf_counter() - t0)
            out.append(scores(model, Xt, test["y"].to_numpy(), regression))
    finally:
        s._cleanup()
    return rows, out, took


def run(target, n_train, seeds, coreset_size=2000):
    regression = target == "arr_delay"
    train, test = flights(target, n_train=n_train)
    runs = [levels_once(train, test, regression, coreset_size, seed) for seed in seeds]
    rows = int(np.median([r[0] for r in runs]))
    lines = [(f"level {level}", np.median([r[1][level] for r in runs], axis=0),
              float(np.median([r[2][level] for r in runs]))) for level in range(4)]
    lines.append((f"uniform {rows}", uniform_scores(train, test, rows, regression, seeds=seeds,
                                                    reduce=np.median), None))
    full = xgb_model(regression).fit(train[FEATURES].to_numpy(), train["y"].to_numpy())
    yt = test["y"].to_numpy()
    lines.append(("full data", scores(full, test[FEATURES].to_numpy(), yt, regression), None))
    return rows, lines


def main(n_train=100_000, n_seeds=3):
    warnings.filterwarnings("ignore")
    seeds = tuple(range(n_seeds))
    for target, header, service in [("delayed", "AUC     logloss", "CoresetTreeServiceDTC"),
                                    ("arr_delay", "R2", "CoresetTreeServiceDTR")]:
        rows, lines = run(target, n_train, seeds)
        print(f"\nflights, target {target}, {service}, {n_train} training rows, coreset {rows} "
              f"rows, medians over {n_seeds} seeds: {header}")
        for name, values, secs in lines:
            took = "" if secs is None else f"   ({secs:.1f} s)"
            print(f"  {name:14s} {fmt(values)}{took}", flush=True)


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:]]
    main(*args)
