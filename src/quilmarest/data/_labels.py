"""Class labels: the rules a data manager's targets follow.

`ClassLabelsMixin` checks new targets against those taken in before (their kind, integer classes
in a type that holds them all, labels the store could not tell apart), records what it learned
in the encoding state's target record and gives stored targets back as the user gave them.
"""

import numpy as np
import pandas as pd

from quilmarest.core.numpy_extra import holding_type, not_held_exactly
from quilmarest.data import _tagged
from quilmarest.data._prep import check_target, json_scalar, label_pairs, same_label
from quilmarest.data.common import DMSchemaSqlite, TargetField


class ClassLabelsMixin:
    """The class-label rules of `DataManagerBase` (its `_prep.target` record, `is_classification`
    and `schema`)."""

    def _taken_in_targets(self, ds):
        """Rows read back with their targets as a build takes them in now: integer classes in
        the type that holds them and the classes (SQLite keeps them as int64; saves of an
        earlier release may hold them as floats), and boolean targets a store of an earlier
        release kept as objects (Python's and NumPy's booleans as text and bytes side by side)
        as booleans; other rows as they are."""
        y = None if ds is None else ds.y
        if y is None or getattr(y, "dtype", None) is None or not len(y):
            return ds
        if y.dtype.kind in "iuf":
            got = self._read_classes(y)
            return ds if got is y else ds._replace(y=got)
        if y.dtype.kind not in "OUS":
            return ds
        target = self._prep.target or {}
        if target.get("mixed") or (target.get("kind") or _dtype_kind(target.get("dtype"))) \
                != "booleans":
            return ds
        got = _stored_booleans(np.asarray(y))
        return ds if got is y or got.dtype.kind != "b" else ds._replace(y=got)

    def _read_classes(self, y):
        """Integer classes read back from a store, in the classes' type (`holding_type`, by
        the classes held: SQLite keeps them as int64, a column or chunk may keep a type of
        earlier batches); floats of a save of an earlier release as the integers they stand
        for where each does (whole, within +-2**53). Other targets as they are."""
        dtype = self._classes_type()
        if dtype is None or y.dtype == dtype:
            return y
        ints = y
        if y.dtype.kind == "f":
            if not (np.isfinite(y).all() and (y == np.round(y)).all()
                    and (np.abs(y) <= 2.0 ** 53).all()):
                return y
            ints = y.astype(np.int64)
        wide = holding_type(dtype, ints, held=self._held_classes())
        return y if wide is None else ints.astype(wide)

    def _checked_new_targets(self, y):
        """New targets as they are stored, refused when a build would refuse them (complex,
        infinite or missing values, another kind than the targets taken in before) or when
        they are no classes of integer targets."""
        shape = np.shape(y)
        if len(shape) > 1 and int(np.prod(shape[1:])) != 1:
            raise ValueError(f"replace: y must hold one target per sample id, got shape {shape}")
        checked, _, _ = self._check_target(y)
        return self.as_stored_classes(np.asarray(checked)).reshape(shape)

    def refuse_fractional_classes(self, y):
        """Refuses new targets that are not whole numbers (2.5) where the classes are
        integers."""
        stored = self._prep.target or {}
        try:
            dtype = np.dtype(stored.get("dtype"))
        except TypeError:
            return
        if self.is_classification and dtype.kind in "iu" and y.dtype.kind == "f":
            self._refuse_fractions(y, dtype, stored.get("name", "y"))

    @staticmethod
    def _refuse_fractions(y, dtype, column):
        fractional = y != np.round(y)
        if fractional.any():
            raise ValueError(
                f"The classes of the target column {column!r} are integers ({dtype}), and "
                f"the new targets hold {_show_labels(y[fractional])}, which are not whole "
                f"numbers; give integer classes.")

    def _classes_type(self):
        """The type of integer classes: one that holds every class taken in (widened by
        `holding_type`, by the classes held, as batches and target updates bring classes it
        cannot hold); None where the targets are no integer classes."""
        stored = self._prep.target or {}
        if not self.is_classification or stored.get("mixed"):
            return None
        try:
            dtype = np.dtype(stored.get("dtype"))
        except TypeError:
            return None
        return dtype if dtype.kind in "iu" else None

    def _held_classes(self):
        """(lowest, highest) of the integer classes taken in, as recorded beside their type;
        for a save of an earlier release, which kept no such record, those of the classes its
        stored and chunked rows were recorded under; None where not known (the type's whole
        range counts then)."""
        target = self._prep.target or {}
        span = target.get("classes")
        if span is not None:
            return int(span[0]), int(span[1])
        # the chunks' record of classes: the labels of every row saved (one per class)
        labels = list(getattr(self, "_class_labels", None) or [])
        ints = [int(v) for v in labels if isinstance(v, (int, np.integer, float, np.floating))
                and not isinstance(v, (bool, np.bool_)) and float(v).is_integer()]
        if not ints or len(ints) != len(labels):
            return None
        return min(ints), max(ints)

    def _record_classes(self, y, held=None):
        """Records the integer classes of new targets (`y`, as stored) beside those `held`
        before ((lowest, highest); None for none)."""
        arr = None if y is None else np.asarray(y)
        if self._classes_type() is None or arr is None or arr.dtype.kind not in "iu" or \
                not arr.size:
            return
        lo, hi = int(arr.min()), int(arr.max())
        if held is not None:
            lo, hi = min(lo, held[0]), max(hi, held[1])
        self._prep.target["classes"] = [lo, hi]

    def as_stored_classes(self, y):
        """New checked targets of integer classes as integers (2.0 is the class 2), in the type
        that holds them and the classes held (`holding_type`: the classes' type, or where it
        cannot hold them the narrowest one as wide that does: 300 on int8 classes is a new
        class, -1 on uint64 classes 0 .. 2 makes them int64); refused, naming the column and
        the values, when they hold values that are not whole numbers (2.5) or that no integer
        type holds beside the classes (nothing is kept then). Other targets come back as they
        are."""
        dtype = self._classes_type()
        if dtype is None:
            self._refuse_inexact_float_classes(y)
        if dtype is None or y.dtype.kind not in "iuf" or not y.size:
            return y
        column = (self._prep.target or {}).get("name", "y")
        ints = y
        if y.dtype.kind == "f":
            self._refuse_fractions(y, dtype, column)
            # whole numbers within +-2**53 (a float beyond is refused as a class before)
            ints = y.astype(np.int64)
        held = self._held_classes()
        wide = holding_type(dtype, ints, held=held)
        outside = None
        if wide is None:
            outside = self._beyond_classes(ints, dtype, held)
        elif wide == np.uint64 and self._targets_signed_64():
            outside = ints > np.iinfo(np.int64).max
        if outside is not None and outside.any():
            raise ValueError(
                f"The classes of the target column {column!r} are integers "
                f"{self._classes_text(dtype, held)}, and the new targets hold "
                f"{_show_labels(y[outside])}, which {self._int_range_text()}; give classes "
                f"within that range.")
        return ints.astype(wide, copy=False)

    @staticmethod
    def _beyond_classes(ints, dtype, held):
        """Mask of the new classes `ints` that no integer type holds beside the classes held:
        those on the other side of 0 than the classes' extreme (below 0 beside 2**63 and
        above, or the reverse); those past the classes' type where the classes are not known."""
        if held is None:
            info = np.iinfo(dtype)
            return (ints < int(info.min)) | (ints > int(info.max))
        if held[1] > np.iinfo(np.int64).max:
            return ints < 0
        if held[0] < 0:
            return ints > np.iinfo(np.int64).max
        # every class held fits int64 and uint64: new values of both sides are to blame
        return (ints < 0) | (ints > np.iinfo(np.int64).max)

    @staticmethod
    def _classes_text(dtype, held):
        return f"({dtype})" if held is None else f"({dtype}) from {held[0]} to {held[1]}"

    def _refuse_inexact_classes(self, y):
        """Refuses a batch holding fractions where the integer classes held are not all kept
        exactly by the floating-point type they would take (2**64-1 in float64), naming the
        column and the values; nothing is stored then."""
        dtype = self._classes_type()
        held = self._held_classes()
        if holding_type(dtype, y, held=held) is not None:
            return
        floats = np.result_type(dtype, y.dtype)
        exact = 2 ** (np.finfo(floats).nmant + 1)
        column = (self._prep.target or {}).get("name", "y")
        fractional = y != np.round(y)
        raise ValueError(
            f"The classes of the target column {column!r} are integers "
            f"{self._classes_text(dtype, held)}, and the new targets hold "
            f"{_show_labels(y[fractional])}, which are not whole numbers: beside them the "
            f"classes would be {floats} numbers, which cannot keep every class apart (beyond "
            f"+-2**{exact.bit_length() - 1}); give integer classes.")

    def _float_classes_type(self):
        """The type of classes that are floating-point numbers; None where the targets are
        no such classes."""
        target = self._prep.target
        if target is None or not self.is_classification or target.get("mixed") or \
                target.get("dtype") is None:
            return None
        try:
            dtype = np.dtype(target.get("dtype"))
        except TypeError:
            return None
        return dtype if dtype.kind == "f" else None

    def _refuse_inexact_float_classes(self, y):
        """Refuses integer targets that the floating-point type the classes take beside them
        does not hold exactly (`holding_type`, `not_held_exactly`: 2**53+1 beside float64
        classes, which would be the class 2**53), naming the column and the values; nothing
        is kept then. Integers kept as objects (Python's beyond 64 bits, or spanning both
        64-bit types) count in the floats that 64-bit integers take."""
        dtype, y = self._float_classes_type(), np.asarray(y)
        if dtype is None or y.dtype.kind not in "iuO":
            return
        if y.dtype.kind == "O":
            if not len(y) or pd.api.types.infer_dtype(y, skipna=False) != "integer":
                return
            floats = np.result_type(dtype, np.int64)
        elif holding_type(dtype, y) is not None:
            return
        else:
            floats = np.result_type(dtype, y.dtype)
        off = not_held_exactly(floats, y)
        if off.any():
            raise ValueError(
                f"The classes of the target column {self._prep.target.get('name', 'y')!r} "
                f"are floating-point numbers ({dtype}), and the new targets hold "
                f"{_show_labels(y[off])}, {_not_held_text(floats)}")

    def _refuse_float_classes_beyond_64(self, arr):
        """Refuses integers no 64-bit type holds (Python's, beyond -2**63 .. 2**64-1, or
        spanning both ends: kept as objects) as new targets of classes that are floats, naming
        the column and the values; those the floats would not hold exactly as such (the rule
        of `_refuse_inexact_float_classes`). Nothing is stored then."""
        dtype = self._float_classes_type()
        if dtype is None or arr.dtype.kind != "O" or not len(arr) or \
                pd.api.types.infer_dtype(arr, skipna=False) != "integer":
            return
        self._refuse_inexact_float_classes(arr)
        # the error's road only: the values past 64 bits, else those spanning both ends
        outside = ((arr < -(2 ** 63)) | (arr > 2 ** 64 - 1)).astype(bool)
        raise ValueError(
            f"The classes of the target column {self._prep.target.get('name', 'y')!r} are "
            f"floating-point numbers ({dtype}), and the new targets hold "
            f"{_show_labels(arr[outside] if outside.any() else arr)}, integers that no 64-bit "
            f"integer type holds (from -2**63 to 2**64-1, not both below 0 and at or above "
            f"2**63), which such classes do not take; give classes within that range.")

    def _refuse_rounded_labels(self, given):
        """Refuses labels given as objects, integers beside fractions (2**53+1 beside 0.5,
        Python's or NumPy's), whose integers the floats they are taken as would not hold
        exactly (`not_held_exactly`), naming the column and the values; nothing is kept then."""
        target = self._prep.target
        if target is None or target.get("mixed") or not self.is_classification or \
                (target.get("kind") or _dtype_kind(target.get("dtype"))) != "numbers":
            return
        given = given.ravel()
        if pd.api.types.infer_dtype(given, skipna=False) != "mixed-integer-float":
            return
        floats = pd.to_numeric(pd.Series(given, dtype=object), errors="coerce").to_numpy()
        if floats.dtype.kind != "f":
            return
        changed = not_held_exactly(floats.dtype, given)
        if changed.any():
            raise ValueError(
                f"The target column {target.get('name', 'y')!r} holds "
                f"{_show_labels(given[changed])} beside values that are not whole numbers, "
                f"which make the classes floating-point numbers ({floats.dtype}): "
                f"{_not_held_text(floats.dtype)}")

    def _batch_classes(self, y, dtype):
        """(targets, dtype text) of a later batch whose targets are integer classes, as
        `as_stored_classes` keeps them (whole numbers in the type that holds them and the
        classes; refused where none does). A batch holding fractions keeps them where the
        classes become floats that hold each class exactly (0.5 beside int8 classes); it is
        refused where they do not (0.5 beside 2**64-1)."""
        if y is None:
            return y, dtype
        if self._classes_type() is None:
            self._refuse_inexact_float_classes(np.asarray(y))
            return y, dtype
        arr = np.asarray(y)
        if arr.dtype.kind == "f" and (arr != np.round(arr)).any():
            self._refuse_inexact_classes(arr)
            return y, dtype
        arr = self.as_stored_classes(arr)
        return arr, (str(arr.dtype) if arr.dtype.kind in "iuf" else dtype)

    def _widen_classes(self, new_type, y=None):
        """Records that the classes' type now holds the new targets `y` of type `new_type`
        too (targets of integer classes as `as_stored_classes` keeps them, in the classes'
        type widened by the classes held; a fraction makes them floats)."""
        target = self._prep.target
        if target is None or not self.is_classification or target.get("mixed"):
            return
        try:
            dtype, new_type = np.dtype(target.get("dtype")), np.dtype(new_type)
        except TypeError:
            return
        if dtype.kind not in "iuf" or new_type.kind not in "iuf":
            return
        held = self._held_classes()
        if held is None and dtype.kind in "iu":
            # classes of a save of an earlier release not known: the type's whole range
            held = int(np.iinfo(dtype).min), int(np.iinfo(dtype).max)
        # by the values: integers beside integers or floats (those floats hold exactly)
        values = y is not None and np.asarray(y).dtype.kind in "iu"
        wide = holding_type(dtype, np.asarray(y) if values else new_type, held=held)
        if wide is not None and wide != dtype:
            target["dtype"] = str(wide)
        self._record_classes(y, held)

    def _refuse_ints_beyond_64(self, arr):
        """Refuses integers no 64-bit type holds (Python's, beyond -2**63 .. 2**64-1, or
        spanning both ends) as new targets of integer classes, naming the column and the
        values: nothing is stored then."""
        dtype = self._classes_type()
        if dtype is None or arr.dtype.kind != "O" or not len(arr) or \
                pd.api.types.infer_dtype(arr, skipna=False) != "integer":
            return
        held = self._held_classes()
        # the error's road only: the values to blame, for the message (past 64 bits, or on
        # the side of 0 no integer type holds beside the classes; past int64 in SQLite)
        values = arr.tolist()
        lo, hi = (-(2 ** 63), 2 ** 63 - 1) if self._targets_signed_64() else (-(2 ** 63),
                                                                               2 ** 64 - 1)
        outside = np.array([not lo <= v <= hi for v in values], dtype=bool)
        if not self._targets_signed_64():
            inside = np.array([0 if o else v for v, o in zip(values, outside)], dtype=object)
            outside |= self._beyond_classes(inside, dtype, held).astype(bool)
        column = (self._prep.target or {}).get("name", "y")
        raise ValueError(
            f"The classes of the target column {column!r} are integers "
            f"{self._classes_text(dtype, held)}, and the new targets hold "
            f"{_show_labels(arr[outside] if outside.any() else arr)}, which "
            f"{self._int_range_text()}; give classes within that range.")

    def _targets_signed_64(self):
        """Whether the store keeps integer targets as signed 64-bit integers (SQLite)."""
        return isinstance(self.schema, DMSchemaSqlite)

    def _int_range_text(self):
        return ("do not fit in the signed 64-bit integers this store keeps"
                if self._targets_signed_64() else
                "no integer type holds beside the classes (from -2**63 to 2**64-1, not both "
                "below 0 and at or above 2**63)")

    def _refuse_unstorable_classes(self, y, column):
        """Refuses integer class labels at or above 2**63 where the store keeps signed
        64-bit integers; nothing is stored then."""
        arr = np.asarray(y)
        if not self.is_classification or arr.dtype != np.uint64 or not arr.size or \
                not self._targets_signed_64():
            return
        outside = arr > np.iinfo(np.int64).max
        if outside.any():
            raise ValueError(
                f"The target column {column!r} holds {_show_labels(arr[outside])}: classes "
                f"at or above 2**63, which the signed 64-bit integers of this store (SQLite) "
                f"cannot hold; give smaller class labels, or use the in-memory or HDF5 data "
                f"manager.")

    def _commit_target(self, target_label, dtype, mixed, kind=None, labels=None, y=None):
        if dtype is None:
            return
        if self._prep.target is None:
            self._prep.target = {"name": json_scalar(target_label), "dtype": dtype, "mixed": mixed,
                                 "kind": kind}
            self._record_classes(y)
        else:
            self._widen_classes(dtype, y)
        self._record_labels(labels, mixed, dtype)

    def _record_labels(self, labels, mixed, dtype="object"):
        """Records new (stored text, label) pairs of checked targets, and that the targets
        hold labels of mixed types."""
        target = self._prep.target
        target["mixed"] = bool(target.get("mixed") or mixed)
        if labels:
            target.setdefault("labels", {}).update(labels)
        if mixed:
            self.data_params_internal.y_mixed_types = True
        field = self.data_params.target
        if isinstance(field, TargetField) and field.dtype is None:
            field.dtype = "object" if target["mixed"] else dtype

    def _batch_labels(self, given, y, mixed, column):
        """The labels of checked text targets (or targets of mixed types) not recorded yet,
        as (stored text, label as given) pairs; None for other targets. Two labels the store
        cannot tell apart are refused: labels of one text (7 and '7'), and equal values of
        different types (1, 1.0 and True), which would count as one class."""
        if y is None or not (mixed or _label_kind(y) == "text"):
            return None
        target = self._prep.target or {}
        record = target.get("labels") or {}
        if mixed or target.get("mixed"):
            pairs = label_pairs(given, y)
        else:
            # text labels are stored as they are
            pairs = [(str(t), str(t)) for t in pd.unique(np.asarray(y, dtype=object).ravel())]
        texts, values, new = dict(record), {}, []
        for label in record.values():
            _setdefault_value(values, label)
        if column is None:
            column = target.get("name", "y")
        for text, label in pairs:
            if not _keeps_type(label):
                label = text  # comes back as its text
            known = texts.get(text, _NONE)
            if known is not _NONE:
                if not same_label(known, label):
                    raise ValueError(
                        f"The target column {column!r} holds the labels {known!r} and {label!r}, "
                        f"which are stored as one text ({text!r}) and could not be told apart; "
                        f"give them labels of distinct text.")
                continue
            other = _value_of(values, label)
            if other is not _NONE and not same_label(other, label):
                raise ValueError(
                    f"The target column {column!r} holds the labels {other!r} and {label!r}, "
                    f"which are equal values of different types and would count as one class; "
                    f"give them distinct labels.")
            texts[text] = label
            _setdefault_value(values, label)
            new.append((text, label))
        return new

    def _check_target(self, y):
        """(targets, dtype text, mixed types flag) of checked targets, refused when their kind
        (text, booleans or numbers) is not the kind of the targets taken in before."""
        if y is None:
            return None, None, False
        stored = self._prep.target
        given = np.asarray(y) if isinstance(y, (np.ndarray, pd.Series)) else None
        if given is not None and given.dtype.kind == "f" and self._classes_type() is not None:
            # refused before the checks warn of fractions taken as classes
            finite = given[np.isfinite(given)]
            if (finite != np.round(finite)).any():
                self._refuse_inexact_classes(finite)
        if given is not None and given.dtype.kind == "O":
            self._refuse_rounded_labels(given)
        # integers beside floats keep their types where the targets keep labels' types
        arr, dtype, mixed = check_target(y, self.is_classification,
                                         stored is None or bool(stored.get("mixed")))
        if stored is None:
            return arr, dtype, mixed
        if stored.get("mixed"):
            # labels of mixed types are kept as their text
            if arr.dtype.kind not in "OUS" or not mixed:
                arr = arr.astype(str).astype(object)
            return arr, "object", True
        self._refuse_ints_beyond_64(arr)
        self._refuse_float_classes_beyond_64(arr)
        kind, before = _label_kind(arr), stored.get("kind") or _dtype_kind(stored.get("dtype"))
        if kind != before:
            raise ValueError(f"The targets are {kind} ({_show_labels(arr)}), but the targets "
                             f"taken in before are {before} ({stored.get('dtype')}); give "
                             f"targets of the same type.")
        return arr, dtype, mixed

    def note_labels(self, given, stored, mixed=False):
        """Checks and records the labels of new targets of stored rows (`given` as the user
        gave them, `stored` as checked): refused, with nothing recorded, where the store could
        not tell two labels apart (see `_batch_labels`)."""
        target = self._prep.target
        if target is None:
            return
        labels = self._batch_labels(given, np.asarray(stored), mixed, None)
        self._record_labels(labels, mixed)
        self._widen_classes(np.asarray(stored).dtype, stored)

    def stored_labels(self, labels):
        """Class labels as the user names them -> as they are stored (the text of labels of
        mixed types; a label the targets do not hold stays as it is)."""
        target = self._prep.target
        if not labels or target is None or not target.get("mixed"):
            return labels
        texts = {}
        for text, label in (target.get("labels") or {}).items():
            texts.setdefault((type(label), label), text)
        out = []
        for v in labels:
            v = json_scalar(v)
            try:
                out.append(texts.get((type(v), v), v))
            except TypeError:  # unhashable: no label
                out.append(v)
        return out

    def mixed_labels(self):
        """{stored text: label as given} of targets of labels of mixed types (stored as their
        text); None for other targets."""
        target = self._prep.target
        if target is None or not target.get("mixed") or not target.get("labels"):
            return None
        return dict(target["labels"])

    def labels_to_user(self, labels):
        """Stored class labels (of counts per class) as the user gave them."""
        target = self._prep.target
        if target is None or not target.get("mixed") or not target.get("labels"):
            return list(labels)
        values = np.empty(len(labels), dtype=object)
        values[:] = list(labels)
        return self.targets_to_user(values).tolist()

    def targets_to_user(self, y):
        """Stored targets as the data gave them: boolean targets, which a store may keep as
        0/1, come back as booleans, and labels of mixed types (stored as their text) as the
        labels given."""
        target = self._prep.target
        if y is not None and target is not None and target.get("mixed") and target.get("labels"):
            y = np.asarray(y)
            # each distinct text looked up once; the labels keep their types (1 stays an
            # integer beside 2.5)
            codes, texts = pd.factorize(pd.Series(y.astype(str).ravel(), dtype=object))
            labels = target["labels"]
            table = np.empty(len(texts), dtype=object)
            table[:] = [labels.get(t, t) for t in texts]
            return table[codes].reshape(y.shape)
        if y is None or target is None or (target.get("kind") or _dtype_kind(
                target.get("dtype"))) != "booleans":
            return y
        y = np.asarray(y)
        if y.dtype.kind == "b" or (y.dtype.kind == "f" and np.isnan(y).any()):
            return y
        if y.dtype.kind in "OUS":
            return _stored_booleans(y)
        return y.astype(bool)


def _dtype_kind(dtype):
    """The kind of targets of a recorded dtype text: "booleans", "numbers" or "text"."""
    text = str(dtype or "object")
    if text.startswith("bool"):
        return "booleans"
    return "text" if text in ("object", "str", "string") else "numbers"


def _label_kind(y):
    """The kind of checked targets: "booleans", "numbers" or "text"."""
    arr = np.asarray(y)
    if arr.dtype.kind == "b":
        return "booleans"
    if arr.dtype.kind in "iuf":
        return "numbers"
    if len(arr) and pd.api.types.infer_dtype(arr, skipna=True) == "boolean":
        return "booleans"
    return "text"


# The text and bytes booleans were kept as (by a store, or a saved state) -> the boolean.
_BOOLEAN_TEXTS = {"true": True, "1": True, "1.0": True, "false": False, "0": False,
                  "0.0": False, "": False}


def _boolean_of(value):
    if isinstance(value, (bytes, np.bytes_)):
        return any(value)  # a NumPy boolean's byte
    if isinstance(value, str):
        return _BOOLEAN_TEXTS.get(value.strip().lower(), _NONE)
    try:
        return bool(value)
    except (TypeError, ValueError):
        return _NONE


def _stored_booleans(y):
    """Boolean targets kept as objects (booleans, their text or their bytes) -> booleans;
    each distinct value read once. Targets holding other values come back as they are."""
    codes, values = pd.factorize(pd.Series(y.ravel(), dtype=object))
    table = [_boolean_of(v) for v in values]
    if (codes < 0).any() or any(v is _NONE for v in table):
        return y
    return np.asarray(table, dtype=bool)[codes].reshape(y.shape)


_NUMBER_LIKE = ("integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty")


def _same_kind_as_stored(y, stored):
    """Refuses new targets of another kind than the stored ones (text for numbers, or numbers
    for text), where no build recorded the targets' kind."""
    new, before = np.asarray(y), np.asarray(stored)
    if not len(new) or not len(before):
        return
    kinds = ["numbers" if a.dtype.kind in "biuf" or pd.api.types.infer_dtype(
        a.ravel(), skipna=True) in _NUMBER_LIKE else "text" for a in (new, before)]
    if kinds[0] != kinds[1]:
        raise ValueError(f"The targets are {kinds[0]} ({_show_labels(new)}), but the stored "
                         f"targets are {kinds[1]} ({before.dtype}); give targets of the same "
                         f"type.")


_NONE = object()


def _keeps_type(label):
    """Whether a label comes back from a saved state with its type (plain values, and those
    the state keeps tagged)."""
    return isinstance(label, (bool, int, float, str)) or _tagged.tag(label) is not None


def _setdefault_value(values, label):
    try:
        values.setdefault(label, label)
    except TypeError:  # unhashable labels are told apart by their text alone
        pass


def _value_of(values, label):
    try:
        return values.get(label, _NONE)
    except TypeError:
        return _NONE


def _not_held_text(floats):
    """The end of the refusal of whole numbers the floating-point type `floats` of classes
    does not hold exactly."""
    exact = 2 ** (np.finfo(floats).nmant + 1)
    return (f"whole numbers that {floats} cannot hold exactly (beyond +-2**"
            f"{exact.bit_length() - 1} it holds only some), which would be taken for other "
            f"classes; give classes that {floats} holds exactly.")


def _show_labels(arr, limit=3):
    values = pd.unique(pd.Series(np.asarray(arr).ravel(), dtype=object))[:limit]
    return "values such as " + ", ".join(repr(json_scalar(v)) for v in values)
