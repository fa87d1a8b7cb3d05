"""Suite-wide set-up: numeric libraries start with few threads, so parallel tests and the
model libraries do not oversubscribe the machine (set before any test imports them). Idle
OpenMP threads (XGBoost, LightGBM, scikit-learn) sleep instead of spinning: with every
processor taken by the test workers and their neighbours, spinning threads only take turns
from the threads that have work (a grid search of LightGBM models took five times the CPU)."""

import os

import pytest

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "2")
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")


@pytest.fixture(scope="session", autouse=True)
def _working_directory_outside_the_checkout(tmp_path_factory):
    """The run works in a temporary folder: services made without a working directory of
    their own keep their shared cache root there, not in the checkout."""
    here = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("cwd"))
    yield
    os.chdir(here)


@pytest.fixture
def made_services():
    """Services a test makes (append them); their working files go at the test's end."""
    made = []
    yield made
    for service in made:
        service._cleanup()


@pytest.fixture(scope="session")
def moto_endpoint():
    """A moto S3 server on loopback for the whole run."""
    from .loopback import moto_server

    with moto_server() as endpoint:
        yield endpoint


@pytest.fixture(scope="session")
def gcs_endpoint():
    """A GCS emulator on loopback for the whole run."""
    from .loopback import gcs_server

    with gcs_server() as endpoint:
        yield endpoint
