"""k-means sensitivities: native kernels against a straightforward NumPy version of the same
formulas. Prints time ratios (reference / native, above 1 means native is faster)."""
import time

import numpy as np
from scipy.spatial.distance import cdist
from sklearn.utils.validation import _check_sample_weight
from threadpoolctl import threadpool_limits

N_ROWS, N_COLS, K = 1_000_000, 20, 8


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


def main():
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
