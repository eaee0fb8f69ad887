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
# The builds cmake runs are sub-makes: without this, each says "Entering
# directory" and "Leaving directory" for every target.
MAKEFLAGS += --no-print-directory

.PHONY: all build test test-plain test-sanitize browser-deps fuzz valgrind demo screenshot bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test, once as built and once under AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer. A run that finds no tests fails.
test: test-plain test-sanitize

test-plain: build browser-deps
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test-sanitize: browser-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPARVEL_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# The browser test's npm packages, pinned by its lock file: installed when
# missing, and again when package.json or the lock file is newer than the
# last install, so a local run tests what CI tests.
BROWSER_DIR = tests/browser
browser-deps:
	@if ! command -v node >/dev/null 2>&1; then \
	    echo "node is not installed: the browser test will report itself skipped"; \
	elif [ ! -f $(BROWSER_DIR)/node_modules/.package-lock.json ] || \
	     [ $(BROWSER_DIR)/package-lock.json -nt $(BROWSER_DIR)/node_modules/.package-lock.json ] || \
	     [ $(BROWSER_DIR)/package.json -nt $(BROWSER_DIR)/node_modules/.package-lock.json ]; then \
	    echo "npm ci in $(BROWSER_DIR)"; \
	    cd $(BROWSER_DIR) && npm ci --no-audit --no-fund; \
	fi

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
# Only the library and the demo are built, and the configure step speaks only
# of warnings and errors. The server replaces the recipe's shell (exec) and
# ends with status 0 when stopped, so Ctrl-C or SIGTERM ends make quietly.
demo:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target demo
	@cd examples/demo && exec $(abspath $(BUILD))/examples/demo/demo $(HOST) $(PORT) --workers $(WORKERS)

# Refreshes docs/demo-home.png, the README's picture, through the browser test.
screenshot: build browser-deps
	cd $(BROWSER_DIR) && DEMO_BIN=$(abspath $(BUILD))/examples/demo/demo node demo.test.mjs

# Release build of the bench programs, then throughput, cost and template
# figures against the references; writes bench/results/latest.md and .png.
# Installs wrk, nginx and the reference engines first when run as root.
bench:
	bash bench/run.sh --install --build $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) build-install
