"""Text hash tables against crafted ids (run by hand).

Crafts 8-character ids (printable ASCII) that the former unseeded hashes sent to one slot of
every table up to 2^20 slots, and times the native text kernels on them against as many random
8-character ids:

- membership: `_chunkwork.text_isin(ids, ids)` (one table over the ids, every id looked up),
  the former hash being mix64(0x9E3779B97F4A7C15 ^ 8 ^ word) (murmur's 64-bit finaliser);
- category codes: `_native.string_codes` over an Arrow string column of the ids, the former
  hash being mix(word * 0x9E3779B97F4A7C15 + 8), mix: x ^= x >> 32; x *= K; x ^= x >> 32.

Both former hashes are bijections of the id's one 8-byte word, so ids are crafted by running
them backwards from hashes whose low 20 bits are zero and keeping the words that are all
printable. With a seeded hash the crafted ids are as quick as random ones.

    python bench/bench_text_collisions.py [--n 60000] [--repeat 3]
"""
import argparse
import sys

import numpy as np

from bench_estimators import best_of

M64 = (1 << 64) - 1
GOLD = 0x9E3779B97F4A7C15
LOW_BITS = 20


def inv(c):
    return pow(c, -1, 1 << 64)


def u(c):
    return np.uint64(c)


def unshift(x, s):
    # x ^= x >> s undone (s >= 32: one step)
    return x ^ (x >> u(s))


def inv_mix64(h):
    h = unshift(h, 33)
    h = h * u(inv(0xC4CEB9FE1A85EC53))
    h = unshift(h, 33)
    h = h * u(inv(0xFF51AFD7ED558CCD))
    return unshift(h, 33)


def inv_mix32(h):
    h = unshift(h, 32)
    h = h * u(inv(0xD6E8FEB86659FD93))
    return unshift(h, 32)


def words_for_isin(h):
    return inv_mix64(h) ^ u(GOLD ^ 8)


def words_for_codes(h):
    return (inv_mix32(h) - u(8)) * u(inv(GOLD))


def craft(n, to_word, seed=7):
    """n distinct printable 8-byte words whose former hash has LOW_BITS low zero bits."""
    rng = np.random.default_rng(seed)
    found, have = [], 0
    with np.errstate(over="ignore"):
        while have < n:
            h = rng.integers(0, 1 << 63, 1 << 22, dtype=np.uint64, endpoint=False)
            h = (h << u(1)) ^ rng.integers(0, 2, len(h), dtype=np.uint64)
            h &= u(M64 ^ ((1 << LOW_BITS) - 1))
            w = to_word(h)
            b = w.view(np.uint8).reshape(-1, 8)
            ok = ((b >= 0x21) & (b <= 0x7E)).all(axis=1)
            found.append(w[ok])
            have += int(ok.sum())
    w = np.unique(np.concatenate(found))[:n]
    return w.view("S8").astype(str).astype(object)


def random_ids(n, seed=11):
    rng = np.random.default_rng(seed)
    b = rng.integers(0x21, 0x7F, (2 * n, 8), dtype=np.uint8)
    w = np.unique(b.view(np.uint64).ravel())[:n]
    return w.view("S8").astype(str).astype(object)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=60_000)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    import pyarrow as pa

    from quilmarest.core import _chunkwork, _native

    def isin(ids):
        def run():
            got = _chunkwork.text_isin(ids, ids)
            assert got is not None and got.all()
        return run

    def codes(ids):
        arr = pa.array(ids.tolist(), type=pa.string())
        chunk = [(*arr.buffers()[:3], arr.offset, len(arr), False)]

        def run():
            rows, distinct = _native.string_codes(chunk)
            assert len(distinct) == len(ids) and (rows == np.arange(len(ids))).all()
        return run

    plain = random_ids(a.n)
    print(f"{a.n:,} ids of 8 characters; seconds (best of {a.repeat})")
    print(f"{'kernel':<14}{'random':>10}{'crafted':>10}{'ratio':>8}")
    for name, prepare, to_word in (("text_isin", isin, words_for_isin),
                                   ("string_codes", codes, words_for_codes)):
        crafted = craft(a.n, to_word)
        t_plain = best_of(prepare(plain), a.repeat)
        t_craft = best_of(prepare(crafted), a.repeat)
        print(f"{name:<14}{t_plain:10.4f}{t_craft:10.4f}{t_craft / t_plain:8.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
