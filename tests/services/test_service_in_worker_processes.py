"""A service handed to a worker process that gets its arguments pickled (multiprocessing's
spawn and forkserver, joblib's loky workers) is refused with a TypeError that says what to do
instead: save the service and load the save in the worker, which then answers as the service
does."""

import multiprocessing
import pickle

import joblib
import pytest

from quilmarest.services.coreset_tree.dtc import CoresetTreeServiceDTC

from ..children import HANG_LIMIT
from .realdata import dtc_kwargs, frame

SQLITE = pytest.mark.parametrize("config", ["sqlite"], indirect=True)
ADVICE = ("cannot be pickled", "save it and load the save in the worker",
          "CoresetTreeServiceDTC.load(path)")


def more_rows(start, n):
    """Rows of a later batch, indexed by their position in the stream."""
    df = frame(n, seed=start)
    df.index = range(start, start + n)
    return df


def coreset_of(s):
    c = s.get_coreset()
    return c["ind"].tolist(), c["w"].tolist()


def coreset_of_save(path):
    """In a worker: the coreset of the service loaded from the save at `path`."""
    return coreset_of(CoresetTreeServiceDTC.load(path))


def explains(error):
    """The error, or one it was raised from, gives the advice."""
    while error is not None:
        if all(part in str(error) for part in ADVICE):
            return True
        error = error.__cause__ or error.__context__
    return False


@pytest.fixture
def service(config, tmp_path, made_services):
    s = CoresetTreeServiceDTC(**dtc_kwargs(tmp_path))
    made_services.append(s)
    s.build_from_df(frame(600), verbose=0)
    s.partial_build_from_df(more_rows(600, 150), verbose=0)  # rows wait in the buffer
    return s


def start_spawned(service, method):
    p = multiprocessing.get_context(method).Process(target=len, args=(service,))
    try:
        p.start()
    finally:
        if p.pid is not None:
            p.join(HANG_LIMIT)


def run_in_loky(service):
    joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(len)(service) for _ in range(2))


@SQLITE
@pytest.mark.parametrize("hand_over", [
    pytest.param(lambda s: pickle.dumps(s), id="pickle"),
    pytest.param(lambda s: start_spawned(s, "spawn"), id="spawn"),
    pytest.param(lambda s: start_spawned(s, "forkserver"), id="forkserver"),
    pytest.param(run_in_loky, id="loky"),
])
def test_a_service_handed_to_a_worker_process_is_refused_with_the_way_to_do_it(service,
                                                                               hand_over):
    before = coreset_of(service)
    with pytest.raises(Exception) as caught:
        hand_over(service)
    assert explains(caught.value), repr(caught.value)
    # the service is untouched and goes on working
    assert coreset_of(service) == before
    service.partial_build_from_df(more_rows(750, 250), verbose=0)


@SQLITE
@pytest.mark.parametrize("backend", ["spawn", "loky"])
def test_a_save_loaded_in_a_worker_answers_as_the_service(service, tmp_path, backend):
    path = service.save(str(tmp_path / "saves"))
    if backend == "loky":
        got = joblib.Parallel(n_jobs=2, backend="loky")(
            joblib.delayed(coreset_of_save)(path) for _ in range(2))
    else:
        with multiprocessing.get_context("spawn").Pool(2) as pool:
            got = pool.map(coreset_of_save, [path, path])
    expected = coreset_of(service)
    assert [tuple(map(list, g)) for g in got] == [expected, expected]
