"""The toolkit's test-only probe modules are built beside the package, never into it (`make
build` puts them in build/test-modules): their package folder joins the package's path here."""

from pathlib import Path

import quilmarest

PROBES = Path(__file__).resolve().parents[2] / "build" / "test-modules" / "quilmarest"

if PROBES.is_dir() and str(PROBES) not in quilmarest.__path__:
    quilmarest.__path__.append(str(PROBES))
