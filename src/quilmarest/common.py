"""common helpers."""

import threading


class ThreadPoolManager:
    """Process-wide worker pool: every construction reaches the same pool and locks."""

    _shared = None
    _init_lock = threading.Lock()

    def __new__(cls, *args, **kwargs):
        with cls._init_lock:
            if cls._shared is None:
                obj = super().__new__(cls)
                obj.lock = threading.RLock()
                obj.dm_lock = threading.RLock()
                obj._running = 0
                cls._shared = obj
        return cls._shared

    def add_to_queue(self, task, ready, priority, *args):
        """Run `task(*args)` once `ready(*args)` is true (here: at once, on the caller's thread)."""
        if ready(*args):
            self._running += 1
            try:
                task(*args)
            finally:
                self._running -= 1

    def has_running_tasks(self) -> bool:
        return self._running > 0
