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
CLANG_BUILD ?= build-clang
FUZZ_SECONDS ?= 60
# The builds cmake runs are sub-makes: without this, each says "Entering
# directory" and "Leaving directory" for every target.
MAKEFLAGS += --no-print-directory

.PHONY: all build demo-deps test test-plain test-sanitize test-clang-build browser-deps fuzz valgrind demo screenshot bench bench-probes bench-slow bench-keepalive clean

all: build

build: demo-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test, once as built and once under AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer (bench_smoke, a run of the bench programs, as
# built only).
# A run that finds no tests fails.
test: test-plain test-sanitize

test-plain: build browser-deps
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)

test-sanitize: demo-deps browser-deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPARVEL_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(ASAN_BUILD) --output-on-failure --no-tests=error -j $(JOBS)

# Everything (library, examples, tests) compiled with clang as well, so code
# that only g++ accepts is caught; nothing is run, the two builds above test.
test-clang-build: demo-deps
	CC=clang CXX=clang++ cmake -S . -B $(CLANG_BUILD) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS)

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

# The demo's JSON and SQLite libraries, installed when missing (as root) before any
# configure step that builds the demo.
demo-deps:
	@bash examples/demo/install-deps.sh

# The bookshelf demo site, served from its own folder (templates/, static/).
# Only the library and the demo are built; the configure step speaks only of
# warnings and errors, and the build's lines go to a log shown on failure. The server replaces the recipe's shell (exec) and
# ends with status 0 when stopped, so Ctrl-C or SIGTERM ends make quietly.
demo: demo-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@echo "demo: building the library and the demo in $(BUILD)/ (log: $(BUILD)/demo-build.log)"
	@cmake --build $(BUILD) -j $(JOBS) --target demo >$(BUILD)/demo-build.log 2>&1 || \
	    { cat $(BUILD)/demo-build.log; exit 1; }
	@cd examples/demo && exec $(abspath $(BUILD))/examples/demo/demo $(HOST) $(PORT) --workers $(WORKERS)

# Refreshes docs/demo-home.png, the README's picture, through the browser test.
screenshot: build browser-deps
	cd $(BROWSER_DIR) && DEMO_BIN=$(abspath $(BUILD))/examples/demo/demo node demo.test.mjs

# Release build of the bench programs, then throughput, cost and template
# figures against the references; writes bench/results/latest.md and .png.
# Installs wrk, nginx, libmicrohttpd and the reference engines first when run
# as root. On 6 CPUs or more the servers run pinned to 2 CPUs and wrk to 4
# others (bench/run.sh says how; BENCH_CPU_SPLIT=0 pins nothing).
bench:
	bash bench/run.sh --install --build $(BENCH_BUILD)

# Only the probes under many connections (idle crowds, slow-headers attacks),
# a few minutes; the report goes to standard output, latest.md stays as it is.
bench-probes:
	bash bench/run.sh --install --build $(BENCH_BUILD) --only probes

# Only the probes and the server's memory while slow clients send bodies and
# read answers (1 and 4 workers, alone and behind nginx), about 8 minutes;
# the report goes to standard output.
bench-slow:
	bash bench/run.sh --install --build $(BENCH_BUILD) --only slow

# Only keep-alive: wrk keeping its connections against the library, nginx
# (its static file and its return of the handler's bytes), libmicrohttpd
# and the limit, nginx in front with and without its upstream pool, and the
# probes while kept-alive clients sit idle; the report goes to standard output.
bench-keepalive:
	bash bench/run.sh --install --build $(BENCH_BUILD) --only keepalive

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(CLANG_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) build-install
