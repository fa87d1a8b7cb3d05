# Every target sets itself up: virtual environment, dependencies from PyPI, the C++ build.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
STAMP := $(VENV)/.deps-stamp
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: build test demo bench clean

$(PY):
	$(PYTHON) -m venv $(VENV)

$(STAMP): pyproject.toml | $(PY)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "pybind11>=2.12" cmake ninja
	$(PIP) install --quiet numpy pandas scikit-learn scipy networkx pydot matplotlib joblib threadpoolctl pytest
	touch $(STAMP)

build: $(STAMP)
	$(PIP) install --quiet --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q tests

demo: build
	$(PY) demo/demo.py

bench: build
	$(PY) bench/run.py

clean:
	rm -rf build
