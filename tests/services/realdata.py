"""Real data for the end-to-end service tests."""

import numpy as np
import pandas as pd

from quilmarest.data.common import TargetField


def frame(n=1200, seed=0):
    """Numeric columns with missing values, a text category, a date column and a target that
    depends on the category."""
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({
        "a": rng.normal(size=n),
        "b": rng.normal(size=n),
        "colour": rng.choice(["red", "green", "blue"], size=n),
        "day": pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(n) // 100, unit="D"),
    })
    df.loc[rng.choice(n, n // 20, replace=False), "a"] = np.nan
    df["y"] = ((df["b"] > 0) ^ (df["colour"] == "red")).astype(int)
    return df


def dtc_kwargs(tmp_path, **kw):
    kw.setdefault("data_params", {"target": TargetField("y")})
    kw.setdefault("data_tuning_params", {"coreset_size": [60]})
    kw.setdefault("chunk_size", 200)
    kw.setdefault("coreset_params", {"random_state": 0})
    kw.setdefault("working_directory", str(tmp_path / "work"))
    return kw


def make(cls, manager, tmp_path, made_services, **kw):
    """A service of class `cls` of two trees on the test frame's defaults, kept in
    `made_services`; "memory" gives it an in-memory data manager, any other name the default
    one of the run."""
    from quilmarest.data import DataManagerMemory

    kw = dtc_kwargs(tmp_path, optimized_for=["training", "cleaning"], **kw)
    if manager == "memory":
        kw["data_manager"] = DataManagerMemory()
    s = cls(**kw)
    made_services.append(s)
    return s


def reloaded(s, tmp_path, made_services):
    """`s` saved and loaded again (kept in `made_services`)."""
    loaded = type(s).load(s.save(str(tmp_path / f"save{len(made_services)}")))
    made_services.append(loaded)
    return loaded


def total(heads):
    """Rows the heads of a tree represent (per-class maps summed)."""
    return sum(sum(v.values()) if isinstance(v, dict) else v for v in heads.values())


def check_estimator(s, cls, new, tmp_path):
    """The service's estimator scores and levels new rows (`new`, raw, with its target "y")
    and comes back from its files as the same class with the same scores; returns the loaded
    preprocessing data."""
    estimator = s.get_estimator()
    assert type(estimator) is cls
    X = np.asarray(s.auto_preprocessing(new.drop(columns=["y"])), dtype=float)
    y = new["y"].to_numpy()
    scores = estimator.estimate(X, y)
    assert scores.shape == (len(new),) and np.isfinite(scores).all() and (scores > 0).all()
    levels = estimator.predict(X, y)
    assert ((levels >= 0) & (levels <= 5)).all()
    saved, _, est_path, prep_path = s.save_estimator(str(tmp_path / "est"), return_filepaths=True)
    loaded, prep = s.load_estimator(est_path, prep_path)
    assert type(loaded) is cls
    np.testing.assert_allclose(loaded.estimate(X, y), saved.estimate(X, y))
    return estimator, prep
