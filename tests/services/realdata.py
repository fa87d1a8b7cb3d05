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


def total(heads):
    """Rows the heads of a tree represent (per-class maps summed)."""
    return sum(sum(v.values()) if isinstance(v, dict) else v for v in heads.values())
