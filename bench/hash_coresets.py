"""Short hashes of the coresets that builds with fixed seeds give, to compare two installs.

Builds, each in a fresh interpreter: the DTC and DTR services (SQLite data manager, chunk_size
20,000, random_state 0) on a numeric frame with a 0/1 (or continuous) target, and the bare
k-means tree (SQLite data manager), at n_jobs 1 and 8. Prints for each a hash of the ids and
weights of `get_coreset` at levels 0, 1, 2 and the deepest, and (DTC) of the cleaning query's
ids and scores. Equal hashes on two installs mean the same coresets.

    python bench/hash_coresets.py [--rows 1000000] [--jobs 1,8] [--what dtc,dtr,kmeans]
"""
import argparse
import hashlib
import json
import shutil
import sys
import tempfile
import warnings

import numpy as np

from bench_service import measure

FRAME = 250_000


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(np.asarray(a))
        h.update(str(a.dtype.str).encode() + str(a.shape).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:12]


def frames(n, d, regression, seed=0):
    import pandas as pd

    for start in range(0, n, FRAME):
        m = min(FRAME, n - start)
        rng = np.random.default_rng([seed, start])
        X = rng.normal(size=(m, d))
        z = 1.5 * X[:, 0] - X[:, 1] + 0.5 * X[:, 2] ** 2 - 0.5
        if regression:
            y = z + rng.normal(size=m)
        else:
            y = (rng.random(m) < 1.0 / (1.0 + np.exp(-z))).astype(np.int64)
        df = pd.DataFrame(X, columns=[f"x{j}" for j in range(d)])
        df["y"] = y
        yield df


def levels_of(tree):
    deepest = tree.get_max_level()
    return sorted({lv for lv in (0, 1, 2, deepest) if lv <= deepest})


def coreset_hashes(get, levels):
    out = {}
    for lv in levels:
        res = get(lv)
        ind, w = np.asarray(res["ind"]), np.asarray(res["w"], dtype=np.float64)
        out[f"level {lv}"] = f"{digest(ind, w)} ({len(ind)} rows)"
    return out


def run_service(what, n, n_jobs):
    from quilmarest.data.common import TargetField
    from quilmarest.services import CoresetTreeServiceDTC, CoresetTreeServiceDTR

    cls = CoresetTreeServiceDTR if what == "dtr" else CoresetTreeServiceDTC
    work = tempfile.mkdtemp(prefix="qm_hash_")
    try:
        s = cls(data_params={"target": TargetField("y")}, chunk_size=20_000,
                coreset_params={"random_state": 0}, working_directory=work)
        s.build_from_df(frames(n, 5, what == "dtr"), n_jobs=n_jobs, verbose=0)
        out = coreset_hashes(lambda lv: s.get_coreset(level=lv), levels_of(s.trees[0]))
        if what == "dtc":
            res = s.get_cleaning_samples(size=500)
            out["cleaning"] = digest(np.asarray(res["idx"]),
                                     np.asarray(res.get("importance", res.get("scores", [])),
                                                dtype=np.float64))
        # the same after 2,000 samples are removed (leaves and parents rebuilt), twice
        gone = np.random.default_rng(1).choice(n, 4_000, replace=False)
        for r in (1, 2):
            s.remove_samples(gone[(r - 1) * 2_000:r * 2_000])
            after = coreset_hashes(lambda lv: s.get_coreset(level=lv), levels_of(s.trees[0]))
            out.update({f"removed {r}x, {k}": v for k, v in after.items()})
        if hasattr(s, "_cleanup"):
            s._cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def run_kmeans(n, n_jobs):
    from quilmarest.core.coreset.kcentroid import CoresetKMeans
    from quilmarest.core.tree.tree import CoresetTree
    from quilmarest.data import DataManagerSqlite
    from quilmarest.data.common import Dataset

    work = tempfile.mkdtemp(prefix="qm_hash_km_")
    try:
        dm = DataManagerSqlite(working_directory=work, n_jobs=n_jobs)
        tree = CoresetTree(coreset_cls=CoresetKMeans, coreset_params={"random_state": 0},
                           chunk_size=20_000, data_manager=dm)

        def batches():
            for start in range(0, n, FRAME):
                m = min(FRAME, n - start)
                X = np.random.default_rng([0, start]).normal(size=(m, 10))
                yield Dataset(ind=np.arange(start, start + m), X=X)

        tree.build(batches())
        out = coreset_hashes(lambda lv: tree.get_coreset(level=lv), levels_of(tree))
        dm.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return out


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=1_000_000)
    p.add_argument("--jobs", default="1,8")
    p.add_argument("--what", default="dtc,dtr,kmeans")
    p.add_argument("--one", default=None)
    args = p.parse_args(sys.argv[1:] if argv is None else argv)
    if args.one:
        c = json.loads(args.one)
        warnings.filterwarnings("ignore")
        out = run_kmeans(c["n"], c["n_jobs"]) if c["what"] == "kmeans" else \
            run_service(c["what"], c["n"], c["n_jobs"])
        print(json.dumps(out))
        return
    for what in args.what.split(","):
        for j in (int(v) for v in args.jobs.split(",")):
            cfg = {"what": what, "n": args.rows, "n_jobs": j}
            try:
                res = measure(cfg, __file__)
            except RuntimeError as e:
                print(f"{what} n_jobs={j}: {e}", flush=True)
                continue
            print(f"{what} n_jobs={j} {args.rows:,} rows: "
                  + "; ".join(f"{k} {v}" for k, v in res.items()), flush=True)


if __name__ == "__main__":
    main()
