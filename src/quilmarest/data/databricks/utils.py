"""Local copies of Databricks query results."""

from pathlib import Path

PREFIX = "features"
TARGET_PREFIX = "target"


def _saving(stream, directory, prefix):
    for i, df in enumerate(stream):
        df.to_parquet(Path(directory) / f"{prefix}_chunk_{i}.parquet")
        yield df


def save_databricks_chunks(features, targets, directory):
    """The two streams, each chunk also written into `directory` as it passes."""
    Path(directory).mkdir(parents=True, exist_ok=True)
    return (_saving(features, directory, PREFIX),
            None if targets is None else _saving(targets, directory, TARGET_PREFIX))
