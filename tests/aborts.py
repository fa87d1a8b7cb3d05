"""Aborts at exit that are another library's own. The interpreter ends a daemon thread that takes
the GIL back as it finalises by a forced unwind of that thread's stack; a frame that cannot pass
that unwind (a noexcept function or a destructor, as C++ compiles them, or a clean-up that needs
the thread's state) aborts the process. Told apart by that frame, found in the native stack a
program writes as it aborts (`_toolkit_probe.show_stack_on_abort`), and by the frames between it
and the start of the unwind:

- NumPy's hashing `unique` (XGBoost and scikit-learn call it on targets as they train): its
  hash-based functions in `numpy._core._multiarray_umath` (`unique<T>` of NumPy 2.3;
  `unique_numeric`, `unique_string`, `unique_vstring` of 2.4; and `array__unique_hash`, which
  calls them) take the GIL back in a frame that lets no exception through: "terminate called".
- pyarrow, as it turns its arrays into NumPy's (pandas' text columns and column names when
  pyarrow is installed): `arrow::py::PandasWriter::AllocateNDArray` gives the GIL back in its
  clean-up, to a thread state that is gone: "Fatal Python error: PyGILState_Release".

Only such an abort, with no frame of the package (any object under quilmarest/, test modules
too) between that frame and the unwind, and whose nearest caller outside that library is
another library, is another library's; anything else counts as the package's. The nearest
caller is read walking out from that frame, past the library's own frames and the
interpreter's: a frame of native code that called the library (through the interpreter's call
functions only) is that caller, the package's (a module of the package calling `np.unique`)
or another library's; where the interpreter ran Python code between, the caller is that
code, which the native stack does not name. Python code counts as another library's only in a
program that shows the package's own Python calls (`show_package_callers`: they pass through
a frame of the package's stand-in module, so their native caller is the package); elsewhere
it cannot be told and the abort counts.

Which frame stopped the unwind: the unwinder asks each frame's personality routine, from the
start of the unwind outward, whether the frame has something to run; one that answers
`std::terminate` is the frame that cannot pass. The stack of the abort shows that call
(`__gxx_personality_v0` under `std::terminate`) over the frames it walked; each frame's answer
is read here from the exception tables of its object file (the frame's FDE in .eh_frame, its
call-site table in .gcc_except_table), as the personality routine reads them."""

import bisect
import functools
import mmap
import os
import re
import struct
import sys
from dataclasses import dataclass, field

MARK = "native stack of the aborting thread:\n"

# One frame of the stack as glibc's backtrace_symbols_fd writes it: the object file, the dynamic
# symbol and the offset from it (or from the object's load address), and the address. Another
# thread's output (the interpreter's report of a fatal error) may stand before it on its line.
FRAME = re.compile(r"(?:(/[^\s(]*)\(([^()\s+]*)\+0x([0-9a-f]+)\))?\[0x([0-9a-f]+)\]")

SYSTEM = ("/libc.so", "/libstdc++.so", "/libgcc_s.so")
INTERPRETER = ("/libpython3", os.path.realpath(sys.executable))
PACKAGE = "/quilmarest/"
# Frames a call passes through on its way between native callers: the C library's, the
# interpreter's and its own modules' (ctypes' calls through libffi too).
CARRIERS = SYSTEM + INTERPRETER + ("/libm.so", "/libffi.so", "/lib-dynload/")
# The interpreter's frame that runs Python code.
EVAL = "_PyEval_EvalFrameDefault"

# The interpreter's frames between a fatal error and the code that called it there: giving the
# GIL back, reporting the error, ending the process (names as far as the interpreter's file
# keeps them).
FATAL_FRAMES = {"PyGILState_Release", "Py_FatalError", "_Py_FatalErrorFunc",
                "_Py_FatalErrorFormat", "fatal_error", "fatal_error_exit"}

# Another library's frames that stop the unwind, by the way they stop it (symbols as their files
# name them, clones' suffixes cut).
OTHERS = {
    "terminate": ("/numpy/_core/_multiarray_umath.",
                  re.compile(r"_Z6uniqueI|_Z14unique_numericI|_Z13unique_stringI"
                             r"|_ZL14unique_vstringP|array__unique_hash$")),
    "fatal": ("/pyarrow/libarrow_python.",
              re.compile(r"_ZN5arrow2py.*12PandasWriter15AllocateNDArrayE")),
}
# Each such library's own objects (those its frames' callers are sought outside of).
LIBRARY = {"terminate": "/numpy/", "fatal": "/pyarrow/"}

# What a program that shows the package's Python calls (`show_package_callers`) writes first.
CALLERS_SHOWN = "The package's Python calls of NumPy's hashing unique pass a package frame.\n"


@dataclass
class Frame:
    path: str  # "" when the stack gives no object file
    symbol: str  # the dynamic symbol the stack names ("" if none)
    address: int  # in the object file's own addresses (-1 when unknown)

    @property
    def package(self):
        return PACKAGE in self.path

    def name(self):
        """The function's name in its object file (symbol table), "" when unknown."""
        elf = _elf(self.path)
        return elf.symbol_at(self.address - 1) if elf and self.address > 0 else ""


@dataclass
class Abort:
    kind: str  # "terminate" (a frame refused the unwind) or "fatal" (a clean-up's fatal error)
    frame: Frame = None  # the frame that stopped the unwind (None: not found)
    between: list = field(default_factory=list)  # frames between it and the unwind's start
    whole: bool = False  # whether the stack still holds every frame the unwind went through
    outer: list = field(default_factory=list)  # the frames further out, its callers first


def read_abort(err):
    """What a program's stderr shows of its abort at exit, or None (no stack of an abort by a
    thread's unwind)."""
    if MARK not in err:
        return None
    frames = [_frame(m) for m in FRAME.finditer(err.split(MARK, 1)[1])]
    k = next((i for i, f in enumerate(frames) if f.symbol == "abort" and _in(f, SYSTEM)), None)
    if k is None:
        return None
    k += 1
    while k < len(frames) and _in(frames[k], ("/libstdc++.so",)):
        if frames[k].symbol == "__gxx_personality_v0":
            return _refused(frames, k + 1)
        k += 1
    if k < len(frames) and k > 0 and _in(frames[k - 1], ("/libstdc++.so",)):
        # std::terminate called from a frame's own code (a handler or clean-up that cannot
        # pass): that frame's inner frames are gone.
        return Abort("terminate", frames[k], outer=frames[k + 1:])
    first, releases = k, "Fatal Python error: PyGILState_Release" in err
    while k < len(frames) and _in(frames[k], INTERPRETER):
        name = (frames[k].name() or frames[k].symbol).split(".")[0]
        if name not in FATAL_FRAMES | {""}:
            return None
        releases |= name == "PyGILState_Release"
        k += 1
    if not releases or first == k or k - first > 6 or k == len(frames):
        return None
    # The frame whose clean-up gave the GIL back, as the unwind came to it: the frames further
    # in, which the unwind went through, are gone.
    return Abort("fatal", frames[k], outer=frames[k + 1:])


def ended_in_another_library(err):
    """Whether a program's stderr shows an abort of another library's own (see above)."""
    abort = read_abort(err)
    if abort is None or abort.frame is None or abort.frame.package:
        return False
    if abort.kind == "terminate" and not abort.whole:
        return False  # what the unwind went through before is not in view
    if any(f.package for f in abort.between):
        return False
    if not _another_librarys(abort):
        return False
    caller, _ = nearest_caller(abort)
    return caller == "another library" or (caller == "python" and CALLERS_SHOWN in err)


def nearest_caller(abort):
    """(who, frame) of the nearest caller of the library whose frame stopped the unwind, outside
    that library: "package" or "another library" (native code calling it, that frame),
    "python" (Python code: the frame further out where the walk ended, None at the thread's
    start) or "unknown" (no caller in view)."""
    own = LIBRARY[abort.kind]
    python = False
    for f in abort.outer:
        if own in f.path:
            python = False  # the library's own code, called from further out
        elif _in(f, CARRIERS):
            python |= (f.name() or f.symbol) == EVAL
        else:
            if python:
                return "python", f
            if not f.path:
                return "unknown", f
            return ("package" if f.package else "another library"), f
    # the thread's start: Python code called it, unless the stack was cut short
    whole = bool(abort.outer) and _in(abort.outer[-1], SYSTEM)
    return ("python" if python and whole else "unknown"), None


def show_package_callers():
    """In a program that ends threads at exit: NumPy's hashing unique, called by the package's
    Python code (the nearest Python frame outside NumPy is in a module of the package or the
    tests), runs under a frame of the package's stand-in module (`_unwind_probe`), so that an
    abort inside it shows the package as its native caller and counts. Other calls stay as
    they are. Needs the test modules on the package's path."""
    import numpy.lib._arraysetops_impl as setops

    import quilmarest._unwind_probe as unwind

    real = getattr(setops, "_unique_hash", None)  # NumPy 2.3 and later

    def unique_hash(ar, *args, **kw):
        f = sys._getframe(1)
        while f is not None and _top_module(f) == "numpy":
            f = f.f_back
        if not args and f is not None and _top_module(f) in ("quilmarest", "tests"):
            # a partial, not Python code, between the package's frame and NumPy's
            return unwind.call("passing", functools.partial(real, **kw), ar)
        return real(ar, *args, **kw)

    if real is not None:
        setops._unique_hash = unique_hash
    sys.stderr.write(CALLERS_SHOWN)
    sys.stderr.flush()


def _top_module(frame):
    return frame.f_globals.get("__name__", "").split(".")[0]


def _another_librarys(abort):
    where, symbols = OTHERS[abort.kind]
    name = abort.frame.name().split(".")[0]
    return where in abort.frame.path and bool(symbols.match(name))


def _in(frame, places):
    return any(p in frame.path for p in places)


def _frame(m):
    path, symbol, offset, _ = m.groups()
    if not path:
        return Frame("", "", -1)
    address = int(offset, 16)
    if symbol:
        elf = _elf(path)
        start = elf.address_of(symbol) if elf else None
        address = -1 if start is None else start + address
    return Frame(path, symbol, address)


def _refused(frames, k):
    """The frame the personality routine refused, the unwinder's frames starting at `k`."""
    while k < len(frames) and _in(frames[k], ("/libgcc_s.so",)):
        start = frames[k].symbol
        k += 1
        if start in ("_Unwind_ForcedUnwind", "_Unwind_Resume", "_Unwind_Resume_or_Rethrow"):
            break
    else:
        return Abort("terminate")
    # _Unwind_ForcedUnwind: the unwind starts at its caller (the thread's end), every frame it
    # went through is still on the stack. _Unwind_Resume: it goes on after a frame's clean-up,
    # from that frame; the frames before it are gone.
    abort = Abort("terminate", whole=start == "_Unwind_ForcedUnwind")
    for j in range(k, len(frames)):
        answer = _answer(frames[j])
        if answer == "terminate":
            abort.frame, abort.between, abort.outer = frames[j], frames[k:j], frames[j + 1:]
            return abort
        if answer != "pass":
            # A frame with a clean-up or handler would have been run before, or its answer is
            # unknown: the walk cannot be followed.
            return abort
    return abort


# ---------------------------------------------------------------- a frame's answer

def _answer(frame):
    """What the personality routine of `frame` answers to a forced unwind there: "pass" (no
    action), "cleanup", "catch" (a catch-all handler), "terminate", or "unknown"."""
    elf = _elf(frame.path)
    if elf is None or frame.address <= 0:
        return "unknown"
    try:
        fde = elf.fde(frame.address - 1)
        if fde is None:
            return "unknown"
        start, lsda, personality = fde
        if lsda is None:
            return "pass"  # no personality, or one with no table: nothing to run here
        if personality == "__gcc_personality_v0":
            found = elf.call_site(lsda, start, frame.address - 1)
            return "pass" if found is None or found[0] == 0 else "cleanup"
        if personality != "__gxx_personality_v0":
            return "unknown"
        return elf.cxx_answer(lsda, start, frame.address - 1)
    except (IndexError, KeyError, TypeError, ValueError, struct.error):
        return "unknown"


_ELVES = {}


def _elf(path):
    if path not in _ELVES:
        try:
            _ELVES[path] = _Elf(path)
        except (OSError, ValueError, struct.error):
            _ELVES[path] = None
    return _ELVES[path]


class _Elf:
    """The parts of a 64-bit little-endian ELF object that tell a frame's function and its
    answer to an unwind: sections, symbols, dynamic relocations, .eh_frame_hdr."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        if self.data[:4] != b"\x7fELF" or self.data[4] != 2 or self.data[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF object")
        shoff, = struct.unpack_from("<Q", self.data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", self.data, 0x3A)
        heads = [struct.unpack_from("<IIQQQQIIQQ", self.data, shoff + i * shentsize)
                 for i in range(shnum)]
        names = heads[shstrndx][4]
        self.sections = [(self._cstr(names + h[0]),) + h[1:] for h in heads]
        self._symbols = None
        self._relocations = None
        self._cies = {}
        hdr = self.section(".eh_frame_hdr")
        self.hdr = None if hdr is None else hdr[3]

    def section(self, name):
        return next((s for s in self.sections if s[0] == name), None)

    def _cstr(self, offset):
        return self.data[offset:self.data.find(b"\0", offset)].decode("latin-1")

    def offset(self, address):
        """File offset of a loaded address."""
        for s in self.sections:
            if s[2] & 2 and s[1] != 8 and s[3] <= address < s[3] + s[5]:  # SHF_ALLOC, !NOBITS
                return address - s[3] + s[4]
        raise ValueError(f"address {address:#x} is in no section")

    def unpack(self, fmt, address):
        return struct.unpack_from(fmt, self.data, self.offset(address))

    def leb(self, address, signed=False):
        value = shift = 0
        while True:
            byte = self.data[self.offset(address)]
            address += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if signed and byte & 0x40:
            value -= 1 << shift
        return value, address

    def encoded(self, address, encoding, datarel=0):
        """A pointer in DWARF's exception-handling encoding: (value, next address, indirect)."""
        kind = encoding & 0x0F
        if kind == 0x01:
            value, after = self.leb(address)
        elif kind == 0x09:
            value, after = self.leb(address, signed=True)
        else:
            fmt = {0x00: "<Q", 0x02: "<H", 0x03: "<I", 0x04: "<Q", 0x0A: "<h", 0x0B: "<i",
                   0x0C: "<q"}[kind]
            value, = self.unpack(fmt, address)
            after = address + struct.calcsize(fmt)
        if value:
            value += {0x00: 0, 0x10: address, 0x30: datarel}[encoding & 0x70]
        return value & (2**64 - 1), after, bool(encoding & 0x80)

    # Symbols: function starts, for naming an address and for the stack's "symbol+offset".
    def symbols(self):
        if self._symbols is None:
            named, starts = {}, []
            for s in self.sections:
                if s[1] not in (2, 11):  # SHT_SYMTAB, SHT_DYNSYM
                    continue
                strtab = self.sections[s[6]][4]
                for name_at, info, _, shndx, value, size in struct.iter_unpack(
                        "<IBBHQQ", self.data[s[4]:s[4] + s[5]]):
                    if info & 0xF not in (2, 10) or not value or not shndx:  # functions
                        continue
                    name = self._cstr(strtab + name_at)
                    named.setdefault(name.split("@")[0], value)
                    starts.append((value, size, name))
            starts.sort()
            self._symbols = named, starts, [s[0] for s in starts]
        return self._symbols

    def address_of(self, name):
        return self.symbols()[0].get(name)

    def symbol_at(self, address):
        _, starts, keys = self.symbols()
        i = bisect.bisect_right(keys, address) - 1
        for value, size, name in reversed(starts[max(0, i - 8):i + 1]):
            if value <= address < value + size:
                return name
        return ""

    def relocations(self):
        """Dynamic relocations: place -> (symbol name or "", addend)."""
        if self._relocations is None:
            self._relocations = {}
            for s in self.sections:
                if s[1] != 4 or not s[2] & 2:  # SHT_RELA, loaded
                    continue
                symtab = self.sections[s[6]]
                strtab = self.sections[symtab[6]][4]
                for place, info, addend in struct.iter_unpack("<QQq", self.data[s[4]:s[4] + s[5]]):
                    index = info >> 32
                    name = ""
                    if index:
                        name_at, = struct.unpack_from("<I", self.data, symtab[4] + index * 24)
                        name = self._cstr(strtab + name_at)
                    self._relocations[place] = name.split("@")[0], addend
        return self._relocations

    def function_named(self, address, indirect):
        """The name of the function a (maybe indirect) pointer in the file leads to."""
        if indirect:
            name, addend = self.relocations().get(address, ("", None))
            if name:
                return name
            address = addend if addend is not None else self.unpack("<Q", address)[0]
        return self.symbol_at(address)

    # .eh_frame_hdr's table -> the FDE -> its CIE: the function's start, its LSDA, personality.
    def fde(self, pc):
        if self.hdr is None:
            return None
        hdr = self.hdr
        version, ptr_enc, count_enc, table_enc = self.unpack("<BBBB", hdr)
        if version != 1 or table_enc != 0x3B:  # datarel, sdata4
            return None
        _, at, _ = self.encoded(hdr + 4, ptr_enc, hdr)
        count, at, _ = self.encoded(at, count_enc, hdr)
        table = self.data[self.offset(at):self.offset(at) + 8 * count]
        lo, hi = 0, count
        while lo < hi:  # the last entry starting at or before pc
            mid = (lo + hi) // 2
            if hdr + struct.unpack_from("<i", table, 8 * mid)[0] <= pc:
                lo = mid + 1
            else:
                hi = mid
        if lo == 0:
            return None
        fde = hdr + struct.unpack_from("<i", table, 8 * (lo - 1) + 4)[0]
        length, cie_back = self.unpack("<II", fde)
        if length == 0xFFFFFFFF:
            return None
        cie = self.cie(fde + 4 - cie_back)
        start, at, _ = self.encoded(fde + 8, cie["R"])
        size, at, _ = self.encoded(at, cie["R"] & 0x0F)
        if not start <= pc < start + size:
            return None
        lsda = None
        if cie["z"]:
            _, at = self.leb(at)
            if cie["L"] is not None:
                lsda, _, _ = self.encoded(at, cie["L"])
        return start, lsda or None, cie["P"]

    def cie(self, address):
        if address not in self._cies:
            at = address + 8
            version = self.unpack("<B", at)[0]
            augmentation = self._cstr(self.offset(at + 1))
            at += 2 + len(augmentation)
            _, at = self.leb(at)
            _, at = self.leb(at, signed=True)
            at = at + 1 if version == 1 else self.leb(at)[1]
            cie = {"z": augmentation.startswith("z"), "R": 0, "L": None, "P": None}
            if cie["z"]:
                _, at = self.leb(at)
                for c in augmentation[1:]:
                    if c == "P":
                        encoding = self.unpack("<B", at)[0]
                        where, at, indirect = self.encoded(at + 1, encoding)
                        cie["P"] = self.function_named(where, indirect)
                    elif c in "LR":
                        cie[c] = self.unpack("<B", at)[0]
                        at += 1
                    elif c not in "SBG":
                        raise ValueError(f"augmentation {augmentation!r}")
            self._cies[address] = cie
        return self._cies[address]

    # The LSDA: its call-site table and actions, as the personality routines read them.
    def _lsda(self, lsda):
        lp_enc = self.unpack("<B", lsda)[0]
        at = lsda + 1
        if lp_enc != 0xFF:
            _, at, _ = self.encoded(at, lp_enc)
        ttype_enc = self.unpack("<B", at)[0]
        at += 1
        ttype = None
        if ttype_enc != 0xFF:
            offset, at = self.leb(at)
            ttype = at + offset
        cs_enc = self.unpack("<B", at)[0]
        length, at = self.leb(at + 1)
        return ttype_enc, ttype, cs_enc, at, at + length

    def call_site(self, lsda, start, ip):
        """(landing pad, action) of the call-site entry holding ip, or None."""
        _, _, cs_enc, at, end = self._lsda(lsda)
        while at < end:
            cs_start, at, _ = self.encoded(at, cs_enc)
            cs_len, at, _ = self.encoded(at, cs_enc)
            cs_lp, at, _ = self.encoded(at, cs_enc)
            action, at = self.leb(at)
            if ip < start + cs_start:
                return None
            if ip < start + cs_start + cs_len:
                return cs_lp, action
        return None

    def cxx_answer(self, lsda, start, ip):
        ttype_enc, ttype, _, _, actions = self._lsda(lsda)
        found = self.call_site(lsda, start, ip)
        if found is None:
            return "terminate"  # a call the compiler let no exception out of
        lp, action = found
        if lp == 0:
            return "pass"
        if action == 0:
            return "cleanup"
        at, cleanup = actions + action - 1, False
        while True:
            kind, after = self.leb(at, signed=True)
            step, _ = self.leb(after, signed=True)
            if kind == 0:
                cleanup = True
            elif kind > 0:  # a catch clause: under a forced unwind only catch (...) matches
                size = {0x00: 8, 0x03: 4, 0x04: 8, 0x0B: 4, 0x0C: 8}[ttype_enc & 0x0F]
                raw, = self.unpack({4: "<I", 8: "<Q"}[size], ttype - kind * size)
                if raw == 0:
                    return "catch"
            elif self.leb(ttype - kind - 1)[0] == 0:  # an empty throw() list: noexcept
                return "terminate"
            if step == 0:
                break
            at = after + step
        return "cleanup" if cleanup else "pass"
