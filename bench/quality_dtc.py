"""Coreset quality of the decision-tree services at equal rows: XGBoost trained through a
service's `fit` on the root coreset of its tree (the classification service for a binary
target, the regression service for a continuous one) against XGBoost trained on a uniform
sample of as many training rows, and on the coreset sampled directly from all training rows
(every model with the weights scaled as the services' training scales them). Held-out AUC and log-loss
(binary) or R^2 (regression), medians over several seeds, on the NYC flights (100,000 training
rows, 60,000 held out) and the diamonds table (40,000 training rows, 13,940 held out). The
chunk size is an eighth of the rows, so the tree is complete and its root holds the
coreset size. Run by hand: python bench/quality_dtc.py [seeds] [data set ...]"""

import sys
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))

from flights_data import TARGETS, fmt, load, scores, tree_service, xgb_model  # noqa: E402

SIZES = (1000, 4000)
N_TRAIN = {"flights": 100_000, "diamonds": 40_000}


def _fit(X, y, w, test, features, regression, seed):
    from quilmarest.services import CoresetTreeServiceDTC

    # the weights as the services' training scales them (equal weights become 1)
    w = CoresetTreeServiceDTC.training_weights(w)
    model = xgb_model(regression, seed).fit(X, y, sample_weight=w)
    return scores(model, test[features].to_numpy(), test["y"].to_numpy(), regression)


def one_seed(train, test, features, regression, size, seed):
    """(uniform, direct coreset, tree root) scores and the root's distinct rows."""
    from quilmarest.core.coreset import CoresetDTC, CoresetDTR

    s = tree_service(train, regression, size, chunk_size=len(train) // 8, seed=seed)
    try:
        root = s.get_coreset(level=0)
        Xt = s.auto_preprocessing(test[features])
        model = s.fit(level=0, model=xgb_model(regression, seed))
        tree = scores(model, Xt, test["y"].to_numpy(), regression)
        rows = len(np.unique(root["ind"]))
    finally:
        s._cleanup()
    X, y = train[features].to_numpy(), train["y"].to_numpy()
    pick = np.random.default_rng(100 + seed).choice(len(X), rows, replace=False)
    uniform = _fit(X[pick], y[pick], np.full(rows, len(X) / rows), test, features, regression,
                   seed)
    c = (CoresetDTR if regression else CoresetDTC)(random_state=seed)
    c.build(X, y, coreset_size=rows)
    direct = _fit(X[c.idxs], y[c.idxs], c.weights, test, features, regression, seed)
    return uniform, direct, tree, rows


def main(n_seeds=5, sets=("flights", "diamonds")):
    warnings.filterwarnings("ignore")
    print(f"Decision-tree coresets vs a uniform sample at equal rows, XGBoost (200 trees, depth "
          f"6), medians over {n_seeds} seeds")
    for name in sets:
        for target, regression in zip(TARGETS[name], (False, True)):
            train, test, features = load(name, target, N_TRAIN[name])
            header = "R2" if regression else "AUC     logloss"
            print(f"\n{name}, target {target} ({'regression' if regression else 'binary'}): "
                  f"{header}")
            print(f"  {'size':>5s} {'rows':>5s} | {'uniform':^16s} | {'direct coreset':^16s} | "
                  f"{'tree root':^16s}")
            for size in SIZES:
                runs = [one_seed(train, test, features, regression, size, seed)
                        for seed in range(n_seeds)]
                med = [np.median([r[i] for r in runs], axis=0) for i in range(3)]
                rows = int(np.median([r[3] for r in runs]))
                print(f"  {size:5d} {rows:5d} | {fmt(med[0]):16s} | {fmt(med[1]):16s} | "
                      f"{fmt(med[2]):16s}", flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    main(int(args[0]) if args else 5, tuple(args[1:]) or ("flights", "diamonds"))
