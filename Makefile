# Quick start:  make demo   (a real reduction)    make test   (the whole test suite)
#               make bench  (timings against SymPy and FLINT, in bench/results/)
# Both set everything up on a fresh Debian machine (run as root).

PYTHON ?= python3
PIP := $(PYTHON) -m pip --disable-pip-version-check -q
BUILD_REQS := "scikit-build-core>=0.10,<2" "pybind11>=3.1,<3.2" "cmake>=3.18" "ninja>=1.10"

.PHONY: setup system-deps test-deps build cpp-test cpp-asan cpp-memcheck cpp-tsan py-asan module-asan \
	format format-check test check demo bench

# Debian's FLINT (with GMP) and mimalloc's library (the heap of the core's
# numbers and rows, opened at run time), only when they are missing.
system-deps:
	@if [ ! -f /usr/include/flint/fmpz_poly.h ] || ! ldconfig -p | grep -q libmimalloc.so.2; then \
	  echo "Installing libflint-dev and libmimalloc2.0 from Debian..."; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	    libflint-dev libmimalloc2.0; \
	fi

# GoogleTest and valgrind for the C++ tests of the core, only when missing.
test-deps:
	@if [ ! -f /usr/include/gtest/gtest.h ] || ! command -v valgrind >/dev/null; then \
	  echo "Installing libgtest-dev and valgrind from Debian..."; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev valgrind; \
	fi

setup: system-deps
	$(PIP) install $(BUILD_REQS)

# Build the extension and install it with the test dependencies (the tests
# run ibpkit.reduce_many on a real Dask LocalCluster, hence the dask extra)
# and MkDocs for the documentation site.
build: setup
	$(PIP) install --no-build-isolation ".[test,dask,docs]"

# C++ tests of the core, built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then built plainly and run under valgrind memcheck, then built with
# ThreadSanitizer (the core on 2 to 4 threads); any finding fails.
cpp-test: setup test-deps cpp-asan cpp-memcheck cpp-tsan
cpp-asan cpp-memcheck cpp-tsan: cpp-%: test-deps
	cmake -S tests/cpp -B build/cpp-$* -DIBP_$(CPP_CHECK_$*)=ON
	cmake --build build/cpp-$* -j 2
	cd build/cpp-$* && ctest --output-on-failure
CPP_CHECK_asan := SANITIZE
CPP_CHECK_memcheck := MEMCHECK
CPP_CHECK_tsan := TSAN

# The module itself built with the same sanitizers and its invariants checked
# (IBP_ASSERT), under the Python tests that
# feed it bad input from many threads (the sanitizer runtimes are preloaded
# into the interpreter; Python's own allocations at exit are not leak-checked).
SANITIZE := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
py-asan: setup test-deps module-asan
module-asan: test-deps
	cmake -S . -B build/module-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIBP_HEAP=malloc \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE) -DIBP_CHECK_INVARIANTS" -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" \
	  -Dpybind11_DIR="$$($(PYTHON) -m pybind11 --cmakedir)"
	cmake --build build/module-asan -j 2 --target ibp_solver
	export LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build/module-asan && \
	$(PYTHON) -c "import ibp_solver; assert 'module-asan' in ibp_solver.__file__" && \
	$(PYTHON) -m pytest -q -p no:cacheprovider tests/test_fuzz.py tests/test_threads.py tests/test_parallel.py \
	  tests/test_module.py tests/test_flint_poly.py tests/test_seeding.py

# The C++ sources in the style of .clang-format, with the clang-format the
# test extra pins (a release of another major version formats differently).
CLANG_FORMAT = $(PYTHON) -c "import clang_format; clang_format.clang_format()"
CXX_SOURCES = $(shell find src tests/cpp bench -name '*.cpp' -o -name '*.h' | sort)
format: build
	$(CLANG_FORMAT) -i $(CXX_SOURCES)
format-check: build
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)

# The whole suite, step by step: each step's output is kept in build/steps/,
# each prints how long it took, and a failed step ends the output with what
# failed (tests/run_step.sh).  The type stubs: stubtest holds them to the
# installed module, and mypy checks a program that uses every entry point
# against them.
STEP := bash tests/run_step.sh
MAKE_STEP := $(MAKE) --no-print-directory
test:
	@rm -f build/steps/times
	@$(STEP) "setup: packages and the module" $(MAKE_STEP) build test-deps
	@$(STEP) "format check (clang-format)" $(CLANG_FORMAT) --dry-run --Werror $(CXX_SOURCES)
	@$(STEP) "C++ tests under ASan/UBSan" $(MAKE_STEP) cpp-asan
	@$(STEP) "C++ tests under valgrind memcheck" $(MAKE_STEP) cpp-memcheck
	@$(STEP) "C++ tests under ThreadSanitizer" $(MAKE_STEP) cpp-tsan
	@$(STEP) "the module under ASan/UBSan" $(MAKE_STEP) module-asan
	@$(STEP) "stubtest" $(PYTHON) -m mypy.stubtest ibp_solver
	@$(STEP) "mypy --strict on the typing example" $(PYTHON) -m mypy --strict tests/typing/example.py
	@$(STEP) "docs (mkdocs build --strict)" $(PYTHON) -m mkdocs build --strict --site-dir build/site
	@$(STEP) "pytest" $(PYTHON) -m pytest
	@echo "All steps passed:"; cat build/steps/times

# The edit-test loop (after `make build` once): the module built
# incrementally into build/dev, not installed, with its stubs beside it, and
# the tests not marked slow (tests/conftest.py) run against it.
check: setup
	cmake -S . -B build/dev -DCMAKE_BUILD_TYPE=Release -Dpybind11_DIR="$$($(PYTHON) -m pybind11 --cmakedir)"
	cmake --build build/dev -j 2 --target ibp_solver
	rm -rf build/dev/ibp_solver-stubs && cp -r stubs/ibp_solver-stubs build/dev/
	PYTHONPATH=build/dev $(PYTHON) -m pytest -q -p no:cacheprovider -m "not slow"

# The main job: a two-loop family written as strings (bench/demo.py), reduced
# on all cores with a live progress bar; its masters and a few relations printed.
demo: build
	$(PYTHON) -m bench.demo

# Benchmark against SymPy and FLINT; table and plot in bench/results/.  Options
# go in BENCH_ARGS, e.g. make bench BENCH_ARGS="--timeout 300 --baseline-python PATH"
# (python -m bench.run --help lists them).
bench: setup
	$(PIP) install --no-build-isolation ".[test,bench,dask]"
	$(PYTHON) -m bench.run $(BENCH_ARGS)
