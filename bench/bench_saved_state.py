"""Reading a saved service state's arrays (run by hand): the inflater that stops at each
array's declared size next to plain `zlib.decompress`, in speed on honest arrays and in peak
memory on an array whose stream inflates far past its declared size (each in a child
process, so the peaks are their own)."""
import json
import os
import resource
import subprocess
import sys
import time
import zlib

import numpy as np

from quilmarest.services import helpers as svc_helpers

N_VALUES = int(os.environ.get("BENCH_STATE_VALUES", 20_000_000))
BOMB_MB = int(os.environ.get("BENCH_STATE_BOMB_MB", 1024))


def _state(n):
    rng = np.random.default_rng(0)
    return {"ids": np.sort(rng.choice(4 * n, size=n, replace=False)),
            "weights": rng.random(n), "pilot": rng.normal(size=(4, n // 4))}


def _blobs(doc, side):
    """(packed bytes, declared bytes) of every array of a document."""
    out = []
    for dtype, shape, filt, where in json.loads(doc)["arrays"]:
        start, length = where
        expected = svc_helpers._raw_size(np.dtype(dtype), shape, filt)
        out.append((bytes(side[start:start + length]), expected))
    return out


def speed():
    side = bytearray()
    doc = svc_helpers.state_to_bytes(_state(N_VALUES), side)
    blobs = _blobs(doc, side)
    best = {}
    for name, inflate in (("zlib.decompress", lambda b, n: zlib.decompress(b)),
                          ("bounded", svc_helpers._inflate)):
        times = []
        for _ in range(3):
            t = time.perf_counter()
            for packed, expected in blobs:
                inflate(packed, expected)
            times.append(time.perf_counter() - t)
        best[name] = min(times)
    raw_mb = sum(e for _, e in blobs) / 2 ** 20
    print(f"inflating a saved state's arrays: {raw_mb:,.0f} MB in {len(blobs)} arrays")
    print(f"  {'':20s} {'seconds':>9s} {'MB/s':>9s}")
    for name, t in best.items():
        print(f"  {name:20s} {t:9.3f} {raw_mb / t:9,.0f}")
    print(f"  bounded / zlib.decompress time: {best['bounded'] / best['zlib.decompress']:.2f}x")


def _bomb():
    z = zlib.compressobj(9)
    block = bytes(1 << 20)
    first = z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)
    again = z.compress(block) + z.flush(zlib.Z_SYNC_FLUSH)
    return first + again * (BOMB_MB - 1) + z.flush()


def child(how):
    packed = _bomb()
    declared = 1024
    try:
        if how == "bounded":
            svc_helpers._inflate(packed, declared)
        else:
            zlib.decompress(packed)
        outcome = "read"
    except (ValueError, zlib.error, MemoryError) as e:
        outcome = type(e).__name__
    print(json.dumps([outcome, _peak_mb()]))


def _peak_mb():
    """This process's peak resident memory (VmHWM: its own, not its parent's before exec)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def memory():
    print(f"an array declared as 1 KB whose {len(_bomb()) / 2 ** 20:.1f} MB stream inflates to "
          f"{BOMB_MB:,} MB")
    print(f"  {'':20s} {'outcome':>16s} {'peak RSS MB':>12s}")
    peaks = {}
    for how in ("zlib.decompress", "bounded"):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", how],
                             check=True, capture_output=True, text=True).stdout
        outcome, peak = json.loads(out.strip().splitlines()[-1])
        peaks[how] = peak
        print(f"  {how:20s} {outcome:>16s} {peak:12,.0f}")
    print(f"  bounded / zlib.decompress peak: {peaks['bounded'] / peaks['zlib.decompress']:.2f}x")


def main():
    speed()
    memory()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        sys.exit(main())
