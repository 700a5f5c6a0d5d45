# The two commands of the Quick start: `make demo` and `make test`.
# Everything else (Python 3.13, the virtual environment, the build) is set up
# on the way.

VENV      := .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip
WERROR    ?= OFF
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
STAMPS    := .stamps
SOURCES   := $(shell find src python -name '*.cpp' -o -name '*.hpp' -o -name '*.py') CMakeLists.txt pyproject.toml

.PHONY: demo test test-python test-native native-build test-exhaustive kernel-timing install bench bench-tools bench-fit scale clean

demo: $(STAMPS)/installed $(STAMPS)/cli-deps
	$(VENV)/bin/linkgen demo --out build/demo

test: test-native test-python

test-python: $(STAMPS)/installed $(STAMPS)/test-deps $(STAMPS)/cli-deps
	$(PY) -m pytest -q

test-native: native-build
	build/native/native_tests

native-build: $(STAMPS)/tools
	$(VENV)/bin/cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DLINKGEN_PYTHON=OFF -DLINKGEN_NATIVE_TESTS=ON -DLINKGEN_BENCH=ON \
	  -DLINKGEN_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/native -j $(JOBS)

# The exactness checks with ten times the pairs of `make test` (10^10).
test-exhaustive: native-build
	LINKGEN_EXACTNESS_PAIRS=10000000000 build/native/native_tests

# Every kernel against the plain loop on one thread, per dispatch path.
kernel-timing: native-build
	build/native/kernel_timing

install: $(STAMPS)/installed

# Figures for docs/benchmarks.md: tables on stdout, the same in
# build/bench/report.md and every figure in build/bench/results.json.
# BENCH_QUICK=1 makes it a smoke run of a minute or two.
bench: $(STAMPS)/installed $(STAMPS)/bench-deps
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DLINKGEN_PYTHON=OFF -DLINKGEN_BENCH=ON -DLINKGEN_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/bench -j $(JOBS) --target kernel_bench
	$(PY) bench/bench.py --kernel-bench build/bench/kernel_bench \
	  --json build/bench/results.json --report build/bench/report.md

# linkgen_tools beside linkgen on one dense graph: speed, peak memory, Ctrl-C.
bench-tools: $(STAMPS)/installed $(STAMPS)/test-deps
	$(PY) bench/tools_bench.py

# Fit times at n = 30,000 (9e8 pairs), for docs/benchmarks.md.
bench-fit: $(STAMPS)/installed $(STAMPS)/test-deps
	$(PY) bench/fit_bench.py

# The scale run of docs/benchmarks.md: one graph of SCALE_N nodes through a
# local Dask cluster into Parquet shards (minutes; not part of make test).
SCALE_N ?= 200000
scale: $(STAMPS)/installed $(STAMPS)/cli-deps
	$(PY) bench/scale_dask.py --n $(SCALE_N) --out build/scale-graph

$(VENV)/bin/python:
	"$$(scripts/find-python.sh)" -m venv $(VENV)

$(STAMPS)/tools: $(VENV)/bin/python
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "pybind11>=3.1,<3.2" cmake ninja
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/installed: $(STAMPS)/tools $(SOURCES)
	$(PIP) install -q --no-build-isolation -Cbuild-dir=build/python \
	  -Ccmake.define.LINKGEN_WERROR=$(WERROR) .
	@touch $@

$(STAMPS)/test-deps: $(STAMPS)/tools pyproject.toml
	$(PIP) install -q "pytest>=8" "numpy>=1.26" "scipy>=1.11" "networkx>=3" "tqdm>=4.60" "matplotlib>=3.7"
	@touch $@

# The extras of the command line: cli, plot and dask.
$(STAMPS)/cli-deps: $(STAMPS)/tools pyproject.toml
	$(PIP) install -q "numpy>=1.26" "pyarrow>=15" "tqdm>=4.60" "matplotlib>=3.8" \
	  "pandas>=2" "dask[distributed,dataframe]>=2024.8"
	@touch $@

# The peers are optional: one that cannot be installed shows as such in the tables.
$(STAMPS)/bench-deps: $(STAMPS)/tools
	$(PIP) install -q "numpy>=1.26" "scipy>=1.11"
	for peer in "networkx>=3" "igraph>=0.11" "networkit>=11"; do \
	  $(PIP) install -q "$$peer" || echo "bench: could not install $$peer; its rows say so"; \
	done
	@touch $@

clean:
	rm -rf build $(STAMPS) $(VENV)
