"""Speed and memory benchmarks; run by hand with `make bench`. Prints ratios."""
import importlib
import pkgutil
import sys
from pathlib import Path


def main():
    here = Path(__file__).parent
    sys.path.insert(0, str(here))
    found = False
    for mod in pkgutil.iter_modules([str(here)]):
        if mod.name.startswith("bench_"):
            found = True
            importlib.import_module(mod.name).main()
    if not found:
        print("no benchmarks yet")


if __name__ == "__main__":
    main()
