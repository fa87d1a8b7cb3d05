import threading
import time

import pytest

from quilmarest.data.helpers import DMThreadPoolExecutor, transaction

from .. import children


def test_jobs_run_in_order_on_one_worker():
    pool = DMThreadPoolExecutor(max_workers=1, queue_maxsize=10)
    seen, threads = [], set()

    def job(i):
        threads.add(threading.get_ident())
        seen.append(i)

    for i in range(50):
        pool.submit(job, i)
    pool.shutdown()
    assert seen == list(range(50)) and len(threads) == 1


def test_submit_blocks_while_queue_is_full():
    pool = DMThreadPoolExecutor(max_workers=1, queue_maxsize=2)
    gate = threading.Event()
    pool.submit(gate.wait)  # running
    pool.submit(int)
    pool.submit(int)  # queue now full
    done = threading.Event()

    def producer():
        pool.submit(int)
        done.set()

    t = threading.Thread(target=producer)
    t.start()
    assert not done.wait(0.2)
    gate.set()
    assert done.wait(children.HANG_LIMIT)
    t.join()
    pool.shutdown()


def test_wait_includes_done_callbacks():
    pool = DMThreadPoolExecutor(max_workers=1)
    errors = []
    for i in range(20):
        f = pool.submit(lambda: time.sleep(0.001) or 1 / 0)
        f.add_done_callback(lambda r: errors.append(r.exception()))
    pool.wait()
    assert len(errors) == 20 and pool.pending == 0
    pool.submit(int).result()  # still usable after wait
    pool.shutdown()
    pool.wait()  # nothing left; returns at once


def test_a_forked_child_does_not_wait_for_the_jobs_of_its_parents_pool(tmp_path):
    pool = DMThreadPoolExecutor(max_workers=1)
    pool.submit(int).result()  # its worker thread waits for more, in this process only
    gate = threading.Event()
    pool.submit(gate.wait)  # running at the fork
    try:
        # the child has neither the worker nor the job: there is nothing of its own to wait for
        assert children.in_forked_child(lambda: pool.wait() or "done",
                                        str(tmp_path / "child.json"), limit=30) == "done"
    finally:
        gate.set()
    pool.wait()
    assert pool.pending == 0
    pool.shutdown()


def test_failed_submit_frees_its_slot():
    pool = DMThreadPoolExecutor(max_workers=1, queue_maxsize=1)
    pool.shutdown()
    for _ in range(3):
        with pytest.raises(RuntimeError):
            pool.submit(int)


def test_bad_queue_size():
    with pytest.raises(ValueError):
        DMThreadPoolExecutor(queue_maxsize=0)


def test_transaction_serialises_and_allows_reentry():
    class Manager:
        def __init__(self):
            self.tran_lock = threading.RLock()
            self.inside = 0
            self.max_inside = 0

        @transaction
        def write(self, n):
            self.inside += 1
            self.max_inside = max(self.max_inside, self.inside)
            time.sleep(0.002)
            if n:
                self.write(n - 1)  # re-entry on the same thread does not block
            self.inside -= 1
            return n

    m = Manager()
    threads = [threading.Thread(target=m.write, args=(1,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert m.max_inside == 2  # only the re-entrant call overlapped
    assert Manager.write.__name__ == "write"
