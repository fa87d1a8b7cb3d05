"""Pairs of runs of this checkout's Python and a baseline's, in turn, for the benches that
compare two installs: the ratios this/baseline taken pair by pair."""
import json
import os
import subprocess
import sys

import numpy as np


def paired(script, manager, measure, baseline, pairs):
    """`pairs` pairs of runs of the bench `script`'s measure `measure` on `manager` (each a
    dict with "cpu" and "wall" seconds, see `_child_run`), this checkout's Python first, then
    the `baseline` Python: (the printed min, median and max of the ratios, the median seconds
    of each side, and every pair's results)."""
    ratios, walls, results = {"cpu": [], "wall": []}, ([], []), []
    for _ in range(pairs):
        a, b = (_child_run(script, python, manager, measure)
                for python in (sys.executable, baseline))
        for k in ratios:
            ratios[k].append(a[k] / b[k])
        walls[0].append(a["wall"])
        walls[1].append(b["wall"])
        results.append((a, b))
    line = "  ".join(f"{k} {min(v):.3f} {np.median(v):.3f} {max(v):.3f}"
                     for k, v in ratios.items())
    return (f"{line}  (median s: this {np.median(walls[0]):.2f}, "
            f"baseline {np.median(walls[1]):.2f})"), results


def _child_run(script, python, manager, measure):
    """What the bench `script`, run by `python` as `--child MANAGER MEASURE`, prints last (a
    dict, as JSON); a child that fails ends the bench with its error."""
    done = subprocess.run([python, os.path.abspath(script), "--child", manager, measure],
                          capture_output=True, text=True)
    if done.returncode:
        sys.exit(f"{python} {manager} {measure} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def command_line(child, main, managers):
    """The bench's command line: `--child MANAGER MEASURE` runs one measure (`child`), else
    `BASELINE_PYTHON [pairs] [manager ...]` the pairs (`main`; `managers` by default)."""
    if sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3,
             tuple(sys.argv[3:]) or managers)
