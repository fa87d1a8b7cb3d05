"""Real data and cloud servers for the end-to-end service tests."""

import json
import socket
import uuid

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_cloud_config(path, sections):
    lines = []
    for section, values in sections.items():
        lines.append(f"[{section}]")
        lines += [f"{k} = {v}" for k, v in values.items()]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def s3_bucket(endpoint):
    """A fresh bucket on the moto server at `endpoint` (configuration already written)."""
    from quilmarest.data.storage.depot_s3 import StorageAWS

    storage = StorageAWS()
    bucket = "b-" + uuid.uuid4().hex[:12]
    storage.client.create_bucket(Bucket=bucket)
    return bucket


def gcs_credentials(path):
    path.write_text(json.dumps({
        "type": "authorized_user", "client_id": "id", "client_secret": "secret",
        "refresh_token": "refresh", "token": "token", "expiry": "2999-01-01T00:00:00Z"}))
    return path


def gcs_bucket():
    from quilmarest.data.storage.depot_gcs import StorageGCP

    storage = StorageGCP()
    bucket = "b-" + uuid.uuid4().hex[:12]
    storage.client.create_bucket(bucket)
    return bucket
