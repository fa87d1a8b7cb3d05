"""Enhancement levels of the decision-tree services on NYC flights: held-out AUC and log-loss
(arr_delay > 15, the classification service) and R^2 (the arrival delay in minutes, a float
target: the regression service) of XGBoost trained at levels 0 to 3, next to a uniform sample
of as many rows as the coreset and to the full training data. Not a timed test: run by hand,
python bench/bench_enhancement.py [training rows]."""

import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from flights_data import FEATURES, flights, fmt, scores, tree_service, uniform_scores, xgb_model  # noqa: E402


def run(target, n_train, coreset_size=2000):
    regression = target == "arr_delay"
    train, test = flights(target, n_train=n_train)
    yt = test["y"].to_numpy()
    s = tree_service(train, regression, coreset_size=coreset_size,
                     chunk_size=max(n_train // 10, 1000), chunk_sample_ratio=0.05)
    try:
        rows = len(s.get_coreset(level=0)["w"])
        Xt = s.auto_preprocessing(test[FEATURES])
        lines = []
        for level in range(4):
            t0 = time.perf_counter()
            model = s.fit(model=xgb_model(regression), enhancement=level)
            lines.append((f"level {level}", scores(model, Xt, yt, regression),
                          time.perf_counter() - t0))
    finally:
        s._cleanup()
    lines.append((f"uniform {rows}", uniform_scores(train, test, rows, regression), None))
    full = xgb_model(regression).fit(train[FEATURES].to_numpy(), train["y"].to_numpy())
    lines.append(("full data", scores(full, test[FEATURES].to_numpy(), yt, regression), None))
    return type(s).__name__, rows, lines


def main(n_train=100_000):
    warnings.filterwarnings("ignore")
    for target, header in [("delayed", "AUC     logloss"), ("arr_delay", "R2")]:
        service, rows, lines = run(target, n_train)
        print(f"\nflights, target {target}, {service}, {n_train} training rows, coreset {rows} "
              f"rows: {header}")
        for name, values, secs in lines:
            took = "" if secs is None else f"   ({secs:.1f} s)"
            print(f"  {name:14s} {fmt(values)}{took}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
