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

.PHONY: demo test test-python test-native install clean

demo: $(STAMPS)/installed $(STAMPS)/examples
	$(PY) examples/demo.py

test: test-native test-python

test-python: $(STAMPS)/installed $(STAMPS)/test-deps
	$(PY) -m pytest -q

test-native: $(STAMPS)/tools
	$(VENV)/bin/cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DLINKGEN_PYTHON=OFF -DLINKGEN_NATIVE_TESTS=ON -DLINKGEN_WERROR=$(WERROR) >/dev/null
	$(VENV)/bin/cmake --build build/native -j $(JOBS)
	build/native/native_tests

install: $(STAMPS)/installed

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
	$(PIP) install -q "pytest>=8" "numpy>=1.26" "scipy>=1.11" "networkx>=3" "tqdm>=4.60"
	@touch $@

$(STAMPS)/examples: $(STAMPS)/tools pyproject.toml
	$(PIP) install -q "numpy>=1.26" "scipy>=1.11"
	@touch $@

clean:
	rm -rf build $(STAMPS) $(VENV)
