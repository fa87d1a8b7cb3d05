"""k-means and decision-tree sensitivities: native kernels against a straightforward NumPy
version of the same formulas, and the decision-tree stream pilot (a cross-fitted boosted model)
against XGBoost fitting and scoring models of the same shape. Prints time ratios (reference /
native, above 1 means native is faster)."""
import time

import numpy as np
from scipy.spatial.distance import cdist
from sklearn.utils.validation import _check_sample_weight
from threadpoolctl import threadpool_limits

N_ROWS, N_COLS, K = 1_000_000, 20, 8
# a decision-tree parent node: rows, numeric and one-hot columns, coverage centres per class
DTC_ROWS, DTC_NUM, DTC_ONEHOT, DTC_K, DTC_Q, DTC_BINS = 4000, 10, 36, 16, 64, 32


def ref_lightweight(X, w=None):
    w = _check_sample_weight(w, X, dtype=X.dtype)
    mu = np.average(X, weights=w, axis=0)
    w_sum = w.sum()
    di = np.linalg.norm(X - mu, axis=1) ** 2 * w
    di_sum = di.sum()
    return 0.5 * (w / w_sum) + 0.5 * (di / (di_sum + 1e-20))


def ref_practical(X, w, centers, centers_ind, k=K):
    """Returns the sensitivities and the seconds spent in distances and in the rest."""
    w = _check_sample_weight(w, X, dtype=X.dtype)
    n = X.shape[0]
    alpha = 16 * (np.log(k) + 2)
    t0 = time.perf_counter()
    all_dists = cdist(X, centers)
    t1 = time.perf_counter()
    closest = np.argmin(all_dists, axis=1)
    center_dists = all_dists[np.arange(n), closest]
    clusters, inv = np.unique(closest, return_inverse=True)
    sizes = np.array([w[closest == c].sum() for c in clusters])
    inertia_c = np.array([(center_dists[closest == c] ** 2 * w[closest == c]).sum() for c in clusters])
    inertia = inertia_c.sum()
    eps = np.finfo(inertia.dtype).eps
    s = alpha * w * center_dists / (inertia + eps)
    s += 2 * alpha * inertia_c[closest] / (sizes[inv] * (inertia + eps))
    s += 4 * n / sizes[inv]
    t2 = time.perf_counter()
    return s, t1 - t0, t2 - t1


def best_of(f, repeat=3):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t0)
    return best, out


def check_close(a, b, what):
    rel = np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300))
    status = "ok" if rel <= 1e-9 else "MISMATCH"
    print(f"  {what}: largest relative difference {rel:.2e} ({status})")
    return rel <= 1e-9


def ref_dtc_coverage(X, codes, k, rng):
    """Quantile grid (linear quantiles of every column's values present, made non-decreasing),
    rows on its scale (np.interp, missing values at 0.5) and per class a k-means++ seeding with
    the coverage terms. Returns the grid and the terms."""
    n, d = X.shape
    levels = np.arange(DTC_Q + 1) / DTC_Q
    grid = np.zeros((DTC_Q + 1, d))
    Z = np.zeros((n, d))
    for j in range(d):
        v = np.sort(X[~np.isnan(X[:, j]), j])
        if len(v) == 0:
            continue
        h = levels * (len(v) - 1)
        lo = np.floor(h).astype(np.int64)
        hi = np.minimum(lo + 1, len(v) - 1)
        grid[:, j] = np.maximum.accumulate(v[lo] + (h - lo) * (v[hi] - v[lo]))
        g, first = np.unique(grid[:, j], return_index=True)
        if len(g) > 1:
            Z[:, j] = np.where(np.isnan(X[:, j]), 0.5, np.interp(X[:, j], g, levels[first]))
    out = np.zeros(n)
    for c in np.unique(codes):
        rows = np.flatnonzero(codes == c)
        Zc = Z[rows]
        d2 = np.full(len(rows), np.inf)
        label = np.zeros(len(rows), dtype=np.int64)
        pick = rng.integers(len(rows))
        for kk in range(min(k, len(rows))):
            s = ((Zc - Zc[pick]) ** 2).sum(axis=1)
            closer = s < d2
            d2[closer], label[closer] = s[closer], kk
            if d2.sum() <= 1e-12:
                break
            pick = np.searchsorted(np.cumsum(d2), rng.random() * d2.sum(), side="right")
        size = np.bincount(label, minlength=kk + 1).astype(float)
        cost = d2.sum()
        out[rows] = 0.5 * d2 / cost + 0.5 / ((kk + 1) * size[label])
    return grid, out


def dtc_main():
    from quilmarest.core.coreset._dtcwork import dtc_terms

    rng = np.random.default_rng(1)
    X = np.column_stack([rng.normal(size=(DTC_ROWS, DTC_NUM)),
                         (rng.random((DTC_ROWS, DTC_ONEHOT)) < 0.2).astype(float)])
    codes = (X[:, 0] + rng.normal(size=DTC_ROWS) > 0).astype(np.int64)

    def native(pilot):
        return dtc_terms(X, codes, 2, None, None, DTC_K, 5, pilot, DTC_Q, DTC_BINS, 3, 20, 3,
                         16, False)

    calls = 50
    print(f"decision-tree terms of a parent node: {DTC_ROWS:,} rows, {DTC_NUM} numeric and "
          f"{DTC_ONEHOT} one-hot columns, 2 classes, k={DTC_K}, one thread")
    with threadpool_limits(1):
        t_nat, out = best_of(lambda: [native(False) for _ in range(calls)], repeat=5)
        t_ref, (grid, _) = best_of(lambda: ref_dtc_coverage(X, codes, DTC_K, rng), repeat=5)
        t_nat /= calls
        print(f"grid, scale and coverage: numpy {t_ref * 1e3:.2f} ms, native "
              f"{t_nat * 1e3:.2f} ms, ratio {t_ref / t_nat:.1f}x")
        same = np.array_equal(out[0]["grid"], grid)
        print(f"  grid equal to numpy's: {'ok' if same else 'MISMATCH'}")
        t_pilot, _ = best_of(lambda: native(True), repeat=5)
        print(f"with the cross-fitted pilot: native {t_pilot * 1e3:.2f} ms "
              f"({t_pilot / t_nat:.1f} times the above)")


def pilot_rows(n, rng):
    """Rows as a decision-tree build feeds its pilot: 10 numeric columns and two category
    codes (20 and 1,000 levels), 5% gaps, a 0/1 target."""
    X = rng.normal(size=(n, 12))
    X[:, 10] = rng.integers(0, 20, n)
    X[:, 11] = rng.zipf(1.3, n) % 1000
    logit = X[:, 0] - 0.8 * X[:, 1] * X[:, 2] + 0.5 * np.sin(3 * X[:, 3]) + (X[:, 10] % 3 - 1) * 0.7
    y = (logit + rng.logistic(size=n) > 0).astype(np.int64)
    X[rng.random(X.shape) < 0.05] = np.nan
    return X, y


def pilot_main():
    import xgboost as xgb

    from quilmarest.core.coreset import coreset_dtc as dtc
    from quilmarest.core.coreset._dtcwork import pilot_fit, pilot_score

    rng = np.random.default_rng(3)
    st = dtc._STREAM
    X, y = pilot_rows(st["rows"], rng)
    ids = np.arange(len(X), dtype=np.int64)
    Xc, yc = pilot_rows(20_000, rng)
    idc = np.arange(len(Xc), dtype=np.int64) + len(X)
    print(f"stream pilot: {len(X):,} kept rows x {X.shape[1]} columns, {st['folds']} folds x "
          f"{st['rounds']} rounds of depth {st['depth']}, one thread; a chunk of {len(Xc):,} rows")

    def fit():
        return pilot_fit(X, ids, y, 2, None, None, st["folds"], st["rounds"], st["depth"],
                         st["max_features"], st["eta"], 1.0, 1.0, dtc._N_BINS, 0, 12345, 1)

    fold = (dtc.pilot_hash(ids, 12345) % np.uint64(st["folds"])).astype(np.int64)
    params = dict(n_estimators=st["rounds"], max_depth=st["depth"], learning_rate=st["eta"],
                  tree_method="hist", max_bin=dtc._N_BINS, n_jobs=1)

    def xgb_fit():
        return [xgb.XGBClassifier(**params).fit(X[fold != f], y[fold != f])
                for f in range(st["folds"])]

    t_nat, model = best_of(fit, repeat=3)
    t_ref, models = best_of(xgb_fit, repeat=3)
    print(f"fit: XGBoost {t_ref:.3f}s, native {t_nat:.3f}s, ratio {t_ref / t_nat:.2f}x")
    fc = (dtc.pilot_hash(idc, 12345) % np.uint64(st["folds"])).astype(np.int64)
    t_nat, _ = best_of(lambda: pilot_score(model, Xc, idc, yc, None), repeat=10)
    t_ref, _ = best_of(lambda: [models[f].predict_proba(Xc[fc == f]) for f in range(st["folds"])],
                       repeat=10)
    print(f"score a chunk: XGBoost {t_ref * 1e3:.2f} ms, native {t_nat * 1e3:.2f} ms, "
          f"ratio {t_ref / t_nat:.2f}x")


def main():
    pilot_main()
    dtc_main()
    from quilmarest.core.coreset import kcentroid
    from quilmarest.core.sklearn_extra.wkmeans_plusplus import kmeans_plusplus_w

    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_COLS))
    w = rng.random(N_ROWS) + 0.5
    print(f"sensitivities on {N_ROWS:,} x {N_COLS} float64 rows, one thread")
    with threadpool_limits(1):
        t_ref, s_ref = best_of(lambda: ref_lightweight(X, w))
        t_nat, s_nat = best_of(lambda: kcentroid.sensitivity_lightweight(X, w))
        print(f"lightweight: numpy {t_ref:.3f}s, native {t_nat:.3f}s, ratio {t_ref / t_nat:.1f}x")
        check_close(s_nat, s_ref, "lightweight")

        np.random.seed(0)
        t_seed, (centers, centers_ind) = best_of(lambda: kmeans_plusplus_w(X, K, w=w))
        seeding = kcentroid.kmeans_plusplus_w
        # both sides use the same centres
        kcentroid.kmeans_plusplus_w = lambda *a, **kw: (centers, centers_ind)
        try:
            t_nat, r_nat = best_of(lambda: kcentroid.sensitivity_practical(X, w, k=K))
            t_dist, _ = best_of(lambda: cdist(X, centers))
        finally:
            kcentroid.kmeans_plusplus_w = seeding
        t_ref, (s_ref, ref_dist, ref_rest) = best_of(lambda: ref_practical(X, w, centers, centers_ind))
        t_nat_total, t_ref_total = t_nat + t_seed, t_ref + t_seed
        print(
            f"practical (k={K}): numpy {t_ref_total:.3f}s, native {t_nat_total:.3f}s, "
            f"ratio {t_ref_total / t_nat_total:.2f}x (without seeding {t_ref / t_nat:.2f}x)"
        )
        rest = max(t_nat - t_dist, 0.0)
        print(
            f"  native shares: seeding {t_seed / t_nat_total:.0%}, distances "
            f"{t_dist / t_nat_total:.0%}, rest {rest / t_nat_total:.0%}"
        )
        ref_total = t_seed + ref_dist + ref_rest
        print(
            f"  numpy shares:  seeding {t_seed / ref_total:.0%}, distances "
            f"{ref_dist / ref_total:.0%}, rest {ref_rest / ref_total:.0%}"
        )
        check_close(r_nat[0], s_ref, "practical")


if __name__ == "__main__":
    main()
