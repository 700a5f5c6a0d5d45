# The two commands of the Quick start: `make demo` and `make test`.
# Everything else (Python 3.13, the virtual environment, the build) is set up
# on the way.

VENV      := .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip
WERROR    ?= OFF
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
STAMPS    := .stamps
SOURCES   := $(shell find src python tests/native -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi') CMakeLists.txt pyproject.toml
# Exact versions of every tool and test dependency (make lock writes them).
LOCK      := requirements/constraints.txt
PIP_INSTALL = $(PIP) install -q -c $(LOCK)
# NEMtropy, the p1 fit's peer in bench-fit, in an environment of its own with its own lock.
NEMTROPY_VENV := build/nemtropy-venv
NEMTROPY_ENV  := $(NEMTROPY_VENV)/.installed
NEMTROPY_LOCK := requirements/nemtropy-constraints.txt
# The Python tests run in this many processes (pytest-xdist); the CPUs this
# process may use, by default.
PYTEST_WORKERS ?= $(JOBS)
# Tests marked with one xdist_group (those that build on each other) share a process.
PYTEST    = $(PY) -m pytest -q -n $(PYTEST_WORKERS) --dist loadgroup
# Against the sanitizer builds a test process takes up to 1 GiB and its
# children more: one process per 2 GiB of the memory available, at most
# PYTEST_WORKERS, so that no process is killed for memory.
SANITIZE_WORKERS ?= $(shell awk -v most=$(PYTEST_WORKERS) '/^MemAvailable:/ { w = int($$2 / 2097152); \
  print (w < 1 ? 1 : (w < most ? w : most)) }' /proc/meminfo 2>/dev/null || echo 1)
SANITIZE_PYTEST = $(PY) -m pytest -q -n $(SANITIZE_WORKERS) --dist loadgroup
# The build that pip installs also holds the native test programs and the
# kernel benchmark, so that `make test` compiles the core once.
BUILD     := build/python

.PHONY: help demo test check test-python test-native test-sanitize fuzz-deep test-exhaustive kernel-timing install lint lock bench bench-skip bench-p1 bench-crossover bench-lists bench-tools bench-fit bench-stats scale clean

help: ## List the targets with what each is for
	@awk -F':.*## ' '/^[a-z][a-z-]*:.*## / { printf "  %-16s %s\n", $$1, $$2 }' $(MAKEFILE_LIST)

demo: $(STAMPS)/installed $(STAMPS)/cli-deps ## Sample every model on the built-in population, fit, report and compare with controls
	$(VENV)/bin/linkgen demo --out build/demo

test: test-native test-python ## The whole test suite: the native test program, then every Python test

# The scan's units of every instruction set and the variants' AVX2 units,
# whose functions must leave the upper halves of the vector registers clean
# (scripts/check-upper-state.py reads their machine code, so it checks every
# set on any CPU).
SIMD_OBJECTS = $(wildcard $(BUILD)/CMakeFiles/linkgen_core.dir/src/scan/simd/*.o \
  $(BUILD)/CMakeFiles/linkgen_core.dir/src/variants/*_avx2.cpp.o)

# The exactness checks with a tenth of the pairs of `make test`.
CHECK_PAIRS ?= 100000000
# The two run side by side; the native program's log is shown whole if it fails.
check: $(STAMPS)/installed $(STAMPS)/test-deps ## Fast feedback while editing: native tests and the Python tests outside the command line's stack and the long statistics
	@LINKGEN_EXACTNESS_PAIRS=$(CHECK_PAIRS) $(BUILD)/native_tests >$(BUILD)/check-native.log 2>&1 & native=$$!; \
	$(PYTEST) -m "not cli and not slow"; python=$$?; \
	wait $$native; status=$$?; \
	if [ $$status -eq 0 ]; then echo "native: $$(tail -n 1 $(BUILD)/check-native.log)"; else cat $(BUILD)/check-native.log; fi; \
	$(PY) scripts/check-upper-state.py $(SIMD_OBJECTS); upper=$$?; \
	exit $$((python || status || upper))

test-python: $(STAMPS)/installed $(STAMPS)/test-deps $(STAMPS)/cli-deps ## Every Python test, in parallel processes
	$(PYTEST)

test-native: $(STAMPS)/installed ## The native test program (exactness of every fast kernel against the plain one) and the vector units' upper state
	$(BUILD)/native_tests
	$(PY) scripts/check-upper-state.py $(SIMD_OBJECTS)

test-exhaustive: $(STAMPS)/installed ## The exactness checks with ten times the pairs of make test (10^10)
	LINKGEN_EXACTNESS_PAIRS=10000000000 $(BUILD)/native_tests

kernel-timing: $(STAMPS)/installed ## Every kernel against the plain loop on one thread, per dispatch path
	$(BUILD)/kernel_timing

install: $(STAMPS)/installed ## Build and install the package into .venv

# The native test program and the whole Python suite against an
# AddressSanitizer + UndefinedBehaviorSanitizer build of both extensions, then
# the native test program under ThreadSanitizer.
# The interpreter is not instrumented, so the sanitizer runtime (and the C++
# runtime, whose throw it intercepts) is preloaded into it; PYTHONMALLOC=malloc
# lets the checker see every Python object. Any report ends the run non-zero;
# pytest captures only Python's own output, so a report written by a dying
# process reaches the log.
SANITIZE_SITE := build/asan/site
# Pairs for the native program's comparison of fast and plain kernels, which
# runs far slower instrumented than its default count allows.
SANITIZE_PAIRS ?= 5000000
# Leaks are checked inside the test process for every test file but those
# marked `pytestmark = pytest.mark.no_leak_check`: the checker's own pass can
# fault on the many threads that they (Dask, the command line, fits,
# benchmarks) leave behind, so those run instrumented with leaks checked in
# their child processes only. The leak-checked files are named one by one, so
# that the others are not even imported into that process.
NO_LEAK_CHECK := $(shell grep -l '^pytestmark = .*pytest\.mark\.no_leak_check' tests/test_*.py)
LEAK_CHECKED  := $(filter-out $(NO_LEAK_CHECK),$(wildcard tests/test_*.py))
# Files marked not_sanitized (the benchmark's smoke test, which times jobs in
# child processes: instrumented they fail its budgets, and it exercises
# nothing the other files do not; the upper-state check, which runs binutils
# only) are not run against the sanitizer builds.
LSAN_BASE      = suppressions=$(abspath tests/sanitizers/lsan.supp):print_suppressions=0:malloc_context_size=5
ASAN_PRELOAD   = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)
# intercept_tls_get_addr=0: the runtime's own record of each thread's dynamic
# TLS blocks goes stale in a long session that loads many libraries (it
# listed 0xea0-0x2800001fa2 for one), and the leak checker's tracer then
# faults scanning it and ends the run. The blocks themselves are heap blocks
# that the checker reaches through the thread's own TLS: the suite reports no
# leak without the record, and a block dropped on purpose is still reported.
SANITIZE_ENV   = LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(SANITIZE_SITE)) \
  LINKGEN_SANITIZED=1 \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=99:strict_init_order=1:intercept_tls_get_addr=0 \
  LSAN_OPTIONS=$(LSAN_BASE) \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=98

# The long forms of the fuzzers: FUZZ_CALLS oracle comparisons over every core
# and FUZZ_EXAMPLES generated calls per function.
FUZZ_CALLS    ?= 1000000
FUZZ_EXAMPLES ?= 20000
# The skip sampler's law checks with this many times their seeds and nodes.
SKIP_DEPTH    ?= 8
fuzz-deep: $(STAMPS)/installed $(STAMPS)/test-deps ## The long forms of the fuzzers and of the skip sampler's law checks
	$(PY) scripts/deep-fuzz.py --calls $(FUZZ_CALLS)
	LINKGEN_FUZZ_EXAMPLES=$(FUZZ_EXAMPLES) $(PYTEST) tests/test_fuzz_surface.py
	LINKGEN_SKIP_DEPTH=$(SKIP_DEPTH) $(PYTEST) tests/test_skip.py

test-sanitize: $(STAMPS)/tools $(STAMPS)/test-deps ## The native tests and the Python suite against ASan+UBSan builds, the native tests under TSan
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" -DLINKGEN_SANITIZE=address,undefined \
	  -DLINKGEN_NATIVE_TESTS=ON -DLINKGEN_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 LINKGEN_EXACTNESS_PAIRS=$(SANITIZE_PAIRS) build/asan/native_tests
	rm -rf $(SANITIZE_SITE)
	$(VENV)/bin/cmake --install build/asan --prefix $(SANITIZE_SITE) >/dev/null
	cp -r python/linkgen_tools/. $(SANITIZE_SITE)/linkgen_tools/
	$(SANITIZE_ENV) $(PY) -c "import linkgen, linkgen_tools._native as t; \
	  assert all(m.__file__.startswith('$(abspath $(SANITIZE_SITE))') for m in (linkgen, t))"
	$(SANITIZE_ENV) LSAN_OPTIONS=$(LSAN_BASE):leak_check_at_exit=0 LINKGEN_SESSION_LEAK_CHECK=1 \
	  $(SANITIZE_PYTEST) -p no:cacheprovider --capture=sys -m "not not_sanitized" $(LEAK_CHECKED)
	$(SANITIZE_ENV) LSAN_OPTIONS=$(LSAN_BASE):leak_check_at_exit=0 \
	  $(SANITIZE_PYTEST) -p no:cacheprovider --capture=sys -m "no_leak_check and not not_sanitized" $(NO_LEAK_CHECK)
	$(VENV)/bin/cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DLINKGEN_PYTHON=OFF \
	  -DLINKGEN_NATIVE_TESTS=ON -DLINKGEN_SANITIZE=thread -DLINKGEN_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/tsan -j $(JOBS) --target native_tests
	TSAN_OPTIONS=halt_on_error=1:exitcode=97 LINKGEN_EXACTNESS_PAIRS=$(SANITIZE_PAIRS) build/tsan/native_tests

# ruff (rules and format), clang-format and mypy, as configured in
# pyproject.toml and .clang-format, and the include layers of src/
# (scripts/check-includes.py). Every check runs; any failure fails the target.
CXX_SOURCES = $(shell find src tests/native bench -name '*.cpp' -o -name '*.hpp' | sort)
lint: $(STAMPS)/lint-deps ## ruff (rules and format), clang-format and mypy
	@status=0; \
	$(VENV)/bin/ruff check . || status=1; \
	$(VENV)/bin/ruff format --check . || status=1; \
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES) || status=1; \
	$(PY) scripts/check-includes.py || status=1; \
	$(VENV)/bin/mypy || status=1; \
	exit $$status

# Figures for docs/benchmarks.md: tables on stdout, the same in
# build/bench/report.md and every figure in build/bench/results.json.
# BENCH_QUICK=1 makes it a smoke run of a minute or two.
bench: $(STAMPS)/installed $(STAMPS)/bench-deps ## The figures of docs/benchmarks.md (BENCH_QUICK=1: a smoke run)
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DLINKGEN_PYTHON=OFF -DLINKGEN_BENCH=ON -DLINKGEN_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/bench -j $(JOBS) --target kernel_bench
	$(PY) bench/bench.py --kernel-bench build/bench/kernel_bench \
	  --json build/bench/results.json --report build/bench/report.md

# The "skip" table: method="skip" against NetworKit and igraph (ER) and
# against method="scan" (DD2), and its cost against n, in one run.
bench-skip: $(STAMPS)/installed $(STAMPS)/bench-deps ## The skip table: method="skip" against its peers and the scan
	$(PY) bench/skip_bench.py

# The p1 variant's sampling beside its base model's, both methods, every model.
bench-p1: $(STAMPS)/installed $(STAMPS)/test-deps ## The p1 variant against its base model: scan and skip, 1 and all workers
	cd bench && ../$(PY) p1_bench.py --methods scan
	cd bench && ../$(PY) p1_bench.py --methods skip --no-single-worker

# Where method="skip" and method="scan" cross, every model on one thread at
# two sizes, with its figure (docs/benchmarks.md, the README's method section).
bench-crossover: $(STAMPS)/installed $(STAMPS)/test-deps ## Where skip and scan cross over in mean degree, every model, one thread
	@mkdir -p build/bench
	cd bench && ../$(PY) crossover_bench.py --n 10000 --json ../build/bench/crossover-10k.json
	cd bench && ../$(PY) crossover_bench.py --n 40000 --degrees 10,40,160,640 --repeats 2 --json ../build/bench/crossover-40k.json
	cd bench && ../$(PY) crossover_bench.py --plot ../build/bench/crossover-10k.json ../build/bench/crossover-40k.json \
	  --figure ../build/bench/skip-crossover.png

# The result lists alone, apart from the scan, in nanoseconds per edge.
LIST_BENCH_RUNS    ?= 7
LIST_BENCH_THREADS ?= 1 $(JOBS)
bench-lists: $(STAMPS)/tools ## The result lists alone, in nanoseconds per edge
	$(VENV)/bin/cmake -S . -B build/listbench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" -DLINKGEN_LIST_BENCH=ON \
	  -DLINKGEN_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/listbench -j $(JOBS) --target list_bench
	build/listbench/list_bench $(LIST_BENCH_RUNS) $(LIST_BENCH_THREADS)

# linkgen_tools beside linkgen on one dense graph: speed, peak memory, Ctrl-C;
# then its parallel efficiency beside the machine's ceiling (kernel_bench --chain).
bench-tools: $(STAMPS)/installed $(STAMPS)/test-deps ## linkgen_tools beside linkgen: speed, memory, Ctrl-C, parallel efficiency
	$(PY) bench/tools_bench.py

# Fit times at n = 30,000 (9e8 pairs), then the p1 fit at n = 10^4 beside NEMtropy, for
# docs/benchmarks.md (bench/fit_bench.py --p1-n N takes other sizes).
bench-fit: $(STAMPS)/installed $(STAMPS)/test-deps $(NEMTROPY_ENV) ## Fit times at n = 30,000; the p1 fit beside NEMtropy
	NEMTROPY_PYTHON=$(NEMTROPY_VENV)/bin/python $(PY) bench/fit_bench.py

# NEMtropy's own environment: its numba needs an older numpy than the project's lock.
$(NEMTROPY_ENV): pyproject.toml $(NEMTROPY_LOCK)
	"$$(scripts/find-python.sh)" -m venv $(NEMTROPY_VENV)
	$(NEMTROPY_VENV)/bin/python -m pip install -q -c $(NEMTROPY_LOCK) --upgrade pip
	$(NEMTROPY_VENV)/bin/python -m pip install -q -c $(NEMTROPY_LOCK) --group bench-nemtropy \
	  || echo "bench-fit: could not install NEMtropy; its rows say so"
	@touch $@

# Triad census of 10^5 nodes and 10^7 edges beside igraph and networkx; directed simplex counts
# beside pyflagsercount and rewiring beside NetworKit and networkx on the demo's typed distance
# graph (10^4 nodes, 10^6 edges); how rewired graphs' statistics settle, plotted in
# build/stats-mixing.png (minutes).
bench-stats: $(STAMPS)/installed $(STAMPS)/bench-deps ## Graph statistics, simplex counts and rewiring beside their peers (minutes)
	$(PY) bench/stats_bench.py

# The scale run of docs/benchmarks.md: one graph of SCALE_N nodes through a
# local Dask cluster into Parquet shards (minutes; not part of make test).
SCALE_N ?= 200000
SCALE_METHOD ?= scan
scale: $(STAMPS)/installed $(STAMPS)/cli-deps ## One graph of SCALE_N nodes through a local Dask cluster into Parquet (minutes)
	$(PY) bench/scale_dask.py --n $(SCALE_N) --method $(SCALE_METHOD) --out build/scale-graph

$(VENV)/bin/python:
	"$$(scripts/find-python.sh)" -m venv $(VENV)

# After a change to the dependency groups of pyproject.toml, or to take newer
# releases: resolves every group afresh and writes their exact versions.
lock: ## Write requirements/constraints.txt anew from the package index
	scripts/lock.sh

# The dependency groups of pyproject.toml (pip install --group needs pip 25.1),
# at the versions of the lock.
$(STAMPS)/tools: $(VENV)/bin/python pyproject.toml $(LOCK)
	$(PIP_INSTALL) --upgrade pip
	$(PIP_INSTALL) --group build
	@mkdir -p $(STAMPS) && touch $@

$(STAMPS)/installed: $(STAMPS)/tools $(SOURCES) Makefile
	$(PIP_INSTALL) --no-build-isolation -Cbuild-dir=$(BUILD) \
	  -Ccmake.define.LINKGEN_WERROR=$(WERROR) -Ccmake.define.LINKGEN_NATIVE_TESTS=ON \
	  -Ccmake.define.LINKGEN_BENCH=ON .
	@touch $@

$(STAMPS)/test-deps: $(STAMPS)/tools pyproject.toml $(LOCK)
	$(PIP_INSTALL) --group test
	@touch $@

# The extras of the command line: cli, plot and dask.
$(STAMPS)/cli-deps: $(STAMPS)/tools pyproject.toml $(LOCK)
	$(PIP_INSTALL) --group cli
	@touch $@

# The peers are optional: one that cannot be installed shows as such in the tables.
$(STAMPS)/bench-deps: $(STAMPS)/tools pyproject.toml $(LOCK)
	$(PIP_INSTALL) --group bench
	for peer in $$($(PY) -c 'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["dependency-groups"]["bench-peers"])'); do \
	  $(PIP_INSTALL) "$$peer" || echo "bench: could not install $$peer; its rows say so"; \
	done
	@touch $@

$(STAMPS)/lint-deps: $(STAMPS)/tools pyproject.toml $(LOCK)
	$(PIP_INSTALL) --group lint
	@touch $@

clean: ## Remove the builds, the stamps and .venv
	rm -rf build $(STAMPS) $(VENV)
