"""Shared data of the data-manager tests: a mixed frame and small builders."""

import numpy as np
import pandas as pd

COLORS = ["red", "green", "blue", "black"]


def mixed_frame(n=2000, seed=0, start="2024-01-01", colors=COLORS[:3]):
    """Numbers with gaps, text categories with gaps, booleans, a date column and a class
    target that depends on all of them."""
    rng = np.random.default_rng(seed)
    num = rng.normal(size=n)
    color = rng.choice(colors, size=n).astype(object)
    flag = rng.random(n) < 0.4
    df = pd.DataFrame({
        "num": num,
        "color": color,
        "flag": flag,
        "day": pd.date_range(start, periods=n, freq="h"),
    })
    df["y"] = ((num > 0) & flag | (color == colors[0])).astype(int)
    df.loc[rng.random(n) < 0.1, "num"] = np.nan
    df.loc[rng.random(n) < 0.05, "color"] = None
    return df
