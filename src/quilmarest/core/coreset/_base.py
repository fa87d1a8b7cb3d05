"""Abstract coreset class: sensitivity sampling and the coreset state dictionary."""
import math
import os
from abc import ABC
from contextlib import contextmanager

import numpy as np
import pandas as pd
from scipy import sparse

from quilmarest.core._native import calibrate_draw as _calibrate_draw
from quilmarest.core._native import sensitivity_sample as _sensitivity_sample
from quilmarest.core.coreset._dtcwork import rng_integers as _rng_integers
from quilmarest.core.coreset._dtcwork import rng_seed as _rng_seed

from ._cleaning import rank_for_cleaning
from .common import is_int, is_percent
from .common import w_dot_X as _w_dot_X

# per-row arrays and selection arrays restored as NumPy arrays by set_state
_FLOAT_ARRAYS = ("sensitivities", "data_weights", "weights", "w")
_INT_ARRAYS = ("idxs",)
_DET_WEIGHTS = ("keep", "auto", "inv")
_ORDERS = ("sort", "random")

# Seed sequences of the integer seeds used, kept: a generator seeded from one is the one
# np.random.default_rng(seed) makes, at a fraction of the cost.
_SEED_SEQUENCES = {}


# OS entropy for generators made without a seed, 256 bits each, read 4 KiB at a time: every
# read lets the GIL go, and a coreset's generator is made while its node holds the build's task
# gate. A forked child reads its own.
_ENTROPY = []
os.register_at_fork(after_in_child=_ENTROPY.clear)


def _fresh_entropy():
    """256 bits of OS entropy as four uint64 words."""
    try:
        return _ENTROPY.pop()
    except IndexError:
        _ENTROPY.extend(np.frombuffer(os.urandom(4096), dtype=np.uint64).reshape(-1, 4))
        return _ENTROPY.pop()


def _new_rng(seed=None):
    """np.random.default_rng(seed)."""
    if is_int(seed) and seed >= 0:
        return np.random.Generator(np.random.PCG64(_seed_sequence(seed)))
    if seed is None:
        entropy = int.from_bytes(_fresh_entropy().tobytes()[:16], "big")
        return np.random.Generator(np.random.PCG64(np.random.SeedSequence(entropy)))
    return np.random.default_rng(seed)


def _seed_sequence(seed):
    seq = _SEED_SEQUENCES.get(seed)
    if seq is None:
        if len(_SEED_SEQUENCES) >= 256:
            _SEED_SEQUENCES.clear()
        seq = _SEED_SEQUENCES[seed] = np.random.SeedSequence(int(seed))
    return seq


class _StateToCome(np.random.bit_generator.ISeedSequence):
    """Seeds a bit generator whose state is set right after (no seed hashed for it)."""

    def generate_state(self, n_words, dtype=np.uint32):
        return np.zeros(n_words, dtype=dtype)


_STATE_TO_COME = _StateToCome()

# The PCG64 state np.random.default_rng(seed) starts from, as six words (see `_LazyRng`), of
# the integer seeds used.
_SEED_WORDS = {}
_MASK64 = (1 << 64) - 1


def _words_of_state(state):
    """The six words of a PCG64 state dictionary."""
    s, inc = int(state["state"]["state"]), int(state["state"]["inc"])
    return np.array([s >> 64, s & _MASK64, inc >> 64, inc & _MASK64,
                     int(state["has_uint32"]), int(state["uinteger"])], dtype=np.uint64)


def _seed_words(seed):
    words = _SEED_WORDS.get(seed)
    if words is None:
        if len(_SEED_WORDS) >= 256:
            _SEED_WORDS.clear()
        words = _SEED_WORDS[seed] = _words_of_state(
            np.random.PCG64(_seed_sequence(seed)).state)
    return words.copy()


class _LazyRng:
    """A coreset's generator: np.random.default_rng(seed) for a seed that is None or a
    non-negative int, or a PCG64 generator from a stored state.

    Scalar draws of `integers` step the PCG64 state natively (the same numbers as NumPy's
    generator); anything else makes the NumPy generator, which then takes over."""

    __slots__ = ("seed", "words", "gen")

    def __init__(self, seed=None, words=None, gen=None):
        self.seed = seed
        self.words = words  # None until the first draw
        self.gen = gen

    @classmethod
    def from_state(cls, state):
        return cls(None, _words_of_state(state))

    def _words(self):
        words = self.words
        if words is None:
            if self.seed is None:
                words = np.zeros(6, dtype=np.uint64)
                _rng_seed(words, _fresh_entropy())
            else:
                words = _seed_words(self.seed)
            self.words = words
        return words

    def generator(self):
        gen = self.gen
        if gen is None:
            if self.words is None:
                gen = _new_rng(self.seed)
            else:
                gen = np.random.Generator(np.random.PCG64(_STATE_TO_COME))
                gen.bit_generator.state = self.state()
            self.gen, self.words = gen, None
        return gen

    def state(self):
        """The PCG64 state dictionary (as the NumPy generator gives it)."""
        if self.gen is not None:
            return self.gen.bit_generator.state
        w = self._words().tolist()
        return {"bit_generator": "PCG64",
                "state": {"state": (w[0] << 64) | w[1], "inc": (w[2] << 64) | w[3]},
                "has_uint32": w[4], "uinteger": w[5]}

    def integers(self, low, high=None, size=None, dtype=np.int64, endpoint=False):
        if self.gen is None and size is None and dtype is np.int64 and not endpoint:
            lo, hi = (0, low) if high is None else (low, high)
            if type(lo) is int and type(hi) is int and 0 <= lo < hi <= 2 ** 63:
                return np.int64(lo + _rng_integers(self._words(), hi - lo))
        return self.generator().integers(low, high, size=size, dtype=dtype, endpoint=endpoint)

    def __getattr__(self, name):
        if name in _LazyRng.__slots__:
            raise AttributeError(name)
        return getattr(self.generator(), name)

    def __reduce__(self):
        return _LazyRng, (self.seed, None if self.words is None else self.words.copy(), self.gen)


def unique(arr, return_counts=False):
    """Sorted distinct values of `arr` (optionally with counts); also for object arrays
    whose values NumPy cannot order together."""
    arr = np.asarray(arr)
    try:
        # by sorting: NumPy's hashing form aborts a thread ended inside it at the program's end
        values, counts = np.unique(arr, return_counts=True)
        return (values, counts) if return_counts else values
    except TypeError:
        codes, values = pd.factorize(pd.Series(arr.ravel(), dtype=object), sort=False)
        order = sorted(range(len(values)), key=lambda i: (type(values[i]).__name__, str(values[i])))
        values = np.asarray(values, dtype=object)[order]
        if not return_counts:
            return values
        counts = np.bincount(codes[codes >= 0], minlength=len(order))[order]
        return values, counts


def _spread_rows(X, n):
    """`X` as a C-contiguous float32 or float64 array of `n` rows, for spreading a sample over
    the rows; None for rows that are not plain numbers (sparse, mixed or object columns)."""
    if X is None or sparse.issparse(X):
        return None
    try:
        arr = np.asarray(X)
    except (TypeError, ValueError):
        return None
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    if arr.ndim != 2 or arr.shape[0] != n or arr.shape[1] == 0 or arr.dtype.kind not in "biuf":
        return None
    return np.ascontiguousarray(arr, dtype=np.float32 if arr.dtype == np.float32 else np.float64)


# Read-only arrays 0, 1, ..., m - 1 by m: the selection of every leaf that keeps its selected
# rows alone, in their order (one array for all of them).
_POSITIONS = {}


def _positions(m):
    got = _POSITIONS.get(m)
    if got is None:
        if len(_POSITIONS) >= 64:
            _POSITIONS.clear()
        got = np.arange(m, dtype=np.int64)
        got.flags.writeable = False
        _POSITIONS[m] = got
    return got


def _positions_or(idxs):
    """The shared array of the positions 0 .. m - 1 when `idxs` holds them in order, else
    `idxs`."""
    m = len(idxs)
    if m and idxs.dtype == np.int64 and idxs[0] == 0 and idxs[-1] == m - 1 \
            and np.array_equal(idxs, np.arange(m)):
        return _positions(m)
    return idxs


def _to_plain(value):
    """Arrays to lists and NumPy scalars to Python numbers, recursively."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, dict):
        return {k: _to_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_to_plain(v) for v in value)
    return value


class CoresetBase(ABC):
    """Base of every coreset class.

    A subclass supplies `sensitivity(X, y, w)`; the base keeps the sensitivities, draws the
    sample (probabilities proportional to the sensitivities, weights that keep weighted sums
    unbiased) and converts the coreset to and from a state dictionary."""

    _coreset_type = "unsupervised"
    _possible_sensitivities = []
    enable_estimation = False
    # Scale every draw (without a part taken by rank) so that it weighs exactly what its rows
    # weigh: per class when the targets of the rows are known, else in total.
    _calibrate_weights = False

    def __init__(self, coreset_size=None, replace=False, *, random_state=None):
        self.random_state = random_state
        # the generator is made when first used (many coresets take a stored state's instead)
        if random_state is None or (is_int(random_state) and random_state >= 0):
            self.__dict__["_rng"] = _LazyRng(random_state)
        else:
            self._rng = _new_rng(random_state)
        self.sample_kwargs = {"coreset_size": coreset_size}
        self.replace = replace
        self.safe_mode = False
        self.keep_selected_only = False
        self.rows_selected_only = False  # per-row state holds the selected rows only
        self.is_classification = False
        self.estimation_params_ = None
        self._estimation_algorithm_used = None
        self.sensitivities = None
        self.data_weights = None
        self.idxs = None
        self.weights = None
        self.w = None

    @property
    def _rng(self):
        try:
            return self.__dict__["_rng"]
        except KeyError:
            raise AttributeError("_rng") from None

    @_rng.setter
    def _rng(self, value):
        self.__dict__["_rng"] = value

    def _rng_state(self):
        rng = self._rng
        return rng.state() if type(rng) is _LazyRng else rng.bit_generator.state

    def _draw_int(self, high):
        """An integer in [0, high) from the coreset's generator."""
        return int(self._rng.integers(high))

    # ------------------------------------------------------------ sensitivities

    @property
    def algorithm(self):
        return getattr(self, "_algorithm", None)

    @algorithm.setter
    def algorithm(self, value):
        self._algorithm = value

    @property
    def n_samples(self):
        """Number of rows the sensitivities were computed on."""
        return 0 if self.sensitivities is None else len(self.sensitivities)

    def sensitivity(self, X, y=None, w=None):
        raise NotImplementedError

    def _keep_data_weights(self, X, w):
        """Remember the weights of the rows the sensitivities come from (None: all 1)."""
        self.rows_selected_only = False
        if w is None:
            self.data_weights = None
            return
        w = np.asarray(w, dtype=np.float64).ravel()
        n = X.shape[0] if hasattr(X, "shape") else len(X)
        if len(w) != n:
            raise ValueError(f"w has {len(w)} entries for {n} rows")
        self.data_weights = w

    def compute_sensitivities(self, X, y=None, w=None):
        self._keep_data_weights(X, w)
        if X.shape[0] > 0:
            self.sensitivities = np.asarray(self.sensitivity(X, y, w))
        else:
            self.sensitivities = np.array([])
        return self

    def set_sensitivities(self, sensitivities, w=None):
        """Use precomputed sensitivities (and the weights of their rows)."""
        self.sensitivities = np.asarray(sensitivities)
        self._keep_data_weights(self.sensitivities, w)
        return self

    def _check_estimation_requirements(self):
        if not getattr(self, "enable_estimation", False):
            raise ValueError("Estimation needs a coreset built with `enable_estimation`=True")
        if getattr(self, "estimation_params_", None) is None:
            raise ValueError("Estimation needs the estimation parameters of a computed coreset")
        used = getattr(self, "_estimation_algorithm_used", None)
        if used is not None and used != self.algorithm:
            raise ValueError(
                f"Estimation parameters were computed with `algorithm` {used}, "
                f"found {self.algorithm}"
            )

    def w_dot_X(self, X, y=None, w=None):
        return _w_dot_X(X, y=y, w=w)

    def union(self, coresets):
        raise NotImplementedError

    # ------------------------------------------------------------ sampling

    def _resolve_size(self, size, n, name):
        if size is None:
            return 0
        if is_percent(size):
            return int(math.ceil(float(size) * n))
        if is_int(size) and size >= 0:
            return int(size)
        raise ValueError(f"`{name}` must be a non-negative int or a float in (0, 1), found {size!r}")

    def _resolve_deterministic(self, size, m):
        """Rows of the sample taken by rank: a count, a share of `m`, or 1.0 for all of it."""
        if isinstance(size, (float, np.floating)) and float(size) == 1.0:
            return m
        return min(self._resolve_size(size, m, "deterministic_size"), m)

    def sample(
        self,
        X=None,
        *,
        w=None,
        replace=None,
        coreset_size=None,
        deterministic_size=None,
        keep_duplicates=False,
        sum_to_previous=False,
        det_weights_behaviour="keep",
        order="sort",
        **kwargs,
    ):
        """Draw the coreset; returns (row positions, weights) and keeps them as `idxs` and
        `weights`. Given `X` (older form), the sensitivities of `X` are computed first.

        Without replacement (the default) a size m below the number of rows gives m distinct
        rows, each weighted by its data weight over its inclusion probability. With the rows
        at hand (`X` given here, or the rows of `build` and `rebuild`) the draw is spread
        evenly over them (spatially balanced sampling); otherwise it runs in a random order."""
        if X is not None:
            self.compute_sensitivities(X, w=w)
            self._y_built = None  # the rows came without their targets
        if self.sensitivities is None:
            raise ValueError("Sensitivities are not computed: call `compute_sensitivities` first")
        if det_weights_behaviour not in _DET_WEIGHTS:
            raise ValueError(
                f"`det_weights_behaviour` must be one of {list(_DET_WEIGHTS)}, "
                f"found {det_weights_behaviour}"
            )
        if order is not None and order not in _ORDERS:
            raise ValueError(f"`order` must be None or one of {list(_ORDERS)}, found {order}")
        replace = self.replace if replace is None else replace
        if coreset_size is None:
            coreset_size = self.sample_kwargs.get("coreset_size")
        if coreset_size is None:
            raise ValueError("`coreset_size` must be given")

        s = np.asarray(self.sensitivities, dtype=np.float64).ravel()
        m = self._resolve_size(coreset_size, len(s), "coreset_size")
        rows = _spread_rows(X if X is not None else getattr(self, "_spread_over", None), len(s))
        idxs, weights = _sensitivity_sample(
            s, self.data_weights, m, self._resolve_deterministic(deterministic_size, m),
            bool(replace), bool(keep_duplicates), bool(sum_to_previous), det_weights_behaviour,
            order, self._draw_int(2**63), rows)
        if self._calibrate_weights and not self._resolve_deterministic(deterministic_size, m):
            idxs, weights = self._calibrated(idxs, weights)
        self.idxs, self.weights, self.w = idxs, weights, weights
        return idxs, weights

    def _calibration_codes(self):
        """The class code of every row drawn from (-1 for none), all zeros when the targets
        are unknown, or None to leave the draw's weights as they are."""
        n = self.n_samples
        y = getattr(self, "_y_built", None)
        if self.is_classification and y is not None and len(y) == n:
            return pd.factorize(pd.Series(np.asarray(y).ravel()))[0]
        return np.zeros(n, dtype=np.int64)

    def _calibrated(self, idxs, weights):
        """The draw (`idxs`, `weights`) with its weights scaled so that each class of the rows
        drawn from (all of them when their targets are unknown) weighs as much in the draw as
        in the rows. A class with weight in the rows but no row drawn gets one row, drawn by
        sensitivity within the class, so that no class present drops out of the coreset."""
        codes = self._calibration_codes()
        if codes is None or idxs is None or len(idxs) == 0:
            return idxs, weights
        # one native pass unless a class has no row drawn
        scaled = _calibrate_draw(codes, self.data_weights, idxs, weights)
        if scaled is not None:
            return np.asarray(idxs, dtype=np.int64), scaled
        idxs = np.asarray(idxs, dtype=np.int64)
        w = np.asarray(weights, dtype=np.float64)
        dw = np.ones(len(codes)) if self.data_weights is None else \
            np.asarray(self.data_weights, np.float64)
        known = codes >= 0
        total = np.bincount(codes[known], weights=dw[known])
        drawn = codes[idxs]
        missing = np.flatnonzero((total > 0) & (np.bincount(drawn[drawn >= 0],
                                                             minlength=len(total)) == 0))
        if len(missing):
            extra = self._one_row_of_each(codes, dw, missing)
            idxs = np.concatenate([idxs, extra])
            w = np.concatenate([w, dw[extra]])
            drawn = codes[idxs]
        keep = drawn >= 0
        got = np.bincount(drawn[keep], weights=w[keep], minlength=len(total))
        factor = np.divide(total, got, out=np.ones(len(total)), where=got > 0)
        return idxs, np.where(keep, w * factor[np.maximum(drawn, 0)], w)

    def _one_row_of_each(self, codes, dw, classes):
        """One row position of each class in `classes`, drawn with probability proportional
        to sensitivity (by weight when a class has no positive sensitivity)."""
        s = np.nan_to_num(np.asarray(self.sensitivities, dtype=np.float64), nan=0.0)
        out = []
        for c in classes:
            rows = np.flatnonzero((codes == c) & (dw > 0))
            p = np.maximum(s[rows], 0.0)
            if p.sum() <= 0:
                p = dw[rows]
            out.append(rows[self._rng.choice(len(rows), p=p / p.sum())])
        return np.asarray(out, dtype=np.int64)

    def build(self, X, y=None, w=None, new_state=None, from_coresets=None, **sample_kwargs):
        """Compute (or take from `new_state`) the sensitivities of `X` and sample the coreset."""
        self._take_state(new_state)
        if self.sensitivities is None or len(self.sensitivities) != X.shape[0]:
            self.compute_sensitivities(X=X, y=y, w=w)
        else:
            self._keep_data_weights(X, w)
        names = ("coreset_size", "deterministic_size", "keep_duplicates", "sum_to_previous",
                 "det_weights_behaviour", "order")
        self._y_built = None if y is None else np.asarray(y)
        with self._spreading_over(X):
            self.sample(**{k: v for k, v in sample_kwargs.items() if k in names})
        return self

    def _take_state(self, new_state):
        """Take the state dictionary `new_state` (a chunk's state), if any; flags set by the
        caller before stay as they are."""
        if not new_state:
            return
        flags = {k: getattr(self, k) for k in ("safe_mode", "keep_selected_only") if getattr(self, k)}
        self.set_state(new_state)
        for key, value in flags.items():
            setattr(self, key, value)

    @contextmanager
    def _spreading_over(self, X):
        """Draws inside the block are spread over the rows `X` (those of the sensitivities)."""
        state = vars(self)
        had, before = "_spread_over" in state, state.get("_spread_over")
        self._spread_over = X
        try:
            yield
        finally:
            if had:
                self._spread_over = before
            else:
                state.pop("_spread_over", None)

    def align_rows(self, row_ids, keep_ids, selected_only=False):
        """Line the per-row state up with the rows a node stores.

        `row_ids` names every row the sensitivities came from (its sample id), `keep_ids` the
        rows to keep, in the order wanted; later draws give positions into `keep_ids`. With
        `selected_only` only the selected rows can be drawn: each stands for the weight the
        selection gave it (its new data weight; its sensitivity scales with it, so a draw is
        a sample of the whole coreset), and kept rows outside the selection weigh 0."""
        if self.sensitivities is None:
            return self
        row_ids = np.asarray(row_ids).ravel()
        keep_ids = np.asarray(keep_ids).ravel()
        n = self.n_samples
        if len(row_ids) != n:
            raise ValueError(f"row_ids has {len(row_ids)} entries for {n} rows")
        # ids ascending (each once), as a node stores its rows: no order to sort out
        ascending = n < 2 or bool(np.greater(row_ids[1:], row_ids[:-1]).all())
        if ascending and not selected_only and len(keep_ids) == n \
                and np.array_equal(row_ids, keep_ids):
            return self
        order = None if ascending else np.argsort(row_ids, kind="stable")
        sorted_ids = row_ids if order is None else row_ids[order]
        at = np.searchsorted(sorted_ids, keep_ids)
        found = at < n
        found[found] = sorted_ids[at[found]] == keep_ids[found]
        positions = at if order is None else order[at]
        if not found.all():
            raise ValueError("keep_ids holds rows the coreset was not built on")
        if not selected_only and np.array_equal(positions, np.arange(n)):
            return self
        stand_for = None
        if selected_only:
            picked = np.zeros(n)
            if self.idxs is not None and len(self.idxs):
                np.add.at(picked, np.asarray(self.idxs, dtype=np.int64),
                          np.asarray(self.weights, dtype=np.float64))
            stand_for = picked[positions]
        self._take_rows(positions, stand_for)
        if selected_only:
            self.rows_selected_only = True
        return self

    def _take_rows(self, positions, stand_for=None):
        """Keep the rows `positions` (in that order) of every per-row array; with `stand_for`
        the kept rows weigh that much (see `align_rows`). The selection is renumbered."""
        n = self.n_samples
        s = np.asarray(self.sensitivities, dtype=np.float64)[positions]
        wd = None if self.data_weights is None else np.asarray(self.data_weights)[positions]
        if stand_for is not None:
            old = np.ones(len(positions)) if wd is None else wd.astype(np.float64)
            ratio = np.divide(stand_for, old, out=np.zeros(len(positions)), where=old > 0)
            s = np.where(ratio > 0, s * ratio, 0.0)
            wd = np.asarray(stand_for, dtype=np.float64)
        self.sensitivities, self.data_weights = s, wd
        y = getattr(self, "_y_built", None)
        if y is not None and len(y) == n:
            self._y_built = y[positions]
        if self.idxs is not None:
            new_pos = np.full(n, -1, dtype=np.int64)
            new_pos[positions] = np.arange(len(positions))
            mapped = new_pos[np.asarray(self.idxs, dtype=np.int64)]
            kept = mapped >= 0
            self.idxs = _positions_or(mapped[kept])
            if self.weights is not None:
                weights = np.asarray(self.weights)
                self.weights = weights if kept.all() else weights[kept]
            self.w = self.weights
            # rows that stand for the selection's weights, in its order: one array for both
            if stand_for is not None and self.weights is not None \
                    and self.weights.dtype == np.float64 and len(self.idxs) == len(wd) \
                    and self.idxs is _positions(len(wd)) \
                    and np.array_equal(self.weights, wd):
                self.data_weights = self.weights
        extra = getattr(self, "_take_extra_rows", None)
        if extra is not None:
            extra(positions, n)

    def get_index_weights(self):
        return self.idxs, self.weights

    def get_sensitivities_selected(self):
        if self.sensitivities is None or self.idxs is None:
            return None
        return np.asarray(self.sensitivities)[self.idxs]

    # ------------------------------------------------------------ state

    def to_dict(self, with_important=True, to_list=True, sensi_only=False,
                use_keep_selected_only=True):
        """The coreset's state; `from_dict` takes it back."""
        if sensi_only:
            d = {"sensitivities": self.sensitivities}
        else:
            rs = self.random_state
            d = {
                "_algorithm": self.algorithm,
                "sensitivity_kwargs": dict(getattr(self, "sensitivity_kwargs", None) or {}),
                "sample_kwargs": dict(self.sample_kwargs),
                "replace": self.replace,
                "random_state": rs if rs is None or is_int(rs) else None,
                "rng_state": self._rng_state(),
                "safe_mode": self.safe_mode,
                "keep_selected_only": self.keep_selected_only,
                "is_classification": self.is_classification,
                "enable_estimation": getattr(self, "enable_estimation", False),
                "estimation_params_": self.estimation_params_,
                "_estimation_algorithm_used": self._estimation_algorithm_used,
                "idxs": self.idxs,
                "weights": self.weights,
            }
            if with_important:
                d["sensitivities"] = self.sensitivities
                d["data_weights"] = self.data_weights
            if getattr(self, "rows_selected_only", False):
                d["rows_selected_only"] = True
            elif use_keep_selected_only and self.keep_selected_only:
                # only the selection is kept
                d["sensitivities"] = None
                d["data_weights"] = None
        if to_list:
            d = {k: _to_plain(v) for k, v in d.items()}
        return d

    def set_state(self, state_dict):
        """Put the entries of a state dictionary back as attributes."""
        for key, value in state_dict.items():
            if key == "rng_state":
                if value is not None:
                    if value.get("bit_generator") == "PCG64":
                        rng = _LazyRng.from_state(value)
                    else:
                        rng = np.random.Generator(getattr(np.random, value["bit_generator"])())
                        rng.bit_generator.state = value
                    self._rng = rng
                continue
            if value is not None and key in _FLOAT_ARRAYS:
                value = np.asarray(value, dtype=np.float64)
            elif value is not None and key in _INT_ARRAYS:
                value = np.asarray(value, dtype=np.int64)
            elif key == "estimation_params_" and isinstance(value, dict):
                value = {k: np.asarray(v) if isinstance(v, list) else v for k, v in value.items()}
            setattr(self, key, value)
        if "weights" in state_dict and "w" not in state_dict:
            self.w = self.weights
        return self

    @classmethod
    def from_dict(cls, state_dict=None, **params):
        obj = cls(**params)
        return obj.set_state(state_dict or {})

    def clear(self):
        self.rows_selected_only = False
        self.sensitivities = None
        self.data_weights = None
        self.idxs = None
        self.weights = None
        self.w = None

    # ------------------------------------------------------------ cleaning

    def get_y_decoded_selected(self):
        """Targets of the selected samples, as given to `build` (None when it had none)."""
        y = getattr(self, "_y_built", None)
        if y is None or self.idxs is None:
            return None
        return y[np.asarray(self.idxs, dtype=np.int64)]

    def get_cleaning_samples(self, size=None, class_size=None, sample_all=None):
        """Rows worth inspecting, most important first: (row positions, sensitivities).

        `size` takes the top rows overall; `class_size` (class -> count) the top rows of
        each class and `sample_all` every row of the listed classes, by the targets given
        to `build`. The order is that of the importance: each sensitivity over the largest
        of its class among the rows returned."""
        if self.sensitivities is None:
            raise ValueError("Sensitivities are not computed: call `build` first")
        return rank_for_cleaning(self.sensitivities, getattr(self, "_y_built", None), size,
                                 class_size, sample_all,
                                 by_class=getattr(self, "_coreset_type", None) == "classification")

    def rebuild(self, X, y=None, w=None, new_state=None, idxs_removed=None, random_state=None,
                **sample_kwargs):
        """Sample the coreset again after the rows `idxs_removed` (positions among the rows
        the sensitivities were computed on) left; `X` holds the remaining rows. Sensitivities
        of the remaining rows are reused when they line up with `X`, else computed again."""
        self._take_state(new_state)
        if random_state is not None and is_int(random_state):
            self.random_state = random_state
            self._rng = _new_rng(random_state)
        sens = self.sensitivities
        if sens is not None:
            sens = np.asarray(sens)
            removed = np.asarray([] if idxs_removed is None else idxs_removed, dtype=np.int64).ravel()
            if removed.size:
                if (removed < 0).any() or (removed >= len(sens)).any():
                    raise IndexError("idxs_removed holds positions outside the coreset's rows")
                keep = np.ones(len(sens), dtype=bool)
                keep[removed] = False
                sens = sens[keep]
        if sens is None or len(sens) != X.shape[0]:
            self.compute_sensitivities(X=X, y=y, w=w)
        else:
            self.sensitivities = sens
            self._keep_data_weights(X, w)
        if y is not None:
            self._y_built = np.asarray(y)
        names = ("coreset_size", "deterministic_size", "keep_duplicates", "sum_to_previous",
                 "det_weights_behaviour", "order")
        with self._spreading_over(X):
            self.sample(**{k: v for k, v in sample_kwargs.items() if k in names})
        return self


_sample_once = CoresetBase.sample


def _sample_rounds(self, X=None, *, coreset_size=None, **kwargs):
    """`coreset_size` as (rounds, size) draws `rounds` independent samples and returns
    (list of row positions, list of weights); the coreset kept on the object stays."""
    if not isinstance(coreset_size, tuple):
        return _sample_once(self, X, coreset_size=coreset_size, **kwargs)
    n_rounds, size = coreset_size
    kept = (self.idxs, self.weights, self.w)
    try:
        draws = [_sample_once(self, X, coreset_size=size, **kwargs) for _ in range(int(n_rounds))]
    finally:
        self.idxs, self.weights, self.w = kept
    return [d[0] for d in draws], [d[1] for d in draws]


_sample_rounds.__doc__ = (_sample_once.__doc__ or "") + "\n" + _sample_rounds.__doc__
CoresetBase.sample = _sample_rounds
