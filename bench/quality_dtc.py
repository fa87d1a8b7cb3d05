"""Coreset quality of the decision-tree service at equal rows: XGBoost trained on the service's
root coreset against XGBoost trained on a uniform sample of as many training rows, scored on
held-out NYC flights rows (AUC and log-loss for arr_delay > 15, R^2 for the delay in minutes).
Run by hand: python bench/quality_dtc.py [training rows]"""

import sys
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from flights_data import FEATURES, dtc_service, flights, fmt, scores, uniform_scores, xgb_model  # noqa: E402


def coreset_row(target, coreset_size, n_train):
    regression = target == "arr_delay"
    train, test = flights(target, n_train=n_train)
    s = dtc_service(train, coreset_size=coreset_size, chunk_size=max(n_train // 10, 1000))
    try:
        rows = len(s.get_coreset(level=0)["w"])
        model = s.fit(model=xgb_model(regression))
        Xt = s.auto_preprocessing(test[FEATURES])
        core = scores(model, Xt, test["y"].to_numpy(), regression)
    finally:
        s._cleanup()
    uni = uniform_scores(train, test, rows, regression)
    return rows, uni, core


def main(n_train=200_000):
    print(f"DTC service coreset vs uniform sample at equal rows (NYC flights, {n_train} training "
          f"rows, XGBoost, held-out 60,000 rows)")
    warnings.filterwarnings("ignore")
    for target, header in [("delayed", "AUC     logloss"), ("arr_delay", "R2")]:
        print(f"\ntarget {target}: rows | uniform {header} | coreset {header}")
        for size in (1000, 4000):
            rows, uni, core = coreset_row(target, size, n_train)
            print(f"  coreset_size {size:5d}: {rows:6d} | {fmt(uni)} | {fmt(core)}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 200_000)
