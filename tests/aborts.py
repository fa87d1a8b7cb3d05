"""Aborts at exit that are another library's own: a daemon thread is ended by the interpreter as
it takes the GIL back, and the code that gave the GIL up cannot be unwound. Told apart by the
native stack a program writes when it aborts (`_toolkit_probe.show_stack_on_abort`): the code
that called the interpreter to take or give back the GIL is that library's.

- NumPy's hashing `unique` (XGBoost and scikit-learn call it on targets as they train) takes the
  GIL back in a frame that lets no exception through: "terminate called".
- pyarrow, as it turns its arrays into NumPy's (pandas' text columns and column names when
  pyarrow is installed), gives the GIL back as it unwinds, to a thread state that is gone:
  "Fatal Python error: PyGILState_Release"."""

import os
import re
import sys

MARK = "native stack of the aborting thread:\n"
OTHERS = ("/numpy/_core/_multiarray_umath.", "/pyarrow/libarrow_python.")
# (A second thread failing as the first reports its fatal error aborts at once: the report may
# be cut short after its first words.)
ENDS = ("terminate called without an active exception", "Fatal Python error: ")
# Frames above the one that called the interpreter: the abort, the unwinder, the probe.
SYSTEM = ("/libc.so", "/libstdc++.so", "/libgcc_s.so", "/_toolkit_probe.")
INTERPRETER = ("/libpython3", os.path.realpath(sys.executable) + "(")
# The interpreter's named frames between that call and the abort: taking the GIL, ending the
# thread, giving the GIL back, reporting the error. Any other (a call into Python code) means
# that the thread was ended somewhere else.
GIL_FRAMES = {"PyEval_RestoreThread", "PyGILState_Ensure", "PyGILState_Release",
              "PyThread_exit_thread", "Py_FatalError", "_Py_FatalErrorFunc",
              "_Py_FatalErrorFormat"}


# One frame of the stack: the file and the symbol (if any). Another thread's output (the
# interpreter's report of a fatal error) may have come in between the lines.
FRAME = re.compile(r"(/[^\s(]*)\((\w*)\+0x[0-9a-f]+\)\[0x[0-9a-f]+\]")


def ended_in_another_library(err):
    """Whether a program's stderr shows an abort of another library's own (see above)."""
    if MARK not in err or not any(end in err for end in ENDS):
        return False
    frames = [m.groups() for m in map(FRAME.search, err.split(MARK, 1)[1].splitlines()) if m]
    k = 0
    while k < len(frames) and any(s in frames[k][0] for s in SYSTEM):
        k += 1
    first = k
    while k < len(frames) and any(s in frames[k][0] + "(" for s in INTERPRETER):
        if frames[k][1] and frames[k][1] not in GIL_FRAMES:
            return False
        k += 1
    return 0 < k - first <= 4 and k < len(frames) and any(o in frames[k][0] for o in OTHERS)


def as_if_the_package(err):
    """`err` with the other libraries' frames shown as the package's own module."""
    for other in OTHERS:
        err = err.replace(other, "/quilmarest/_treefit.")
    return err
