"""Pairs of runs of this checkout's Python and a baseline's, in turn, for the benches that
compare two installs: the ratios this/baseline taken pair by pair."""
import numpy as np


def paired(run, baseline, this, pairs):
    """`pairs` pairs of `run(python)` (a dict with "cpu" and "wall" seconds), `this` first:
    (the printed min, median and max of the ratios, the median seconds of each side, and
    every pair's results)."""
    ratios, walls, results = {"cpu": [], "wall": []}, ([], []), []
    for _ in range(pairs):
        a, b = run(this), run(baseline)
        for k in ratios:
            ratios[k].append(a[k] / b[k])
        walls[0].append(a["wall"])
        walls[1].append(b["wall"])
        results.append((a, b))
    line = "  ".join(f"{k} {min(v):.3f} {np.median(v):.3f} {max(v):.3f}"
                     for k, v in ratios.items())
    return (f"{line}  (median s: this {np.median(walls[0]):.2f}, "
            f"baseline {np.median(walls[1]):.2f})"), results


def command_line(child, main, managers):
    """The bench's command line: `--child MANAGER MEASURE` runs one measure (`child`), else
    `BASELINE_PYTHON [pairs] [manager ...]` the pairs (`main`; `managers` by default)."""
    import sys

    if sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3,
             tuple(sys.argv[3:]) or managers)
