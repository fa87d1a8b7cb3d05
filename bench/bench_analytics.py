"""Row fingerprints of the analytics table: native kernel against a plain hashlib loop."""
import hashlib
import time

import numpy as np


def main():
    try:
        from quilmarest.services.coreset_tree import analytics
    except ImportError as e:
        print(f"analytics: skipped ({e})")
        return
    rng = np.random.default_rng(0)
    X = np.round(rng.random((200_000, 6)) * 100, 2)

    t = time.perf_counter()
    fast = analytics.arrange_probs(X)
    t_fast = time.perf_counter() - t

    t = time.perf_counter()
    slow = [hashlib.md5("|".join(str(v) for v in row).encode()).hexdigest() for row in X.tolist()]
    t_slow = time.perf_counter() - t

    assert list(fast[:, 0]) == slow
    print(f"analytics fingerprints, 200000 x 6: loop / native = {t_slow / t_fast:.2f}")


if __name__ == "__main__":
    main()
