"""Local copies of Databricks query results.

Every chunk of a query result is written as one parquet file, "<prefix>_chunk_<number>.parquet",
numbered from 0 with zero padding so that the files sort by name in the order they were
fetched. A copy appears only whole: chunks are written under a ".part" name and get their
final names once every stream of the build has ended, so a build that fails half-way leaves no
copy that a later build would take for the whole result.
"""

from pathlib import Path

PREFIX = "features"
TARGET_PREFIX = "target"
PART_SUFFIX = ".part"
# Digits of the chunk number: names sort in fetch order up to this many chunks.
CHUNK_DIGITS = 8


def chunk_file_name(prefix, number):
    return f"{prefix}_chunk_{number:0{CHUNK_DIGITS}d}.parquet"


def _require_parquet_engine():
    try:
        import pyarrow  # noqa: F401
    except ImportError as exc:
        raise ImportError("Saving a local copy of Databricks query results needs pyarrow. "
                          "Install it with: pip install pyarrow (or pip install "
                          "'quilmarest[databricks]')") from exc


class _LocalCopy:
    """The chunk files of one build; published when every stream has ended."""

    def __init__(self, directory, n_streams):
        self.directory = Path(directory)
        self.pending = n_streams
        self.written = []

    def write(self, df, prefix, number):
        final = self.directory / chunk_file_name(prefix, number)
        part = final.with_name(final.name + PART_SUFFIX)
        df.to_parquet(part)
        self.written.append((part, final))

    def stream_ended(self):
        self.pending -= 1
        if self.pending == 0:
            for part, final in self.written:
                part.replace(final)


def _saving(stream, copy, prefix, drain=None):
    number = 0
    for df in stream:
        copy.write(df, prefix, number)
        number += 1
        yield df
    if drain is not None:
        # The build pairs target chunks with feature chunks and stops with the features:
        # the target stream's remaining chunks are saved here so that it ends too.
        for _ in drain:
            pass
    copy.stream_ended()


def save_databricks_chunks(features, targets, directory):
    """The two streams, each chunk also saved into `directory` as it passes."""
    _require_parquet_engine()
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    for prefix in (PREFIX, TARGET_PREFIX):
        for stale in directory.glob(f"{prefix}_chunk_*.parquet{PART_SUFFIX}"):
            stale.unlink()
    copy = _LocalCopy(directory, 1 if targets is None else 2)
    saved_targets = None if targets is None else _saving(targets, copy, TARGET_PREFIX)
    return _saving(features, copy, PREFIX, drain=saved_targets), saved_targets
