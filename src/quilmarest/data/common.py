"""data common helpers."""

import os
import pathlib
from dataclasses import dataclass, field
from typing import Any, Dict, List, NamedTuple, Optional


# What installs each optional library, by module name (the longest matching dotted prefix
# counts): the pip package(s) and the quilmarest extra that brings them, if any.
OPTIONAL_LIBRARIES = {
    "boto3": ("boto3", "aws"),
    "botocore": ("boto3", "aws"),
    "s3transfer": ("boto3", "aws"),
    "google": ("google-cloud-storage google-auth", "gcp"),
    "azure.storage.blob": ("azure-storage-blob", "azure"),
    "azure.storage.fileshare": ("azure-storage-file-share", "azure"),
    "azure": ("azure-storage-blob azure-storage-file-share", "azure"),
    "h5py": ("h5py", "hdf5"),
    "pyarrow": ("pyarrow", "parquet"),
    "databricks": ("databricks-sql-connector", "databricks"),
    "xgboost": ("xgboost", "xgboost"),
    "lightgbm": ("lightgbm", "lightgbm"),
    "catboost": ("catboost", None),
    "tensorflow_datasets": ("tensorflow-datasets", "tensorflow"),
    "tensorflow": ("tensorflow", None),
    "torch": ("torch", None),
}


def _library_of(exc):
    """(pip packages, extra) of the optional library whose import failed with `exc`, or
    None when it is not an optional library."""
    if not isinstance(exc, ImportError):
        return None
    name = getattr(exc, "name", None) or ""
    while name:
        if name in OPTIONAL_LIBRARIES:
            return OPTIONAL_LIBRARIES[name]
        name = name.rpartition(".")[0]
    return None


def _install_command(packages, extra):
    command = f"pip install {packages}"
    return f"{command} (or pip install 'quilmarest[{extra}]')" if extra else command


def install_hint(exc):
    """The install command for the optional library whose import failed with `exc`, or
    None when it is not an optional library."""
    library = _library_of(exc)
    return _install_command(*library) if library else None


def missing_library(exc, needed_by, packages=None):
    """The failed import `exc` of an optional library as an error of the same kind whose
    message says what needs the library (`needed_by`, such as "Amazon S3 paths need") and how
    to install it; the caller raises it from `exc`. `packages` names the pip packages when
    they are narrower than the library's own entry. Any other error is returned as it is."""
    library = _library_of(exc)
    if library is None:
        return exc
    packages = packages or library[0]
    kind = type(exc) if type(exc) in (ImportError, ModuleNotFoundError) else ImportError
    return kind(f"{needed_by} {' and '.join(packages.split())} ({exc}). Install it with: "
                f"{_install_command(packages, library[1])}", name=exc.name, path=exc.path)


def add_install_hint(exc):
    """Adds the install command to a failed import of an optional library, as a note (the
    message stays as it was); an error whose message already tells it is left alone."""
    hint = install_hint(exc)
    if not hint or "Install it with:" in str(exc):
        return exc
    note = f"{exc.name} is an optional library of quilmarest; install it with: {hint}"
    if hasattr(exc, "add_note") and note not in getattr(exc, "__notes__", ()):
        exc.add_note(note)
    return exc


def absolute_path(path):
    """A path the user gave (a file or directory), made absolute and normal once: what it
    names stays where it is when the process changes its current directory. None and "" are
    returned as they are, a pathlib path stays one."""
    if not path:
        return path
    absolute = os.path.abspath(path)
    return type(path)(absolute) if isinstance(path, pathlib.PurePath) else absolute


class Dataset(NamedTuple):
    """One batch of samples; every field is row-aligned with `ind` or None."""

    ind: Any = None
    X: Any = None
    y: Any = None
    sample_weight: Any = None
    props: Any = None
    orig: Any = None
    orig_target: Any = None


@dataclass
class FeatureField:
    """One feature column of the data schema, declared in `DataParams.features`.

    Parameters
    ----------
    name : str
        The column's name in the data frames (or, on the array road, the name given to the
        column at that position).
    dtype : str, default=None
        The column's kind as a pandas dtype text: "float64" (or any number type) for
        numbers, "bool", "datetime64[ns]", or "object", "string" or "category" for text
        categories. None: the kind is taken from the data (pandas' dtype where it says
        text, bool or date-time, else the values of the first batch that holds any).
    categorical : bool, default=False
        True: the column holds categories, whatever its values look like (zip codes, codes
        given as numbers). Categories seen in fewer than 1% of the rows are folded into one
        "<name>_other" column for training, at most 100 columns per feature.

    Examples
    --------
    >>> DataParams(target="label", features=[FeatureField("zip", categorical=True), "age"])
    ... # doctest: +SKIP
    """

    name: str
    dtype: Optional[str] = None
    categorical: bool = False


@dataclass
class DataParams:
    """Data schema and preprocessing settings of a data manager; a service takes them as
    `data_params`, as this record or a dictionary of its fields.

    Parameters
    ----------
    features : list of FeatureField, names or dictionaries, default=[]
        The feature columns. Empty: every column of the first batch except the target,
        index and sequence columns, each with the kind taken from the data. Given: these
        columns only, in this order, with their declared kinds; other columns of a frame
        are left out (with a warning naming them). A plain name keeps the kind taken from
        the data.
    target : TargetField, name or dictionary, default=None
        The target column of the frames (supervised services); None: the targets come
        separately (`build(X, y)`, `build_from_df(frames, target_frames)`).
    index : IndexField, name or dictionary, default=None
        The column holding the sample ids. None: samples are numbered by their position
        across batches (0, 1, 2, ...), whatever the frames' index.
    seq_column : dict or name, default=None
        The sequence column (such as a date) with its settings: "name", "granularity",
        "datetime_format", "chunk_by".
    drop_rows_below : float, default=None
        A row whose share of present feature values is below this is dropped from training
        data (None: never).
    drop_cols_above : float, default=None
        A column whose share of missing values is above this is dropped (None: never).
    save_orig : bool, default=False
        Keep the raw rows beside the preprocessed ones (for
        `get_coreset(preprocessing_stage="original")`).
    cat_encoding_method : str, default=None
        How categorical features are encoded for training: "OHE" (one-hot, the default) or
        "NOTHING" (codes as numbers).

    Examples
    --------
    >>> DataParams(target=TargetField("label"), index=IndexField("id"),
    ...            features=[FeatureField("zip", categorical=True), "age", "city"])
    ... # doctest: +SKIP
    """

    features: List[FeatureField] = field(default_factory=list)
    target: Optional[str] = None
    index: Optional[str] = None
    seq_column: Optional[Any] = None
    # A row whose share of present feature values is below this is dropped (None: never).
    drop_rows_below: Optional[float] = None
    # A column whose share of missing values is above this is dropped (None: never).
    drop_cols_above: Optional[float] = None
    # Keep the raw rows beside the preprocessed ones.
    save_orig: bool = False
    # How categorical features are encoded (CategoricalEncoding; None: the default).
    cat_encoding_method: Optional[str] = None

    def __post_init__(self):
        # Nested settings given as dictionaries (or plain names) become their records.
        self.target = _record("target", self.target, lambda: TargetField)
        self.index = _record("index", self.index, lambda: IndexField)
        features = self.features
        if features is None:
            features = []
        elif isinstance(features, (str, dict, FeatureField)):
            features = [features]
        self.features = [f if isinstance(f, FeatureField) else
                         FeatureField(f) if isinstance(f, str) else
                         _record("features", f, lambda: FeatureField, keep_text=False)
                         for f in features]
        self.seq_column = _seq_settings(self.seq_column)

    # Mapping access to the fields, for callers that treat the parameters as a dictionary.
    def get(self, key, default=None):
        return getattr(self, key, default) if key in self.__dataclass_fields__ else default

    def __getitem__(self, key):
        if key not in self.__dataclass_fields__:
            raise KeyError(key)
        return getattr(self, key)

    def __setitem__(self, key, value):
        if key not in self.__dataclass_fields__:
            raise KeyError(key)
        setattr(self, key, value)


def _record(what, value, cls_of, keep_text=True):
    """A nested data parameter as its record: a record stays, a dictionary becomes one (its
    keys must be the record's fields); with `keep_text`, a plain name stays as it is."""
    cls = cls_of()
    if value is None or isinstance(value, cls) or (keep_text and not isinstance(value, dict)):
        return value
    if not isinstance(value, dict):
        raise TypeError(f"data_params {what!r}: expected a {cls.__name__} or a dictionary of its "
                        f"fields, got {type(value).__name__}")
    known = list(cls.__dataclass_fields__)
    unknown = [k for k in value if k not in known]
    if unknown or "name" not in value:
        raise ValueError(f"data_params {what!r}: {value!r} must hold 'name' and only the keys "
                         f"{known}" + (f" (unknown: {unknown})" if unknown else ""))
    return cls(**value)


SEQ_COLUMN_KEYS = ("name", "column", "id", "granularity", "datetime_format", "chunk_by")


def _seq_settings(value):
    """The sequence-column settings as a dictionary: a column name becomes {"name": name}."""
    if value is None or (isinstance(value, dict) and not value):
        return value
    if isinstance(value, (str, int)) and not isinstance(value, bool):
        return {"name": value}
    if not isinstance(value, dict):
        raise TypeError("data_params 'seq_column': expected a dictionary (keys "
                        f"{list(SEQ_COLUMN_KEYS)}) or a column name, got {type(value).__name__}")
    unknown = [k for k in value if k not in SEQ_COLUMN_KEYS]
    if unknown:
        raise ValueError(f"data_params 'seq_column': unknown key(s) {unknown}; accepted: "
                         f"{list(SEQ_COLUMN_KEYS)}")
    return value


@dataclass
class DataParamsInternal:
    """Settings derived from the data while it is read."""

    categorical_features_: List[Any] = field(default_factory=list)
    array_features_: List[Any] = field(default_factory=list)
    # Per-feature replacement of missing values: mapping name -> value, a sequence aligned
    # with the features, a scalar, or None for the column mean.
    aggregated_missing_replacements: Any = None
    seq_datetime_format: Optional[str] = None
    last_fit_preprocessing_stage: Optional[Dict[str, Any]] = None
    y_mixed_types: bool = False
    # Sequence value of the latest build under 'every_build' chunking.
    seq_every_build: Any = None
    bool_features_: Optional[List[int]] = None
    # Frequency of the sequence column (a pandas offset alias), when it has one.
    seq_granularity_: Any = None
    # False when the first batch's columns made the features (a later batch may then bring no
    # other column); True when the data parameters declared them; None when not known.
    features_declared_: Optional[bool] = None


import re as _re
from dataclasses import asdict as _asdict
from dataclasses import dataclass as _dataclass
from typing import List as _List
from typing import Optional as _Optional
from typing import Union as _Union

# ---------------------------------------------------------------- SQL schema records


def validate_sql_name(name, what="name"):
    """Check a table or column name before it reaches SQL text (where it is quoted)."""
    if not isinstance(name, str) or not name or "\x00" in name:
        raise ValueError(f"Invalid SQL {what}: {name!r}")
    # Table names also end up unquoted in pandas' key constraint names.
    if what == "table name" and (not _re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name)
                                 or name.lower().startswith("sqlite_")):
        raise ValueError(f"Invalid SQL {what}: {name!r}")
    return name


def quote_sql_name(name):
    """`name` as a double-quoted SQL identifier."""
    return '"' + validate_sql_name(name).replace('"', '""') + '"'


@_dataclass
class DMColumnSchema:
    """One column of a data-manager table; `role` is index, feature, target or prop.
    `name`: text, or the number or boolean that names a raw column of the user's (which an
    SQL table keeps under `stored_name`). `stored_name`: the column's name in an SQL table when
    it is not `name` (SQL takes names that differ only in case for one, and has no names other
    than text). `span`: for a raw column of an integer type, the lowest and highest integers
    it was given (what a wider type it takes must hold); None where they are not known.
    `own_datetime_text`: for a raw column, True where every text in it of the form the raw rows
    keep date-times in is a date-time kept so (no text given in it had that form), False where
    one given had it, None where it is not known (columns of earlier releases).
    `datetime_zone`: for a raw column, the name of the time zone that every date-time of a zone
    it was given had ("Europe/Paris"), False where they had different zones or one that pandas
    does not know by a name (a fixed UTC offset), None where it was given none (or where it is
    not known: columns of earlier releases).
    `lossless`: for a raw column, True where its values are stored in the form that keeps
    each exactly (see `quilmarest.data._raw`); None for columns of earlier releases.
    `plain`: for a lossless raw column, what it keeps as the store's own numbers since its
    first batch ("bool", or a duration type such as "timedelta64[s]"; see
    `quilmarest.data._raw.plain_kind`); None where it keeps them in their own form.
    `gap`: for a lossless raw column, the gap its stored gaps stand for, that of its first
    batch's type ("nan", "nat", "na" for `pd.NA`; see `quilmarest.data._raw.gap_kind`); None
    for None (a later batch's gaps of another kind are kept in their own form where its type
    does not make them alike).
    `marks_all`: for a raw column of an earlier release that took rows of this release (each
    of whose values is written in its own form, `quilmarest.data._raw.every_value_marked`),
    the type its earlier rows were stored under; None where it took none.
    `sent_dtype`: for a raw column, the type it was sent in where the type of its values says
    less (a category's categories and order, a pyarrow type), as the JSON text
    `quilmarest.data._sent` writes; None where there is none."""

    name: str
    dtype: _Optional[str] = None
    role: _Optional[str] = None
    stored_name: _Optional[str] = None
    span: _Optional[_List[int]] = None
    own_datetime_text: _Optional[bool] = None
    datetime_zone: _Optional[_Union[str, bool]] = None
    lossless: _Optional[bool] = None
    plain: _Optional[str] = None
    gap: _Optional[str] = None
    marks_all: _Optional[str] = None
    sent_dtype: _Optional[str] = None

    def __post_init__(self):
        if not isinstance(self.name, (int, float)):
            validate_sql_name(self.name, "column name")
        if self.stored_name is not None:
            validate_sql_name(self.stored_name, "column name")


@_dataclass
class DMTableSchema:
    """A data-manager table: its name, its columns in order and (raw data) its index column."""

    table_name: str
    columns: _Optional[_List[DMColumnSchema]] = None
    index_col: _Optional[str] = None

    def __post_init__(self):
        validate_sql_name(self.table_name, "table name")
        if self.columns is not None:
            self.columns = [c if isinstance(c, DMColumnSchema) else
                            DMColumnSchema(**c) if isinstance(c, dict) else DMColumnSchema(c)
                            for c in self.columns]
        if self.index_col is not None:
            validate_sql_name(self.index_col, "column name")


def _target_apart(columns):
    """A raw target column named like a feature (laid out so by earlier releases) takes the
    first of "<name>_2", "<name>_3", ... no other column has, as the raw rows show it."""
    from quilmarest.data._prep import free_name

    features = [c.name for c in columns if c.role == "feature"]
    for c in columns:
        if c.role == "target" and c.name in features:
            c.name = free_name(c.name, [o.name for o in columns if o is not c])


def _table(value, default_name):
    if value is None:
        return DMTableSchema(default_name)
    if isinstance(value, dict):
        return DMTableSchema(**value)
    return value


@_dataclass
class DMSchemaSql:
    """Schema of an SQL data manager: the samples table, the raw-data table, `save_orig`."""

    dataset_schema: _Optional[DMTableSchema] = None
    data_schema: _Optional[DMTableSchema] = None
    save_orig: bool = False
    # The data parameters of the manager, as plain dictionaries (filled when it is saved).
    data_params: _Optional[dict] = None
    data_params_internal: _Optional[dict] = None

    def __post_init__(self):
        self.dataset_schema = _table(self.dataset_schema, "samples")
        self.data_schema = _table(self.data_schema, "orig_data")
        _target_apart(self.data_schema.columns or [])
        if self.data_schema.index_col is None:
            self.data_schema.index_col = "index"

    def to_dict(self):
        out = _asdict(self)
        # a column kept under its own name, without a span or a record of its date-times'
        # text and time zone, is written as earlier releases wrote it
        for table in (out["dataset_schema"], out["data_schema"]):
            for c in (table or {}).get("columns") or ():
                for key in ("stored_name", "span", "own_datetime_text", "datetime_zone",
                            "lossless", "plain", "gap", "marks_all", "sent_dtype"):
                    if isinstance(c, dict) and c.get(key) is None:
                        c.pop(key, None)
        return out


def _ids_apart(table):
    """A raw column SQL takes for the ids' column `index_col` (a save of an earlier release
    wrote the ids over a column of the user's named so: the ids stay there) is kept under a
    free name of its own."""
    from quilmarest.data._prep import free_name, sql_name

    columns = table.columns or []
    taken = [n for c in columns for n in (c.name, c.stored_name) if n is not None]
    taken.append(table.index_col)
    for c in columns:
        if sql_name(c.stored_name or c.name) == sql_name(table.index_col):
            c.stored_name = free_name(str(c.name), taken, sql=True)
            taken.append(c.stored_name)


@_dataclass
class DMSchemaSqlite(DMSchemaSql):
    """Schema of a SQLite data manager: in one in-memory database or in the file `db_file`."""

    in_memory: bool = False
    db_file: _Optional[str] = None

    def __post_init__(self):
        super().__post_init__()
        _ids_apart(self.data_schema)


@dataclass
class TargetField:
    """The target column of the data, declared as `DataParams.target`.

    Parameters
    ----------
    name : str, default=None
        The column's name in the data frames (a position on the tensor roads).
    dtype : str, default=None
        The targets' dtype; None: taken from the first batch (filled in then).
    """

    name: Optional[str] = None
    dtype: Optional[Any] = None


@dataclass
class IndexField:
    """The column holding the sample ids, declared as `DataParams.index`.

    Parameters
    ----------
    name : str, default=None
        The column's name in the data frames. Its values (integers or text, unique across
        every build) become the sample ids that coresets ("ind") and cleaning results
        ("idx") name, and that `remove_samples` and the update operations take. To use a
        frame's index, make it a column first: `df.reset_index()` (the column is named
        after the index, "index" when it has no name).
    """

    name: Optional[str] = None
