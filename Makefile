# Set-up and build from the project's own files. `make build` is idempotent:
# it installs only what is missing and rebuilds only what changed.
SHELL := /bin/bash
.DEFAULT_GOAL := build

VENV      := .venv
PY        := $(VENV)/bin/python
PYTHON3   ?= python3
JOBS      ?= $(shell nproc)
CUDA_HOME ?= /usr/local/cuda
NVCC      := $(CUDA_HOME)/bin/nvcc
APT_PACKAGES := cmake g++ make libboost-context-dev libgtest-dev

EMU_DIR  := build/emulated
SM90_DIR := build/sm90
SAN_DIR  := build/emulated-sanitize

.PHONY: build system-deps venv emulated sm90 docs-tables test test-cpp test-py test-gpu test-sanitize demo bench report clean wheel package-check

build: emulated sm90

# Debian packages: installed through apt-get when run as root, otherwise named.
system-deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing Debian packages:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	  else \
	    echo "missing Debian packages:$$missing"; \
	    echo "run: sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi
	@test -x $(NVCC) || { echo "nvcc not found at $(NVCC) (set CUDA_HOME to a CUDA 13 toolkit)"; exit 1; }

$(VENV)/.installed: requirements.txt requirements-nodeps.txt
	@test -x $(PY) || $(PYTHON3) -m venv $(VENV)
	$(PY) -m pip install -q -r requirements.txt
	$(PY) -m pip install -q --no-deps -r requirements-nodeps.txt
	@site=$$($(PY) -c "import sysconfig; print(sysconfig.get_paths()['purelib'])"); \
	  echo "$(CURDIR)/python" > $$site/velmar-src.pth
	@touch $@

venv: system-deps $(VENV)/.installed

$(EMU_DIR)/CMakeCache.txt: | venv
	cmake -S . -B $(EMU_DIR) -DVELMAR_FLAVOUR=emulated -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null

$(SM90_DIR)/CMakeCache.txt: | venv
	CUDACXX=$(NVCC) cmake -S . -B $(SM90_DIR) -DVELMAR_FLAVOUR=sm90 -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null

emulated: venv $(EMU_DIR)/CMakeCache.txt
	cmake --build $(EMU_DIR) -j$(JOBS)

sm90: venv $(SM90_DIR)/CMakeCache.txt
	cmake --build $(SM90_DIR) -j$(JOBS)

# The kernel-report tables of docs/architecture.md, from the sm90 module
# (tests/py/test_kernel_tables.py fails while they differ from the build).
SM90_MODULE = $(firstword $(wildcard python/velmar/_backends/sm90/_velmar_*.so))
docs-tables: sm90
	$(PY) tools/kernel_report.py $(or $(SM90_MODULE),$(error the sm90 module is not built)) --write docs/architecture.md

test: build test-cpp test-py

test-cpp: emulated
	$(EMU_DIR)/velmar_cpp_tests --gtest_brief=1

# Worker processes of the pytest runs (pytest-xdist): one per CPU this
# process may run on, at most 4. A single process leaves about half of two
# CPUs idle (its Python between kernel launches, the child processes it
# waits for); PYTEST_WORKERS=0 runs the suite in one process.
PYTEST_WORKERS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? n : 4 )))

test-py: build
	$(PY) -m pytest -q -n $(PYTEST_WORKERS) tests/py

# The end-to-end tables on the sm90 build, on a compute capability 9.0 GPU:
# their tensors take the backend's device (tests/py/conftest.py), rows only
# the emulated device can run are skipped with their reason. Without such a
# GPU nothing runs and no pass is claimed.
GPU_TESTS := tests/py/test_attention.py tests/py/test_attention_per_tensor_e4m3.py tests/py/test_metadata.py \
             tests/py/test_bad_inputs.py
test-gpu: sm90
	@if $(PY) -c "import sys, torch; sys.exit(0 if torch.cuda.is_available() and any(torch.cuda.get_device_capability(i) == (9, 0) for i in range(torch.cuda.device_count())) else 1)"; then \
	  VELMAR_BACKEND=sm90 $(PY) -m pytest -q $(GPU_TESTS); \
	else \
	  echo "test-gpu: no compute capability 9.0 GPU on this machine; nothing was run (no pass claimed)"; \
	fi

# The emulated backend under ASan + UBSan: the C++ tests and an even thinning
# of the pytest suite (every SANITIZE_EVERY-th test of each file, from its
# first; SANITIZE_EVERY=1 runs it whole), any sanitizer report fails the
# target (tools/sanitize/run.sh). The thinning keeps `.ci/run` inside its
# budget on a 2-core machine; `make test` runs the whole suite uninstrumented.
SANITIZE_EVERY ?= 3
$(SAN_DIR)/CMakeCache.txt: | venv
	cmake --preset emulated-sanitize >/dev/null

test-sanitize: build $(SAN_DIR)/CMakeCache.txt
	cmake --build $(SAN_DIR) -j$(JOBS)
	tools/sanitize/run.sh $(SAN_DIR)/reports $(SAN_DIR)/velmar_cpp_tests --gtest_brief=1
	tools/sanitize/run.sh $(SAN_DIR)/reports $(PY) -m pytest -q -p no:cacheprovider -n $(PYTEST_WORKERS) \
	  --thin-every=$(SANITIZE_EVERY) tests/py

demo: build
	$(PY) -m velmar.demo

# The pip package (pyproject.toml, cmake/package.cmake), built against
# .venv's torch: a wheel in dist/ with both backends.
wheel: venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel --no-build-isolation --no-deps -w dist .

# The wheel (built in the trees of `make build`, so nothing is compiled
# twice), and a build with no CUDA toolkit in sight (emulated backend only),
# each installed into a fresh virtual environment that runs the README
# example from outside the checkout (tools/package/check.sh).
package-check: build
	VELMAR_FLAVOUR_TREES=$(CURDIR)/build CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) tools/package/check.sh wheel
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) tools/package/check.sh no-toolkit

clean:
	rm -rf build dist python/velmar/_backends
