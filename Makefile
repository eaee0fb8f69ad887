# Front door: every target configures what it needs, so each works on a fresh clone.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
HOST       ?= 127.0.0.1
PORT       ?= 8080
WORKERS    ?= 1
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build test test-plain test-sanitize fuzz valgrind demo screenshot bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test, once as built and once under AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer.
test: test-plain test-sanitize

test-plain: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPARVEL_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The libFuzzer targets (built with clang), all at once, each for FUZZ_SECONDS;
# any crash, leak or timeout fails. fuzz/README.md tells how to run longer.
fuzz:
	CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The test binaries of the plain build under valgrind memcheck, with the
# server children they fork or start: no memory errors, no definite or
# indirect leaks.
valgrind: build
	JOBS=$(JOBS) bash tests/valgrind/memcheck.sh $(BUILD)

# The bookshelf demo site, served from its own folder (templates/, static/).
demo:
	bash examples/demo/install-deps.sh
	$(MAKE) --no-print-directory build
	cd examples/demo && $(abspath $(BUILD))/examples/demo/demo $(HOST) $(PORT) --workers $(WORKERS)

# Refreshes docs/demo-home.png, the README's picture, through the browser test.
screenshot: build
	cd tests/browser && { [ -d node_modules ] || npm ci --no-audit --no-fund; } && \
	    DEMO_BIN=$(abspath $(BUILD))/examples/demo/demo node demo.test.mjs

# Release build of the bench programs, then throughput, cost and template
# figures against the references; writes bench/results/latest.md and .png.
# Installs wrk, nginx and the reference engines first when run as root.
bench:
	bash bench/run.sh --install --build $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
