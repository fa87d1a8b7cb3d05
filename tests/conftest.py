"""Suite-wide set-up: numeric libraries start with few threads, so parallel tests and the
model libraries do not oversubscribe the machine (set before any test imports them)."""

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "2")
